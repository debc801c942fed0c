/*
 * Turns the library's callbacks into event texts that tests can compare. State that goes with an
 * event, such as a stream, a message or a failure reason, is stored before the text goes to the
 * log, so whoever sees the text finds the state in place. mutex_ is released before log.add(), and
 * the getters for guarded state return copies made under it. LogCapture collects log records in a
 * similar way, through a static sink.
 */
#include "support/Subscribers.h"

namespace kttest {

// A null list gives "null", an empty one an empty string, and a participant without roles ends at
// the colon, as in "bob:;carol:a,b".
std::string describe(const Sptr<REDO_ParticipantList>& list) {
    std::string out;
    if (!list) {
        return "null";
    }
    for (int i = 0; i < list->getParticipantCount(); ++i) {
        Sptr<REDO_Participant> p = list->getParticipant(i);
        if (i > 0) {
            out += ";";
        }
        out += p->getPartId() + ":";
        const std::vector<std::string> roles = p->getRoleList();
        for (size_t r = 0; r < roles.size(); ++r) {
            out += (r > 0 ? "," : "") + roles[r];
        }
    }
    return out;
}

// The id is taken while the callback runs and stored before conference_, so once conference() is
// non-null confIdInCallback() has its value.
void FactorySubscriber::onCreateConference(IConference* conference, const std::string& serverAddr) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        confIdInCallback_ = conference->getConfId();
    }
    conference_ = conference;
    log.add("onCreateConference " + serverAddr);
}

void FactorySubscriber::onJoinConference(IConference* conference) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        confIdInCallback_ = conference->getConfId();
    }
    conference_ = conference;
    log.add("onJoinConference");
}

void FactorySubscriber::onConferenceFailed(int errorCode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both are asked for while the callback runs and pushed under one lock, so entry i of the
        // two lists belongs to the same failure.
        reasons_.push_back(KtSdk_FailureReason());
        details_.emplace_back(KtSdk_FailureDetail());
    }
    log.add("onConferenceFailed " + std::to_string(errorCode));
}

std::vector<int> FactorySubscriber::failureReasons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
}

std::vector<std::string> FactorySubscriber::failureDetails() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return details_;
}

std::string FactorySubscriber::confIdInCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return confIdInCallback_;
}

void ConferenceSubscriber::onServerShutdown(const std::string& param) {
    log.add("onServerShutdown " + param);
}
void ConferenceSubscriber::onConnectionTimeout() {
    log.add("onConnectionTimeout");
}
// The list is rendered to text here, so later changes to it do not touch the recorded event.
void ConferenceSubscriber::onAddParticipant(Sptr<REDO_ParticipantList>& participants) {
    log.add("onAddParticipant " + describe(participants));
}
void ConferenceSubscriber::onParticipantAdded(const std::string& param) {
    log.add("onParticipantAdded " + param);
}
void ConferenceSubscriber::onParticipantRemoved(const std::string& param) {
    log.add("onParticipantRemoved " + param);
}
void ConferenceSubscriber::onParticipantJoined(const std::string& param) {
    log.add("onParticipantJoined " + param);
}
void ConferenceSubscriber::onParticipantLeft(const std::string& param) {
    log.add("onParticipantLeft " + param);
}
void ConferenceSubscriber::onListParticipants(Sptr<REDO_ParticipantList>& participants) {
    log.add("onListParticipants " + describe(participants));
}
void ConferenceSubscriber::onCreateTextStream(ITextStream* stream) {
    // A later stream replaces this one; textStream() gives the latest.
    text_ = stream;
    log.add("onCreateTextStream " + stream->getStreamId());
}
void ConferenceSubscriber::onCreateFileStream(IFileStream* stream) {
    file_ = stream;
    log.add("onCreateFileStream " + stream->getStreamId());
}
void ConferenceSubscriber::onCommandFailed(int errorCode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reasons_.push_back(KtSdk_FailureReason());
    }
    log.add("onCommandFailed " + std::to_string(errorCode));
}

std::vector<int> ConferenceSubscriber::failureReasons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
}

void ConnectionSubscriber::onInterrupted(IConference*, int reason) {
    log.add("onInterrupted " + std::to_string(reason));
}
void ConnectionSubscriber::onResumed(IConference*) {
    log.add("onResumed");
}
void ConnectionSubscriber::onGivenUp(IConference*, int reason) {
    log.add("onGivenUp " + std::to_string(reason));
}

void TextSubscriber::onReceiveTextMessage(const std::string& sender, Sptr<PageMessage> message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pointer is kept besides the text, so a test can look at what the event text leaves
        // out.
        messages_.push_back(message);
    }
    log.add("onReceiveTextMessage " + sender + "|" + message->getMessageSubType() + "|" +
            message->getBody());
}

std::vector<Sptr<PageMessage>> TextSubscriber::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void FileSubscriber::onReceiveFileBlock(const char* data, int length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Appended by length, so zero bytes inside a block are kept; blocks of 8192 and 100 bytes
        // make received() 8292 long.
        received_.append(data, static_cast<size_t>(length));
    }
    log.add("onReceiveFileBlock " + std::to_string(length));
}
void FileSubscriber::onReceiveFileNotify(int notifyCode) {
    log.add("onReceiveFileNotify " + std::to_string(notifyCode));
}
void FileSubscriber::onSendFileBlock(int length) {
    log.add("onSendFileBlock " + std::to_string(length));
}
std::string FileSubscriber::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// The old level is read in the initializer list, before the body changes it. The sink is in place
// before the level is set, so records the new level lets through are captured from the first one.
LogCapture::LogCapture(ACE_Log_Priority level) : previous_(KtSdk_GetLogLevel()) {
    KtSdk_SetLogSink(&LogCapture::sink, this);
    KtSdk_SetLogLevel(level);
}

LogCapture::~LogCapture() {
    // The sink is cleared, not put back to an earlier one, so captures are to be used one at a
    // time.
    KtSdk_SetLogSink(nullptr, nullptr);
    KtSdk_SetLogLevel(previous_);
}

// context is the this pointer the constructor passed to KtSdk_SetLogSink. Notifying on each line
// makes waitFor() count again.
void LogCapture::sink(ACE_Log_Priority, const char* line, void* context) {
    LogCapture* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(line);
    self->changed_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
size_t LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::waitFor(const std::string& text, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Lines captured before the call count too, so an early record is not missed. The loop repeats
    // count() because mutex_ is held here and is not recursive.
    return changed_.wait_for(lock, timeout, [&] {
        size_t found = 0;
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) {
                ++found;
            }
        }
        return found >= n;
    });
}

}  // namespace kttest
