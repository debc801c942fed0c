// Many library clients in conferences of a fixed size against one server, set up in
// batches with deadlines: each member logs in, the organiser creates the conference and
// adds the others, they join, and every member opens a text stream. A batch the server
// refuses in part keeps its complete conferences and ends the rest, so a benchmark can
// grow until refused and still measure what it reached.
#ifndef KTSDK_BENCH_FLEET_H
#define KTSDK_BENCH_FLEET_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchTls.h"
#include "KtSdk.h"
#include "support/KtServerProcess.h"

namespace ktbench {

// Starts this build's ktserver on a free loopback port with the accounts users(0..count-1),
// every one with `password` (through an accounts file, not the command line), logging
// warnings to a file in the temporary directory. With certs it serves TLS beside plain
// TCP; `extra` options follow the others. False with the reason in *why.
bool startKtServer(kttest::KtServerProcess& server, long count,
                   const std::function<std::string(long)>& users, const std::string& password,
                   std::string* why, const RunCertificates* certs = nullptr,
                   const std::vector<std::string>& extra = {});

class Fleet;

// One client: its own factory (its own login), one conference, one text stream. Its
// callbacks only record and wake the fleet's waiter.
class FleetMember : public IConferenceFactorySubscriber,
                    public IConferenceSubscriber,
                    public ITextStreamSubscriber {
  public:
    FleetMember(Fleet& fleet, std::string name) : name(std::move(name)), fleet_(fleet) {}

    const std::string name;
    IConferenceFactory* factory = nullptr;
    IConference* conference = nullptr;  // main thread's copy, taken after a wait
    ITextStream* stream = nullptr;
    std::atomic<long> received{0};

    // IConferenceFactorySubscriber
    int getSubscriberId() override { return 1; }
    void onCreateConference(IConference* conference, const std::string&) override;
    void onJoinConference(IConference* conference) override;
    void onConferenceFailed(int code) override;
    // IConferenceSubscriber
    void onServerShutdown(const std::string&) override;
    void onConnectionTimeout() override;
    void onAddParticipant(Sptr<REDO_ParticipantList>&) override;
    void onParticipantAdded(const std::string&) override {}
    void onParticipantRemoved(const std::string&) override {}
    void onParticipantJoined(const std::string&) override {}
    void onParticipantLeft(const std::string&) override {}
    void onListParticipants(Sptr<REDO_ParticipantList>&) override {}
    void onCreateTextStream(ITextStream* stream) override;
    void onCreateFileStream(IFileStream*) override {}
    void onCommandFailed(int code) override;
    // ITextStreamSubscriber
    void onReceiveTextMessage(const std::string&, Sptr<PageMessage>) override;

  private:
    friend class Fleet;
    Fleet& fleet_;
    // Guarded by the fleet's mutex.
    IConference* reported_ = nullptr;
    ITextStream* reportedStream_ = nullptr;
    bool added_ = false;
    int failure_ = 0;  // the first failure: a library error code or one of the fleet's below 0
    bool pending_ = false;
};

class Fleet {
  public:
    Fleet(IConferenceFactoryCreator* creator, std::string address, std::string password,
          long perConference);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Sets up `conferences` more conferences, members named userName(0, 1, ...) counting on
    // from the last batch, all within `deadline`. Returns how many are complete; the
    // others are ended and *why says what stopped the first one.
    long grow(long conferences, const std::function<std::string(long)>& userName,
              Clock::time_point deadline, std::string* why);
    // Members made from now on speak TLS trusting certs' authority (null: plain TCP).
    void useTls(const RunCertificates* certs) { tls_ = certs; }
    long conferences() const { return static_cast<long>(groups_.size()); }
    long members() const { return conferences() * perConference_; }
    // The i-th member of the complete conferences, each conference's organiser first.
    FleetMember& member(long i) const {
        return *groups_[static_cast<std::size_t>(i / perConference_)]
                       [static_cast<std::size_t>(i % perConference_)];
    }

    // Every member of a complete conference sends one message of `body` (padded) and the
    // fleet waits until all (perConference - 1) * members() deliveries arrived or the
    // deadline passed. Returns the deliveries that arrived.
    long sendOneEach(const std::string& body, Clock::time_point deadline);

    // Ends every conference and waits for the library to free them; false when they were
    // not freed by the deadline.
    bool endAll(Clock::time_point deadline);
    // Closes and deletes every factory: after endAll and once the library's threads stopped.
    void closeFactories();

    // The library's log records since the first fleet was made: refusals at the limit
    // would otherwise flood the output with one error record per client.
    static long logRecords();

  private:
    friend class FleetMember;
    using Group = std::vector<FleetMember*>;  // the organiser first

    // Applies a callback's change and settles its member's request of this phase.
    template <class Change>
    void settle(FleetMember& member, Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
        if (member.pending_) {
            member.pending_ = false;
            ++settled_;
        }
        if (settled_ >= issued_ || deliveries_ >= deliveryTarget_) {
            changed_.notify_all();
        }
    }
    // Runs request(member) for each member with pending_ set first; a false return is a
    // failure. Then waits for every one to settle. False at the deadline.
    bool phase(const std::vector<FleetMember*>& members,
               const std::function<bool(FleetMember&)>& request, Clock::time_point deadline);
    void delivered();
    int failureOf(const FleetMember& m);
    void endMembers(const std::vector<FleetMember*>& members);

    IConferenceFactoryCreator* creator_;
    const std::string address_;
    const std::string password_;
    const long perConference_;
    const RunCertificates* tls_ = nullptr;
    long named_ = 0;
    std::vector<std::unique_ptr<FleetMember>> members_;  // every member ever made
    std::vector<Group> groups_;                          // complete conferences

    std::mutex mutex_;
    std::condition_variable changed_;
    long issued_ = 0;
    long settled_ = 0;
    long deliveries_ = 0;
    long deliveryTarget_ = LONG_MAX;
};

// Grows a fleet through a list of sizes, in batches, for a benchmark that measures at
// each: sizes past the first refusal or the time budget are not tried, and the size
// reached when refused is reported as the most, with notes saying what happened.
class Growth {
  public:
    struct Step {
        bool reached = false;     // something to measure at this size
        bool most = false;        // the largest size: "max", or the size the server refused
        bool last = false;        // no further size is worth trying
        long members = 0;         // in the fleet now
        long added = 0;           // in this step
        double setupSeconds = 0;  // spent adding them
        std::string key;          // "n<size>" or "max"
    };

    // `what` names a member in the notes ("clients", "conferences").
    Growth(Fleet& fleet, long perConference, std::function<std::string(long)> userName,
           Clock::time_point budgetEnd, BenchReport& report, std::string what);
    // How many members this process has descriptors for: two each, rounded down to whole
    // conferences (raises the soft limit first).
    static long capacity(long perConference);
    // Grows to `size` members, or as far as it goes for 0 ("max").
    Step next(long size);
    bool refused() const { return refused_; }

  private:
    Fleet& fleet_;
    const long perConference_;
    const long capacity_;
    std::function<std::string(long)> userName_;
    const Clock::time_point budgetEnd_;
    BenchReport& report_;
    const std::string what_;
    bool refused_ = false;
};

// A benchmark that grows a fleet against one ktserver through a list of sizes and
// measures at each.
struct ScaleRun {
    std::string program;
    long perConference = 2;
    std::vector<long> sizes;  // 0 is "max"
    std::chrono::seconds budget{150};
    std::function<std::string(long)> userName;
    std::string password;
    std::string what;  // a member in the notes: "clients", "conferences"
    // With the server and the library's threads running, before the first member.
    std::function<void(kttest::KtServerProcess&, BenchReport&)> start;
    // At each size reached.
    std::function<void(Fleet&, const Growth::Step&, BenchReport&)> measure;
};
// Runs it from the server's start to its stop and writes the report; the exit status:
// 0 when every size was measured and all ended cleanly.
int runScale(const ScaleRun& run);

// Users "<prefix>00000", "<prefix>00001", ...
std::function<std::string(long)> numberedUsers(const std::string& prefix);

// Reads the command line of a scale benchmark: `sizesOption` with a list of sizes (see
// parseSizes), --budget SECONDS, and each option of `numbers` (a positive whole number),
// into run and numbers. False on anything else.
bool parseScaleOptions(int argc, char** argv, const std::string& sizesOption, ScaleRun& run,
                       const std::map<std::string, long*>& numbers);

// Parses "100,1000,max" ("max" is 0), in order with "max" last; false when malformed.
bool parseSizes(const std::string& text, std::vector<long>& sizes);

// The end of a run against a ktserver: stops it, notes an unclean exit and the library's
// log records, writes the report and removes the server's log when all was clean.
// True when the server stopped cleanly and the report was written.
bool finishRun(BenchReport& report, kttest::KtServerProcess& server);

}  // namespace ktbench

#endif
