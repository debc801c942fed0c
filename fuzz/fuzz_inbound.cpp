// What a server can send on a data connection once it has joined: framing across
// arbitrary reads, buffer growth, corrupt and undecodable frames, and dispatch into a
// conference (notifications to its subscriber, page messages, file blocks and file
// notifications). The first byte chooses text or file traffic and the read size; the
// rest is the byte stream.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "KtSdk/IConferenceSubscriber.h"
#include "conference/KT_Conference.h"
#include "connection/KT_DataConnection.h"
#include "connection/KT_Listener.h"
#include "entry/KT_ConferenceFactory.h"

namespace {

class QuietSubscriber : public IConferenceSubscriber {
  public:
    void onServerShutdown(const std::string&) override {}
    void onConnectionTimeout() override {}
    void onAddParticipant(Sptr<REDO_ParticipantList>&) override {}
    void onParticipantAdded(const std::string&) override {}
    void onParticipantRemoved(const std::string&) override {}
    void onParticipantJoined(const std::string&) override {}
    void onParticipantLeft(const std::string&) override {}
    void onListParticipants(Sptr<REDO_ParticipantList>&) override {}
    void onCreateTextStream(ITextStream*) override {}
    void onCreateFileStream(IFileStream*) override {}
    void onCommandFailed(int) override {}
};

// Two conferences that never reach a server (no worker pool: their commands are
// refused), one carrying text traffic and one file traffic.
struct Environment {
    Environment() : factory("fuzz", "fuzz") {
        // The reactor thread the factory started ends before the process tears down what
        // it uses; registered now, this runs before the static destructors.
        std::atexit([] { KT_Listener::shutdown(); });
        text = new KT_Conference("127.0.0.1", 1, "organiger", &factory, "");
        file = new KT_Conference("127.0.0.1", 1, "organiger", &factory, "");
        text->createTextStream("both");
        file->createFileStream("both");
        text->registerSubscriber(&subscriber);
        file->registerSubscriber(&subscriber);
    }
    KT_ConferenceFactory factory;
    QuietSubscriber subscriber;
    KT_Conference* text;
    KT_Conference* file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Environment* env = new Environment();
    if (size == 0) {
        return 0;
    }
    const bool textTraffic = (data[0] & 1) == 0;
    const size_t read = 1 + (data[0] >> 1) * 37;
    ++data;
    --size;
    KT_DataConnection* connection =
        new KT_DataConnection("127.0.0.1", 2, "organiger", &env->factory);
    connection->setConference(textTraffic ? env->text : env->file);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += read) {
        const size_t n = size - at < read ? size - at : read;
        if (!connection->feedInput(bytes + at, n)) {
            break;
        }
    }
    connection->setConference(nullptr);
    connection->close(std::string(), false, true);
    return 0;
}
