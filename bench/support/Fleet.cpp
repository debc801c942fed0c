/*
 * Sets up many library clients in fixed-size conferences against a ktserver process, grows their
 * number in steps and has the caller measure at each step. Requests go out from the calling
 * thread, while the library's callbacks record results in shared fields and counters and wake the
 * waiter, which then copies out what it needs. One batch passes through four request phases, and
 * batches repeat until the size is reached, the server refuses or the time budget ends. Teardown
 * order matters: conferences end, the library is finalised, factories are closed, and the creator
 * goes last.
 */
#include "Fleet.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "support/EventLog.h"

namespace ktbench {

namespace {

// Failures that are no error code of the library's.
constexpr int kLost = -1;         // the server shut down or the connection timed out
// The codes below zero live in the same failure_ field as the library's own, so describeFailure
// can take either kind.
constexpr int kNotAccepted = -2;  // the call itself returned false
constexpr int kNoAnswer = -3;     // no outcome before the batch's deadline

std::string describeFailure(int code) {
    switch (code) {
        case kLost:
            return "connection lost";
        case kNotAccepted:
            return "request not accepted";
        case kNoAnswer:
            return "no answer before the deadline";
        default:
            return KtSdk_ErrorText(code);
    }
}

// Shared by all fleets of the process; relaxed order is enough because nothing else is read on the
// strength of this number.
std::atomic<long> g_logRecords{0};

void countRecord(ACE_Log_Priority, const char*, void*) {
    g_logRecords.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Writes one "user:password" line per account, then starts the server, trying up to five times.
// When every try fails, *why holds what the last start left there.
bool startKtServer(kttest::KtServerProcess& server, long count,
                   const std::function<std::string(long)>& users, const std::string& password,
                   std::string* why, const RunCertificates* certs,
                   const std::vector<std::string>& extra) {
    // Each server of the run has files of its own: several may run at once.
    static int started = 0;
    // The process id separates programs and the counter separates servers within one, e.g.
    // /tmp/ktbench_4242_1 and then /tmp/ktbench_4242_2.
    const std::string base =
        "/tmp/ktbench_" + std::to_string(::getpid()) + "_" + std::to_string(++started);
    const std::string accounts = base + ".accounts";
    {
        // The enclosing block closes the stream, so the accounts are flushed to disk before the
        // server is started and reads them.
        std::ofstream out(accounts);
        for (long i = 0; i < count; ++i) {
            out << users(i) << ':' << password << '\n';
        }
        if (!out) {
            *why = "cannot write " + accounts;
            return false;
        }
    }
    // The server takes a free port P and then needs P+1 and P+2 as well, which another
    // program on the machine may hold: a few more tries find three free ports.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        // Ends whatever an earlier attempt left behind before the same server object is started
        // again.
        server.kill();
        // Every client of a fleet comes from 127.0.0.1: the per-address caps are lifted.
        std::vector<std::string> args = {"--port",
                                         "0",
                                         "--accounts",
                                         accounts,
                                         "--log-level",
                                         "warning",
                                         "--max-per-address",
                                         "0",
                                         "--max-handshakes-per-address",
                                         "0",
                                         "--tls-handshake-rate",
                                         "0"};
        if (certs != nullptr) {
            args.insert(args.end(), {"--tls-cert", certs->certFile, "--tls-key", certs->keyFile});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        listening = server.start(args, base + ".log", why, std::chrono::seconds(10));
    }
    std::remove(accounts.c_str());  // read at start
    return listening;
}

// ---------------------------------------------------------------- callbacks

void FleetMember::onCreateConference(IConference* conference, const std::string&) {
    // The lambda runs inside settle() under the fleet's mutex, before the call returns, so
    // capturing the parameter by reference is enough. The requesting thread picks up reported_
    // later.
    fleet_.settle(*this, [&] { reported_ = conference; });
}

void FleetMember::onJoinConference(IConference* conference) {
    fleet_.settle(*this, [&] { reported_ = conference; });
}

void FleetMember::onConferenceFailed(int code) {
    // The first failure wins: a timeout that follows an error code leaves the code in place, so
    // the note names the cause and not its consequence.
    fleet_.settle(*this, [&] { failure_ = failure_ != 0 ? failure_ : code; });
}

void FleetMember::onServerShutdown(const std::string&) {
    // This can arrive between phases, when nothing is pending. Then no request is counted as
    // settled, but the failure stays and keeps the member's conference out of the later phases.
    fleet_.settle(*this, [&] { failure_ = failure_ != 0 ? failure_ : kLost; });
}

void FleetMember::onConnectionTimeout() {
    fleet_.settle(*this, [&] { failure_ = failure_ != 0 ? failure_ : kLost; });
}

void FleetMember::onAddParticipant(Sptr<REDO_ParticipantList>&) {
    fleet_.settle(*this, [&] { added_ = true; });
}

void FleetMember::onCreateTextStream(ITextStream* stream) {
    fleet_.settle(*this, [&] { reportedStream_ = stream; });
}

void FleetMember::onCommandFailed(int code) {
    fleet_.settle(*this, [&] { failure_ = failure_ != 0 ? failure_ : code; });
}

void FleetMember::onReceiveTextMessage(const std::string&, Sptr<PageMessage>) {
    // Messages settle no request; they only count. The member's own counter is atomic because it
    // is raised outside the fleet's mutex.
    received.fetch_add(1, std::memory_order_relaxed);
    fleet_.delivered();
}

// ---------------------------------------------------------------- the fleet

Fleet::Fleet(IConferenceFactoryCreator* creator, std::string address, std::string password,
             long perConference)
    : creator_(creator),
      address_(std::move(address)),
      password_(std::move(password)),
      perConference_(perConference) {
    KtSdk_SetLogSink(countRecord, nullptr);
}

long Fleet::logRecords() {
    return g_logRecords.load(std::memory_order_relaxed);
}

Fleet::~Fleet() = default;

// Outside sendOneEach() the target is LONG_MAX, so stray deliveries are counted without waking
// anybody.
void Fleet::delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++deliveries_ >= deliveryTarget_) {
        changed_.notify_all();
    }
}

int Fleet::failureOf(const FleetMember& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    return m.failure_;
}

// Sends one request per member and waits until each has an outcome. Results are left in the
// members, not in the return value, so grow() can ignore it and ask for the healthy groups
// afterwards. An empty list returns true at once, since 0 settled of 0 issued is already enough.
bool Fleet::phase(const std::vector<FleetMember*>& members,
                  const std::function<bool(FleetMember&)>& request, Clock::time_point deadline) {
    {
        // All members are marked pending before the first request goes out: an answer may come on
        // a library thread while later requests are still being sent, and it must find its flag
        // set to be counted.
        std::lock_guard<std::mutex> lock(mutex_);
        issued_ = static_cast<long>(members.size());
        settled_ = 0;
        for (FleetMember* m : members) {
            m->pending_ = true;
        }
    }
    for (FleetMember* m : members) {
        if (!request(*m)) {
            // Goes through settle() so that a member whose callback already settled the request is
            // not counted twice.
            settle(*m, [&] { m->failure_ = m->failure_ != 0 ? m->failure_ : kNotAccepted; });
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up the mutex so callbacks can get in, and holds it again on return; the sweep
    // below therefore sees a state that no callback changes meanwhile.
    const bool done = changed_.wait_until(lock, deadline, [&] { return settled_ >= issued_; });
    // A request that never settled counts as refused from here on.
    for (FleetMember* m : members) {
        // With a failure recorded, the member's group is left out of the next phase, so an answer
        // that comes too late cannot be taken for the answer to a newer request.
        if (m->pending_) {
            m->pending_ = false;
            m->failure_ = m->failure_ != 0 ? m->failure_ : kNoAnswer;
        }
    }
    return done;
}

// Takes a batch through create, add, join and open stream. The deadline is one point in time for
// all four, so a slow phase leaves less for the next. named_ runs on even past refused members:
// after a batch of 2 conferences of 2, the next one starts at userName(4).
long Fleet::grow(long conferences, const std::function<std::string(long)>& userName,
                 Clock::time_point deadline, std::string* why) {
    std::vector<Group> fresh;
    for (long k = 0; k < conferences; ++k) {
        Group group;
        for (long m = 0; m < perConference_; ++m) {
            // Each member is allocated on its own, so its address survives growth of the vector;
            // groups and the library's subscriber lists hold plain pointers to it.
            members_.push_back(std::make_unique<FleetMember>(*this, userName(named_++)));
            FleetMember& member = *members_.back();
            member.factory = creator_->createConferenceFactory(member.name, password_);
            // A null factory is not recorded here. The create and join requests test for it and
            // return false, which marks the member as not accepted.
            if (member.factory != nullptr) {
                member.factory->registerSubscriber(&member);
                // The namespace must be spelled out, because inside Fleet the bare name finds the
                // member function that stores the certificates.
                if (tls_ != nullptr && !ktbench::useTls(member.factory, *tls_)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    member.failure_ = KTSDK_ERR_BAD_PARAM;
                }
            }
            group.push_back(&member);
        }
        fresh.push_back(std::move(group));
    }
    // The members of groups none of whose members has failed so far.
    const auto healthy = [&](bool organisersOnly) {
        // One failure drops the whole group. With three groups of 2 and a failure in the second,
        // the result is 2 organisers or 4 members.
        std::vector<FleetMember*> out;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Group& g : fresh) {
            bool ok = true;
            for (FleetMember* m : g) {
                ok = ok && m->failure_ == 0;
            }
            for (std::size_t i = 0; ok && i < (organisersOnly ? 1 : g.size()); ++i) {
                out.push_back(g[i]);
            }
        }
        return out;
    };
    // Copies the callback's pointer into the field the requesting thread uses without the lock;
    // false when no conference was reported.
    const auto takeConference = [&](FleetMember& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        m.conference = m.reported_;
        return m.conference != nullptr;
    };

    phase(
        healthy(true),
        [&](FleetMember& o) {
            return o.factory != nullptr &&
                   o.factory->createConference(address_, "text", "scale", "", "", false, 1, "");
        },
        deadline);
    // Only the organiser adds participants, and it subscribes first so that the answer to the
    // request can reach it. In a conference of one the list stays empty and is still sent.
    phase(
        healthy(true),
        [&](FleetMember& o) {
            if (!takeConference(o)) {
                return false;
            }
            o.conference->registerSubscriber(&o);
            Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
            for (const Group& g : fresh) {
                if (g.front() != &o) {
                    continue;
                }
                for (std::size_t i = 1; i < g.size(); ++i) {
                    Sptr<REDO_Participant> p = REDO_Participant::create();
                    p->setPartId(g[i]->name);
                    p->setRoleList({"participator"});
                    list->addParticipant(p);
                }
            }
            return o.conference->addParticipant(list);
        },
        deadline);
    // Organisers got their conference in the phase before, so among healthy members a null one
    // marks those who still have to join.
    std::vector<FleetMember*> joiners;
    for (FleetMember* m : healthy(false)) {
        if (m->conference == nullptr) {
            joiners.push_back(m);
        }
    }
    phase(
        joiners,
        [&](FleetMember& m) {
            for (const Group& g : fresh) {
                for (FleetMember* other : g) {
                    if (other == &m) {
                        // The organiser's conference is not null here: a group whose organiser
                        // could not take one has a failure and is no longer healthy.
                        return m.factory != nullptr &&
                               m.factory->joinConference(address_,
                                                         g.front()->conference->getConfId(), 1, "");
                    }
                }
            }
            return false;
        },
        deadline);
    // Joiners take their conference and subscribe here, before asking for a stream, so its
    // creation is reported to them.
    phase(
        healthy(false),
        [&](FleetMember& m) {
            if (m.conference == nullptr) {  // a joiner; the organiser registered to add
                if (!takeConference(m)) {
                    return false;
                }
                m.conference->registerSubscriber(&m);
            }
            return m.conference->createTextStream("both");
        },
        deadline);

    long complete = 0;
    std::vector<FleetMember*> broken;
    for (const Group& g : fresh) {
        bool ok = true;
        {
            // The lock covers only this check. failureOf() below takes the same mutex, which is
            // not recursive, so calling it inside this block would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            for (FleetMember* m : g) {
                ok = ok && m->failure_ == 0 && m->reportedStream_ != nullptr;
            }
        }
        if (!ok) {
            // Only the first broken group fills *why, and only if the caller passed it empty.
            if (why != nullptr && why->empty()) {
                for (FleetMember* m : g) {
                    const int code = failureOf(*m);
                    if (code != 0) {
                        *why = m->name + ": " + describeFailure(code);
                        break;
                    }
                }
                if (why->empty()) {
                    *why = "a conference did not complete in time";
                }
            }
            // The whole group is ended, including members that had no failure themselves.
            broken.insert(broken.end(), g.begin(), g.end());
            continue;
        }
        for (FleetMember* m : g) {
            std::lock_guard<std::mutex> lock(mutex_);
            m->stream = m->reportedStream_;
        }
        // Subscribing is done without the mutex, since the message callback takes it. Every stream
        // pointer of the group is copied before the first subscription.
        for (FleetMember* m : g) {
            m->stream->registerSubscriber(m);
        }
        // From here the group counts in members() and member(), so those only ever see complete
        // conferences.
        groups_.push_back(g);
        ++complete;
    }
    endMembers(broken);
    return complete;
}

// Deliveries accumulate over the fleet's life, so the goal is the current count plus this round's
// share. With 6 members in threes and 10 deliveries so far it is 10 + 6 * 2 = 22, and the return
// value is whatever came after the 10.
long Fleet::sendOneEach(const std::string& body, Clock::time_point deadline) {
    long expected = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expected = deliveries_ + members() * (perConference_ - 1);
        // Set before the first message is sent, so that the delivery which reaches it wakes the
        // waiter.
        deliveryTarget_ = expected;
    }
    for (const Group& g : groups_) {
        for (FleetMember* m : g) {
            Sptr<PageMessage> page = PageMessage::create();
            page->setBody(body + " from " + m->name);
            m->stream->sendTextMessage(page);
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return deliveries_ >= expected; });
    // Without this reset the target would stay met, and each later callback would notify for
    // nothing.
    deliveryTarget_ = LONG_MAX;
    return deliveries_ - (expected - members() * (perConference_ - 1));
}

// Works from reported_ and not from conference, so a conference that was reported but never taken
// over is ended too. Clearing the field under the lock keeps a second call from ending it again,
// and endConference() runs with the lock released.
void Fleet::endMembers(const std::vector<FleetMember*>& members) {
    for (FleetMember* m : members) {
        IConference* conference = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conference = m->reported_;
            m->reported_ = nullptr;
        }
        m->conference = nullptr;
        m->stream = nullptr;
        if (conference != nullptr && m->factory != nullptr) {
            m->factory->endConference(conference, true);
        }
    }
}

// Freeing is asynchronous, so the live counts are polled until both reach zero. They are asked of
// the classes and not of this fleet.
bool Fleet::endAll(Clock::time_point deadline) {
    for (const Group& g : groups_) {
        endMembers(g);
    }
    groups_.clear();
    return kttest::eventually(
        [] { return KT_Conference::liveCount() == 0 && KT_Connection::liveCount() == 0; },
        left(deadline));
}

// Covers every member ever made, refused ones included, because endMembers() leaves their
// factories open. The pointer is cleared first, so a repeated call does nothing, and the member is
// unsubscribed before its factory goes.
void Fleet::closeFactories() {
    for (auto& m : members_) {
        if (m->factory != nullptr) {
            IConferenceFactory* factory = m->factory;
            m->factory = nullptr;
            factory->unregisterSubscriber(m.get());
            creator_->closeConferenceFactory(factory);
            delete factory;
        }
    }
}

// ---------------------------------------------------------------- growing step by step

namespace {

// Members added at a time: a batch refused at the limit loses at most this many.
constexpr long kBatch = 500;

}  // namespace

// Fleet and report are kept as references and must outlive this object. Computing capacity_ also
// raises the descriptor limit.
Growth::Growth(Fleet& fleet, long perConference, std::function<std::string(long)> userName,
               Clock::time_point budgetEnd, BenchReport& report, std::string what)
    : fleet_(fleet),
      perConference_(perConference),
      capacity_(capacity(perConference)),
      userName_(std::move(userName)),
      budgetEnd_(budgetEnd),
      report_(report),
      what_(std::move(what)) {}

long Growth::capacity(long perConference) {
    // A control and a text connection a member, and a few for everything else.
    const long descriptors = raiseDescriptorLimit();
    // With 1024 descriptors, (1024 - 100) / 2 leaves 462 members, which for conferences of 5
    // becomes 460. The maximum keeps at least one whole conference when the limit is very low.
    return std::max(perConference, (descriptors - 100) / 2 / perConference * perConference);
}

// The size is the total wanted, not the number to add. It is cut to whole conferences and to the
// capacity: 1003 in conferences of 5 aims at 1000. A refusal is remembered, so later calls add
// nobody.
Growth::Step Growth::next(long size) {
    Step step;
    const bool max = size == 0;
    const long target =
        std::min(capacity_, max ? capacity_ : size / perConference_ * perConference_);
    const long before = fleet_.members();
    const auto start = Clock::now();
    // The budget is checked between batches only; one already under way may run past it, up to its
    // own deadline.
    while (!refused_ && fleet_.members() < target && Clock::now() < budgetEnd_) {
        // For conferences of 2, growing from 0 to 1200 takes batches of 500, 500 and 200; a full
        // batch gets 20 + 2.5 seconds.
        const long batch = std::min(target - fleet_.members(), kBatch);
        // Generous for a batch that the server takes, bounded for one it ignores.
        const auto deadline =
            Clock::now() + std::chrono::seconds(20) + std::chrono::milliseconds(5 * batch);
        std::string why;
        const long made = fleet_.grow(batch / perConference_, userName_, deadline, &why);
        // Of 500 members asked for in pairs, 240 finished conferences make 480, so 20 are noted as
        // refused and growth stops for good.
        if (made * perConference_ < batch) {
            refused_ = true;
            report_.note("at " + std::to_string(fleet_.members()) + " " + what_ + " the next " +
                         std::to_string(batch - made * perConference_) + " were refused (" + why +
                         ")");
        }
    }
    step.setupSeconds = seconds(Clock::now() - start);
    step.members = fleet_.members();
    step.added = step.members - before;
    step.last = refused_ || Clock::now() >= budgetEnd_;
    if (!max && step.members < target) {
        report_.note(std::to_string(size) + " " + what_ + " not reached");
    }
    if (max && step.members < capacity_ && !refused_) {
        report_.note("the time budget ended the growth at " + std::to_string(step.members) + " " +
                     what_);
    }
    // A size refused in part is measured as the most reached; one not grown at all is not.
    step.reached = step.members > 0 && (step.added > 0 || max);
    // A refusal turns a numbered size into the maximum: 1000 stopped at 700 is reported under
    // "max", while 1000 reached is "n1000".
    step.most = max || refused_;
    step.key = step.most ? std::string("max") : "n" + std::to_string(size);
    return step;
}

// Sets the order of a whole run. run.measure must be set, as it is called without a test, while
// run.start may be empty. If the server does not start, the reason goes to stderr and no report is
// written.
int runScale(const ScaleRun& run) {
    // A server that dies mid-run must still leave a report.
    std::signal(SIGPIPE, SIG_IGN);
    // Raised here, so ktserver inherits the limit too.
    const long capacity = Growth::capacity(run.perConference);
    // The clock starts before the server does, so its start-up time comes out of the budget.
    const auto budgetEnd = Clock::now() + run.budget;

    BenchReport report(run.program);
    kttest::KtServerProcess server;
    std::string why;
    // One account for each member this process could hold, so growth cannot run out of names.
    if (!startKtServer(server, capacity, run.userName, run.password, &why)) {
        std::fprintf(stderr, "%s: %s\n", run.program.c_str(), why.c_str());
        return 1;
    }
    KT_ConferenceFacade::instance()->init();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    if (run.start) {
        run.start(server, report);
    }
    bool measuredAll = true;
    {
        // The inner block destroys the fleet before the creator is closed, because the fleet holds
        // a pointer to it.
        Fleet fleet(creator, server.address(), run.password, run.perConference);
        Growth growth(fleet, run.perConference, run.userName, budgetEnd, report, run.what);
        // Sizes are expected to rise. A repeated number adds nobody, counts as not reached and
        // makes the exit status 1.
        for (const long size : run.sizes) {
            const Growth::Step step = growth.next(size);
            measuredAll = measuredAll && step.reached;
            if (step.reached) {
                run.measure(fleet, step, report);
            }
            if (step.last) {
                break;
            }
        }
        // Everybody leaves; the library frees its objects on its own threads.
        if (!fleet.endAll(Clock::now() + std::chrono::seconds(30))) {
            report.note("the library did not free every conference in time");
        }
        // Stops the library before the factories are deleted, as closeFactories() requires.
        KT_ConferenceFacade::instance()->fini();
        fleet.closeFactories();
    }
    CloseConferenceFactoryCreator();
    // Called on its own line so that the server is stopped and the report written even when a size
    // was missed.
    const bool finished = finishRun(report, server);
    return measuredAll && finished ? 0 : 1;
}

// The prefix is copied into the function, which may outlive the argument. Five digits are a
// minimum: 7 gives 00007, and 123456 keeps all six.
std::function<std::string(long)> numberedUsers(const std::string& prefix) {
    return [prefix](long i) {
        char number[24];
        std::snprintf(number, sizeof number, "%05ld", i);
        return prefix + number;
    };
}

// Takes the arguments as option and value pairs; with none, the defaults in run stay. Values
// before a bad option have already been stored when it returns false.
bool parseScaleOptions(int argc, char** argv, const std::string& sizesOption, ScaleRun& run,
                       const std::map<std::string, long*>& numbers) {
    const std::vector<std::string> args = ownArguments(argc, argv);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& arg = args[i];
        // Text that is no number becomes 0 and fails the tests for a positive value below. For the
        // list of sizes this result is not used.
        const long value = std::atol(args[i + 1].c_str());
        const auto number = numbers.find(arg);
        if (arg == sizesOption) {
            if (!parseSizes(args[i + 1], run.sizes)) {
                return false;
            }
        } else if (arg == "--budget" && value > 0) {
            run.budget = std::chrono::seconds(value);
        } else if (number != numbers.end() && value > 0) {
            *number->second = value;
        } else {
            return false;
        }
    }
    // An odd count means an option without its value, which the loop never looked at.
    return args.size() % 2 == 0;
}

// "1000,max,100" becomes 100, 1000, 0. A plain "0", a negative number, a word or an empty item
// between commas is rejected, and so is an empty text. The old content of sizes is lost even on
// failure.
bool parseSizes(const std::string& text, std::vector<long>& sizes) {
    std::istringstream in(text);
    std::string item;
    sizes.clear();
    while (std::getline(in, item, ',')) {
        const long n = item == "max" ? 0 : std::atol(item.c_str());
        if (n < 0 || (n == 0 && item != "max")) {
            return false;
        }
        sizes.push_back(n);
    }
    // Zero stands for "max" and so must sort after every number; two zeros compare as equal, which
    // keeps the ordering valid for std::sort.
    std::sort(sizes.begin(), sizes.end(),
              [](long a, long b) { return a != 0 && (b == 0 || a < b); });
    return !sizes.empty();
}

// Order counts here: the server is stopped first, and the report is written only after the last
// note was added.
bool finishRun(BenchReport& report, kttest::KtServerProcess& server) {
    int status = 0;
    const bool stopped = server.stop(&status, std::chrono::seconds(10));
    // The status is looked at only if the server stopped within the 10 seconds; otherwise it says
    // nothing about the exit.
    const bool clean = stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) {
        report.note("ktserver did not exit cleanly (" +
                    (stopped ? kttest::describeStatus(status) : std::string("still running")) +
                    "); its stderr is in " + server.stderrPath());
    }
    const std::vector<std::string> sanitizer = server.sanitizerLines();
    for (const std::string& line : sanitizer) {
        std::fprintf(stderr, "ktserver: %s\n", line.c_str());
    }
    // Logged records are only noted; they do not make the run fail.
    if (Fleet::logRecords() > 0) {
        report.note("the library logged " + std::to_string(Fleet::logRecords()) + " error records");
    }
    const bool written = report.write();
    // The log is kept whenever it may explain something: after an unclean exit or when it holds
    // sanitizer lines.
    if (clean && sanitizer.empty()) {
        std::remove(server.stderrPath().c_str());
    }
    return clean && sanitizer.empty() && written;
}

}  // namespace ktbench
