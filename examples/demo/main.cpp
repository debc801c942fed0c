// ktdemo: a scripted session between two users of KtSdk in one program. It starts a
// ktserver on free loopback ports, lets alice create a conference and add bob, has them
// chat, has alice offer bob a file that he accepts and the library verifies, and ends with
// bob hearing that alice left.
// Alice reaches the server through a proxy that fails as a network does: her connections
// are cut in the middle of the chat and in the middle of the file, and the transcript shows
// the library getting them back with nothing lost.
// By default every connection is TLS: the demo makes an authority and a server
// certificate for the run, the server serves TLS only, and the library trusts exactly
// that authority; --plain runs the same session over plain TCP.
// The transcript goes to stdout; a failure ends the program with a one-line reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <KtSdk.h>
#include <openssl/rand.h>

#include "CertMaker.h"
#include "ChatClient.h"
#include "CommandLine.h"
#include "ConnectionLog.h"
#include "EventQueue.h"
#include "FaultProxy.h"
#include "Progress.h"
#include "ServerAddress.h"
#include "Subprocess.h"

using namespace ktchat;

namespace {

// Every wait of the demo ends by this, or by this much without progress in a transfer.
const std::chrono::seconds kWait(20);

const char kHelp[] =
    "usage: ktdemo [--ktserver PATH] [--size BYTES] [--plain] [--verbose]\n"
    "  --ktserver PATH  the ktserver program to start (default: the one of this build)\n"
    "  --plain          plain TCP instead of TLS with a certificate made for the run\n"
    "  --size BYTES     size of the file alice sends bob (default 5 MiB)\n"
    "  --verbose        show the library's log records on stderr\n"
    "  -h, --help       show this help and exit\n"
    "  --version        show the version and exit\n"
    "Exit codes:\n"
    "  0  every step passed\n"
    "  1  a step failed (the reason is on stderr)\n"
    "  2  bad command line\n"
    "  3  the server it started cannot be reached\n"
    "  4  the server it started refused a login\n";

struct Failure {
    std::string reason;
    int exitCode = ktcli::kExitFailure;
};

void say(const std::string& who, const std::string& line) {
    std::printf("%s: %s\n", who.c_str(), line.c_str());
    std::fflush(stdout);
}

std::string randomBytes(size_t count) {
    std::string raw(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(count)) != 1) {
        throw Failure{"cannot get random bytes"};
    }
    return raw;
}

std::string randomHex(size_t bytes) {
    const std::string raw = randomBytes(bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : raw) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The events of both users, with a backlog: the two users' events interleave in no fixed
// order, so an event that is not the one awaited now is kept for a later wait.
class Script {
  public:
    explicit Script(EventQueue& events) : events_(events) {}

    using Match = std::function<bool(const ChatEvent&)>;

    ChatEvent expect(const std::string& what, const Match& match) {
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
            if (match(*it)) {
                ChatEvent found = *it;
                backlog_.erase(it);
                return found;
            }
        }
        const Deadline deadline = deadlineIn(kWait);
        ChatEvent event;
        for (;;) {
            if (!events_.pop(event, deadline)) {
                throw Failure{what + " did not happen within " + std::to_string(kWait.count()) +
                              " s"};
            }
            checkHealthy(event);
            if (match(event)) {
                return event;
            }
            backlog_.push_back(event);
        }
    }

    ChatEvent expect(const std::string& client, ChatEvent::Kind kind, const std::string& peer,
                     const std::string& what) {
        return expect(what, [&](const ChatEvent& e) {
            return e.client == client && e.kind == kind && (peer.empty() || e.peer == peer);
        });
    }

    // Anything that means the session is broken ends the demo.
    static void checkHealthy(const ChatEvent& event) {
        switch (event.kind) {
            case ChatEvent::Kind::CommandFailed:
                throw Failure{event.client + "'s " + event.text +
                              " conference failed: " + describeFailure(event.code)};
            case ChatEvent::Kind::ServerShutdown:
                throw Failure{event.client + " heard that the server shut down: " + event.text};
            case ChatEvent::Kind::ConnectionTimeout:
                throw Failure{event.client + "'s connection timed out"};
            default:
                break;
        }
    }

  private:
    EventQueue& events_;
    std::vector<ChatEvent> backlog_;
};

// What alice's library tells of her connections: one line when they are lost, one when
// every one of them is back.
class Outages {
  public:
    // Handles one of alice's connection events; false for any other event.
    bool handle(const ChatEvent& event) {
        if (event.client != "alice") {
            return false;
        }
        if (event.kind == ChatEvent::Kind::Interrupted) {
            if (down_.empty()) {
                say("alice", "* connection lost, reconnecting\u2026");
            }
            down_.insert(event.text);
            ++losses_;
            return true;
        }
        if (event.kind == ChatEvent::Kind::Resumed) {
            if (down_.erase(event.text) > 0 && down_.empty()) {
                say("alice", "* back");
            }
            return true;
        }
        return false;
    }
    // Waits until alice's library has noticed a loss since `losses` and got every
    // connection back.
    void awaitBack(Script& script, int losses) {
        while (losses_ <= losses || !down_.empty()) {
            handle(script.expect(losses_ <= losses ? "alice's library noticing the cut"
                                                   : "alice's connections coming back",
                                 [](const ChatEvent& e) {
                                     return e.client == "alice" &&
                                            (e.kind == ChatEvent::Kind::Interrupted ||
                                             e.kind == ChatEvent::Kind::Resumed);
                                 }));
        }
    }
    int losses() const { return losses_; }

  private:
    std::set<std::string> down_;  // "text", "file"
    int losses_ = 0;
};

void chat(Script& script, ChatClient& from, ChatClient& to, const std::string& text) {
    if (!from.sendTyping() || !from.sendText(text)) {
        throw Failure{from.userId() + " could not send a message"};
    }
    script.expect(to.userId(), ChatEvent::Kind::Typing, from.userId(),
                  to.userId() + " hearing " + from.userId() + " type");
    say(to.userId(), "* " + from.userId() + " is typing");
    const ChatEvent got = script.expect(to.userId(), ChatEvent::Kind::Text, from.userId(),
                                        to.userId() + " receiving " + from.userId() + "'s message");
    if (got.text != text) {
        throw Failure{to.userId() + " received \"" + got.text + "\" instead of \"" + text + "\""};
    }
    say(to.userId(), "[" + from.userId() + "] " + got.text);
}

// The messages `to` receives from `from`, in order, until it has as many as expected;
// each must be the one expected there. The last was sent after the others arrived, so a
// message delivered twice or out of place shows before it.
void receiveInOrder(Script& script, ChatClient& from, ChatClient& to,
                    const std::vector<std::string>& expected) {
    for (const std::string& text : expected) {
        const ChatEvent got =
            script.expect(to.userId(), ChatEvent::Kind::Text, from.userId(),
                          to.userId() + " receiving " + from.userId() + "'s message");
        if (got.text != text) {
            throw Failure{to.userId() + " received \"" + got.text + "\" where \"" + text +
                          "\" was due"};
        }
        say(to.userId(), "[" + from.userId() + "] " + got.text);
    }
}

// Alice's connections are cut and refused for a second while both keep writing: what
// each sent meanwhile arrives once the library has her connections back, once and in
// order.
void chatAcrossACut(Script& script, ChatClient& alice, ChatClient& bob, ktserver::FaultProxy& proxy,
                    Outages& outages) {
    const std::vector<std::string> fromAlice = {"Sending them now.", "They are the final ones.",
                                                "Did my last two messages reach you?"};
    const std::vector<std::string> fromBob = {"Take your time.", "Yes, both of them."};
    const int losses = outages.losses();
    proxy.refuse(std::chrono::seconds(1));
    say("ktdemo", "cut alice's connections in the middle of the chat (refused for 1 s)");
    // Sent while her connections are down: the library keeps them until they are back.
    if (!alice.sendText(fromAlice[0]) || !alice.sendText(fromAlice[1]) ||
        !bob.sendText(fromBob[0])) {
        throw Failure{"a message sent during the cut was refused"};
    }
    outages.awaitBack(script, losses);
    if (!alice.sendText(fromAlice[2])) {
        throw Failure{"alice could not send a message"};
    }
    receiveInOrder(script, alice, bob, fromAlice);
    if (!bob.sendText(fromBob[1])) {
        throw Failure{"bob could not send a message"};
    }
    receiveInOrder(script, bob, alice, fromBob);
    say("ktdemo", "every message sent across the cut arrived once, in order (" +
                      std::to_string(fromAlice.size()) + " of alice's, " +
                      std::to_string(fromBob.size()) + " of bob's)");
}

// Bob's copy of the file: the library writes the bytes here in order, and tells at the end
// whether their SHA-256 matched the offer's.
class Copy : public IFileTransferSink {
  public:
    bool write(std::uint64_t, const char* data, std::size_t length) override {
        bytes_.append(data, length);
        return true;
    }
    void close(bool) override {}
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// alice sends bob `size` random bytes with one call; bob hears the offer and accepts it,
// both watch the bytes go, and the library verifies the SHA-256 at bob's end. `flowing`
// runs once bob has accepted; alice's connection events on the way go to outages.
void transfer(Script& script, ChatClient& alice, ChatClient& bob, size_t size,
              const std::function<void()>& flowing, Outages& outages) {
    const std::string figures = randomBytes(size);
    const std::string id = alice.sendBuffer("figures.bin", figures);
    if (id.empty()) {
        throw Failure{"alice could not offer the file"};
    }
    say("alice", "offering figures.bin (" + std::to_string(size) + " bytes)");
    const ChatEvent offer = script.expect("bob hearing alice's offer", [&](const ChatEvent& e) {
        return e.client == "bob" && e.kind == ChatEvent::Kind::Offer && e.transfer == id;
    });
    say("bob", "* " + offer.peer + " offers " + offer.text + " (" + std::to_string(offer.size) +
                   " bytes)");
    Copy copy;
    if (bob.transfers() == nullptr || !bob.transfers()->acceptTo(id, &copy)) {
        throw Failure{"bob could not accept the file"};
    }
    say("bob", "accepting " + offer.text);
    flowing();
    ProgressMeter sending("sending " + offer.text, size);
    ProgressMeter receiving("receiving " + offer.text, size);
    bool sent = false;
    bool received = false;
    while (!sent || !received) {
        // Each event of the transfer restarts the clock: only a stalled one times out.
        const ChatEvent event = script.expect("the transfer moving on", [&](const ChatEvent& e) {
            return (e.transfer == id && (e.kind == ChatEvent::Kind::TransferProgress ||
                                         e.kind == ChatEvent::Kind::TransferPeer ||
                                         e.kind == ChatEvent::Kind::TransferFinished)) ||
                   (e.client == "alice" &&
                    (e.kind == ChatEvent::Kind::Interrupted || e.kind == ChatEvent::Kind::Resumed));
        });
        if (outages.handle(event)) {
            sending.suspend();
            receiving.suspend();
            continue;
        }
        const bool alices = event.client == "alice";
        if (event.kind == ChatEvent::Kind::TransferProgress) {
            (alices ? sending : receiving).update(event.bytes);
            continue;
        }
        if (event.kind == ChatEvent::Kind::TransferPeer) {
            continue;  // the end says it all
        }
        const bool ok = event.code == KTSDK_TRANSFER_OK;
        (alices ? sending : receiving).finish(ok);
        if (!ok) {
            throw Failure{std::string(alices ? "alice's sending" : "bob's receiving") +
                          " of the file failed: " + KtSdk_TransferResultText(event.code)};
        }
        if (alices) {
            sent = true;
            const double seconds = sending.elapsedSeconds();
            char text[128];
            std::snprintf(
                text, sizeof text, "sent figures.bin (%s in %.2f s, %s/s)",
                formatBytes(static_cast<double>(size)).c_str(), seconds,
                formatBytes(seconds > 0 ? static_cast<double>(size) / seconds : 0).c_str());
            say("alice", text);
        } else {
            received = true;
            if (copy.bytes() != figures) {
                throw Failure{"bob's copy of the file differs from alice's"};
            }
            say("bob",
                "received figures.bin (" + std::to_string(size) + " bytes), sha256 verified");
        }
    }
}

// A create or join that failed; the log tells an unreachable server from a refused login,
// which the library reports alike.
Failure setupFailed(const ChatClient& client, const std::string& why, const ConnectionLog& log) {
    Failure failure{client.userId() + ": " + why};
    if (client.setupFailure() == KTSDK_ERR_CONNECTION) {
        const std::string cause = log.explain(client.userId(), &failure.exitCode);
        if (!cause.empty()) {
            failure.reason = cause;
        }
    }
    return failure;
}

void script(Script& script, ChatClient& alice, ChatClient& bob, size_t fileSize, ConnectionLog& log,
            ktserver::FaultProxy& proxy) {
    std::string why;
    log.clear();
    if (!alice.create("Quarterly figures", deadlineIn(kWait), &why)) {
        throw setupFailed(alice, why, log);
    }
    const std::string confId = alice.confId();
    say("alice", "created conference " + confId);

    // Only participants may join: bob is added before he joins.
    if (!alice.addParticipant("bob")) {
        throw Failure{"alice could not ask to add bob"};
    }
    script.expect("alice", ChatEvent::Kind::AddDone, "", "the server accepting bob");
    say("alice", "added bob to " + confId);
    log.clear();
    if (!bob.join(confId, deadlineIn(kWait), &why)) {
        throw setupFailed(bob, why, log);
    }
    say("bob", "joined " + confId);
    script.expect("alice", ChatEvent::Kind::Joined, "bob", "alice hearing that bob joined");
    say("alice", "* bob joined");

    chat(script, alice, bob, "Hello Bob, the quarterly figures are ready.");
    chat(script, bob, alice, "Great, please send them over.");
    Outages outages;
    chatAcrossACut(script, alice, bob, proxy, outages);
    // A file too small to have a middle is sent without a cut.
    const bool cutFile = fileSize >= 2 * MAX_FILE_BLOCK;
    const int losses = outages.losses();
    transfer(
        script, alice, bob, fileSize,
        [&] {
            if (cutFile) {
                // Counted on the path: the server has half of the file when it is cut.
                // The short refusal lets the library notice every loss before any return.
                proxy.cutAfter(fileSize / 2, std::chrono::milliseconds(500));
                say("ktdemo",
                    "alice's connections will be cut when half of figures.bin "
                    "has passed (then refused for 0.5 s)");
            }
        },
        outages);
    if (cutFile) {
        outages.awaitBack(script, losses);
        say("ktdemo", "figures.bin arrived whole across the cut");
    }
    chat(script, bob, alice, "Got them, thanks!");

    alice.leave();
    say("alice", "ended the conference");
    script.expect("bob", ChatEvent::Kind::Left, "alice", "bob hearing that alice left");
    say("bob", "* alice left");
    bob.leave();
}

// One library session for both users; torn down in the library's order whatever happens.
// With caFile, both users speak TLS and trust only the authorities in it.
void session(const std::string& address, ktserver::FaultProxy& proxy,
             const std::string& alicePassword, const std::string& bobPassword,
             const std::string& caFile, size_t fileSize, ConnectionLog& log) {
    if (KT_ConferenceFacade::instance()->init() != 0) {
        throw Failure{"cannot start the library's worker threads"};
    }
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    IConferenceFactory* aliceFactory = creator->createConferenceFactory("alice", alicePassword);
    IConferenceFactory* bobFactory = creator->createConferenceFactory("bob", bobPassword);
    KtSdk_TlsSettings tls = {};
    tls.caFile = caFile.c_str();
    Failure failure;
    {
        EventQueue events;
        std::unique_ptr<ChatClient> alice;
        std::unique_ptr<ChatClient> bob;
        if (aliceFactory == nullptr || bobFactory == nullptr) {
            failure.reason = "the library refused a conference factory";
        } else if (!caFile.empty() && (KtSdk_SetTls(aliceFactory, &tls) != KTSDK_OK ||
                                       KtSdk_SetTls(bobFactory, &tls) != KTSDK_OK)) {
            failure.reason = "the library cannot load the run's authority " + caFile;
        } else {
            alice.reset(new ChatClient(aliceFactory, "alice", proxy.address(), events));
            bob.reset(new ChatClient(bobFactory, "bob", address, events));
            Script steps(events);
            try {
                script(steps, *alice, *bob, fileSize, log, proxy);
            } catch (const Failure& f) {
                failure = f;
            }
            alice->leave();
            bob->leave();
        }
        // The ends just queued run before the workers stop; only then may the clients go.
        KT_ConferenceFacade::instance()->fini();
    }
    for (IConferenceFactory* factory : {aliceFactory, bobFactory}) {
        if (factory != nullptr) {
            creator->closeConferenceFactory(factory);
            delete factory;
        }
    }
    CloseConferenceFactoryCreator();
    if (!failure.reason.empty()) {
        throw failure;
    }
}

// A scratch directory for the accounts file and the server's log.
class ScratchDir {
  public:
    ScratchDir() {
        char path[] = "/tmp/ktdemo-XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            throw Failure{std::string("cannot create a directory in /tmp: ") +
                          std::strerror(errno)};
        }
        path_ = path;
    }
    ~ScratchDir() {
        if (!keep_) {
            for (const char* name :
                 {"/accounts", "/ktserver.log", "/ca.pem", "/server.pem", "/server.key"}) {
                ::unlink((path_ + name).c_str());
            }
            ::rmdir(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

// An authority made for this run and a server certificate it signed, for the loopback
// address the demo dials (and localhost), written where the server and the library read
// them; the key is readable by this user only.
void makeCertificates(const ScratchDir& dir) {
    ktserver::CertSpec authority;
    authority.commonName = "ktdemo run authority";
    authority.authority = true;
    authority.validSeconds = 24 * 3600;
    const ktserver::Pem ca = ktserver::CertMaker::selfSigned(authority);
    ktserver::CertSpec leaf;
    leaf.commonName = "localhost";
    leaf.dnsNames = {"localhost"};
    leaf.ipAddresses = {"127.0.0.1"};
    leaf.validSeconds = 24 * 3600;
    const ktserver::Pem server = ktserver::CertMaker::signedBy(leaf, ca);
    if (ca.cert.empty() || server.cert.empty() ||
        !ktserver::CertMaker::writeFile(dir.path() + "/ca.pem", ca.cert, false) ||
        !ktserver::CertMaker::writeFile(dir.path() + "/server.pem", server.cert, false) ||
        !ktserver::CertMaker::writeFile(dir.path() + "/server.key", server.key, true)) {
        throw Failure{"cannot make the run's certificates in " + dir.path()};
    }
}

// The proxy accepts alice whether or not the server would: a server that cannot be
// reached is told as such, as the library would tell it, before anyone tries.
void reachable(const ServerAddress& at, const std::string& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(at.port));
    if (::inet_pton(AF_INET, at.host.c_str(), &to.sin_addr) != 1) {
        return;  // the proxy refuses it and says why
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw Failure{"cannot reach the server at " + address + " (" + std::strerror(error) + ")",
                      ktcli::kExitUnreachable};
    }
}

int run(const std::string& serverPath, size_t fileSize, bool plain, ConnectionLog& connections) {
    ScratchDir dir;
    const std::string accounts = dir.path() + "/accounts";
    const std::string log = dir.path() + "/ktserver.log";
    const std::string caFile = dir.path() + "/ca.pem";
    const std::string certFile = dir.path() + "/server.pem";
    const std::string keyFile = dir.path() + "/server.key";
    bool started = false;
    try {
        std::vector<std::string> command = {serverPath, "--port",      "0",      "--accounts",
                                            accounts,   "--log-level", "warning"};
        if (!plain) {
            makeCertificates(dir);
            // TLS only: a connection that is not TLS would be refused, so the transcript
            // proves every one of them was.
            command.insert(command.end(),
                           {"--tls-cert", certFile, "--tls-key", keyFile, "--tls-only"});
        }
        // Fresh passwords each run, handed over in a file only we can read rather than on
        // the server's command line.
        const std::string alicePassword = randomHex(12);
        const std::string bobPassword = randomHex(12);
        {
            const mode_t old = ::umask(077);
            std::ofstream out(accounts);
            out << "alice:" << alicePassword << "\nbob:" << bobPassword << "\n";
            ::umask(old);
            if (!out.flush()) {
                throw Failure{"cannot write " + accounts};
            }
        }
        Subprocess server;
        Subprocess::Options options;
        options.stderrPath = log;
        std::string why;
        if (!server.start(command, options, &why)) {
            throw Failure{why};
        }
        started = true;
        std::string line;
        const std::string banner = "ktserver listening on ";
        if (!server.readLine(line, deadlineIn(kWait)) || line.compare(0, banner.size(), banner)) {
            throw Failure{server.timedOut() ? "ktserver did not report its port within " +
                                                  std::to_string(kWait.count()) + " s"
                                            : std::string("ktserver did not start")};
        }
        ::unlink(accounts.c_str());
        // The server has read its key; the library reads the authority when TLS is set.
        ::unlink(keyFile.c_str());
        const std::string address = line.substr(banner.size());
        say("ktdemo", "ktserver listening on " + address);
        if (plain) {
            say("ktdemo", "plain TCP on every connection");
        } else {
            say("ktdemo", "TLS on every connection, trusting only this run's authority");
        }

        // The proxy forwards bytes: TLS runs from alice's library to the server through it.
        ServerAddress at;
        if (!parseServerAddress(address, &at, &why)) {
            throw Failure{"ktserver reported the address '" + address + "': " + why};
        }
        reachable(at, address);
        ktserver::FaultProxy proxy;
        if (!proxy.start(at.host, static_cast<std::uint16_t>(at.port), &why)) {
            throw Failure{"cannot start the proxy in front of the server: " + why};
        }
        say("ktdemo", "alice reaches the server through a proxy on " + proxy.address() +
                          " that can cut her connections");
        session(address, proxy, alicePassword, bobPassword, plain ? std::string() : caFile,
                fileSize, connections);
        proxy.stop();

        const int status = server.stop(deadlineIn(std::chrono::seconds(5)));
        if (status != 0) {
            throw Failure{"ktserver ended with status " + std::to_string(status)};
        }
        say("ktdemo", "ktserver stopped; all steps passed");
        return ktcli::kExitOk;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ktdemo: %s\n", e.what());
        return ktcli::kExitFailure;
    } catch (const Failure& f) {
        // The passwords and the key were for this run only; the log may tell what went wrong.
        ::unlink(accounts.c_str());
        ::unlink(keyFile.c_str());
        if (started) {
            dir.keep();
            std::fprintf(stderr, "ktdemo: %s (server log: %s)\n", f.reason.c_str(), log.c_str());
        } else {
            std::fprintf(stderr, "ktdemo: %s\n", f.reason.c_str());
        }
        return f.exitCode;
    }
}

enum OptionId { KTSERVER, SIZE, PLAIN, VERBOSE };

const ktcli::Program kProgram = {"ktdemo",
                                 KTSDK_PROGRAM_VERSION,
                                 kHelp,
                                 {{"ktserver", true, KTSERVER},
                                  {"size", true, SIZE},
                                  {"plain", false, PLAIN},
                                  {"verbose", false, VERBOSE}}};

}  // namespace

int main(int argc, char** argv) {
#ifdef KTDEMO_DEFAULT_SERVER
    std::string serverPath = KTDEMO_DEFAULT_SERVER;
#else
    std::string serverPath;
#endif
    size_t fileSize = 5u << 20;
    bool verbose = false;
    bool plain = false;
    std::vector<std::string> operands;
    const int done = ktcli::parseCommandLine(
        argc, argv, kProgram,
        [&](int id, const char* value) -> std::string {
            long size = 0;
            switch (id) {
                case KTSERVER:
                    serverPath = value;
                    break;
                case SIZE:
                    if (!ktcli::parseNumber(value, 0, 1L << 31, &size)) {
                        return "--size must be a byte count up to 2 GiB";
                    }
                    fileSize = static_cast<size_t>(size);
                    break;
                case PLAIN:
                    plain = true;
                    break;
                case VERBOSE:
                    verbose = true;
                    break;
            }
            return std::string();
        },
        &operands);
    if (done >= 0) {
        return done;
    }
    if (!operands.empty()) {
        return ktcli::usageError(kProgram, "unexpected argument '" + operands[0] + "'");
    }
    if (serverPath.empty()) {
        return ktcli::usageError(kProgram, "say where ktserver is with --ktserver PATH");
    }
    // Each step reports its own outcome; the library's records only with --verbose.
    if (verbose) {
        KtSdk_SetLogLevel(LM_INFO);
    }
    ConnectionLog log(verbose);
    return run(serverPath, fileSize, plain, log);
}
