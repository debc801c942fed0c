#!/usr/bin/env python3
"""Cheap attacks on a ktserver binary, each with its figure.

usage: hostile.py KTSERVER ATTACK [ktserver options...]
  lockout  1,100 connections trickle a login one byte per half second; the server may
           hold 1,024 descriptors. Figure: whether an honest login, tried after 15 s,
           gets its challenge.
  memory   1,000 connections each send most of a 64 KiB handshake text (of a SIZE-byte
           one with SIZE=N in the environment), then wait. Figure: the server's RSS
           above its idle size.
  frames   1,000 logged-in connections (temporary user t: pass --temporary t) each send
           most of a frame of FRAME bytes from the environment (default 16 MiB), then
           wait. Figure: the server's RSS above its idle size.
  readers  1,000 logged-in text connections of a participant (temporary users t and u:
           pass --temporary t --temporary u) join a conference and never read, while
           the organiser sends FLOOD page messages of 1 KiB (default 3,000) and one honest
           member reads. Figure: the server's RSS above its idle size at the end of the
           flood, and whether the honest member got every message.
  guess    wrong answers for one user, one connection after another, for 3 s.
           Figure: refusals received, then whether the right password is admitted.
  tls      against a server given --tls-cert and --tls-key (and --temporary t), four
           runs of 1,000 connections each: logged in as t over plain TCP and over TLS,
           then idle; a TLS ClientHello sent and nothing more; a TLS handshake and most
           of a handshake text (of SIZE bytes, default 4096) inside it. Figure: the
           server's RSS above its idle size for each, and per connection.
"""
import hashlib
import os
import resource
import socket
import ssl
import subprocess
import sys
import time


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return len(b).to_bytes(4, "big") + b


def recv_text(sock, timeout=10.0):
    sock.settimeout(timeout)
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    n = int.from_bytes(head, "big")
    body = b""
    while len(body) < n:
        chunk = sock.recv(n - len(body))
        if not chunk:
            return None
        body += chunk
    return body.split(b"\0")[0].decode(errors="replace")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start(binary, extra, nofile=None):
    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    proc = subprocess.Popen(
        [binary, "--port", "0", "--user", "alice:right", "--log-level", "error"] + extra,
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=limit, text=True)
    line = proc.stdout.readline()
    port = int(line.rsplit(":", 1)[1])
    return proc, port


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def login(port, user, password):
    """The verdict ("200 OK", ...) or None when the server closed or reset first."""
    try:
        s = connect(port)
        s.sendall(text(user + "||organiser||127.0.0.1:%d" % port))
        reply = recv_text(s)
        if reply is None or not reply.startswith("CHALLENGE:"):
            return None
        nonce = reply[len("CHALLENGE:"):]
        digest = hashlib.md5(("%s:%s:%s" % (user, password, nonce)).encode()).hexdigest()
        s.sendall(text(b"CHALLENGE:" + digest.upper().encode() + b"\0"))
        verdict = recv_text(s, 30.0)
        s.close()
        return verdict
    except OSError:
        return None


def lockout(binary, extra):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    proc, port = start(binary, extra, nofile=1024)
    login_bytes = text("x" * 60 + "||organiser||127.0.0.1:1")
    held = []
    for _ in range(1100):
        try:
            held.append(connect(port))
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
    proc.terminate()
    proc.wait()
    print("lockout: %d of 1100 trickling connections still open after 15 s; "
          "honest login: %s" % (alive, verdict or "refused or reset"))


def measure(proc, held):
    """The server's RSS with the connections held, then once they closed; stops it."""
    time.sleep(2)
    peak = rss_kib(proc.pid)
    for s in held:
        s.close()
    time.sleep(2)
    after = rss_kib(proc.pid)
    proc.terminate()
    proc.wait()
    return peak, after


def memory(binary, extra):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    held = []
    size = int(os.environ.get("SIZE", "65536"))
    payload = size.to_bytes(4, "big") + b"y" * (size - 100)
    for _ in range(1000):
        try:
            s = connect(port)
            s.sendall(payload)
            held.append(s)
        except OSError:
            pass
    peak, after = measure(proc, held)
    print("memory: 1000 connections holding %d-byte handshake texts: %.1f MiB above idle; "
          "%.1f MiB above idle once they closed" %
          (size, (peak - idle) / 1024, (after - idle) / 1024))


def frames(binary, extra):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    size = int(os.environ.get("FRAME", str(16 << 20)))
    header = bytes.fromhex("524401000000001000000003" "00000000")
    header = header[:4] + size.to_bytes(4, "big") + header[8:]
    # Most of the frame, sent in pieces while the server still reads.
    body = b"z" * min(size - 100, 1 << 20)
    held = []
    for _ in range(1000):
        try:
            s = connect(port)
            s.sendall(text("t||organiser||127.0.0.1:%d" % port))
            if recv_text(s) != "TEMPORARY:":
                break
            s.sendall(text(b"TEMPORARY:" + hashlib.md5(b"t").hexdigest().upper().encode() + b"\0"))
            s.setblocking(False)
            try:
                s.send(header + body)
            except OSError:
                pass
            held.append(s)
        except OSError:
            pass
    peak, _ = measure(proc, held)
    print("frames: %d logged-in connections sending %d-byte frames: %.1f MiB above idle" %
          (len(held), size, (peak - idle) / 1024))


def frame(kind, content=b""):
    return (b"RD\x01\x00" + (16 + len(content)).to_bytes(4, "big") + kind.to_bytes(4, "big") +
            b"\x00\x00\x00\x00" + content)


def recv_frame(sock, timeout=10.0):
    """(type, content) of the next frame, or None once the server closed."""
    sock.settimeout(timeout)
    data = b""
    while len(data) < 16 or len(data) < int.from_bytes(data[4:8], "big"):
        need = 16 - len(data) if len(data) < 16 else int.from_bytes(data[4:8], "big") - len(data)
        chunk = sock.recv(need)
        if not chunk:
            return None
        data += chunk
    return int.from_bytes(data[8:12], "big"), data[16 + data[12] + data[13]:]


def temporary(port, user, conf=None, wrap=None):
    """A connection of a temporary user logged in (and joined to conf) on port; wrap
    (e.g. a TLS context's wrap_socket) takes the socket before the handshake."""
    s = connect(port)
    if wrap is not None:
        s = wrap(s)
    s.sendall(text("%s||organiger||127.0.0.1:%d" % (user, port)))
    if recv_text(s) != "TEMPORARY:":
        raise OSError("no TEMPORARY: reply")
    s.sendall(text(b"TEMPORARY:" + hashlib.md5(user.encode()).hexdigest().upper().encode() + b"\0"))
    if not (recv_text(s) or "").startswith("200 OK"):
        raise OSError("login refused")
    if conf is not None:
        s.sendall(text(conf))
        if not (recv_text(s) or "").startswith("200 OK"):
            raise OSError("join refused")
    return s


def readers(binary, extra):
    import json
    import threading
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    proc, port = start(binary, extra)
    time.sleep(0.5)
    idle = rss_kib(proc.pid)
    control = temporary(port, "t")
    control.sendall(frame(6, json.dumps({"reqId": "1", "confType": "meeting", "confSubject": "flood",
                                         "confDescription": "", "mailAddr": "",
                                         "saveHistory": False}).encode()))
    conf = json.loads(recv_frame(control)[1])["confId"]
    control.sendall(frame(10, json.dumps({"reqId": "2", "confId": conf, "participants": [
        {"partId": "u", "roles": ["participator"]}]}).encode()))
    answer = json.loads(recv_frame(control)[1])
    if answer.get("returnValue") != 0:
        sys.exit("readers: adding u was refused: %s" % answer)
    silent = []
    for _ in range(1000):
        try:
            silent.append(temporary(port + 1, "u", conf))
        except OSError:
            pass
    honest = temporary(port + 1, "u", conf)
    count = int(os.environ.get("FLOOD", "3000"))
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
    peak = max(peak, rss_kib(proc.pid))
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
    held, after = measure(proc, silent)
    peak = max(peak, held)
    print("readers: %d silent members, %d page messages of 1 KiB: peak %.1f MiB above idle, "
          "%d silent members still connected; honest member got %d of %d; %.1f MiB above idle "
          "once the silent ones closed" %
          (len(silent), count, (peak - idle) / 1024, open_silent, got[0], count,
           (after - idle) / 1024))


def tls_context():
    # The attacker verifies nothing; the figures are the server's.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def client_hello():
    """The bytes of one ClientHello, made in memory."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = tls_context().wrap_bio(incoming, outgoing)
    try:
        session.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls(binary, extra):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    hello = client_hello()
    ctx = tls_context()
    size = int(os.environ.get("SIZE", "4096"))  # ktserver's longest handshake text
    almost = size.to_bytes(4, "big") + b"y" * (size - 100)

    def plain_idle(port):
        return temporary(port, "t")

    def tls_idle(port):
        return temporary(port, "t", wrap=ctx.wrap_socket)

    def tls_hello(port):
        s = connect(port)
        s.sendall(hello)
        return s

    def tls_text(port):
        s = ctx.wrap_socket(connect(port))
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
        for _ in range(1000):
            try:
                s = open_one(port)
                if s is not None:
                    held.append(s)
            except OSError:
                pass
        peak, _ = measure(proc, held)
        per = (peak - idle) / max(len(held), 1)
        print("tls: %4d connections, %-38s %5.1f MiB above idle, %5.1f KiB each" %
              (len(held), name + ":", (peak - idle) / 1024, per))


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
    proc.terminate()
    proc.wait()
    print("guess: %d wrong logins refused in 3 s; then the right one: %s" % (refused, verdict))


if __name__ == "__main__":
    attacks = {"lockout": lockout, "memory": memory, "frames": frames, "readers": readers,
               "guess": guess, "tls": tls}
    if len(sys.argv) < 3 or sys.argv[2] not in attacks:
        sys.exit(__doc__)
    attacks[sys.argv[2]](sys.argv[1], sys.argv[3:])
