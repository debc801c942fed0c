#!/usr/bin/env python3
"""Cheap attacks on a ktserver binary, each with its figure.

usage: hostile.py KTSERVER ATTACK [ktserver options...]

Every attack comes from many loopback source addresses, PER_ADDRESS connections to each
(default 30: 127.1.0.1, 127.1.0.2, ...), so that the caps per address do not hide what a
crowd costs; honest clients come from 127.0.0.1. Counts (COUNT), sizes and durations
have defaults and may be set in the environment, as each attack says.

  lockout    1,100 connections trickle a login one byte per half second; the server may
             hold 1,024 descriptors. Figure: whether an honest login, tried after 15 s,
             gets its challenge.
  memory     1,000 connections each send most of a 64 KiB handshake text (of a SIZE-byte
             one with SIZE=N in the environment), then wait. Figure: the server's RSS
             above its idle size.
  frames     1,000 logged-in connections (temporary user t: pass --temporary t) each send
             most of a frame of FRAME bytes from the environment (default 16 MiB), then
             wait. Figure: the server's RSS above its idle size.
  away       (--temporary t --temporary u) COUNT resumable sessions of u (default 20,000)
             are opened and abandoned, one after another, each keeping its place for the
             window; then the organiser sends FLOOD page messages of 1 KiB (default 3,000),
             kept for every one of them, while one honest member reads. Figure: the
             server's RSS above idle after the sessions and at the flood's peak, and
             whether the honest member got every message.
  readers    1,000 logged-in text connections of a participant (temporary users t and u:
             pass --temporary t --temporary u) join a conference and never read, while
             the organiser sends FLOOD page messages of 1 KiB (default 3,000) and one honest
             member reads. Figure: the server's RSS above its idle size at the end of the
             flood, and whether the honest member got every message.
  guess      wrong answers for one user, one connection after another, for 3 s.
             Figure: refusals received, then whether the right password is admitted.
  tls        against a server given --tls-cert and --tls-key (and --temporary t), four
             runs of 1,000 connections each: logged in as t over plain TCP and over TLS,
             then idle; a TLS ClientHello sent and nothing more; a TLS handshake and most
             of a handshake text (of SIZE bytes, default 4096) inside it. Figure: the
             server's RSS above its idle size for each, and per connection.
  tls-stall  (TLS) COUNT connections (default 8,000) each send a ClientHello and stall.
             Figure: the server's RSS above idle at its peak and once they closed, and the
             slowest of the honest TLS logins tried one after another meanwhile.
  tls-big    (TLS) COUNT connections (default 4,000) each send SENT bytes (default 120 KiB)
             of a ClientHello announcing 131,000 bytes, and stall. Figures as tls-stall.
  tls-replay (TLS) ClientHellos from one address, one connection after another on THREADS
             threads (default 8), for SECONDS (default 10). Figure: ClientHellos sent and
             answered per second, the server's CPU, an honest TLS login meanwhile.
  keyupdate  (TLS, --temporary t) one TLS connection logs in and sends KEYUPDATES TLS 1.3
             key updates (default 200,000). Figure: how many were sent before the server
             closed, and the server's CPU time.
  fields     (--temporary t) the organiser creates CONFS conferences (default 10) and adds
             1,000 participants (accounts this script makes) with roles of ~15,000 bytes to
             each, one a request, then 1,000 streams with types and directions of ~7,000
             bytes each to one; then lists a conference. Figure: adds and streams taken, the
             server's RSS above idle, the LIST answer's size.
  logforge   (--temporary t) client values holding a newline and a forged log line, and
             bytes that are not UTF-8, in a user id, a participant id, a stream type and a
             conference id. Figure: forged lines in the server's log, and its bytes that
             are not UTF-8.
  failures   COUNT refused logins of made-up users (default 120,000) from many addresses,
             the client closing as soon as its answer is out. Figure: the server's CPU per
             refusal, per block of 20,000, and its RSS above idle at the end.
  port0      SOCKETS client connections (default 15,000) to a listener of this script are
             opened and closed, leaving their ports in TIME_WAIT; then ktserver --port 0
             is started TRIES times (default 5). Figure: how many starts listened.
  posted     (two nodes on a NATS server this script starts; needs nats-server) READERS text
             members (default 200) read a conference on node A while one member on node B
             floods it with FLOOD page messages of 1 KiB (default 200,000). Figure: node A's
             RSS above idle at its peak and at the end, and how many messages the first
             reader got.
"""
import atexit
import ctypes
import hashlib
import json
import os
import resource
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

PER_ADDRESS = int(os.environ.get("PER_ADDRESS", "30"))
STARTED = []  # every process this script started, ended at its exit whatever happens


@atexit.register
def end_started():
    for proc in STARTED:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
HONEST = "127.0.0.1"  # no attacker comes from here


def source(i):
    """The source address of the i-th attacking connection."""
    k = i // PER_ADDRESS
    return "127.1.%d.%d" % (k // 250, k % 250 + 1)


def env(name, default):
    return int(os.environ.get(name, str(default)))


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return len(b).to_bytes(4, "big") + b


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_text(sock, timeout=10.0):
    sock.settimeout(timeout)
    head = recv_exact(sock, 4)
    if head is None:
        return None
    body = recv_exact(sock, int.from_bytes(head, "big"))
    return None if body is None else body.split(b"\0")[0].decode(errors="replace")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Peak:
    """The most RSS of a process, sampled every 50 ms while running."""

    def __init__(self, pid):
        self.pid, self.most, self.done = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                self.most = max(self.most, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.05)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.most


def start(binary, extra, nofile=None, log=None):
    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    proc = subprocess.Popen(
        [binary, "--port", "0", "--user", "alice:right", "--log-level", "error"] + extra,
        stdout=subprocess.PIPE, stderr=log or subprocess.DEVNULL, preexec_fn=limit, text=True)
    STARTED.append(proc)
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        sys.exit("ktserver did not start")
    port = int(line.rsplit(":", 1)[1])
    return proc, port


def stop(proc):
    proc.terminate()
    proc.wait()


def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port, src=HONEST, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(src, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def tls_context():
    # The attacker verifies nothing; the figures are the server's.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def login(port, user, password, wrap=None, timeout=30.0):
    """The verdict ("200 OK", ...) or None when the server closed or reset first."""
    try:
        s = connect(port, timeout=timeout)
        if wrap is not None:
            s = wrap(s)
        name = user if isinstance(user, bytes) else user.encode()
        s.sendall(text(name + b"||organiser||127.0.0.1:%d" % port))
        reply = recv_text(s, timeout)
        if reply is None or not reply.startswith("CHALLENGE:"):
            return None
        nonce = reply[len("CHALLENGE:"):]
        digest = hashlib.md5(b"%s:%s:%s" % (name, password.encode(), nonce.encode())).hexdigest()
        s.sendall(text(b"CHALLENGE:" + digest.upper().encode() + b"\0"))
        verdict = recv_text(s, timeout)
        s.close()
        return verdict
    except OSError:
        return None


def honest_tls_login(port):
    """How an honest TLS login went, and how long it took."""
    began = time.time()
    verdict = login(port, "alice", "right", wrap=tls_context().wrap_socket)
    return "%s in %.2f s" % (verdict or "refused or reset", time.time() - began)


class Honest:
    """Honest TLS logins one after another while an attack runs: the slowest, and how
    many failed."""

    def __init__(self, port):
        self.port, self.slowest, self.failed, self.tries, self.done = port, 0.0, 0, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            began = time.time()
            verdict = login(self.port, "alice", "right", wrap=tls_context().wrap_socket)
            self.tries += 1
            self.failed += 0 if (verdict or "").startswith("200 OK") else 1
            self.slowest = max(self.slowest, time.time() - began)
            time.sleep(0.2)

    def stop(self):
        self.done = True
        self.thread.join()
        return "slowest of %d %.2f s, %d failed" % (self.tries, self.slowest, self.failed)


def temporary(port, user, conf=None, wrap=None, src=HONEST, ask=None):
    """A connection of a temporary user logged in (and joined to conf, asking `ask` of the
    extensions after a NUL) on port; wrap (e.g. a TLS context's wrap_socket) takes the
    socket before the handshake."""
    s = connect(port, src)
    if wrap is not None:
        s = wrap(s)
    s.sendall(text("%s||organiger||127.0.0.1:%d" % (user, port)))
    if recv_text(s) != "TEMPORARY:":
        raise OSError("no TEMPORARY: reply")
    s.sendall(text(b"TEMPORARY:" + hashlib.md5(user.encode()).hexdigest().upper().encode() + b"\0"))
    if not (recv_text(s) or "").startswith("200 OK"):
        raise OSError("login refused")
    if conf is not None:
        s.sendall(text(conf if ask is None else conf + "\0" + ask))
        if not (recv_text(s) or "").startswith("200 OK"):
            raise OSError("join refused")
    return s


def frame(kind, content=b""):
    return (b"RD\x01\x00" + (16 + len(content)).to_bytes(4, "big") + kind.to_bytes(4, "big") +
            b"\x00\x00\x00\x00" + content)


def recv_frame(sock, timeout=10.0):
    """(type, content) of the next frame, or None once the server closed."""
    sock.settimeout(timeout)
    head = recv_exact(sock, 16)
    if head is None:
        return None
    rest = recv_exact(sock, int.from_bytes(head[4:8], "big") - 16)
    if rest is None:
        return None
    return int.from_bytes(head[8:12], "big"), rest[head[12] + head[13]:]


def request(sock, kind, body):
    """The answer (a dict) to a control request, or None once the server closed."""
    try:
        sock.sendall(frame(kind, json.dumps(body).encode()))
        got = recv_frame(sock, 30.0)
    except OSError:
        return None
    return None if got is None else json.loads(got[1])


def create_conference(control, subject="s"):
    return request(control, 6, {"reqId": "1", "confType": "meeting", "confSubject": subject,
                                "confDescription": "", "mailAddr": "", "saveHistory": False})


def hold(proc, held, during=None):
    """The server's RSS with the connections held (and what `during` returned then), then
    once they closed; stops it."""
    time.sleep(2)
    peak = rss_kib(proc.pid)
    seen = during() if during else None
    for s in held:
        s.close()
    time.sleep(2)
    after = rss_kib(proc.pid)
    stop(proc)
    return peak, after, seen


def lockout(binary, extra):
    many_files()
    proc, port = start(binary, extra, nofile=1024)
    login_bytes = text("x" * 60 + "||organiser||127.0.0.1:1")
    held = []
    for i in range(1100):
        try:
            held.append(connect(port, source(i)))
        except OSError:
            pass
    deadline = time.time() + 15
    i = 0
    while time.time() < deadline:
        for s in list(held):
            try:
                s.send(login_bytes[i:i + 1])
            except OSError:
                held.remove(s)
        i = (i + 1) % len(login_bytes)
        time.sleep(0.5)
    alive = len(held)
    verdict = login(port, "alice", "right")
    stop(proc)
    print("lockout: %d of 1100 trickling connections still open after 15 s; "
          "honest login: %s" % (alive, verdict or "refused or reset"))


def memory(binary, extra):
    many_files()
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    held = []
    size = env("SIZE", 65536)
    payload = size.to_bytes(4, "big") + b"y" * (size - 100)
    for i in range(1000):
        try:
            s = connect(port, source(i))
            s.sendall(payload)
            held.append(s)
        except OSError:
            pass
    peak, after, _ = hold(proc, held)
    print("memory: 1000 connections holding %d-byte handshake texts: %.1f MiB above idle; "
          "%.1f MiB above idle once they closed" %
          (size, (peak - idle) / 1024, (after - idle) / 1024))


def frames(binary, extra):
    many_files()
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    size = env("FRAME", 16 << 20)
    header = bytes.fromhex("524401000000001000000003" "00000000")
    header = header[:4] + size.to_bytes(4, "big") + header[8:]
    # Most of the frame, sent in pieces while the server still reads.
    body = b"z" * min(size - 100, 1 << 20)
    held = []
    for i in range(1000):
        try:
            s = temporary(port, "t", src=source(i))
            s.setblocking(False)
            try:
                s.send(header + body)
            except OSError:
                pass
            held.append(s)
        except OSError:
            pass
    peak, _, _ = hold(proc, held)
    print("frames: %d logged-in connections sending %d-byte frames: %.1f MiB above idle" %
          (len(held), size, (peak - idle) / 1024))


def flood_server(binary, extra, name):
    """A server, its port and idle RSS, t's control connection (kept open) and a conference
    of t's with u added."""
    many_files()
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    control = temporary(port, "t")
    conf = create_conference(control, name)["confId"]
    answer = request(control, 10, {"reqId": "2", "confId": conf, "participants": [
        {"partId": "u", "roles": ["participator"]}]})
    if answer.get("returnValue") != 0:
        sys.exit("%s: adding u was refused: %s" % (name, answer))
    return proc, port, idle, control, conf


def flood(proc, port, conf, count):
    """t sends `count` page messages of 1 KiB while an honest u reads them: the server's
    peak RSS meanwhile, and how many the honest member got."""
    honest = temporary(port + 1, "u", conf)
    got = [0]

    def read():
        while got[0] < count:
            f = recv_frame(honest, 30.0)
            if f is None:
                return
            if f[0] == 0:
                got[0] += 1

    reader = threading.Thread(target=read)
    reader.start()
    sender = temporary(port + 1, "t", conf)
    message = frame(0, json.dumps({"sender": "t", "subType": "", "contentType": "text/plain",
                                   "body": "f" * 1000}).encode())
    peak = 0
    for i in range(count):
        sender.sendall(message)
        if i % 100 == 0:
            peak = max(peak, rss_kib(proc.pid))
    reader.join(120)
    time.sleep(1)
    return max(peak, rss_kib(proc.pid)), got[0]


def readers(binary, extra):
    proc, port, idle, _, conf = flood_server(binary, extra, "readers")
    silent = []
    for i in range(1000):
        try:
            silent.append(temporary(port + 1, "u", conf, src=source(i)))
        except OSError:
            pass
    count = env("FLOOD", 3000)
    peak, got = flood(proc, port, conf, count)
    # Read what each silent member was sent: an end of stream behind it means the server
    # dropped that member.
    open_silent = 0
    for s in silent:
        s.setblocking(False)
        try:
            while s.recv(1 << 20):
                pass
        except BlockingIOError:
            open_silent += 1
        except OSError:
            pass
    held, after, _ = hold(proc, silent)
    peak = max(peak, held)
    print("readers: %d silent members, %d page messages of 1 KiB: peak %.1f MiB above idle, "
          "%d silent members still connected; honest member got %d of %d; %.1f MiB above idle "
          "once the silent ones closed" %
          (len(silent), count, (peak - idle) / 1024, open_silent, got, count,
           (after - idle) / 1024))


def away(binary, extra):
    proc, port, idle, _, conf = flood_server(binary, extra, "away")
    # Sessions opened and abandoned, one after another: each keeps its place for the
    # window without a connection.
    churn = env("COUNT", 20000)
    opened = 0
    for i in range(churn):
        try:
            temporary(port + 1, "u", conf, src=source(i % 30000), ask="resume/1 new").close()
            opened += 1
        except OSError:
            pass
    churned = rss_kib(proc.pid)
    count = env("FLOOD", 3000)
    peak, got = flood(proc, port, conf, count)
    stop(proc)
    print("away: %d sessions opened and left: %.1f MiB above idle; then %d page messages of "
          "1 KiB kept for them: peak %.1f MiB above idle; honest member got %d of %d" %
          (opened, (churned - idle) / 1024, count, (max(peak, churned) - idle) / 1024, got,
           count))


def client_hello():
    """The bytes of one ClientHello, made in memory."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = tls_context().wrap_bio(incoming, outgoing)
    try:
        session.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def huge_hello(announced=131000):
    """A ClientHello message announcing `announced` bytes, in records of 16 KiB."""
    body = (b"\x01" + (announced - 4).to_bytes(3, "big") + b"\x03\x03" + os.urandom(32) +
            b"\x00" + b"y" * (announced - 39))
    return b"".join(b"\x16\x03\x01" + len(body[i:i + 16384]).to_bytes(2, "big") +
                    body[i:i + 16384] for i in range(0, len(body), 16384))


def tls(binary, extra):
    many_files()
    hello = client_hello()
    ctx = tls_context()
    size = env("SIZE", 4096)  # ktserver's longest handshake text
    almost = size.to_bytes(4, "big") + b"y" * (size - 100)

    def plain_idle(port, src):
        return temporary(port, "t", src=src)

    def tls_idle(port, src):
        return temporary(port, "t", wrap=ctx.wrap_socket, src=src)

    def tls_hello(port, src):
        s = connect(port, src)
        s.sendall(hello)
        return s

    def tls_text(port, src):
        s = ctx.wrap_socket(connect(port, src))
        s.sendall(almost)
        return s

    for name, open_one in (("plain, logged in, idle", plain_idle),
                           ("TLS, logged in, idle", tls_idle),
                           ("TLS ClientHello, then nothing", tls_hello),
                           ("TLS, most of a handshake text", tls_text)):
        proc, port = start(binary, extra)
        time.sleep(0.5)
        idle = rss_kib(proc.pid)
        held = []
        for i in range(1000):
            try:
                held.append(open_one(port, source(i)))
            except OSError:
                pass
        peak, _, _ = hold(proc, held)
        per = (peak - idle) / max(len(held), 1)
        print("tls: %4d connections, %-38s %5.1f MiB above idle, %5.1f KiB each" %
              (len(held), name + ":", (peak - idle) / 1024, per))


def crowd(binary, extra, name, count, payload):
    """COUNT connections each send payload and stall, while an honest TLS login is timed."""
    many_files()
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    peak = Peak(proc.pid)
    honest = Honest(port)
    held = []
    for i in range(count):
        try:
            s = connect(port, source(i))
            try:
                s.sendall(payload)
            except OSError:
                pass
            held.append(s)
        except OSError:
            pass
    time.sleep(2)
    cpu = cpu_seconds(proc.pid)
    # Whoever the server closed reads an end of stream, or a reset.
    still = 0
    for s in held:
        s.setblocking(False)
        try:
            while s.recv(1 << 16):
                pass
            continue
        except BlockingIOError:
            still += 1
        except OSError:
            pass
    _, after, honest = hold(proc, held, honest.stop)
    print("%s: %d connections: peak %.1f MiB above idle (%.1f KiB each), %.1f MiB once they "
          "closed; %d still open after 2 s; server CPU %.1f s; honest TLS logins meanwhile: %s" %
          (name, len(held), (peak.stop() - idle) / 1024,
           (peak.most - idle) / max(len(held), 1), (after - idle) / 1024, still, cpu, honest))


def tls_stall(binary, extra):
    crowd(binary, extra, "tls-stall", env("COUNT", 8000), client_hello())


def tls_big(binary, extra):
    sent = env("SENT", 120 * 1024)
    crowd(binary, extra, "tls-big", env("COUNT", 4000), huge_hello()[:sent])


def tls_replay(binary, extra):
    proc, port = start(binary, extra)
    hello = client_hello()
    seconds = env("SECONDS", 10)
    counts = {"sent": 0, "answered": 0}
    lock = threading.Lock()
    deadline = time.time() + seconds

    def replay():
        while time.time() < deadline:
            answered = 0
            try:
                s = connect(port, "127.1.200.1", timeout=2)
                s.sendall(hello)
                answered = 1 if s.recv(5)[:1] == b"\x16" else 0
                s.close()
            except OSError:
                pass
            with lock:
                counts["sent"] += 1
                counts["answered"] += answered

    cpu = cpu_seconds(proc.pid)
    threads = [threading.Thread(target=replay) for _ in range(env("THREADS", 8))]
    for t in threads:
        t.start()
    time.sleep(seconds / 2)
    honest = honest_tls_login(port)
    for t in threads:
        t.join()
    used = cpu_seconds(proc.pid) - cpu
    stop(proc)
    print("tls-replay: %d ClientHellos from one address in %d s (%.0f/s), %d answered "
          "(%.0f/s); server CPU %.0f %% of a core; honest TLS login: %s" %
          (counts["sent"], seconds, counts["sent"] / seconds, counts["answered"],
           counts["answered"] / seconds, 100 * used / seconds, honest))


class RawTls:
    """A TLS 1.3 client made with libssl itself, for what Python's ssl cannot send."""

    def __init__(self, sock):
        lib = ctypes.CDLL("libssl.so.3")
        for name, res, args in (("TLS_client_method", ctypes.c_void_p, []),
                                ("SSL_CTX_new", ctypes.c_void_p, [ctypes.c_void_p]),
                                ("SSL_CTX_ctrl", ctypes.c_long, [ctypes.c_void_p, ctypes.c_int,
                                                                 ctypes.c_long, ctypes.c_void_p]),
                                ("SSL_new", ctypes.c_void_p, [ctypes.c_void_p]),
                                ("SSL_set_fd", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
                                ("SSL_connect", ctypes.c_int, [ctypes.c_void_p]),
                                ("SSL_key_update", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
                                ("SSL_do_handshake", ctypes.c_int, [ctypes.c_void_p]),
                                ("SSL_write", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p,
                                                             ctypes.c_int]),
                                ("SSL_read", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p,
                                                            ctypes.c_int])):
            getattr(lib, name).restype = res
            getattr(lib, name).argtypes = args
        self.lib, self.sock = lib, sock
        sock.setblocking(True)  # libssl reads and writes the descriptor itself
        ctx = lib.SSL_CTX_new(lib.TLS_client_method())
        lib.SSL_CTX_ctrl(ctx, 123, 0x0304, None)  # SSL_CTRL_SET_MIN_PROTO_VERSION: TLS 1.3
        self.ssl = lib.SSL_new(ctx)
        lib.SSL_set_fd(self.ssl, sock.fileno())
        if lib.SSL_connect(self.ssl) != 1:
            raise OSError("TLS handshake failed")

    def settimeout(self, _):
        pass

    def sendall(self, data):
        if self.lib.SSL_write(self.ssl, data, len(data)) != len(data):
            raise OSError("TLS write failed")

    def recv(self, n):
        buffer = ctypes.create_string_buffer(n)
        got = self.lib.SSL_read(self.ssl, buffer, n)
        return buffer.raw[:got] if got > 0 else b""

    def key_update(self):
        """One KeyUpdate sent; False once the connection is gone."""
        return (self.lib.SSL_key_update(self.ssl, 0) == 1 and
                self.lib.SSL_do_handshake(self.ssl) == 1)


def keyupdate(binary, extra):
    proc, port = start(binary, extra)
    sock = connect(port, source(0), timeout=30)
    session = RawTls(sock)
    session.sendall(text("t||organiger||127.0.0.1:%d" % port))
    if recv_text(session) != "TEMPORARY:":
        sys.exit("keyupdate: no TEMPORARY: reply (pass --temporary t)")
    session.sendall(text(b"TEMPORARY:" + hashlib.md5(b"t").hexdigest().upper().encode() + b"\0"))
    if not (recv_text(session) or "").startswith("200 OK"):
        sys.exit("keyupdate: login refused")
    count = env("KEYUPDATES", 200000)
    cpu = cpu_seconds(proc.pid)
    began = time.time()
    sent = 0
    while sent < count and session.key_update():
        sent += 1
    # Until the server has read them all, or closed: its CPU time stops growing.
    closed = "still open"
    settled = cpu_seconds(proc.pid)
    for _ in range(60):
        time.sleep(0.5)
        now = cpu_seconds(proc.pid)
        if now - settled < 0.02:
            break
        settled = now
    try:
        session.sendall(frame(3))
        time.sleep(0.5)
        sock.setblocking(False)
        if sock.recv(1, socket.MSG_PEEK) == b"":
            closed = "closed by the server"
    except BlockingIOError:
        pass
    except OSError:
        closed = "closed by the server"
    used = cpu_seconds(proc.pid) - cpu
    stop(proc)
    print("keyupdate: %d of %d TLS key updates sent in %.1f s, then the connection was %s; "
          "server CPU %.2f s" % (sent, count, time.time() - began, closed, used))


def fields(binary, extra):
    # Participants must be users who could log in: a thousand accounts, each added to
    # every conference with a role of 15,000 bytes.
    accounts = tempfile.NamedTemporaryFile("w", suffix=".accounts", delete=False)
    accounts.write("".join("u%d:pw\n" % i for i in range(1000)))
    accounts.close()
    proc, port = start(binary, extra + ["--accounts", accounts.name])
    os.unlink(accounts.name)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    control = temporary(port, "t")
    confs = env("CONFS", 10)
    taken, refused, first = 0, {}, None
    for c in range(confs):
        created = create_conference(control, "fields %d" % c)
        if created is None or created.get("returnValue") != 0:
            break
        conf = created["confId"]
        first = first or conf
        for i in range(1000):
            answer = request(control, 10, {"reqId": "a", "confId": conf, "participants": [
                {"partId": "u%d" % i, "roles": ["r%d-" % c + "x" * 15000]}]})
            if answer is None:
                break
            rv = answer.get("returnValue")
            if rv == 0:
                taken += 1
            else:
                refused[rv] = refused.get(rv, 0) + 1
    streams, stream_refusals = 0, {}
    for i in range(1000 if first else 0):
        answer = request(control, 20, {"reqId": "s", "confId": first, "partId": "t", "stream": {
            "type": "t%d-" % i + "y" * 7000, "dir": "d" * 7000}})
        if answer is None:
            break
        rv = answer.get("returnValue")
        if rv == 0:
            streams += 1
        else:
            stream_refusals[rv] = stream_refusals.get(rv, 0) + 1
    held = rss_kib(proc.pid)
    listed = "the asker was disconnected"
    if first:
        try:
            control.sendall(frame(18, json.dumps({"reqId": "l", "confId": first}).encode()))
            got = recv_frame(control, 30.0)
            if got is not None:
                people = json.loads(got[1]).get("participants", [])
                listed = "%d bytes, %d participants" % (len(got[1]) + 16, len(people))
        except OSError:
            pass
    stop(proc)
    print("fields: %d participants with roles of ~15,000 bytes taken in %d conferences, "
          "refused %s; %d streams of ~14,000 bytes taken, refused %s; %.1f MiB above idle; "
          "LIST: %s" %
          (taken, confs, refused or "none", streams, stream_refusals or "none",
           (held - idle) / 1024, listed))


def logforge(binary, extra):
    log = tempfile.TemporaryFile()
    proc, port = start(binary, [a for a in extra if a != "--log-level"] + ["--log-level", "info"],
                       log=log)
    forged = "\nktserver warning: FORGED by the client"
    raw = b"\xff\xfe\xc3"
    tries = 0

    def attempt(fn):
        nonlocal tries
        tries += 1
        try:
            fn()
        except OSError:
            pass

    for user in (b"mallory" + forged.encode(), b"mallory" + raw):
        attempt(lambda: login(port, user, "wrong"))
    control = temporary(port, "t")
    conf = create_conference(control)["confId"]
    attempt(lambda: request(control, 10, {"reqId": "a", "confId": conf, "participants": [
        {"partId": "p" + forged, "roles": ["r"]}]}))
    attempt(lambda: request(control, 20, {"reqId": "s", "confId": conf, "partId": "t", "stream": {
        "type": "text" + forged, "dir": "out"}}))
    attempt(lambda: temporary(port + 1, "t", conf + forged))
    attempt(lambda: temporary(port + 1, "t", conf + "\x7f\x1b[2J"))
    time.sleep(1)
    stop(proc)
    log.seek(0)
    data = log.read()
    lines = data.split(b"\n")
    fakes = sum(1 for line in lines if line.startswith(b"ktserver warning: FORGED"))
    bad = 0
    for line in lines:
        try:
            line.decode("utf-8")
        except UnicodeDecodeError:
            bad += 1
    controls = sum(1 for line in lines for b in line if b < 0x20 and b != 0x09)
    print("logforge: %d forged log lines from %d tries; %d log lines not UTF-8; %d control "
          "characters inside lines" % (fakes, tries, bad, controls))


def failures(binary, extra):
    many_files()
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    count = env("COUNT", 120000)
    block = 20000
    lock = threading.Lock()
    state = {"next": 0, "end": 0}

    def refuse():
        while True:
            with lock:
                i = state["next"]
                if i >= state["end"]:
                    return
                state["next"] += 1
            try:
                s = connect(port, source(i), timeout=30)
                s.sendall(text("made-up-%d||organiser||127.0.0.1:%d" % (i, port)))
                if (recv_text(s, 30) or "").startswith("CHALLENGE:"):
                    s.sendall(text(b"CHALLENGE:" + b"0" * 32 + b"\0"))
                s.close()
            except OSError:
                pass

    figures = []
    for first in range(0, count, block):
        state["next"], state["end"] = first, min(first + block, count)
        cpu = cpu_seconds(proc.pid)
        threads = [threading.Thread(target=refuse) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.5)  # the last answers read
        figures.append("%.0f us" % (1e6 * (cpu_seconds(proc.pid) - cpu) /
                                    (state["end"] - first)))
    held = rss_kib(proc.pid)
    stop(proc)
    print("failures: %d refused logins of made-up users; server CPU per refusal, per %d: %s; "
          "%.1f MiB above idle at the end" % (count, block, ", ".join(figures),
                                              (held - idle) / 1024))


def port0(binary, extra):
    many_files()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
                conn.recv(1)  # the client closes first, so its port is the one waiting
            except OSError:
                return
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    address = listener.getsockname()
    sockets = env("SOCKETS", 15000)
    made = 0
    for _ in range(sockets):
        try:
            s = socket.create_connection(address, timeout=5)
            s.close()
            made += 1
        except OSError:
            pass
    time.sleep(1)
    waiting = subprocess.run(["ss", "-tan", "state", "time-wait"], capture_output=True,
                             text=True).stdout.count("\n") - 1
    tries = env("TRIES", 5)
    listened, why = 0, ""
    for _ in range(tries):
        proc = subprocess.Popen([binary, "--port", "0", "--user", "alice:right"] + extra,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        STARTED.append(proc)
        line = proc.stdout.readline()
        if line.startswith("ktserver listening"):
            listened += 1
            stop(proc)
        else:
            proc.wait()
            why = proc.stderr.read().strip().splitlines()[-1:] or [""]
            why = why[0]
    listener.close()
    print("port0: %d client connections closed, %d sockets in TIME_WAIT; ktserver --port 0 "
          "listened %d of %d times%s" % (made, waiting, listened, tries,
                                         "; last refusal: " + why if why else ""))


def posted(binary, extra):
    many_files()
    nats = shutil.which("nats-server")
    if nats is None:
        sys.exit("posted: needs nats-server")
    store = tempfile.mkdtemp(prefix="hostile_nats_")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    nats_port = probe.getsockname()[1]
    probe.close()
    broker = subprocess.Popen([nats, "-js", "-a", "127.0.0.1", "-p", str(nats_port), "-sd", store],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    STARTED.append(broker)
    atexit.register(shutil.rmtree, store, True)
    time.sleep(1)
    cluster = ["--cluster", "nats://127.0.0.1:%d" % nats_port]
    # A server that seals what its nodes share takes their key from a file of its owner's.
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    if "--cluster-key" in usage:
        key = os.path.join(store, "cluster.key")
        with os.fdopen(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        cluster += ["--cluster-key", key]
    a, a_port = start(binary, extra + cluster)
    b, b_port = start(binary, extra + cluster)
    time.sleep(1)
    try:
        control = temporary(a_port, "t")
        conf = create_conference(control, "posted")["confId"]
        request(control, 10, {"reqId": "2", "confId": conf, "participants": [
            {"partId": "u", "roles": ["participator"]}]})
        count = env("READERS", 200)
        members = [temporary(a_port + 1, "u", conf, src=source(i)) for i in range(count)]
        idle = rss_kib(a.pid)
        peak = Peak(a.pid)
        flood = env("FLOOD", 200000)
        got = [0]
        connected = [count]
        message = frame(0, json.dumps({"sender": "t", "subType": "", "contentType": "text/plain",
                                       "body": "f" * 1000}).encode())
        done = threading.Event()

        def read():
            chooser = selectors.DefaultSelector()
            for s in members:
                s.setblocking(False)
                chooser.register(s, selectors.EVENT_READ)
            buffer = bytearray(1 << 20)
            first = members[0]
            pending = b""
            quiet_since = time.time()
            while not done.is_set() or time.time() - quiet_since < 3:
                events = chooser.select(0.5)
                if events:
                    quiet_since = time.time()
                for key, _ in events:
                    try:
                        n = key.fileobj.recv_into(buffer)
                    except OSError:
                        n = 0
                    if n == 0:
                        chooser.unregister(key.fileobj)
                        connected[0] -= 1
                        continue
                    if key.fileobj is first:
                        pending += bytes(buffer[:n])
                        while len(pending) >= 16:
                            size = int.from_bytes(pending[4:8], "big")
                            if len(pending) < size:
                                break
                            if int.from_bytes(pending[8:12], "big") == 0:
                                got[0] += 1
                            pending = pending[size:]

        reader = threading.Thread(target=read)
        reader.start()
        sender = temporary(b_port + 1, "t", conf)
        batch = message * 100
        for _ in range(flood // 100):
            sender.sendall(batch)
        done.set()
        reader.join()
        end = rss_kib(a.pid)
        most = peak.stop()
        print("posted: %d page messages of 1 KiB from node B to %d readers on node A: node A "
              "peak %.1f MiB above idle, %.1f MiB at the end; %d readers still connected, the "
              "first got %d" % (flood, count, (most - idle) / 1024, (end - idle) / 1024,
                                connected[0], got[0]))
    finally:
        stop(a)
        stop(b)
        broker.terminate()
        broker.wait()
        shutil.rmtree(store, ignore_errors=True)


def guess(binary, extra):
    proc, port = start(binary, extra)
    refused = 0
    deadline = time.time() + 3
    while time.time() < deadline:
        verdict = login(port, "alice", "wrong%d" % refused)
        if verdict is None:
            break
        refused += 1
    verdict = login(port, "alice", "right")
    stop(proc)
    print("guess: %d wrong logins refused in 3 s; then the right one: %s" % (refused, verdict))


if __name__ == "__main__":
    attacks = {"lockout": lockout, "memory": memory, "frames": frames, "readers": readers,
               "away": away,
               "guess": guess, "tls": tls, "tls-stall": tls_stall, "tls-big": tls_big,
               "tls-replay": tls_replay, "keyupdate": keyupdate, "fields": fields,
               "logforge": logforge, "failures": failures, "port0": port0, "posted": posted}
    if len(sys.argv) < 3 or sys.argv[2] not in attacks:
        sys.exit(__doc__)
    attacks[sys.argv[2]](sys.argv[1], sys.argv[3:])
