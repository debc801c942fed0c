// The smallest complete KtSdk program: creates a conference, opens a text stream in it,
// sends one message and ends the conference.
//   minimal HOST:PORT USER PASSWORD_FILE
#include <KtSdk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

namespace {

// Library callbacks run on library threads: they only record what happened and wake
// main, which waits for each outcome with a deadline.
class Session : public IConferenceFactorySubscriber, public IConferenceSubscriber {
  public:
    // Longer than any one command may take (its connect, send and receive deadlines).
    static constexpr std::chrono::seconds kDeadline{40};

    // Waits until done() holds or a failure arrived; false on failure or time-out.
    template <class Done>
    bool wait(const char* what, Done done) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kDeadline, [&] { return error_ != KTSDK_OK || done(); })) {
            std::fprintf(stderr, "minimal: no answer while %s\n", what);
            return false;
        }
        if (error_ != KTSDK_OK) {
            std::fprintf(stderr, "minimal: %s failed: %s (%d)\n", what, KtSdk_ErrorText(error_),
                         error_);
            return false;
        }
        return true;
    }
    IConference* conference() { return conference_; }
    ITextStream* stream() { return stream_; }

    // IConferenceFactorySubscriber
    int getSubscriberId() override { return 1; }
    void onCreateConference(IConference* conference, const std::string&) override {
        record([&] { conference_ = conference; });
    }
    void onJoinConference(IConference*) override {}
    void onConferenceFailed(int code) override {
        record([&] { error_ = code; });
    }

    // IConferenceSubscriber
    void onCreateTextStream(ITextStream* stream) override {
        record([&] { stream_ = stream; });
    }
    void onCommandFailed(int code) override {
        record([&] { error_ = code; });
    }
    void onServerShutdown(const std::string&) override {
        record([&] { error_ = KTSDK_ERR_CONNECTION; });
    }
    void onConnectionTimeout() override {
        record([&] { error_ = KTSDK_ERR_CONNECTION; });
    }
    void onAddParticipant(Sptr<REDO_ParticipantList>&) override {}
    void onParticipantAdded(const std::string&) override {}
    void onParticipantRemoved(const std::string&) override {}
    void onParticipantJoined(const std::string&) override {}
    void onParticipantLeft(const std::string&) override {}
    void onListParticipants(Sptr<REDO_ParticipantList>&) override {}
    void onCreateFileStream(IFileStream*) override {}

  private:
    template <class Change>
    void record(Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    IConference* conference_ = nullptr;
    ITextStream* stream_ = nullptr;
    int error_ = KTSDK_OK;
};

// The first line of the file: passwords stay out of the command line.
bool readPassword(const char* path, std::string& password) {
    std::ifstream in(path);
    return std::getline(in, password) && !password.empty();
}

// Opens a text stream in the conference and sends one message through it.
bool sendOneMessage(Session& session, IConference* conference) {
    conference->registerSubscriber(&session);
    if (!conference->createTextStream("both") ||
        !session.wait("opening a text stream", [&] { return session.stream() != nullptr; })) {
        return false;
    }
    std::printf("minimal: text stream open\n");
    Sptr<PageMessage> message = PageMessage::create();
    message->setBody("Hello from KtSdk");
    if (!session.stream()->sendTextMessage(message)) {
        std::fprintf(stderr, "minimal: the message was not accepted\n");
        return false;
    }
    std::printf("minimal: sent one message\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string password;
    if (argc != 4 || !readPassword(argv[3], password)) {
        std::fprintf(stderr, "usage: minimal HOST:PORT USER PASSWORD_FILE\n");
        return 2;
    }
    std::printf("minimal: KtSdk %s\n", KtSdk_GetVersion());

    Session session;  // outlives every use the library makes of it
    if (KT_ConferenceFacade::instance()->init() != 0) {
        std::fprintf(stderr, "minimal: the library's threads did not start\n");
        return 1;
    }
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    IConferenceFactory* factory = creator->createConferenceFactory(argv[2], password);
    bool ok = factory != nullptr;
    if (ok) {
        factory->registerSubscriber(&session);
        ok = factory->createConference(argv[1], "text", "minimal", "", "", false,
                                       session.getSubscriberId(), "") &&
             session.wait("creating a conference", [&] { return session.conference() != nullptr; });
    }
    // A conference whose creation failed has ended by itself; one that exists is ended here.
    if (IConference* conference = ok ? session.conference() : nullptr) {
        std::printf("minimal: created conference %s\n", conference->getConfId().c_str());
        ok = sendOneMessage(session, conference);
        factory->endConference(conference, true);
    }
    // Runs what is still queued (the message, the end of the conference), then stops.
    KT_ConferenceFacade::instance()->fini();
    if (factory != nullptr) {
        creator->closeConferenceFactory(factory);
        delete factory;
    }
    CloseConferenceFactoryCreator();
    std::printf("minimal: %s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
