// Members of one conference on an in-process KtServer, each with its own factory, its
// conference object, its text stream and its file transfers, and recorders of what their
// transfers report. A FaultRelay may stand between the members and the server.
#ifndef KTSDK_TESTS_TRANSFERFIXTURE_H
#define KTSDK_TESTS_TRANSFERFIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KtServer.h"
#include "KtSdk.h"
#include "support/EventLog.h"
#include "support/Subscribers.h"
#include "transfer/FaultRelay.h"

namespace kttest {

// Records every transfer callback as one line, e.g. "onOffer 0123456789abcdef alice a.bin 17",
// "onProgress <id> 8172", "onPeerAnswer <id> bob accepted", "onPeerResult <id> bob 0",
// "onFinished <id> 0"; answers offers with the policy set.
class TransferRecorder : public IFileTransferSubscriber {
  public:
    using Policy = std::function<void(const FileTransferInfo& offer)>;

    void onOffer(const FileTransferInfo& offer) override;
    void onProgress(const FileTransferInfo& transfer, std::uint64_t bytes) override;
    void onPeerAnswer(const FileTransferInfo& transfer, const std::string& peer,
                      bool accepted) override;
    void onPeerResult(const FileTransferInfo& transfer, const std::string& peer,
                      int result) override;
    void onFinished(const FileTransferInfo& transfer, int result) override;

    void setPolicy(Policy policy);
    // Waits for the end of transfer id; its result, or -1 when it did not come.
    int waitFinished(const std::string& id);
    // The info onFinished carried.
    FileTransferInfo finished(const std::string& id);
    // The ids offered so far, in order.
    std::vector<std::string> offers();
    // Waits for the n-th offer (from 1); its id, or "" when it did not come.
    std::string waitOffer(std::size_t n = 1);
    // Progress figures reported for id, in order.
    std::vector<std::uint64_t> progress(const std::string& id);

    EventLog log;

  private:
    std::mutex mutex_;
    Policy policy_;
    std::vector<std::string> offers_;
    std::map<std::string, FileTransferInfo> finished_;
    std::map<std::string, std::vector<std::uint64_t>> progress_;
};

// Keeps what it is given in memory and checks that it comes in order.
class MemorySink : public IFileTransferSink {
  public:
    // refuseAt: the write that starts at or after this many bytes is refused.
    explicit MemorySink(std::uint64_t refuseAt = UINT64_MAX) : refuseAt_(refuseAt) {}
    bool write(std::uint64_t offset, const char* data, std::size_t length) override;
    void close(bool verified) override;

    // Called (on the transfers' thread) at each write, before it is taken.
    std::function<void(std::uint64_t offset)> onWrite;

    std::string bytes();
    bool inOrder();
    // -1 while open, else 0 or 1 (verified).
    int closed();
    EventLog log;  // "write", "close 1" / "close 0"

  private:
    std::mutex mutex_;
    const std::uint64_t refuseAt_;
    std::string bytes_;
    bool inOrder_ = true;
    int closed_ = -1;
};

struct Member {
    std::string name;
    IConferenceFactory* factory = nullptr;
    FactorySubscriber factorySub{1};
    ConferenceSubscriber conferenceSub;
    TextSubscriber textSub;
    IConference* conference = nullptr;
    ITextStream* text = nullptr;
    IFileTransfers* transfers = nullptr;
    TransferRecorder recorder;
};

class TransferTest : public ::testing::Test {
  protected:
    struct Options {
        bool tls = false;
        bool relay = false;     // through a FaultRelay
        int resumeWindow = -1;  // KtSdk_SetResume's seconds (0: off); -1: the default
    };

    void SetUp() override;
    void TearDown() override;

    // Starts the server (and relay), then sets up a conference that names[0] creates and
    // the others join, each with a text stream and its transfers. False on failure.
    bool start(const std::vector<std::string>& names, Options options);
    bool start(const std::vector<std::string>& names) { return start(names, Options()); }
    Member& member(const std::string& name);
    // Closes name's transfers and ends its conference.
    void leave(const std::string& name);
    // A scratch file of size bytes; its path.
    std::string makeFile(const std::string& name, const std::string& bytes);
    std::string scratch() const { return dir_; }
    // Every file in dir (names), for checks that nothing is left behind.
    static std::vector<std::string> listDir(const std::string& dir);
    static std::string slurp(const std::string& path);
    static std::string randomBytes(std::size_t size, unsigned seed);
    static std::string sha256Hex(const std::string& bytes);
    // The address the members dial.
    std::string address() const;

    std::unique_ptr<ktserver::KtServer> server_;
    std::unique_ptr<FaultRelay> relay_;
    std::map<std::string, std::unique_ptr<Member>> members_;
    std::vector<std::string> order_;
    IConferenceFactoryCreator* creator_ = nullptr;
    std::string dir_;
    std::string caFile_;
};

}  // namespace kttest

#endif
