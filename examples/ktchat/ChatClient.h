// One user taking part in one conference through KtSdk: create or join, chat, manage
// participants, and send and receive files. Outcomes and inbound traffic arrive as
// ChatEvents on the queue given at construction.
#ifndef KTCHAT_CHATCLIENT_H
#define KTCHAT_CHATCLIENT_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <KtSdk.h>
#include <KtSdk/KtResume.h>

#include "EventQueue.h"

namespace ktchat {

// A library error code (onConferenceFailed, onCommandFailed) in a few words.
std::string describeFailure(int code);
// The same, for a failure while joining a conference.
std::string describeJoinFailure(int code);

// The conference is one conference object with its text stream; files go through the
// library's transfers of that conference, which keep their own file connection behind it.
class ChatClient {
  public:
    // One ChatClient per factory: its factory subscriber is filed under id 1.
    ChatClient(IConferenceFactory* factory, std::string userId, std::string serverAddress,
               EventQueue& events);
    // Only after KT_ConferenceFacade::fini(): until then the library may still call in.
    ~ChatClient();
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // Each waits until the text stream is open and the transfers are started, or fails
    // with a reason in *error and leaves whatever it had opened.
    bool create(const std::string& subject, Deadline deadline, std::string* error);
    bool join(const std::string& confId, Deadline deadline, std::string* error);

    // The library's code for the setup step that failed (0: none did, or it timed out).
    int setupFailure() const;

    const std::string& userId() const { return userId_; }
    std::string confId() const;

    // Each only queues work; false when it could not be queued.
    bool sendText(const std::string& body);
    bool sendTyping();
    bool sendPage(const Sptr<PageMessage>& message);
    bool addParticipant(const std::string& id);
    bool removeParticipant(const std::string& id);
    bool listParticipants();
    // Files: the transfer's id, or "" with the reason in *error.
    std::string sendFile(const std::string& path, std::string* error);
    std::string sendBuffer(const std::string& name, const std::string& bytes);
    // The conference's transfers, for answers and cancels; null until set up.
    IFileTransfers* transfers() const;

    // Ends the transfers and leaves the conference (with a logout). Safe to call more
    // than once.
    void leave();

  private:
    enum { TEXT_SLOT = 1 };
    class Slot;
    class TextSide;
    class TransferSide;

    using Describe = std::string (*)(int code);
    bool openStreams(const std::string& step, Describe describe, Deadline deadline,
                     std::string* error);
    // Waits until have() holds (true) or a setup step failed or the deadline passed.
    template <class Pred>
    bool await(Pred have, Deadline deadline, const std::string& step, Describe describe,
               std::string* error);
    void conferenceArrived(int slot, IConference* conference);
    void textStreamArrived(ITextStream* stream);
    // A failure during setup ends the setup; afterwards it is reported as an event.
    void failed(int code, const char* side);
    void post(ChatEvent event);
    IConference* conference(int slot) const;

    IConferenceFactory* factory_;
    const std::string userId_;
    const std::string serverAddress_;
    EventQueue& events_;

    std::unique_ptr<Slot> textSlot_;
    std::unique_ptr<TextSide> textSide_;
    std::unique_ptr<TransferSide> transferSide_;
    // Hears the library get a lost connection back (or give up: onCommandFailed follows).
    class Resumption;
    std::unique_ptr<Resumption> resumption_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    IConference* conferences_[2] = {nullptr, nullptr};  // by slot
    ITextStream* textStream_ = nullptr;
    IFileTransfers* transfers_ = nullptr;
    int setupFailure_ = 0;
    bool ready_ = false;
    bool abandoned_ = false;  // left: conferences arriving later are ended at once
};

}  // namespace ktchat

#endif
