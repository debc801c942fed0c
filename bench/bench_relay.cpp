// Relay latency: a page message with a 100-byte body from library client A through the
// ktserver program to library client B, one message in flight, beside a raw forwarder
// of the same bytes (a thread that accepts two loopback sockets and copies one into the
// other with blocking reads and writes) between two raw blocking sockets. Reports the
// p50 and p99 of each and their ratio. The time of one message runs from the call that
// sends it to the moment the receiver has the whole frame (B's callback, or the raw
// reader's last byte). The library's road is measured twice in the run, over plain TCP
// and over TLS (the server with a certificate made for the run, the clients trusting
// exactly that), and the TLS figures are given beside the plain ones.
//
// Resumable connections are measured with raw clients through three ktserver programs
// at once, in alternating rounds: one that offers no resumption, one that offers it to
// clients that do not take it up, and one whose clients join as sessions (the receiver
// acknowledging every 32 frames, as a client does). Each figure is given beside the one
// without the offer.
//
//   bench_relay [--messages N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "BenchPorts.h"
#include "BenchReport.h"
#include "Fleet.h"
#include "RawPeer.h"
#include "REDO_Message.h"
#include "Wire.h"

using ktbench::Clock;

namespace {

const char kPassword[] = "relay-pw";
constexpr long kWarmUp = 200;
constexpr std::chrono::seconds kMessageTimeout{5};
const std::string kBody(100, 'x');

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// In microseconds.
Percentiles percentiles(std::vector<Clock::duration> samples) {
    Percentiles p;
    if (samples.empty()) {
        return p;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const std::size_t i = std::min(
            samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())));
        return std::chrono::duration<double, std::micro>(samples[i]).count();
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    return p;
}

// ---------------------------------------------------------------- through ktserver

// B's side: the time each message arrived.
class ArrivalClock : public ITextStreamSubscriber {
  public:
    void onReceiveTextMessage(const std::string&, Sptr<PageMessage>) override {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++arrivals_;
            last_ = now;
        }
        changed_.notify_one();
    }
    // The arrival time of the n-th message, or nothing at the deadline.
    bool waitFor(long n, Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kMessageTimeout, [&] { return arrivals_ >= n; })) {
            return false;
        }
        at = last_;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long arrivals_ = 0;
    Clock::time_point last_;
};

// With certs, over TLS; the server's extra arguments in extra.
bool libraryRelay(long messages, std::vector<Clock::duration>& samples, std::string& why,
                  const ktbench::RunCertificates* certs,
                  const std::vector<std::string>& extra = {}) {
    const auto users = [](long i) { return std::string(i == 0 ? "relaya" : "relayb"); };
    kttest::KtServerProcess server;
    if (!ktbench::startKtServer(server, 2, users, kPassword, &why, certs, extra)) {
        return false;
    }
    KT_ConferenceFacade::instance()->init();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    bool ok = true;
    {
        ktbench::Fleet fleet(creator, server.address(), kPassword, 2);
        fleet.useTls(certs);
        ok = fleet.grow(1, users, Clock::now() + std::chrono::seconds(20), &why) == 1;
        ArrivalClock arrivals;
        // The fleet keeps its members in order: A, the organiser, then B.
        ITextStream* a = ok ? fleet.member(0).stream : nullptr;
        ITextStream* b = ok ? fleet.member(1).stream : nullptr;
        if (ok) {
            b->registerSubscriber(&arrivals);
        }
        for (long i = 0; ok && i < kWarmUp + messages; ++i) {
            Sptr<PageMessage> page = PageMessage::create();
            page->setBody(kBody);
            const Clock::time_point sent = Clock::now();
            Clock::time_point arrived;
            ok = a->sendTextMessage(page) && arrivals.waitFor(i + 1, arrived);
            if (!ok) {
                why = "message " + std::to_string(i) + " did not arrive";
            } else if (i >= kWarmUp) {
                samples.push_back(arrived - sent);
            }
        }
        if (b != nullptr) {
            b->unregisterSubscriber();
        }
        ok = fleet.endAll(Clock::now() + std::chrono::seconds(10)) && ok;
        KT_ConferenceFacade::instance()->fini();
        fleet.closeFactories();
    }
    CloseConferenceFactoryCreator();
    ok = server.stopCleanly(&why) && ok;
    return ok;
}

// ---------------------------------------------------------------- the raw forwarder

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Accepts the sender, then the receiver, and copies until the sender closes.
void forward(int listener) {
    const int from = ::accept(listener, nullptr, nullptr);
    const int to = from >= 0 ? ::accept(listener, nullptr, nullptr) : -1;
    if (to >= 0) {
        noDelay(to);
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::recv(from, buffer, sizeof buffer, 0)) > 0 &&
               writeAll(to, buffer, static_cast<std::size_t>(n))) {
        }
        ::close(to);
    }
    if (from >= 0) {
        ::close(from);
    }
}

bool rawRelay(long messages, std::vector<Clock::duration>& samples, std::string& why) {
    int port = 0;
    const int listener = ktbench::listenLoopback(2, &port, &why);
    if (listener < 0) {
        why = "the raw forwarder: " + why;
        return false;
    }
    std::thread forwarder(forward, listener);
    // Connected in this order, accepted in this order: the forwarder is told nothing else.
    const int a = connectTo(port);
    const int b = a >= 0 ? connectTo(port) : -1;
    bool ok = b >= 0;
    // What B's library reads for one message of A's.
    const std::string frame = ktserver::frame::text("relaya", kBody);
    std::string in(frame.size(), '\0');
    if (ok) {
        noDelay(a);
        noDelay(b);
    }
    for (long i = 0; ok && i < kWarmUp + messages; ++i) {
        const Clock::time_point sent = Clock::now();
        ok = writeAll(a, frame.data(), frame.size()) && readAll(b, &in[0], in.size());
        if (ok && i >= kWarmUp) {
            samples.push_back(Clock::now() - sent);
        }
    }
    if (!ok) {
        why = "the raw forwarder lost a message";
    }
    if (a < 0 || b < 0) {
        ::shutdown(listener, SHUT_RDWR);  // wakes the forwarder's accept
    }
    for (const int fd : {a, b}) {
        if (fd >= 0) {
            ::close(fd);  // the sender's end stops the forwarder
        }
    }
    forwarder.join();
    ::close(listener);
    return ok;
}

// ---------------------------------------------------------------- resumable, raw

// One road through a ktserver program: A sends, B receives.
struct RawRoad {
    RawRoad(const char* name, std::vector<std::string> serverOptions, std::string joinAsk)
        : key(name), options(std::move(serverOptions)), ask(std::move(joinAsk)) {}
    const char* key;
    std::vector<std::string> options;  // the server's
    std::string ask;                   // after the join's NUL
    kttest::KtServerProcess server;
    ktbench::RawPeer a;
    ktbench::RawPeer b;
    std::uint64_t taken = 0;  // B's frames, for its ACKs
    std::vector<Clock::duration> samples;
    std::string why;

    bool open() {
        const auto users = [](long i) { return std::string(i == 0 ? "relaya" : "relayb"); };
        if (!ktbench::startKtServer(server, 2, users, kPassword, &why, nullptr, options)) {
            return false;
        }
        const std::string confId =
            ktbench::rawConference(server.port(), "relaya", kPassword, {"relayb"});
        std::string joined;
        if (confId.empty() || !a.join(server.port() + 1, "relaya", kPassword, confId, ask) ||
            !b.join(server.port() + 1, "relayb", kPassword, confId, ask, &joined)) {
            why = "cannot join the raw clients";
            return false;
        }
        if (!ask.empty() && joined.find("token=") == std::string::npos) {
            why = "the server made no session";
            return false;
        }
        return true;
    }
    // One message A to B, timed from A's write to B's last byte of it.
    bool relay(bool timed) {
        static const std::string frame = ktserver::frame::text("relaya", kBody);
        std::string in;
        int type = -1;
        const Clock::time_point sent = Clock::now();
        if (!a.send(frame)) {
            return false;
        }
        do {
            if (!b.recvFrame(in, &type)) {
                return false;
            }
        } while (type != MT_TEXT);
        if (timed) {
            samples.push_back(Clock::now() - sent);
        }
        if (!ask.empty() && ++taken % 32 == 0 && !b.send(ktserver::frame::ack(taken))) {
            return false;
        }
        return true;
    }
};

// The three roads in rounds, so that the machine's moods fall on all of them alike, and
// each road goes first, second and last in turn.
bool resumeRelay(long messages, RawRoad* roads, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!roads[i].open()) {
            return false;
        }
    }
    const long rounds = 10;
    for (long round = 0; round < rounds; ++round) {
        // Each road takes each place in a round in turn.
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = (static_cast<std::size_t>(round) + k) % count;
            const long n = (round == 0 ? kWarmUp : 0) + messages / rounds;
            for (long m = 0; m < n; ++m) {
                if (!roads[i].relay(round > 0 || m >= kWarmUp)) {
                    roads[i].why = "message lost";
                    return false;
                }
            }
        }
    }
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
        roads[i].a.close();
        roads[i].b.close();
        ok = roads[i].server.stopCleanly(&roads[i].why) && ok;
    }
    return ok;
}

int usage() {
    std::fprintf(stderr, "usage: bench_relay [--messages N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long messages = 5000;
    const std::vector<std::string> args = ktbench::ownArguments(argc, argv);
    if (args.size() == 2 && args[0] == "--messages" && std::atol(args[1].c_str()) > 0) {
        messages = std::atol(args[1].c_str());
    } else if (!args.empty()) {
        return usage();
    }
    std::signal(SIGPIPE, SIG_IGN);

    ktbench::BenchReport report("bench_relay");
    std::vector<Clock::duration> library;
    std::vector<Clock::duration> libraryTls;
    std::vector<Clock::duration> raw;
    std::string why;
    // The library's own road with resume (the default) and without (a server that makes
    // no offer), in turns on, off, off, on so that a drift of the machine's load weighs
    // on both alike.
    std::vector<Clock::duration> libraryOff;
    const std::vector<std::string> noOffer = {"--resume-window", "0"};
    const long half = std::max(1L, messages / 2);
    bool libraryOk = libraryRelay(half, library, why, nullptr);
    bool offOk = libraryOk && libraryRelay(half, libraryOff, why, nullptr, noOffer) &&
                 libraryRelay(half, libraryOff, why, nullptr, noOffer);
    libraryOk = offOk && libraryRelay(half, library, why, nullptr);
    if (!libraryOk) {
        std::fprintf(stderr, "bench_relay: through ktserver: %s\n", why.c_str());
        report.note("relay through ktserver: " + why);
    }
    why.clear();
    const ktbench::RunCertificates certs;
    const bool tlsOk = certs.ok() && libraryRelay(messages, libraryTls, why, &certs);
    if (!tlsOk) {
        why = certs.ok() ? why : "cannot make the run's certificates";
        std::fprintf(stderr, "bench_relay: through ktserver over TLS: %s\n", why.c_str());
        report.note("relay through ktserver over TLS: " + why);
    }
    why.clear();
    const bool rawOk = rawRelay(messages, raw, why);
    if (!rawOk) {
        std::fprintf(stderr, "bench_relay: raw: %s\n", why.c_str());
        report.note("raw relay: " + why);
    }
    const Percentiles lib = percentiles(library);
    const Percentiles tls = percentiles(libraryTls);
    const Percentiles base = percentiles(raw);
    const std::string n = " (" + std::to_string(messages) + " messages, 100-byte body)";
    // relay/<key>/p50 and /p99, in microseconds, each beside relay/<anchor>/p50 and /p99.
    const auto figures = [&](const std::string& key, const Percentiles& p, const std::string& label,
                             const std::string& anchor = "") {
        const auto of = [&](const char* p) {
            return anchor.empty() ? std::string() : "relay/" + anchor + "/" + p;
        };
        report.add("relay/" + key + "/p50", p.p50, "us", label + " p50", of("p50"));
        report.add("relay/" + key + "/p99", p.p99, "us", label + " p99", of("p99"));
    };
    // relay/<key>/p50 and /p99 of `over` as a multiple of relay/<anchor>/p50 and /p99.
    const auto ratios = [&](const std::string& key, const Percentiles& over,
                            const Percentiles& under, const std::string& anchor,
                            const std::string& label) {
        if (under.p50 > 0 && under.p99 > 0) {
            report.add("relay/" + key + "/p50", over.p50 / under.p50, "x", "relay p50, " + label,
                       "relay/" + anchor + "/p50");
            report.add("relay/" + key + "/p99", over.p99 / under.p99, "x", "relay p99, " + label,
                       "relay/" + anchor + "/p99");
        }
    };
    if (libraryOk) {
        figures("library", lib, "relay A->ktserver->B" + n, rawOk ? "raw" : "");
    }
    if (tlsOk) {
        figures("library_tls", tls, "relay A->ktserver->B over TLS", libraryOk ? "library" : "");
    }
    if (libraryOk) {
        const Percentiles off = percentiles(libraryOff);
        figures("library_resume_off", off, "relay A->ktserver->B, no resume offered" + n);
        ratios("library_resume_ratio", lib, off, "library_resume_off",
               "the library with resume / without");
    }
    if (libraryOk && tlsOk) {
        ratios("tls_ratio", tls, lib, "library", "TLS / plain TCP");
    }
    if (rawOk) {
        figures("raw", base, "relay through a raw forwarder");
    }
    if (libraryOk && rawOk) {
        ratios("ratio", lib, base, "raw", "ktserver / raw");
    }

    RawRoad roads[3] = {{"resume_off", {"--resume-window", "0"}, ""},
                        {"resume_offered", {}, ""},
                        {"resume_taken", {}, "resume/1 new"}};
    const bool resumeOk = resumeRelay(messages, roads, 3);
    if (!resumeOk) {
        for (const RawRoad& road : roads) {
            if (!road.why.empty()) {
                std::fprintf(stderr, "bench_relay: %s: %s\n", road.key, road.why.c_str());
                report.note(std::string("raw relay ") + road.key + ": " + road.why);
            }
        }
    } else {
        const Percentiles off = percentiles(roads[0].samples);
        figures("resume_off", off, "raw clients through ktserver without the resume offer" + n);
        figures("resume_taken", percentiles(roads[2].samples),
                "raw clients through ktserver in resumable sessions", "resume_off");
        ratios("resume_taken_ratio", percentiles(roads[2].samples), off, "resume_off",
               "resumable sessions / no offer");
        ratios("resume_offered_ratio", percentiles(roads[1].samples), off, "resume_off",
               "offered, not taken / no offer");
    }
    const bool written = report.write();
    return libraryOk && tlsOk && rawOk && resumeOk && written ? 0 : 1;
}
