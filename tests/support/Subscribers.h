// Recording implementations of the four callback interfaces. Each callback adds one
// event text to an EventLog, e.g. "onConferenceFailed 11", "onCommandFailed 4",
// "onCreateConference 127.0.0.1:7001", "onAddParticipant bob:member;carol:a,b",
// "onReceiveTextMessage alice|session_typing|hi", "onReceiveFileBlock 8192".
#ifndef KTSDK_TESTS_SUBSCRIBERS_H
#define KTSDK_TESTS_SUBSCRIBERS_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "KtSdk.h"
#include "support/EventLog.h"

namespace kttest {

// "id:role,role;id:role" in list order.
std::string describe(const Sptr<REDO_ParticipantList>& list);

class FactorySubscriber : public IConferenceFactorySubscriber {
  public:
    explicit FactorySubscriber(int id = 1) : id_(id) {}
    void onCreateConference(IConference* conference, const std::string& serverAddr) override;
    void onJoinConference(IConference* conference) override;
    void onConferenceFailed(int errorCode) override;
    int getSubscriberId() override { return id_; }

    IConference* conference() const { return conference_.load(); }
    // What getConfId returned inside the callback.
    std::string confIdInCallback() const;
    // KtSdk_FailureReason and KtSdk_FailureDetail in each onConferenceFailed, in order.
    std::vector<int> failureReasons() const;
    std::vector<std::string> failureDetails() const;

    EventLog log;

  private:
    int id_;
    std::atomic<IConference*> conference_{nullptr};
    mutable std::mutex mutex_;
    std::string confIdInCallback_;
    std::vector<int> reasons_;
    std::vector<std::string> details_;
};

class ConferenceSubscriber : public IConferenceSubscriber {
  public:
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

    ITextStream* textStream() const { return text_.load(); }
    IFileStream* fileStream() const { return file_.load(); }
    // KtSdk_FailureReason in each onCommandFailed, in order.
    std::vector<int> failureReasons() const;

    EventLog log;

  private:
    std::atomic<ITextStream*> text_{nullptr};
    std::atomic<IFileStream*> file_{nullptr};
    mutable std::mutex mutex_;
    std::vector<int> reasons_;
};

// "onInterrupted <reason>", "onResumed", "onGivenUp <reason>", for every conference of
// the factory it is filed with.
class ConnectionSubscriber : public IConnectionSubscriber {
  public:
    void onInterrupted(IConference* conference, int reason) override;
    void onResumed(IConference* conference) override;
    void onGivenUp(IConference* conference, int reason) override;

    EventLog log;
};

class TextSubscriber : public ITextStreamSubscriber {
  public:
    void onReceiveTextMessage(const std::string& sender, Sptr<PageMessage> message) override;
    std::vector<Sptr<PageMessage>> messages() const;

    EventLog log;

  private:
    mutable std::mutex mutex_;
    std::vector<Sptr<PageMessage>> messages_;
};

class FileSubscriber : public IFileStreamSubscriber {
  public:
    void onReceiveFileBlock(const char* data, int length) override;
    void onReceiveFileNotify(int notifyCode) override;
    void onSendFileBlock(int length) override;
    // Every received block's bytes, concatenated.
    std::string received() const;

    EventLog log;

  private:
    mutable std::mutex mutex_;
    std::string received_;
};

// Captures the library's log records for the life of the object.
class LogCapture {
  public:
    explicit LogCapture(ACE_Log_Priority level = LM_DEBUG);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines containing `text`.
    size_t count(const std::string& text) const;
    bool waitFor(const std::string& text, size_t n = 1, std::chrono::milliseconds timeout = kWait);

  private:
    static void sink(ACE_Log_Priority priority, const char* line, void* context);

    ACE_Log_Priority previous_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace kttest

#endif
