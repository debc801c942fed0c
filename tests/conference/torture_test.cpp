// A seeded, bounded torture run: eight application threads drive shared and private
// conferences through the public API while the test server misbehaves in every way it
// can (stalls, cuts, cuts in the middle of a frame, stops reading, vanishes, refuses,
// trickles, corrupts, notifies), the keep-alive runs every millisecond, LM_DEBUG is on
// and every thread of the process takes signals, the library's own included. It prints
// its seed ("torture seed: N"); KTSDK_TORTURE_SEED=N replays a run. A second case runs
// one fixed seed with TLS on every connection.
// For experiments, KTSDK_TORTURE_FAULTS limits the faults ("all,-vanish,-signal" or
// "notify,stall"), KTSDK_TORTURE_OPS sets the operations per thread, and
// KTSDK_TORTURE_SPARE spares the library some of its load ("debug-log": LM_ERROR only,
// "keepalive": text keep-alives at their default spacing, "reentry": no callback calls
// back into the API).
//
// What it asserts, besides what the sanitizers and the watchdog catch (a thread stuck in
// one call, one callback or the run as a whole aborts the process with the seed and
// what is stuck, so CI does not wait for the ctest time-out):
//
// Outcomes are counted per conference object, each with its own subscribers, and only
// for calls that returned true before endConference was issued for it (a gate in the
// test makes "before" exact; calls made after it, and ends repeated in a row, must get
// no outcome at all).
//  - create/join: exactly one of onCreateConference / onJoinConference /
//    onConferenceFailed, each conference having a factory subscriber of its own.
//  - addParticipant, listParticipants, createTextStream, createFileStream ("exact"):
//    exactly one success callback or one onCommandFailed each.
//  - removeParticipant, removeStream, terminate, sendTextMessage ("optional"): at most
//    one onCommandFailed each; sendFileBlock: at most one onSendFileBlock or
//    onCommandFailed (sends queued behind a lost connection are dropped silently).
//  - A lost data connection is reported once, with 11, by the reactor or the worker that
//    noticed (a worker may notice it in a keep-alive it sends itself, which belongs to no
//    call); each stream opened opens one data connection, so per conference the losses
//    are at most the streams opened (L <= O).
//  - With F the failures made on a worker thread, R those on the reactor thread and S
//    the success callbacks: exact <= S + F <= exact + optional + fileSends + (O - R), and
//    for each kind, its successes <= its calls; refusals carry a code of their own per
//    request type (1000 + type), so each kind's refusals <= its calls - successes. For
//    the conferences of an application thread's private slots, whose calls are logged in
//    the order they were queued, the worker's outcomes must match the calls one by one
//    in that order (every exact call one outcome it can have, no outcome left over but
//    keep-alive losses). A conference whose own subscriber was unregistered at some
//    point keeps only the upper bounds.
//  - Inbound: every page message and file block the server pushes is tagged with its
//    connection and its place there; what a conference receives was sent whole on one
//    of its own sessions, once, and in order (part of a frame before a cut never is).
//  - Then, the server calm, a scripted epilogue on up to kEpilogueConferences live
//    conferences accounts for everything exactly: two messages and half a frame, the
//    cut reported once; a timeout notification that closes its session, reported once,
//    with nothing after it read; a burst and file blocks in one write each, all of them
//    once and in order on a reopened session; and, for some, file blocks into a
//    connection the server does not read until the write runs out of time: exactly the
//    blocks the server then receives whole are confirmed.
//  - No callback reaches a conference's subscribers once every conference is freed.
// At the end every conference and connection object is freed.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CertMaker.h"
#include "KT_Tuning.h"
#include "REDO_Message.h"
#include "TestServer.h"
#include "Wire.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "support/LibraryFixture.h"
#include "support/NatsServerProcess.h"

using ktserver::ConnectionId;
using ktserver::Delivery;
using ktserver::PortKind;
using ktserver::Response;
using ktserver::TestServer;
using ktserver::Verdict;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kThreads = 8;
constexpr int kSharedSlots = 3;
constexpr int kPrivateSlots = 2;
// Hang bounds: far above what a healthy run takes even under a sanitizer.
constexpr auto kRunBound = 120s;
constexpr auto kStuckBound = 30s;

enum Fault {
    FAULT_STALL,
    FAULT_CUT,
    FAULT_STOP_READING,
    FAULT_NOTIFY,
    FAULT_TEXT_BURST,
    FAULT_CORRUPT,
    FAULT_REFUSE,
    FAULT_TRICKLE,
    FAULT_VANISH,
    FAULT_SIGNAL,
    FAULT_CUT_FRAME,
    FAULT_COUNT
};
const char* const kFaultNames[FAULT_COUNT] = {"stall",      "cut",     "stop-reading", "notify",
                                              "text-burst", "corrupt", "refuse",       "trickle",
                                              "vanish",     "signal",  "cut-frame"};

std::array<bool, FAULT_COUNT> enabledFaults() {
    std::array<bool, FAULT_COUNT> on;
    on.fill(true);
    const char* env = std::getenv("KTSDK_TORTURE_FAULTS");
    if (env == nullptr || *env == '\0') {
        return on;
    }
    on.fill(false);
    std::stringstream list(env);
    std::string token;
    while (std::getline(list, token, ',')) {
        const bool off = !token.empty() && token[0] == '-';
        const std::string name = off ? token.substr(1) : token;
        for (int f = 0; f < FAULT_COUNT; ++f) {
            if (name == "all" || name == kFaultNames[f]) {
                on[f] = !off;
            }
        }
    }
    return on;
}

std::uint64_t tortureSeed() {
    const char* env = std::getenv("KTSDK_TORTURE_SEED");
    if (env != nullptr && *env != '\0') {
        return std::strtoull(env, nullptr, 10);
    }
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

bool spared(const char* what) {
    const char* env = std::getenv("KTSDK_TORTURE_SPARE");
    if (env == nullptr) {
        return false;
    }
    std::stringstream list(env);
    std::string token;
    while (std::getline(list, token, ',')) {
        if (token == what) {
            return true;
        }
    }
    return false;
}
const bool g_reentry = !spared("reentry");
// The epilogue's exchanges are exact: no callback unsubscribes on a whim there.
std::atomic<bool> g_scripted{false};

long envNumber(const char* name, long otherwise) {
    const char* env = std::getenv(name);
    return env != nullptr && *env != '\0' ? std::max(1L, std::atol(env)) : otherwise;
}

int opsPerThread() {
    return static_cast<int>(envNumber("KTSDK_TORTURE_OPS", kSanitized ? 200 : 300));
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- what every thread is doing, for the watchdog ----

struct Activity {
    std::atomic<const char*> op{"starting"};
    std::atomic<int> record{-1};
    std::atomic<std::int64_t> since{0};
    std::atomic<int> done{0};
    void enter(const char* name, int rec) {
        op = name;
        record = rec;
        since = nowNs();
    }
    void leave() { since = 0; }
};

class Callbacks {
  public:
    struct Entry {
        const char* name;
        int record;
        std::int64_t since;
    };
    void enter(const char* name, int record) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& stack = running_[std::this_thread::get_id()];
        stack.push_back(Entry{name, record, nowNs()});
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = running_.find(std::this_thread::get_id());
        if (it != running_.end() && !it->second.empty()) {
            it->second.pop_back();
        }
    }
    // The oldest callback still running, if older than `bound`.
    bool stuck(std::chrono::nanoseconds bound, std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::int64_t now = nowNs();
        for (const auto& t : running_) {
            if (!t.second.empty() && now - t.second.front().since > bound.count()) {
                std::ostringstream out;
                out << "callback " << t.second.back().name << " of conference "
                    << t.second.back().record << " on thread " << t.first << " for "
                    << (now - t.second.front().since) / 1000000 << " ms";
                what = out.str();
                return true;
            }
        }
        return false;
    }
    void noteThread(bool reactor) {
        std::lock_guard<std::mutex> lock(mutex_);
        (reactor ? reactorThreads_ : workerThreads_).insert(std::this_thread::get_id());
        libraryHandles_[std::this_thread::get_id()] = pthread_self();
    }
    // The library's threads seen in callbacks of this run (they live until its fini).
    std::vector<pthread_t> libraryThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<pthread_t> handles;
        for (const auto& entry : libraryHandles_) {
            handles.push_back(entry.second);
        }
        return handles;
    }
    // A new run: the workers of the last one are gone.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        reactorThreads_.clear();
        workerThreads_.clear();
        libraryHandles_.clear();
    }
    bool isReactorKnown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !reactorThreads_.empty();
    }
    bool isReactor(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return reactorThreads_.count(id) != 0;
    }
    std::string threadsSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        out << reactorThreads_.size() << " reactor, " << workerThreads_.size() << " worker";
        return out.str();
    }

  private:
    std::mutex mutex_;
    std::map<std::thread::id, std::vector<Entry>> running_;
    std::set<std::thread::id> reactorThreads_;
    std::set<std::thread::id> workerThreads_;
    std::map<std::thread::id, pthread_t> libraryHandles_;
};

Callbacks g_callbacks;

// Signalled whenever a conference becomes live or fails, so that a thread with nothing to
// do but wait for one does not spin.
std::mutex g_stateMutex;
std::condition_variable g_stateChanged;

void announceState() {
    { std::lock_guard<std::mutex> lock(g_stateMutex); }
    g_stateChanged.notify_all();
}

// ---- one conference object and its bookkeeping ----

enum Kind { K_ADD, K_LIST, K_CTEXT, K_CFILE, K_REMP, K_REMS, K_TERM, K_STEXT, K_SFILE, K_COUNT };
const char* const kKindNames[K_COUNT] = {"add",        "list",     "createText",
                                         "createFile", "removeP",  "removeS",
                                         "terminate",  "sendText", "sendFile"};
const int kKindRequest[K_COUNT] = {MT_ADD_PARTICIPANT,
                                   MT_LIST_PARTICIPANT,
                                   MT_CREATE_STREAM,
                                   MT_CREATE_STREAM,
                                   MT_REMOVE_PARTICIPANT,
                                   MT_REMOVE_STREAM,
                                   MT_TERM_CONF,
                                   -1,
                                   -1};

enum class State { Pending, Live, Failed, EndIssued };

// Callbacks to one subscriber run under that subscriber's lock, so two of them never
// overlap on two threads (a callback may nest in another on its own thread). Counts the
// times they did. A callback lasts a little while, as an application's would, so that
// overlaps have room to happen.
class Exclusive {
  public:
    class Scope {
      public:
        explicit Scope(Exclusive& e) : e_(e) {
            {
                std::lock_guard<std::mutex> lock(e_.mutex_);
                if (e_.depth_ > 0 && e_.owner_ != std::this_thread::get_id()) {
                    ++e_.overlaps_;
                    nested_ = false;
                    return;
                }
                e_.owner_ = std::this_thread::get_id();
                ++e_.depth_;
            }
            const auto until = Clock::now() + std::chrono::microseconds(100);
            while (Clock::now() < until) {
                std::this_thread::yield();
            }
        }
        ~Scope() {
            if (nested_) {
                std::lock_guard<std::mutex> lock(e_.mutex_);
                --e_.depth_;
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Exclusive& e_;
        bool nested_ = true;
    };
    int overlaps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overlaps_;
    }

  private:
    std::mutex mutex_;
    std::thread::id owner_;
    int depth_ = 0;
    int overlaps_ = 0;
};

struct Record;

// Hears one stream; knows it, so that its callbacks may call into it.
class StreamSub : public ITextStreamSubscriber, public IFileStreamSubscriber {
  public:
    StreamSub(Record& rec, IStream* stream) : rec_(rec), stream_(stream) {}
    void onReceiveTextMessage(const std::string& sender, Sptr<PageMessage> message) override;
    void onReceiveFileBlock(const char* data, int length) override;
    void onReceiveFileNotify(int notifyCode) override;
    void onSendFileBlock(int length) override;

    Exclusive calls;

  private:
    Record& rec_;
    IStream* stream_;
    int chain_ = 0;  // sends made from onSendFileBlock, bounded
};

class ConfSub : public IConferenceSubscriber {
  public:
    explicit ConfSub(Record& rec) : rec_(rec) {}
    void onServerShutdown(const std::string& param) override;
    void onConnectionTimeout() override;
    void onAddParticipant(Sptr<REDO_ParticipantList>& participants) override;
    void onParticipantAdded(const std::string& param) override;
    void onParticipantRemoved(const std::string& param) override;
    void onParticipantJoined(const std::string& param) override;
    void onParticipantLeft(const std::string& param) override;
    void onListParticipants(Sptr<REDO_ParticipantList>& participants) override;
    void onCreateTextStream(ITextStream* stream) override;
    void onCreateFileStream(IFileStream* stream) override;
    void onCommandFailed(int errorCode) override;

  private:
    Record& rec_;
};

class FactorySub : public IConferenceFactorySubscriber {
  public:
    FactorySub(Record& rec, int id) : rec_(rec), id_(id) {}
    void onCreateConference(IConference* conference, const std::string& serverAddr) override;
    void onJoinConference(IConference* conference) override;
    void onConferenceFailed(int errorCode) override;
    int getSubscriberId() override { return id_; }

  private:
    void live(IConference* conference);
    Record& rec_;
    int id_;
};

struct Failure {
    std::thread::id thread;
    int code;
};

// What the conference's worker reported, in the order it did: a success callback of a
// kind, or a failure code.
struct Outcome {
    bool success;
    Kind kind;
    int code;
};

struct Record {
    Record(int id_, IConferenceFactory* factory_, std::uint64_t seed)
        : id(id_),
          factory(factory_),
          factorySub(*this, 1000 + id_),
          confSub(*this),
          altSub(*this),
          rng(seed) {}

    const int id;
    IConferenceFactory* const factory;
    bool joined = false;
    bool accepted = false;  // createConference / joinConference returned true

    // Shared by every call into this conference; held exclusively to issue
    // endConference or removeStream, so no call races the end of what it uses.
    // Callbacks only ever try it: they must not wait on the application.
    std::shared_mutex gate;
    std::atomic<State> state{State::Pending};
    std::atomic<IConference*> conference{nullptr};
    std::atomic<bool> ended{false};  // set once every conference is freed

    FactorySub factorySub;
    ConfSub confSub;
    ConfSub altSub;  // swapped in from a callback: counts into the same record

    std::mutex mutex;  // everything below; never held across a library call
    std::mt19937_64 rng;
    ITextStream* text = nullptr;
    IFileStream* file = nullptr;
    StreamSub* textSub = nullptr;
    StreamSub* fileSub = nullptr;
    std::vector<std::unique_ptr<StreamSub>> streamSubs;
    std::string confId;
    bool exact = true;  // its subscriber was never unregistered
    bool unsubscribed = false;
    int factoryOutcomes = 0;
    int calls[K_COUNT] = {};
    int successes[K_COUNT] = {};
    int callsAfterEnd = 0;
    std::vector<Failure> failures;
    // A record of one application thread's private slot: each call is logged in the
    // order it was queued (callOrder is held across the call and its entry), and the
    // worker's outcomes are matched to the calls in that order.
    bool ordered = false;
    std::mutex callOrder;
    std::vector<Kind> callLog;
    std::vector<Outcome> outcomes;
    // Inbound traffic in delivery order: the tag of every page message and file block.
    std::vector<std::string> receipts;
    int timeouts = 0;
    // Calls to its conference subscribers (confSub and altSub share one lock).
    Exclusive confCalls;
    int late = 0;  // callbacks after the end
    std::vector<std::string> lateWhat;

    int roll(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(rng() % static_cast<std::uint64_t>(n));
    }
    // Makes a call that queues a command (the call says whether it was accepted) and
    // counts it; for an ordered record, in the order the commands were queued. Never
    // used for the (un)registering calls, which may wait for a callback that itself
    // calls through here.
    template <class F>
    bool call(Kind kind, F&& queue) {
        std::unique_lock<std::mutex> order(callOrder, std::defer_lock);
        if (ordered) {
            order.lock();
        }
        const bool accepted = queue();
        if (accepted) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls[kind];
            if (ordered) {
                callLog.push_back(kind);
            }
        }
        return accepted;
    }
    // A success callback, which runs on the conference's worker.
    void success(Kind kind) {
        std::lock_guard<std::mutex> lock(mutex);
        ++successes[kind];
        outcomes.push_back(Outcome{true, kind, 0});
    }
    void received(const std::string& tag) {
        std::lock_guard<std::mutex> lock(mutex);
        receipts.push_back(tag);
    }
    void seen(const char* what) {
        if (ended.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            ++late;
            lateWhat.push_back(what);
        }
    }
};

// Marks a callback for the watchdog and the late check.
struct InCallback {
    InCallback(Record& rec, const char* name, bool reactorOnly, bool workerOnly) {
        g_callbacks.enter(name, rec.id);
        if (reactorOnly || workerOnly) {
            g_callbacks.noteThread(reactorOnly);
        }
        rec.seen(name);
    }
    ~InCallback() { g_callbacks.leave(); }
};

void FactorySub::live(IConference* conference) {
    conference->registerSubscriber(&rec_.confSub);
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        ++rec_.factoryOutcomes;
        rec_.confId = conference->getConfId();
    }
    rec_.conference = conference;
    rec_.state = State::Live;
    announceState();
    // Unregister from inside the callback that calls it, now and then.
    if (g_reentry && !g_scripted && rec_.roll(2) == 0) {
        rec_.factory->unregisterSubscriber(this);
    }
}

void FactorySub::onCreateConference(IConference* conference, const std::string&) {
    InCallback in(rec_, "onCreateConference", false, true);
    live(conference);
}

void FactorySub::onJoinConference(IConference* conference) {
    InCallback in(rec_, "onJoinConference", false, true);
    live(conference);
}

void FactorySub::onConferenceFailed(int) {
    InCallback in(rec_, "onConferenceFailed", false, true);
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        ++rec_.factoryOutcomes;
    }
    rec_.state = State::Failed;
    announceState();
}

void ConfSub::onServerShutdown(const std::string&) {
    InCallback in(rec_, "onServerShutdown", true, false);
    Exclusive::Scope alone(rec_.confCalls);
}
void ConfSub::onConnectionTimeout() {
    InCallback in(rec_, "onConnectionTimeout", true, false);
    Exclusive::Scope alone(rec_.confCalls);
    std::lock_guard<std::mutex> lock(rec_.mutex);
    ++rec_.timeouts;
}
void ConfSub::onAddParticipant(Sptr<REDO_ParticipantList>&) {
    InCallback in(rec_, "onAddParticipant", false, true);
    Exclusive::Scope alone(rec_.confCalls);
    rec_.success(K_ADD);
}
void ConfSub::onParticipantAdded(const std::string&) {
    InCallback in(rec_, "onParticipantAdded", true, false);
    Exclusive::Scope alone(rec_.confCalls);
}
void ConfSub::onParticipantRemoved(const std::string&) {
    InCallback in(rec_, "onParticipantRemoved", true, false);
    Exclusive::Scope alone(rec_.confCalls);
}
void ConfSub::onParticipantLeft(const std::string&) {
    InCallback in(rec_, "onParticipantLeft", true, false);
    Exclusive::Scope alone(rec_.confCalls);
}

void ConfSub::onParticipantJoined(const std::string&) {
    InCallback in(rec_, "onParticipantJoined", true, false);
    Exclusive::Scope alone(rec_.confCalls);
    // Open a stream from the reactor thread's callback.
    if (!g_reentry) {
        return;
    }
    std::shared_lock<std::shared_mutex> gate(rec_.gate, std::try_to_lock);
    IConference* conference = rec_.conference.load();
    if (!gate.owns_lock() || rec_.state.load() != State::Live || conference == nullptr) {
        return;
    }
    const bool text = rec_.roll(2) == 0;
    rec_.call(text ? K_CTEXT : K_CFILE, [&] {
        return text ? conference->createTextStream("both") : conference->createFileStream("both");
    });
}

void ConfSub::onListParticipants(Sptr<REDO_ParticipantList>&) {
    InCallback in(rec_, "onListParticipants", false, true);
    Exclusive::Scope alone(rec_.confCalls);
    rec_.success(K_LIST);
    IConference* conference = rec_.conference.load();
    const int pick = g_reentry && !g_scripted ? rec_.roll(10) : 10;
    if (pick == 0) {
        // Unregister from inside the callback: outcomes may be lost from here on.
        {
            std::lock_guard<std::mutex> lock(rec_.mutex);
            rec_.exact = false;
            rec_.unsubscribed = true;
        }
        conference->unregisterSubscriber();
    } else if (pick < 4) {
        conference->registerSubscriber(this == &rec_.confSub ? &rec_.altSub : &rec_.confSub);
    }
}

void ConfSub::onCreateTextStream(ITextStream* stream) {
    InCallback in(rec_, "onCreateTextStream", false, true);
    Exclusive::Scope alone(rec_.confCalls);
    rec_.success(K_CTEXT);
    StreamSub* sub = nullptr;
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.streamSubs.push_back(std::make_unique<StreamSub>(rec_, stream));
        rec_.text = stream;
        rec_.textSub = rec_.streamSubs.back().get();
        sub = rec_.textSub;
    }
    // Not under the record's mutex: the stream's callbacks take it too.
    stream->registerSubscriber(sub);
}

void ConfSub::onCreateFileStream(IFileStream* stream) {
    InCallback in(rec_, "onCreateFileStream", false, true);
    Exclusive::Scope alone(rec_.confCalls);
    rec_.success(K_CFILE);
    StreamSub* sub = nullptr;
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.streamSubs.push_back(std::make_unique<StreamSub>(rec_, stream));
        rec_.file = stream;
        rec_.fileSub = rec_.streamSubs.back().get();
        sub = rec_.fileSub;
    }
    // Not under the record's mutex: the stream's callbacks take it too.
    stream->registerSubscriber(sub);
}

void ConfSub::onCommandFailed(int errorCode) {
    InCallback in(rec_, "onCommandFailed", false, false);
    Exclusive::Scope alone(rec_.confCalls);
    const bool reactor = g_callbacks.isReactor(std::this_thread::get_id());
    std::lock_guard<std::mutex> lock(rec_.mutex);
    rec_.failures.push_back(Failure{std::this_thread::get_id(), errorCode});
    if (!reactor) {
        rec_.outcomes.push_back(Outcome{false, K_COUNT, errorCode});
    }
}

void StreamSub::onReceiveTextMessage(const std::string&, Sptr<PageMessage> message) {
    InCallback in(rec_, "onReceiveTextMessage", true, false);
    Exclusive::Scope alone(calls);
    const std::string body = message ? message->getBody() : std::string();
    // "<tag>" or "<tag> <what to do>".
    const size_t space = body.find(' ');
    rec_.received(body.substr(0, space));
    const std::string order = space == std::string::npos ? "" : body.substr(space + 1);
    if (!g_reentry) {
        return;
    }
    if (order == "unsubscribe") {
        dynamic_cast<ITextStream*>(stream_)->unregisterSubscriber();
        return;
    }
    if (order != "end-now") {
        return;
    }
    // End the conference from the reactor thread's callback, then call into it: the
    // pointer is still valid, and none of those calls may be answered.
    std::unique_lock<std::shared_mutex> gate(rec_.gate, std::try_to_lock);
    IConference* conference = rec_.conference.load();
    if (!gate.owns_lock() || rec_.state.load() != State::Live || conference == nullptr) {
        return;
    }
    rec_.state = State::EndIssued;
    // Twice: the second end must queue nothing.
    rec_.factory->endConference(conference, rec_.roll(2) == 0);
    rec_.factory->endConference(conference, rec_.roll(2) == 0);
    conference->listParticipants();
    conference->createFileStream("both");
    conference->addParticipant("late", "participator");
    std::lock_guard<std::mutex> lock(rec_.mutex);
    rec_.callsAfterEnd += 3;
}

void StreamSub::onReceiveFileBlock(const char* data, int length) {
    InCallback in(rec_, "onReceiveFileBlock", true, false);
    Exclusive::Scope alone(calls);
    // "<tag>|" then filler.
    const std::string bytes(data, static_cast<size_t>(std::max(0, length)));
    rec_.received(bytes.substr(0, bytes.find('|')));
    if (g_reentry && !g_scripted && rec_.roll(20) == 0) {
        dynamic_cast<IFileStream*>(stream_)->unregisterSubscriber();
    }
}

void StreamSub::onReceiveFileNotify(int) {
    InCallback in(rec_, "onReceiveFileNotify", true, false);
    Exclusive::Scope alone(calls);
}

void StreamSub::onSendFileBlock(int length) {
    InCallback in(rec_, "onSendFileBlock", false, true);
    Exclusive::Scope alone(calls);
    rec_.success(K_SFILE);
    // Send again from inside the send's own confirmation, a few times in a row.
    if (!g_reentry || chain_ >= 3 || rec_.roll(3) != 0) {
        chain_ = 0;
        return;
    }
    std::shared_lock<std::shared_mutex> gate(rec_.gate, std::try_to_lock);
    if (!gate.owns_lock() || rec_.state.load() != State::Live) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        if (rec_.file != stream_) {
            return;  // removed, or replaced by a newer stream
        }
    }
    ++chain_;
    const std::string block(static_cast<size_t>(std::max(1, length / 2)), 'c');
    rec_.call(K_SFILE, [&] {
        return dynamic_cast<IFileStream*>(stream_)->sendFileBlock(
            block.data(), static_cast<unsigned>(block.size()));
    });
}

// ---- the run ----

void discardLog(ACE_Log_Priority, const char*, void*) {}

std::atomic<int> g_signals{0};
void onSignal(int) {
    g_signals.fetch_add(1, std::memory_order_relaxed);
}

// The seed of the run over TLS.
constexpr std::uint64_t kTlsSeed = 1212;

// An authority and a server certificate for 127.0.0.1 it signed, in files of a scratch
// directory that goes with the object.
struct TlsFiles {
    std::string dir;
    std::string ca;
    std::string cert;
    std::string key;

    bool make() {
        char path[] = "/tmp/kt-torture-XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            return false;
        }
        dir = path;
        ca = dir + "/ca.pem";
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        ktserver::CertSpec authority;
        authority.commonName = "torture authority";
        authority.authority = true;
        const ktserver::Pem issuer = ktserver::CertMaker::selfSigned(authority);
        ktserver::CertSpec leaf;
        leaf.ipAddresses = {"127.0.0.1"};
        const ktserver::Pem server = ktserver::CertMaker::signedBy(leaf, issuer);
        return ktserver::CertMaker::writeFile(ca, issuer.cert, false) &&
               ktserver::CertMaker::writeFile(cert, server.cert, false) &&
               ktserver::CertMaker::writeFile(key, server.key, true);
    }
    ~TlsFiles() {
        if (!dir.empty()) {
            for (const std::string& file : {ca, cert, key}) {
                ::unlink(file.c_str());
            }
            ::rmdir(dir.c_str());
        }
    }
};

class TortureTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        seed_ = tortureSeed();
        std::printf("torture seed: %llu\n", static_cast<unsigned long long>(seed_));
        std::fflush(stdout);
        RecordProperty("torture_seed", std::to_string(seed_));
        faults_ = enabledFaults();
        LibraryTest::SetUp();
    }

    Record* newRecord(std::uint64_t salt) {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        records_.push_back(std::make_unique<Record>(static_cast<int>(records_.size()), factory_,
                                                    seed_ * 1000003u + salt));
        return records_.back().get();
    }

    // Creates or joins a conference for a slot; false when the call was refused. A
    // private slot's record logs its calls in queue order.
    Record* start(std::mt19937_64& rng, bool ordered) {
        Record* rec = newRecord(rng());
        rec->ordered = ordered;
        factory_->registerSubscriber(&rec->factorySub);
        std::string joinId;
        if (rng() % 3 == 0) {
            std::lock_guard<std::mutex> lock(recordsMutex_);
            std::vector<std::string> ids;
            for (auto& r : records_) {
                std::lock_guard<std::mutex> rl(r->mutex);
                if (!r->confId.empty()) {
                    ids.push_back(r->confId);
                }
            }
            if (!ids.empty()) {
                joinId = ids[rng() % ids.size()];
            }
        }
        rec->joined = !joinId.empty();
        rec->accepted =
            rec->joined ? factory_->joinConference(server_.address(), joinId,
                                                   rec->factorySub.getSubscriberId(), "")
                        : factory_->createConference(server_.address(), "text", "torture", "", "",
                                                     false, rec->factorySub.getSubscriberId(), "");
        if (!rec->accepted) {
            rec->state = State::Failed;
        }
        return rec;
    }

    void run(bool tls);
    void operate(Record& rec, std::mt19937_64& rng, Activity& act);
    void application(int index);
    void faults();
    void watchdog();
    void check();

    std::uint64_t seed_ = 0;
    std::array<bool, FAULT_COUNT> faults_{};
    TestServer server_;

    std::mutex recordsMutex_;
    std::deque<std::unique_ptr<Record>> records_;

    struct Slot {
        std::mutex mutex;
        Record* rec = nullptr;
    };
    std::array<Slot, kSharedSlots> shared_;
    std::array<std::array<Slot, kPrivateSlots>, kThreads> private_;

    // Every page message and file block the server pushes carries a tag naming its
    // connection and its place there ("t<connection>.<n>", "f<connection>.<n>"), so
    // what arrives can be accounted for exactly.
    std::string tag(ConnectionId id, char kind) {
        std::lock_guard<std::mutex> lock(sentMutex_);
        const std::string made =
            std::string(1, kind) + std::to_string(id) + "." + std::to_string(nextSeq_[id]++);
        sent_[made] = id;
        return made;
    }
    static std::string fileBytes(const std::string& tag, size_t size) {
        std::string bytes = tag + "|";
        bytes.resize(std::max(size, bytes.size()), 'b');
        return bytes;
    }
    void epilogue();
    bool epilogueFor(Record& rec, bool outbound, std::string& why);

    std::mutex sentMutex_;
    std::map<std::string, ConnectionId> sent_;
    std::map<ConnectionId, int> nextSeq_;

    std::array<Activity, kThreads> activity_;
    std::atomic<const char*> phase_{"run"};
    Clock::time_point began_;
    std::mutex doneMutex_;
    std::condition_variable doneChanged_;
    bool appsDone_ = false;
    bool allDone_ = false;
    std::mutex threadsMutex_;  // guards live_ against pthread_kill of a finished thread
    std::array<bool, kThreads> live_{};
    std::array<pthread_t, kThreads> handles_{};
    std::array<int, FAULT_COUNT> faultCount_{};
};

void TortureTest::operate(Record& rec, std::mt19937_64& rng, Activity& act) {
    IConference* conference = rec.conference.load();
    const int pick = static_cast<int>(rng() % 100);
    if (pick < 3) {
        act.enter("endConference", rec.id);
        std::unique_lock<std::shared_mutex> gate(rec.gate);
        if (rec.state.load() == State::Live) {
            rec.state = State::EndIssued;
            // Up to three in a row, the pointer still valid: one End must be queued.
            for (int ends = 1 + static_cast<int>(rng() % 3); ends > 0; --ends) {
                factory_->endConference(conference, rng() % 2 == 0);
            }
        }
        return;
    }
    if (pick < 6) {
        act.enter("removeStream", rec.id);
        std::unique_lock<std::shared_mutex> gate(rec.gate);
        if (rec.state.load() != State::Live) {
            return;
        }
        IStream* stream = nullptr;
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            if (rng() % 2 == 0 && rec.text != nullptr) {
                stream = rec.text;
                rec.text = nullptr;
                rec.textSub = nullptr;
            } else if (rec.file != nullptr) {
                stream = rec.file;
                rec.file = nullptr;
                rec.fileSub = nullptr;
            }
        }
        if (stream != nullptr) {
            rec.call(K_REMS, [&] {
                conference->removeStream(stream);
                return true;
            });
        }
        return;
    }
    std::shared_lock<std::shared_mutex> gate(rec.gate);
    if (rec.state.load() != State::Live) {
        return;
    }
    ITextStream* text = nullptr;
    IFileStream* file = nullptr;
    StreamSub* textSub = nullptr;
    StreamSub* fileSub = nullptr;
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        text = rec.text;
        file = rec.file;
        textSub = rec.textSub;
        fileSub = rec.fileSub;
    }
    if (pick < 16) {
        act.enter("addParticipant", rec.id);
        if (rng() % 2 == 0) {
            rec.call(K_ADD, [&] { return conference->addParticipant("bob", "participator"); });
        } else {
            Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
            Sptr<REDO_Participant> p = REDO_Participant::create();
            p->setPartId("carol");
            p->setRoleList({"participator"});
            list->addParticipant(p);
            rec.call(K_ADD, [&] { return conference->addParticipant(list); });
        }
    } else if (pick < 22) {
        act.enter("removeParticipant", rec.id);
        rec.call(K_REMP, [&] { return conference->removeParticipant("bob"); });
    } else if (pick < 32) {
        act.enter("listParticipants", rec.id);
        rec.call(K_LIST, [&] {
            conference->listParticipants();
            return true;
        });
    } else if (pick < 40) {
        act.enter("createTextStream", rec.id);
        rec.call(K_CTEXT, [&] { return conference->createTextStream("both"); });
    } else if (pick < 48) {
        act.enter("createFileStream", rec.id);
        rec.call(K_CFILE, [&] { return conference->createFileStream("both"); });
    } else if (pick < 66) {
        act.enter("sendTextMessage", rec.id);
        if (text != nullptr) {
            Sptr<PageMessage> page = PageMessage::create();
            page->setBody("m" + std::to_string(rng() % 1000));
            rec.call(K_STEXT, [&] { return text->sendTextMessage(page); });
        }
    } else if (pick < 84) {
        act.enter("sendFileBlock", rec.id);
        if (file != nullptr) {
            const std::string block(1 + rng() % MAX_FILE_BLOCK, 'f');
            rec.call(K_SFILE, [&] {
                return file->sendFileBlock(block.data(), static_cast<unsigned>(block.size()));
            });
        }
    } else if (pick < 87) {
        act.enter("terminateConference", rec.id);
        rec.call(K_TERM, [&] {
            factory_->terminateConference(conference);
            return true;
        });
    } else {
        act.enter("subscribers", rec.id);
        switch (rng() % 4) {
            case 0:
                if (text != nullptr) {
                    rng() % 2 == 0 ? text->unregisterSubscriber()
                                   : text->registerSubscriber(textSub);
                }
                break;
            case 1:
                if (file != nullptr) {
                    rng() % 2 == 0 ? file->unregisterSubscriber()
                                   : file->registerSubscriber(fileSub);
                }
                break;
            case 2: {
                bool again = false;
                {
                    std::lock_guard<std::mutex> lock(rec.mutex);
                    again = rec.unsubscribed;
                    rec.unsubscribed = false;
                }
                conference->registerSubscriber(again || rng() % 2 == 0 ? &rec.confSub
                                                                       : &rec.altSub);
                break;
            }
            default: {
                std::lock_guard<std::mutex> lock(rec.mutex);
                rec.exact = false;
                rec.unsubscribed = true;
            }
                conference->unregisterSubscriber();
                break;
        }
    }
}

void TortureTest::application(int index) {
    std::mt19937_64 rng(seed_ + static_cast<std::uint64_t>(index) * 7919u);
    Activity& act = activity_[static_cast<size_t>(index)];
    const int ops = opsPerThread();
    for (int n = 0; n < ops; ++n) {
        const bool shared = rng() % 2 == 0;
        Slot& slot = shared ? shared_[rng() % kSharedSlots]
                            : private_[static_cast<size_t>(index)][rng() % kPrivateSlots];
        Record* rec = nullptr;
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            const State state = slot.rec == nullptr ? State::Failed : slot.rec->state.load();
            if (state == State::Failed || state == State::EndIssued) {
                act.enter("create/join", -1);
                slot.rec = start(rng, !shared);
                act.leave();
                act.done++;
                continue;
            }
            rec = slot.rec;
        }
        if (rec->state.load() == State::Pending) {
            // Nothing to do with it until its outcome: wait a little for that.
            act.enter("waiting for a create/join outcome", rec->id);
            std::unique_lock<std::mutex> lock(g_stateMutex);
            g_stateChanged.wait_for(lock, 20ms,
                                    [&] { return rec->state.load() != State::Pending; });
        }
        if (rec->state.load() == State::Live) {
            operate(*rec, rng, act);
        }
        act.leave();
        act.done++;
        // Spread the operations over the fault rounds rather than finish before the first.
        std::unique_lock<std::mutex> lock(g_stateMutex);
        g_stateChanged.wait_for(lock, std::chrono::microseconds(rng() % 4000),
                                [] { return false; });
    }
    std::lock_guard<std::mutex> lock(threadsMutex_);
    live_[static_cast<size_t>(index)] = false;
}

void TortureTest::faults() {
    std::mt19937_64 rng(seed_ ^ 0x5eedf00dULL);
    std::vector<int> enabled;
    for (int f = 0; f < FAULT_COUNT; ++f) {
        if (faults_[static_cast<size_t>(f)]) {
            enabled.push_back(f);
        }
    }
    struct Paused {
        ConnectionId id;
        Clock::time_point until;
    };
    std::vector<Paused> paused;
    const int requests[] = {MT_CREATE_CONF,        MT_TERM_CONF,        MT_ADD_PARTICIPANT,
                            MT_REMOVE_PARTICIPANT, MT_LIST_PARTICIPANT, MT_CREATE_STREAM,
                            MT_REMOVE_STREAM};
    auto pickOf = [&](const std::vector<ConnectionId>& ids) {
        return ids.empty() ? std::optional<ConnectionId>() : ids[rng() % ids.size()];
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(doneMutex_);
            if (doneChanged_.wait_for(lock, std::chrono::microseconds(500 + rng() % 2500),
                                      [&] { return appsDone_; })) {
                break;
            }
        }
        const Clock::time_point now = Clock::now();
        for (auto it = paused.begin(); it != paused.end();) {
            if (now >= it->until) {
                server_.resumeReading(it->id);
                it = paused.erase(it);
            } else {
                ++it;
            }
        }
        if (enabled.empty()) {
            continue;
        }
        const int fault = enabled[rng() % enabled.size()];
        const int request = requests[rng() % (sizeof requests / sizeof requests[0])];
        // The faults that cost a command its whole deadline come less often, so the
        // workers' queues stay short.
        if ((fault == FAULT_STALL || fault == FAULT_TRICKLE || fault == FAULT_STOP_READING) &&
            rng() % 4 != 0) {
            continue;
        }
        ++faultCount_[static_cast<size_t>(fault)];
        switch (fault) {
            case FAULT_STALL:
                server_.queueResponse(request, Response::stalled());
                break;
            case FAULT_CUT:
                server_.queueResponse(request, Response().with(Delivery::cutAfter(rng() % 40)));
                break;
            case FAULT_TRICKLE:
                server_.queueResponse(
                    request, Response().with(Delivery::inSegments(
                                 1 + rng() % 4, std::chrono::milliseconds(1 + rng() % 5))));
                break;
            case FAULT_REFUSE:
                switch (rng() % 4) {
                    case 0:
                        server_.queueVerdict(Verdict::refuse());
                        break;
                    case 1:
                        server_.queueJoinVerdict(Verdict::refuse());
                        break;
                    default: {
                        const int codes[] = {2, 3, 4, 6, 8, 1000 + request};
                        server_.queueResponse(request, Response::error(codes[rng() % 6]));
                    }
                }
                break;
            case FAULT_STOP_READING:
                if (auto id = pickOf(server_.openConnections())) {
                    server_.stopReading(*id);
                    paused.push_back(
                        Paused{*id, now + std::chrono::milliseconds(20 + rng() % 200)});
                }
                break;
            case FAULT_NOTIFY:
                if (auto id =
                        pickOf(server_.openConnections(PortKind::Text, TestServer::Stage::Ready))) {
                    // Mostly the participant notices, which keep the session open, so that
                    // the reactor's callbacks meet the worker's.
                    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
                        server_.sendNotify(*id,
                                           n > 1 ? 3 + static_cast<int>(rng() % 4)
                                                 : 1 + static_cast<int>(rng() % 6),
                                           "bob");
                    }
                }
                if (auto id =
                        pickOf(server_.openConnections(PortKind::File, TestServer::Stage::Ready))) {
                    server_.sendNotify(*id, 1 + static_cast<int>(rng() % 7), "bob");
                }
                break;
            case FAULT_TEXT_BURST:
                if (auto id =
                        pickOf(server_.openConnections(PortKind::Text, TestServer::Stage::Ready))) {
                    const int n = 1 + static_cast<int>(rng() % 20);
                    for (int i = 0; i < n; ++i) {
                        const int roll = static_cast<int>(rng() % 40);
                        server_.sendText(*id, "bob",
                                         tag(*id, 't') + (roll == 0   ? " end-now"
                                                          : roll == 1 ? " unsubscribe"
                                                                      : ""));
                    }
                }
                if (auto id =
                        pickOf(server_.openConnections(PortKind::File, TestServer::Stage::Ready))) {
                    server_.sendFileBlock(*id, fileBytes(tag(*id, 'f'), 1 + rng() % 8192));
                }
                break;
            case FAULT_CUT_FRAME: {
                // Part of a frame, then the close: the reopened connection must start clean.
                const bool text = rng() % 2 == 0;
                if (auto id = pickOf(server_.openConnections(text ? PortKind::Text : PortKind::File,
                                                             TestServer::Stage::Ready))) {
                    const std::string never = "x" + std::to_string(*id) + ".cut";
                    const std::string bytes =
                        text ? ktserver::frame::text("bob", never)
                             : ktserver::frame::fileBlock(fileBytes(never, 1 + rng() % 8192));
                    server_.send(*id, bytes, Delivery::cutAfter(1 + rng() % (bytes.size() - 1)));
                }
                break;
            }
            case FAULT_CORRUPT:
                if (auto id = pickOf(server_.openConnections())) {
                    server_.send(*id, ktserver::frame::corruptHeader());
                }
                break;
            case FAULT_VANISH:
                if (rng() % 8 == 0) {
                    paused.clear();
                    server_.vanish(std::chrono::milliseconds(rng() % 200));
                }
                break;
            case FAULT_SIGNAL: {
                // An application thread, a library thread (the reactor's, a worker's), or
                // the process.
                const std::vector<pthread_t> library = g_callbacks.libraryThreads();
                const size_t target = rng() % (kThreads + library.size() + 1);
                std::lock_guard<std::mutex> lock(threadsMutex_);
                if (target < kThreads && live_[target]) {
                    pthread_kill(handles_[target], SIGUSR1);
                } else if (target >= kThreads && target < kThreads + library.size()) {
                    pthread_kill(library[target - kThreads], SIGUSR1);
                } else {
                    kill(getpid(), SIGUSR1);
                }
                break;
            }
            default:
                break;
        }
    }
    for (const Paused& p : paused) {
        server_.resumeReading(p.id);
    }
}

void TortureTest::watchdog() {
    std::unique_lock<std::mutex> lock(doneMutex_);
    while (!doneChanged_.wait_for(lock, 200ms, [&] { return allDone_; })) {
        std::string what;
        const auto elapsed = Clock::now() - began_;
        if (elapsed > kRunBound) {
            what =
                std::string("the run is still in phase ") + phase_.load() + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
                " s";
        }
        for (int t = 0; t < kThreads && what.empty(); ++t) {
            const Activity& a = activity_[static_cast<size_t>(t)];
            const std::int64_t since = a.since.load();
            if (since != 0 && nowNs() - since > std::chrono::nanoseconds(kStuckBound).count()) {
                what = "application thread " + std::to_string(t) + " stuck in " + a.op.load() +
                       " (conference " + std::to_string(a.record.load()) + ")";
            }
        }
        if (what.empty()) {
            g_callbacks.stuck(kStuckBound, what);
        }
        if (what.empty()) {
            continue;
        }
        std::fprintf(stderr, "torture watchdog: seed %llu: %s\n",
                     static_cast<unsigned long long>(seed_), what.c_str());
        for (int t = 0; t < kThreads; ++t) {
            const Activity& a = activity_[static_cast<size_t>(t)];
            std::fprintf(stderr, "  thread %d: %d ops done, %s %s (conference %d)\n", t,
                         a.done.load(), a.since.load() != 0 ? "in" : "last", a.op.load(),
                         a.record.load());
        }
        std::string cb;
        if (g_callbacks.stuck(0ns, cb)) {
            std::fprintf(stderr, "  oldest running %s\n", cb.c_str());
        }
        std::fprintf(stderr, "  conferences alive %d, connections alive %d\n",
                     KT_Conference::liveCount(), KT_Connection::liveCount());
        std::fflush(stderr);
        std::abort();
    }
}

bool isExactKind(Kind kind) {
    return kind <= K_CFILE;
}

// Whether an outcome the worker reported can be the outcome of a call of that kind.
bool answers(Kind kind, const Outcome& outcome) {
    if (outcome.success) {
        return outcome.kind == kind;
    }
    if (outcome.code >= 1000) {
        return kKindRequest[kind] == outcome.code - 1000;
    }
    if (outcome.code == 11) {
        return true;
    }
    // A refusal or an invalid answer: only a request is answered.
    return kKindRequest[kind] != -1;
}

// Matches the worker's outcomes, in order, to the calls in the order they were queued:
// every exact call gets exactly one outcome it can have, every other call one or none,
// and no outcome is left over but failures 11 that belong to no call (a lost data
// connection that the worker noticed in a keep-alive), at most `spare` of them. False,
// with the first place the order breaks, when no such matching exists.
bool matchOutcomes(const std::vector<Kind>& calls, const std::vector<Outcome>& outcomes, int spare,
                   std::string& why) {
    const size_t n = calls.size();
    const size_t m = outcomes.size();
    constexpr int kNone = 1 << 30;
    // least[i][j]: the fewest failures left unmatched to match calls [0, i) with
    // outcomes [0, j).
    std::vector<std::vector<int>> least(n + 1, std::vector<int>(m + 1, kNone));
    least[0][0] = 0;
    size_t furthest = 0;
    for (size_t i = 0; i <= n; ++i) {
        for (size_t j = 0; j <= m; ++j) {
            const int here = least[i][j];
            if (here == kNone) {
                continue;
            }
            furthest = std::max(furthest, j);
            if (i < n && !isExactKind(calls[i])) {
                least[i + 1][j] = std::min(least[i + 1][j], here);
            }
            if (i < n && j < m && answers(calls[i], outcomes[j])) {
                least[i + 1][j + 1] = std::min(least[i + 1][j + 1], here);
            }
            if (j < m && !outcomes[j].success && outcomes[j].code == 11) {
                least[i][j + 1] = std::min(least[i][j + 1], here + 1);
            }
        }
    }
    if (least[n][m] <= spare) {
        return true;
    }
    std::ostringstream out;
    if (least[n][m] == kNone) {
        out << "the outcomes do not follow the calls: matched up to outcome " << furthest << " of "
            << m << " (";
        if (furthest < m) {
            const Outcome& o = outcomes[furthest];
            out << (o.success ? std::string("success of ") + kKindNames[o.kind]
                              : "failure " + std::to_string(o.code));
        }
        out << ") over " << n << " calls";
    } else {
        out << least[n][m] << " failures 11 belong to no call, at most " << spare << " losses can";
    }
    why = out.str();
    return false;
}

// How many conferences the epilogue takes, and for how many of those it also fills a
// data connection that the server does not read.
constexpr size_t kEpilogueConferences = 12;
constexpr size_t kEpilogueOutbound = 3;

// Calls, successes and worker failures of a conference, for failure messages.
std::string describe(const Record& rec) {
    std::ostringstream out;
    for (int k = 0; k < K_COUNT; ++k) {
        out << kKindNames[k] << " " << rec.calls[k] << "/" << rec.successes[k] << ", ";
    }
    out << "failures:";
    for (const Failure& f : rec.failures) {
        out << " " << f.code << (g_callbacks.isReactor(f.thread) ? "r" : "");
    }
    return out.str();
}

void TortureTest::check() {
    const ktserver::Recording recording = server_.recording();
    // The records first, as everywhere: records, then a record's gate, then the tags.
    std::lock_guard<std::mutex> lock(recordsMutex_);
    std::lock_guard<std::mutex> sentLock(sentMutex_);
    int created = 0;
    int failed = 0;
    for (auto& r : records_) {
        Record& rec = *r;
        std::lock_guard<std::mutex> rl(rec.mutex);
        const std::string where =
            "conference " + std::to_string(rec.id) + " (seed " + std::to_string(seed_) + ")";
        int overlaps = rec.confCalls.overlaps();
        for (const auto& sub : rec.streamSubs) {
            overlaps += sub->calls.overlaps();
        }
        EXPECT_EQ(0, overlaps) << where << ": callbacks to one subscriber overlapped";
        EXPECT_EQ(0, rec.late) << where << ": callbacks after everything was freed, first "
                               << (rec.lateWhat.empty() ? "" : rec.lateWhat.front());
        if (!rec.accepted) {
            EXPECT_EQ(0, rec.factoryOutcomes) << where << ": refused, yet reported";
            continue;
        }
        EXPECT_EQ(1, rec.factoryOutcomes) << where << ": create/join outcomes";
        if (rec.state.load() == State::Failed) {
            ++failed;
        } else {
            ++created;
        }
        int exact = 0;
        int optional = 0;
        int successes = 0;
        for (int k = 0; k < K_COUNT; ++k) {
            EXPECT_LE(rec.successes[k], rec.calls[k]) << where << ": " << kKindNames[k];
            successes += rec.successes[k];
            if (k <= K_CFILE) {
                exact += rec.calls[k];
            } else {
                optional += rec.calls[k];
            }
        }
        int workerFailures = 0;
        int reactorFailures = 0;
        std::map<int, int> refusals;
        for (const Failure& f : rec.failures) {
            if (g_callbacks.isReactor(f.thread)) {
                EXPECT_EQ(11, f.code) << where << ": a failure on the reactor thread";
                ++reactorFailures;
                continue;
            }
            ++workerFailures;
            if (f.code >= 1000) {
                ++refusals[f.code - 1000];
            }
        }
        for (const auto& refusal : refusals) {
            int open = 0;
            for (int k = 0; k < K_COUNT; ++k) {
                if (kKindRequest[k] == refusal.first) {
                    open += rec.calls[k] - rec.successes[k];
                }
            }
            EXPECT_LE(refusal.second, open) << where << ": refusals of request " << refusal.first;
        }
        // A stream opened while no subscriber was registered is not counted, but its
        // connection can still be lost while one is: the bound holds for exact records.
        const int opened = rec.successes[K_CTEXT] + rec.successes[K_CFILE];
        EXPECT_LE(rec.exact ? reactorFailures : 0, opened)
            << where << ": more losses than data connections: " << describe(rec);
        const int outcomes = successes + workerFailures;
        if (rec.exact) {
            EXPECT_LE(exact, outcomes)
                << where << ": commands without an outcome: " << describe(rec);
        }
        EXPECT_LE(outcomes, exact + optional + opened - reactorFailures)
            << where << ": more outcomes than commands: " << describe(rec);
        if (rec.ordered && rec.exact) {
            std::string why;
            EXPECT_TRUE(matchOutcomes(rec.callLog, rec.outcomes, opened - reactorFailures, why))
                << where << ": " << why << "; " << describe(rec);
        }
        // Inbound traffic: only what the server sent on a connection of this conference,
        // each message once and in the order of its connection.
        std::map<ConnectionId, long> last;
        for (const std::string& tag : rec.receipts) {
            const auto sent = sent_.find(tag);
            if (sent == sent_.end()) {
                ADD_FAILURE() << where << ": received what was never sent whole: " << tag;
                continue;
            }
            const ConnectionId connection = sent->second;
            const long place = std::atol(tag.c_str() + tag.find('.') + 1);
            const auto before = last.find(connection);
            EXPECT_TRUE(before == last.end() || before->second < place)
                << where << ": " << tag << " out of order or twice";
            last[connection] = place;
            const ktserver::ConnectionRecord* on = recording.find(connection);
            EXPECT_TRUE(on != nullptr && on->joinConfId == rec.confId)
                << where << ": " << tag << " reached another conference";
        }
    }
    std::printf("torture: %zu conferences (%d live, %d failed), %d signals; faults:",
                records_.size(), created, failed, g_signals.load());
    for (int f = 0; f < FAULT_COUNT; ++f) {
        std::printf(" %s %d", kFaultNames[f], faultCount_[static_cast<size_t>(f)]);
    }
    std::printf("; threads seen: %s\n", g_callbacks.threadsSeen().c_str());
}

// After the random run, with the server calm: first every conference's worker is
// drained (a list, answered once everything queued before it has run) and the ended
// conferences are freed, so that no stray connection opens; then, one conference after
// the other, a scripted exchange whose every outcome is known exactly.
void TortureTest::epilogue() {
    g_scripted = true;
    std::vector<Record*> live;
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        for (auto& r : records_) {
            if (r->state.load() == State::Live) {
                live.push_back(r.get());
            }
        }
    }
    // A list per conference until one is answered: its control connection may have been
    // cut by the run, which the first request finds out, and the server may still be
    // away after its last vanishing.
    for (Record* rec : live) {
        std::shared_lock<std::shared_mutex> gate(rec->gate);
        IConference* conference = rec->conference.load();
        conference->registerSubscriber(&rec->confSub);
        {
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->unsubscribed = false;
        }
        bool answered = false;
        const auto giveUp = Clock::now() + kttest::kWait;
        while (!answered && Clock::now() < giveUp) {
            size_t outcomes = 0;
            int lists = 0;
            {
                std::lock_guard<std::mutex> lock(rec->mutex);
                outcomes = rec->outcomes.size();
                lists = rec->successes[K_LIST];
            }
            rec->call(K_LIST, [&] {
                conference->listParticipants();
                return true;
            });
            EXPECT_TRUE(kttest::eventually([&] {
                std::lock_guard<std::mutex> lock(rec->mutex);
                answered = rec->successes[K_LIST] > lists;
                return answered || rec->outcomes.size() > outcomes;
            })) << "seed "
                << seed_ << ": conference " << rec->id << " never drained";
        }
        EXPECT_TRUE(answered) << "seed " << seed_ << ": conference " << rec->id
                              << " cannot list any more";
    }
    EXPECT_TRUE(kttest::eventually([&] {
        return KT_Conference::liveCount() == static_cast<int>(live.size());
    })) << "seed "
        << seed_ << ": ended conferences were not freed";

    server_.setRecorded(MT_FILE_BLOCK, true);
    for (size_t i = 0; i < live.size() && i < kEpilogueConferences; ++i) {
        std::shared_lock<std::shared_mutex> gate(live[i]->gate);
        std::string why;
        EXPECT_TRUE(epilogueFor(*live[i], i < kEpilogueOutbound, why))
            << "seed " << seed_ << ": conference " << live[i]->id << ": " << why;
    }
    g_scripted = false;
    server_.setRecorded(MT_FILE_BLOCK, false);
}

bool TortureTest::epilogueFor(Record& rec, bool outbound, std::string& why) {
    IConference* conference = rec.conference.load();
    // Inbound traffic goes to the first stream of its kind, which the random run may have
    // left without a subscriber: every listed stream gets one again.
    for (IStream* listed : dynamic_cast<KT_Conference*>(conference)->streams()) {
        StreamSub* sub = nullptr;
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            rec.streamSubs.push_back(std::make_unique<StreamSub>(rec, listed));
            sub = rec.streamSubs.back().get();
        }
        if (ITextStream* text = dynamic_cast<ITextStream*>(listed)) {
            text->registerSubscriber(sub);
        } else if (IFileStream* file = dynamic_cast<IFileStream*>(listed)) {
            file->registerSubscriber(sub);
        }
    }
    size_t reactorFailures = 0;
    size_t workerFailures = 0;
    auto count = [&](const std::function<void()>& read) {
        std::lock_guard<std::mutex> lock(rec.mutex);
        read();
    };
    auto failuresNow = [&] {
        size_t reactor = 0;
        size_t worker = 0;
        for (const Failure& f : rec.failures) {
            (g_callbacks.isReactor(f.thread) ? reactor : worker) += 1;
        }
        reactorFailures = reactor;
        workerFailures = worker;
    };
    size_t first = 0;
    auto until = [&](const std::function<bool()>& done, const std::string& what) {
        if (kttest::eventually([&] {
                std::lock_guard<std::mutex> lock(rec.mutex);
                return done();
            })) {
            return true;
        }
        std::lock_guard<std::mutex> lock(rec.mutex);
        std::ostringstream out;
        out << "no " << what << " (" << rec.confId << ", " << rec.receipts.size() - first
            << " received:";
        for (size_t k = first; k < rec.receipts.size(); ++k) {
            out << " " << rec.receipts[k];
        }
        out << "; " << describe(rec) << ")";
        why = out.str();
        return false;
    };
    // Opens a stream and returns the server's side of its data connection.
    auto open = [&](bool text) -> std::optional<ConnectionId> {
        const PortKind port = text ? PortKind::Text : PortKind::File;
        const Kind kind = text ? K_CTEXT : K_CFILE;
        const ktserver::Recording before = server_.recording();
        size_t ready = 0;
        for (const ktserver::ConnectionRecord& c : before.connections) {
            ready += c.port == port && c.joined ? 1 : 0;
        }
        int made = 0;
        count([&] { made = rec.successes[kind]; });
        if (!rec.call(kind,
                      [&] {
                          return text ? conference->createTextStream("both")
                                      : conference->createFileStream("both");
                      }) ||
            !until([&] { return rec.successes[kind] > made; }, "new stream")) {
            return std::nullopt;
        }
        const auto id = server_.waitForConnection(port, TestServer::Stage::Ready, ready);
        if (!id) {
            why = "data connection of the new stream";
        }
        return id;
    };
    std::vector<std::string> expected;
    int timeouts = 0;
    count([&] {
        first = rec.receipts.size();
        timeouts = rec.timeouts;
        failuresNow();
    });
    // The loss of a session is reported once, by the reactor or by a worker whose
    // keep-alive found it first.
    const size_t lossesBefore = reactorFailures + workerFailures;

    // Two messages and part of a third, then the server closes: a loss, reported once.
    const auto cut = open(true);
    if (!cut) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        expected.push_back(tag(*cut, 't'));
        server_.sendText(*cut, "bob", expected.back());
    }
    const std::string partial = ktserver::frame::text("bob", "x.never");
    server_.send(*cut, partial, Delivery::cutAfter(partial.size() / 2));
    if (!until(
            [&] {
                failuresNow();
                return rec.receipts.size() >= first + 2 &&
                       reactorFailures + workerFailures > lossesBefore;
            },
            "loss reported after the cut")) {
        return false;
    }
    // The server times the next session out: the timeout is reported once, nothing after
    // it on that session is read, and the library closes it.
    const auto idle = open(true);
    if (!idle) {
        return false;
    }
    server_.send(
        *idle, ktserver::frame::notify(2, "idle") + ktserver::frame::text("bob", tag(*idle, 't')));
    if (!until([&] { return rec.timeouts > timeouts; }, "onConnectionTimeout") ||
        !server_.waitForClose(*idle)) {
        why = why.empty() ? "close of the timed-out session" : why;
        return false;
    }
    // A burst in one write, then file blocks in one write: all of it, exactly once.
    const auto burst = open(true);
    if (!burst) {
        return false;
    }
    std::string bytes;
    for (int i = 0; i < 16; ++i) {
        expected.push_back(tag(*burst, 't'));
        bytes += ktserver::frame::text("bob", expected.back());
    }
    server_.send(*burst, bytes);
    // Read before the file stream re-aims the data connection, which drops what is unread.
    if (!until([&] { return rec.receipts.size() >= first + expected.size(); }, "whole burst")) {
        return false;
    }
    const auto file = open(false);
    if (!file) {
        return false;
    }
    bytes.clear();
    for (size_t size : {1u, 100u, 8192u, 4000u}) {
        expected.push_back(tag(*file, 'f'));
        bytes += ktserver::frame::fileBlock(fileBytes(expected.back(), size));
    }
    server_.send(*file, bytes);
    if (!until([&] { return rec.receipts.size() >= first + expected.size(); },
               "whole inbound traffic")) {
        return false;
    }
    std::vector<std::string> got;
    int timedOut = 0;
    count([&] {
        got.assign(rec.receipts.begin() + static_cast<long>(first), rec.receipts.end());
        timedOut = rec.timeouts - timeouts;
        failuresNow();
    });
    const size_t losses = reactorFailures + workerFailures - lossesBefore;
    if (got != expected || timedOut != 1 || losses != 1) {
        std::ostringstream out;
        out << "inbound: got " << got.size() << " of " << expected.size() << " ("
            << (got.empty() ? "" : got.front()) << " ... " << (got.empty() ? "" : got.back())
            << "), timeouts " << timedOut << ", losses " << losses;
        why = out.str();
        return false;
    }
    if (!outbound) {
        return true;
    }
    // Blocks into a connection the server does not read: the write runs out of time part
    // of the way through a block. What is confirmed is exactly what the server receives
    // whole once it reads again.
    IFileStream* stream = nullptr;
    int confirmed = 0;
    size_t failed = 0;
    count([&] {
        stream = rec.file;
        confirmed = rec.successes[K_SFILE];
        failuresNow();
        failed = workerFailures;
    });
    server_.stopReading(*file);
    const std::string block(MAX_FILE_BLOCK, 'o');
    for (int i = 0; i < 1024; ++i) {
        if (!rec.call(K_SFILE, [&] {
                return stream->sendFileBlock(block.data(), static_cast<unsigned>(block.size()));
            })) {
            break;
        }
    }
    const bool stalled = until(
        [&] {
            failuresNow();
            return workerFailures > failed;
        },
        "failed write");
    server_.resumeReading(*file);
    if (!stalled || !server_.waitForClose(*file)) {
        why = why.empty() ? "close of the failed connection" : why;
        return false;
    }
    int confirmations = 0;
    count([&] { confirmations = rec.successes[K_SFILE] - confirmed; });
    const ktserver::Recording after = server_.recording();
    const ktserver::ConnectionRecord* on = after.find(*file);
    const size_t whole = on != nullptr ? on->count(MT_FILE_BLOCK) : 0;
    if (static_cast<size_t>(confirmations) != whole) {
        why = std::to_string(confirmations) + " blocks confirmed, " + std::to_string(whole) +
              " received whole";
        return false;
    }
    return true;
}

// The process-wide settings of the run, put back however the test ends.
class Environment {
  public:
    Environment() : level_(KtSdk_GetLogLevel()), serverLevel_(ktserver::logLevel()) {
        // 1 ms keep-alive and short socket time-outs: every deadline is reached in the run.
        KT_Tuning::keepAliveMsec = 1;
        KT_Tuning::conferenceTimerMsec = 1;
        if (!spared("keepalive")) {
            KT_Tuning::textKeepAliveMsec = 1;
        }
        KT_Tuning::sendTimeoutMsec = 200;
        KT_Tuning::recvTimeoutMsec = 300;
        KtSdk_SetLogSink(&discardLog, nullptr);
        KtSdk_SetLogLevel(spared("debug-log") ? LM_ERROR : LM_DEBUG);
        ktserver::setLogLevel(ktserver::LogLevel::Off);
        struct sigaction action {};
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls see EINTR
        sigaction(SIGUSR1, &action, nullptr);
    }
    ~Environment() {
        // Ignored, not reset to the default: a thread that had the signal blocked may
        // still have one pending, which would end the process.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGUSR1, &ignore, nullptr);
        ktserver::setLogLevel(serverLevel_);
        KtSdk_SetLogSink(nullptr, nullptr);
        KtSdk_SetLogLevel(level_);
        KT_Tuning::reset();
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

  private:
    ACE_Log_Priority level_;
    ktserver::LogLevel serverLevel_;
};

// The whole run; with tls, every connection speaks TLS to the server, which serves TLS
// only, and the library trusts the authority made for the run.
void TortureTest::run(bool tls) {
    Environment environment;
    g_callbacks.reset();

    TlsFiles files;
    if (tls) {
        ASSERT_TRUE(files.make());
        server_.setTls(files.cert, files.key, true);
        KtSdk_TlsSettings settings = {};
        settings.caFile = files.ca.c_str();
        ASSERT_EQ(KTSDK_OK, KtSdk_SetTls(factory_, &settings));
    }
    server_.setReceiveBuffer(16 * 1024);
    server_.setRecorded(MT_NOOP, false);
    server_.setRecorded(MT_TEXT, false);
    server_.setRecorded(MT_FILE_BLOCK, false);
    {
        // Below the ephemeral range: when the server vanishes and comes back, no outgoing
        // connection of the run can have taken its ports meanwhile.
        bool started = false;
        for (int i = 0; i < 20 && !started; ++i) {
            started = server_.start(static_cast<std::uint16_t>(kttest::freeLoopbackPort()));
        }
        ASSERT_TRUE(started);
    }

    // Learn the reactor thread before anything can fail on it: a participant joining
    // is only ever reported there.
    {
        Record* rec = newRecord(0);
        factory_->registerSubscriber(&rec->factorySub);
        rec->accepted = factory_->createConference(server_.address(), "text", "warm-up", "", "",
                                                   false, rec->factorySub.getSubscriberId(), "");
        ASSERT_TRUE(rec->accepted);
        ASSERT_TRUE(kttest::eventually([&] { return rec->state.load() != State::Pending; }));
        ASSERT_EQ(State::Live, rec->state.load());
        IConference* conference = rec->conference.load();
        {
            std::shared_lock<std::shared_mutex> gate(rec->gate);
            ASSERT_TRUE(rec->call(K_CTEXT, [&] { return conference->createTextStream("both"); }));
        }
        const auto text = server_.waitForConnection(PortKind::Text);
        ASSERT_TRUE(text);
        server_.sendNotify(*text, 5, "bob");
        ASSERT_TRUE(kttest::eventually([] { return g_callbacks.isReactorKnown(); }));
        std::lock_guard<std::mutex> lock(shared_[0].mutex);
        shared_[0].rec = rec;
    }

    began_ = Clock::now();
    std::thread dog([this] { watchdog(); });
    std::vector<std::thread> apps;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        for (int t = 0; t < kThreads; ++t) {
            apps.emplace_back([this, t] { application(t); });
            live_[static_cast<size_t>(t)] = true;
            handles_[static_cast<size_t>(t)] = apps.back().native_handle();
        }
    }
    std::thread server([this] { faults(); });
    for (auto& app : apps) {
        app.join();
    }
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        appsDone_ = true;
    }
    doneChanged_.notify_all();
    server.join();
    server_.clearScripts();

    // Every create and join hears its outcome within its deadline.
    phase_ = "waiting for create/join outcomes";
    EXPECT_TRUE(kttest::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(recordsMutex_);
            return std::none_of(records_.begin(), records_.end(), [](const auto& r) {
                return r->accepted && r->state.load() == State::Pending;
            });
        },
        60s))
        << "seed " << seed_;
    phase_ = "the scripted epilogue";
    epilogue();
    phase_ = "ending every conference";
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        for (auto& r : records_) {
            std::unique_lock<std::shared_mutex> gate(r->gate);
            if (r->state.load() == State::Live) {
                r->state = State::EndIssued;
                factory_->endConference(r->conference.load(), r->id % 2 == 0);
            }
        }
    }
    phase_ = "waiting until everything is freed";
    EXPECT_TRUE(kttest::eventually(
        [] { return KT_Conference::liveCount() == 0 && KT_Connection::liveCount() == 0; }, 60s))
        << "seed " << seed_ << ": " << KT_Conference::liveCount() << " conferences and "
        << KT_Connection::liveCount() << " connections left";
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        for (auto& r : records_) {
            r->ended = true;
        }
    }
    phase_ = "fini/init";
    KT_ConferenceFacade::instance()->fini();
    EXPECT_EQ(0, KT_ConferenceFacade::instance()->init());
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        allDone_ = true;
    }
    doneChanged_.notify_all();
    dog.join();

    check();
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        for (auto& r : records_) {
            factory_->unregisterSubscriber(&r->factorySub);
        }
    }
    server_.stop();
}

TEST_F(TortureTest, SeededRandomOperationsUnderServerFaultsKeepEveryPromise) {
    run(false);
}

// One seed, fixed so that a failure replays (KTSDK_TORTURE_SEED overrides it), with TLS on
// every connection: reactor reads and worker writes share each TLS session.
TEST_F(TortureTest, AFixedSeedOverTlsKeepsEveryPromise) {
    if (std::getenv("KTSDK_TORTURE_SEED") == nullptr) {
        seed_ = kTlsSeed;
        std::printf("torture seed over TLS: %llu\n", static_cast<unsigned long long>(seed_));
        std::fflush(stdout);
        RecordProperty("torture_seed", std::to_string(seed_));
    }
    run(true);
}

}  // namespace
