// The ktserver program under load: 100 library clients in this process, ten conferences of
// ten, every client with a text stream sending 100 page messages that the server relays
// to the nine others. Reports the messages delivered per second and what the server
// process itself used: its peak resident set (VmHWM) and its CPU time (utime + stime),
// read from /proc. The server is the real binary, so its figures are its own.
//
//   bench_server_load [--clients N] [--per-conference K] [--messages M]
//
// Everything runs on 127.0.0.1 and every wait has a deadline; the whole run stays well
// under a minute.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "KtSdk.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "support/EventLog.h"
#include "support/KtServerProcess.h"
#include "support/Subscribers.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kPassword[] = "load-pw";
// Deadlines of the phases; together they keep a failing run under a minute.
constexpr std::chrono::seconds kStartTimeout{5};
constexpr std::chrono::seconds kSetupTimeout{15};
constexpr std::chrono::seconds kTrafficTimeout{20};
constexpr std::chrono::seconds kCleanupTimeout{5};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---------------------------------------------------------------- the server process

struct ProcStats {
    double rssMiB = 0;
    double peakMiB = 0;
    double cpuSeconds = 0;  // user + system
    bool ok = false;
};

ProcStats procStats(pid_t pid) {
    ProcStats s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    int found = 0;
    while (std::getline(status, line)) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) {
            s.rssMiB = kib / 1024.0;
            ++found;
        } else if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1) {
            s.peakMiB = kib / 1024.0;
            ++found;
        }
    }
    std::ifstream statFile(base + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The command name may hold spaces; the fields after it are numbered from 3.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return s;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) {
        f.push_back(field);
    }
    if (f.size() < 13) {
        return s;
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;  // 14, 15
    s.ok = found == 2;
    return s;
}

// ---------------------------------------------------------------- counting deliveries

// Every page message any client receives, with a wait for a total.
class Deliveries {
  public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++count_ >= target_) {
            changed_.notify_all();
        }
    }
    bool waitFor(long target, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        target_ = target;
        const bool reached = changed_.wait_for(lock, timeout, [&] { return count_ >= target; });
        target_ = LONG_MAX;
        return reached;
    }
    long count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
    long target_ = LONG_MAX;
};

class CountingText : public ITextStreamSubscriber {
  public:
    explicit CountingText(Deliveries& total) : total_(total) {}
    void onReceiveTextMessage(const std::string&, Sptr<PageMessage>) override {
        received.fetch_add(1, std::memory_order_relaxed);
        total_.add();
    }
    std::atomic<long> received{0};

  private:
    Deliveries& total_;
};

struct Client {
    Client(std::string n, Deliveries& total) : name(std::move(n)), text(total) {}
    std::string name;
    IConferenceFactory* factory = nullptr;
    kttest::FactorySubscriber factorySub{1};
    kttest::ConferenceSubscriber conf;
    CountingText text;
    IConference* conference = nullptr;
    ITextStream* stream = nullptr;
};

bool waitAll(const std::vector<std::unique_ptr<Client>>& clients, const char* event,
             Clock::time_point deadline, bool onFactory) {
    for (const auto& c : clients) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const kttest::EventLog& log = onFactory ? c->factorySub.log : c->conf.log;
        if (left.count() <= 0 || !log.waitFor(event, 1, left)) {
            std::fprintf(stderr, "bench_server_load: %s never reached %s\n", c->name.c_str(),
                         event);
            return false;
        }
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_server_load [--clients N] [--per-conference K] [--messages M]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long clientCount = 100;
    long perConference = 10;
    long messages = 100;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string arg = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (value <= 0) {
            return usage();
        }
        if (arg == "--clients") {
            clientCount = value;
        } else if (arg == "--per-conference") {
            perConference = value;
        } else if (arg == "--messages") {
            messages = value;
        } else {
            return usage();
        }
    }
    if (perConference < 2 || clientCount < perConference || clientCount > 1000) {
        return usage();
    }
    const long conferences = clientCount / perConference;
    clientCount = conferences * perConference;
    // A server that dies mid-run must still leave a report.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> names;
    std::vector<std::string> args = {"--port", "0", "--log-level", "warning"};
    for (long i = 0; i < clientCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "load%03ld", i);
        names.push_back(name);
        args.push_back("--user");
        args.push_back(std::string(name) + ":" + kPassword);
    }
    const std::string logPath = "/tmp/bench_server_load_" + std::to_string(::getpid()) + ".log";
    kttest::KtServerProcess server;
    const auto serverStarted = Clock::now();
    std::string why;
    if (!server.start(args, logPath, &why, kStartTimeout)) {
        std::fprintf(stderr, "bench_server_load: %s (stderr in %s)\n", why.c_str(),
                     logPath.c_str());
        return 1;
    }
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const pid_t serverPid = server.pid();

    KT_ConferenceFacade::instance()->init();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    Deliveries deliveries;
    std::vector<std::unique_ptr<Client>> clients;
    for (const std::string& name : names) {
        clients.push_back(std::make_unique<Client>(name, deliveries));
        Client& c = *clients.back();
        c.factory = creator->createConferenceFactory(name, kPassword);
        if (c.factory != nullptr) {
            c.factory->registerSubscriber(&c.factorySub);
        }
    }

    bool ok = true;
    const auto setupStart = Clock::now();
    const auto setupDeadline = setupStart + kSetupTimeout;
    // Organisers create; everyone else is added, then joins.
    for (long k = 0; k < conferences && ok; ++k) {
        Client& o = *clients[static_cast<std::size_t>(k * perConference)];
        ok = o.factory != nullptr &&
             o.factory->createConference(address, "text", "load", "", "", false, 1, "");
    }
    ok = ok && [&] {
        for (long k = 0; k < conferences; ++k) {
            Client& o = *clients[static_cast<std::size_t>(k * perConference)];
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(setupDeadline - Clock::now());
            if (left.count() <= 0 || !o.factorySub.log.waitFor("onCreateConference*", 1, left)) {
                std::fprintf(stderr, "bench_server_load: %s created no conference\n",
                             o.name.c_str());
                return false;
            }
            o.conference = o.factorySub.conference();
            o.conference->registerSubscriber(&o.conf);
            Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
            for (long m = 1; m < perConference; ++m) {
                Sptr<REDO_Participant> p = REDO_Participant::create();
                p->setPartId(clients[static_cast<std::size_t>(k * perConference + m)]->name);
                p->setRoleList({"participator"});
                list->addParticipant(p);
            }
            if (!o.conference->addParticipant(list)) {
                return false;
            }
        }
        return true;
    }();
    for (long k = 0; k < conferences && ok; ++k) {
        Client& o = *clients[static_cast<std::size_t>(k * perConference)];
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(setupDeadline - Clock::now());
        ok = left.count() > 0 && o.conf.log.waitFor("onAddParticipant*", 1, left);
        for (long m = 1; m < perConference && ok; ++m) {
            Client& c = *clients[static_cast<std::size_t>(k * perConference + m)];
            ok = c.factory != nullptr &&
                 c.factory->joinConference(address, o.conference->getConfId(), 1, "");
        }
    }
    if (ok) {
        for (long i = 0; i < clientCount && ok; ++i) {
            Client& c = *clients[static_cast<std::size_t>(i)];
            if (c.conference != nullptr) {
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(setupDeadline - Clock::now());
            ok = left.count() > 0 && c.factorySub.log.waitFor("onJoinConference", 1, left);
            if (ok) {
                c.conference = c.factorySub.conference();
                c.conference->registerSubscriber(&c.conf);
            } else {
                std::fprintf(stderr, "bench_server_load: %s did not join\n", c.name.c_str());
            }
        }
    }
    for (auto& c : clients) {
        ok = ok && c->conference->createTextStream("both");
    }
    ok = ok && waitAll(clients, "onCreateTextStream*", setupDeadline, false);
    if (ok) {
        for (auto& c : clients) {
            c->stream = c->conf.textStream();
            c->stream->registerSubscriber(&c->text);
        }
    }
    const double setupSeconds = seconds(Clock::now() - setupStart);
    const ProcStats afterSetup = procStats(serverPid);

    // Traffic: round after round, every client sends one message.
    const long expected = clientCount * messages * (perConference - 1);
    const auto trafficStart = Clock::now();
    for (long r = 0; r < messages && ok; ++r) {
        for (auto& c : clients) {
            Sptr<PageMessage> page = PageMessage::create();
            page->setBody("message " + std::to_string(r) + " from " + c->name);
            ok = ok && c->stream->sendTextMessage(page);
        }
    }
    const bool allDelivered = ok && deliveries.waitFor(expected, kTrafficTimeout);
    const auto trafficEnd = Clock::now();
    const ProcStats afterTraffic = procStats(serverPid);
    const double trafficSeconds = seconds(trafficEnd - trafficStart);
    const long delivered = deliveries.count();
    long fewest = LONG_MAX;
    long most = 0;
    for (auto& c : clients) {
        fewest = std::min(fewest, c->text.received.load());
        most = std::max(most, c->text.received.load());
    }
    const ProcStats self = procStats(::getpid());

    // Everybody leaves; the library frees its objects on its own threads.
    for (auto& c : clients) {
        if (c->conference != nullptr) {
            c->factory->endConference(c->conference, true);
        }
    }
    const bool freed = kttest::eventually(
        [] { return KT_Conference::liveCount() == 0 && KT_Connection::liveCount() == 0; },
        kCleanupTimeout);
    KT_ConferenceFacade::instance()->fini();
    for (auto& c : clients) {
        if (c->factory != nullptr) {
            c->factory->unregisterSubscriber(&c->factorySub);
            creator->closeConferenceFactory(c->factory);
            delete c->factory;
        }
    }
    CloseConferenceFactoryCreator();
    const double lifetime = seconds(trafficEnd - serverStarted);
    int status = 0;
    const bool stopped = server.stop(&status, kCleanupTimeout);

    std::printf(
        "setup: %ld conferences of %ld, %ld clients logged in, joined and streaming in "
        "%.2f s (server CPU %.2f s)\n",
        conferences, perConference, clientCount, setupSeconds, afterSetup.cpuSeconds);
    std::printf(
        "traffic: %ld messages sent, %ld of %ld deliveries in %.2f s, %ld..%ld per "
        "client; server CPU %.2f s in that time\n",
        clientCount * messages, delivered, expected, trafficSeconds, fewest, most,
        afterTraffic.cpuSeconds - afterSetup.cpuSeconds);
    std::printf("client process: peak RSS %.1f MiB, CPU %.2f s\n", self.peakMiB, self.cpuSeconds);
    std::printf(
        "%ld clients: server peak RSS %.1f MiB, CPU %.2f s user+sys over %.2f s, %ld "
        "messages relayed, %.0f msg/s\n",
        clientCount, afterTraffic.peakMiB, afterTraffic.cpuSeconds, lifetime, delivered,
        trafficSeconds > 0 ? delivered / trafficSeconds : 0.0);

    std::fflush(stdout);
    bool clean = true;
    if (!ok || !allDelivered) {
        std::fprintf(stderr, "bench_server_load: the run did not complete\n");
        clean = false;
    }
    if (!afterTraffic.ok) {
        std::fprintf(stderr, "bench_server_load: could not read /proc/%d\n",
                     static_cast<int>(serverPid));
        clean = false;
    }
    if (!freed) {
        std::fprintf(stderr, "bench_server_load: conferences were not freed\n");
        clean = false;
    }
    if (!stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_server_load: ktserver did not exit cleanly (%s)\n",
                     stopped ? kttest::describeStatus(status).c_str() : "still running");
        clean = false;
    }
    std::ifstream log(logPath);
    std::string line;
    int warnings = 0;
    while (std::getline(log, line)) {
        if (line.find("shutting down") != std::string::npos) {
            continue;  // the SIGTERM we sent
        }
        const bool sanitizer = line.find("Sanitizer") != std::string::npos ||
                               line.find("runtime error") != std::string::npos;
        if (sanitizer || warnings < 5) {
            std::fprintf(stderr, "ktserver: %s\n", line.c_str());
        }
        ++warnings;
        clean = clean && !sanitizer;
    }
    if (warnings > 0) {
        std::fprintf(stderr, "bench_server_load: ktserver wrote %d lines of warnings\n", warnings);
    }
    if (clean) {
        std::remove(logPath.c_str());
    } else {
        std::fprintf(stderr, "bench_server_load: ktserver stderr kept in %s\n", logPath.c_str());
    }
    return clean ? 0 : 1;
}
