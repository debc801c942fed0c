/*
 * Runs one user's part in one conference over KtSdk, turning the library's callbacks into two
 * things: wake-ups for the thread that waits in create() or join(), and ChatEvents on the queue.
 * Small subscriber objects receive the callbacks and hand them to the client, which stores the
 * arrived conference and text stream under mutex_ and signals changed_. Until setup completes, a
 * failure code ends the wait; once ready_ is set, failures are queued as events. The send and
 * participant calls take the stored pointers under the lock and use them after releasing it.
 * leave() clears that state for good, so an object serves a single create() or join().
 */
#include "ChatClient.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace ktchat {

namespace {

// Copies the library's list into plain values, so the event that carries it to another thread
// holds no library objects. A null list gives an empty vector.
std::vector<Participant> copyParticipants(const Sptr<REDO_ParticipantList>& list) {
    std::vector<Participant> out;
    if (!list) {
        return out;
    }
    for (int i = 0; i < list->getParticipantCount(); ++i) {
        const Sptr<REDO_Participant> p = list->getParticipant(i);
        // Null entries are skipped, so the result can be shorter than getParticipantCount().
        if (p) {
            out.push_back(Participant{p->getPartId(), p->getRoleList()});
        }
    }
    return out;
}

}  // namespace

// A code without a case of its own still gives a usable text, with the number in it.
std::string describeFailure(int code) {
    switch (code) {
        case KTSDK_ERR_BAD_PARAM:
            return "bad or missing parameter";
        case KTSDK_ERR_NO_RESOURCES:
            return "no resources on the server";
        case KTSDK_ERR_NO_PERMISSION:
            return "no permission";
        case KTSDK_ERR_PARTICIPANT_NOT_FOUND:
            return "participant not found";
        case KTSDK_ERR_STREAM_NOT_FOUND:
            return "stream not found";
        case KTSDK_ERR_CONNECTION:
            return "cannot reach or log in to the server";
        case KTSDK_ERR_INVALID_RESPONSE:
            return "invalid response from the server";
        default:
            return "error code " + std::to_string(code);
    }
}

// Only the two codes that mean something else to someone joining are reworded; the rest fall
// through to describeFailure().
std::string describeJoinFailure(int code) {
    switch (code) {
        case KTSDK_ERR_BAD_PARAM:
            return "no such conference";
        case KTSDK_ERR_NO_PERMISSION:
            // The server does not tell an outsider whether the conference exists.
            return "no such conference, or not a participant (no permission)";
        default:
            return describeFailure(code);
    }
}

// Hears createConference / joinConference for one of the two conference objects.
class ChatClient::Slot : public IConferenceFactorySubscriber {
  public:
    Slot(ChatClient& owner, int id) : owner_(owner), id_(id) {}
    void onCreateConference(IConference* conference, const std::string&) override {
        owner_.conferenceArrived(id_, conference);
    }
    void onJoinConference(IConference* conference) override {
        owner_.conferenceArrived(id_, conference);
    }
    void onConferenceFailed(int errorCode) override { owner_.failed(errorCode, "text"); }
    // The same number is the subscriber id and the index into conferences_. create() and join()
    // pass it as TEXT_SLOT, so it must stay within that array.
    int getSubscriberId() override { return id_; }

  private:
    ChatClient& owner_;
    const int id_;
};

// The conference object that carries the text stream; it also hears every participant
// notification, since the server sends those on text channels only.
class ChatClient::TextSide : public IConferenceSubscriber, public ITextStreamSubscriber {
  public:
    explicit TextSide(ChatClient& owner) : owner_(owner) {}

    // The parameter here goes into the event's text, whereas the participant notifications below
    // put theirs into peer.
    void onServerShutdown(const std::string& param) override {
        post(ChatEvent::Kind::ServerShutdown, std::string(), param);
    }
    void onConnectionTimeout() override { post(ChatEvent::Kind::ConnectionTimeout); }
    // The outcome of addParticipant(), which itself reports only whether the request was queued.
    void onAddParticipant(Sptr<REDO_ParticipantList>& participants) override {
        ChatEvent event;
        event.kind = ChatEvent::Kind::AddDone;
        event.participants = copyParticipants(participants);
        owner_.post(std::move(event));
    }
    void onParticipantAdded(const std::string& param) override {
        post(ChatEvent::Kind::Added, param);
    }
    void onParticipantRemoved(const std::string& param) override {
        post(ChatEvent::Kind::Removed, param);
    }
    void onParticipantJoined(const std::string& param) override {
        post(ChatEvent::Kind::Joined, param);
    }
    void onParticipantLeft(const std::string& param) override {
        post(ChatEvent::Kind::Left, param);
    }
    void onListParticipants(Sptr<REDO_ParticipantList>& participants) override {
        ChatEvent event;
        event.kind = ChatEvent::Kind::ParticipantList;
        event.participants = copyParticipants(participants);
        owner_.post(std::move(event));
    }
    void onCreateTextStream(ITextStream* stream) override { owner_.textStreamArrived(stream); }
    // Nothing to do: files travel through the library's transfers, which keep their own
    // connection.
    void onCreateFileStream(IFileStream*) override {}
    void onCommandFailed(int errorCode) override { owner_.failed(errorCode, "text"); }

    void onReceiveTextMessage(const std::string& sender, Sptr<PageMessage> message) override {
        ChatEvent event;
        event.peer = sender;
        // A typing notice is told from a chat message by its subtype alone, and its event carries
        // just the sender. A null message falls to the other branch and becomes a Text event with
        // its text fields left unset.
        if (message && message->getMessageSubType() == PageMessage::TYPING_SUBTYPE) {
            event.kind = ChatEvent::Kind::Typing;
        } else {
            event.kind = ChatEvent::Kind::Text;
            if (message) {
                event.text = message->getBody();
                event.subType = message->getMessageSubType();
                event.contentType = message->getContentType();
            }
        }
        owner_.post(std::move(event));
    }

  private:
    void post(ChatEvent::Kind kind, const std::string& peer = std::string(),
              const std::string& text = std::string()) {
        ChatEvent event;
        event.kind = kind;
        event.peer = peer;
        event.text = text;
        owner_.post(std::move(event));
    }

    ChatClient& owner_;
};

// Hears the conference's file transfers, both ways, on the transfers' own thread.
class ChatClient::TransferSide : public IFileTransferSubscriber {
  public:
    explicit TransferSide(ChatClient& owner) : owner_(owner) {}

    void onOffer(const FileTransferInfo& offer) override {
        ChatEvent event = describe(ChatEvent::Kind::Offer, offer);
        event.peer = offer.sender;
        owner_.post(std::move(event));
    }
    // Leaves peer unset, as describe() does; bytes is filled in by this callback alone.
    void onProgress(const FileTransferInfo& transfer, std::uint64_t bytes) override {
        ChatEvent event = describe(ChatEvent::Kind::TransferProgress, transfer);
        event.bytes = bytes;
        owner_.post(std::move(event));
    }
    void onPeerAnswer(const FileTransferInfo& transfer, const std::string& peer,
                      bool accepted) override {
        ChatEvent event = describe(ChatEvent::Kind::TransferPeer, transfer);
        event.peer = peer;
        event.code = accepted ? kAccepted : kDeclined;
        owner_.post(std::move(event));
    }
    // Shares the TransferPeer kind with onPeerAnswer(), so a reader has to look at code to know
    // whether the peer answered or finished.
    void onPeerResult(const FileTransferInfo& transfer, const std::string& peer,
                      int result) override {
        ChatEvent event = describe(ChatEvent::Kind::TransferPeer, transfer);
        event.peer = peer;
        event.code = result;
        owner_.post(std::move(event));
    }
    // peer is the transfer's sender in both directions, so for a file this user sends it does not
    // name the receiver; the sending flag tells the two apart.
    void onFinished(const FileTransferInfo& transfer, int result) override {
        ChatEvent event = describe(ChatEvent::Kind::TransferFinished, transfer);
        event.peer = transfer.sender;
        event.code = result;
        owner_.post(std::move(event));
    }

    // These travel in the same code field as the results from onPeerResult(), so they must stay
    // different from every result code.
    static constexpr int kDeclined = -1;
    static constexpr int kAccepted = -2;

  private:
    // Fills in what all transfer events have in common. Peer, code and bytes are left to the
    // callback, since their meaning depends on the kind of event.
    static ChatEvent describe(ChatEvent::Kind kind, const FileTransferInfo& t) {
        ChatEvent event;
        event.kind = kind;
        event.transfer = t.id;
        event.sending = t.sending;
        event.text = t.name;
        event.size = t.size;
        event.path = t.path;
        return event;
    }

    ChatClient& owner_;
};

// Reports outages as pairs of Interrupted and Resumed events, each naming its connection "text" or
// "file", the strings ChatApp keeps in its set of interrupted connections.
class ChatClient::Resumption : public IConnectionSubscriber {
  public:
    explicit Resumption(ChatClient& owner) : owner_(owner) {}
    void onInterrupted(IConference* conference, int reason) override {
        tell(ChatEvent::Kind::Interrupted, conference, reason);
    }
    void onResumed(IConference* conference) override {
        tell(ChatEvent::Kind::Resumed, conference, 0);
    }
    // The conference's onCommandFailed(11) tells the rest; the transfers replace a file
    // connection given up. Either way this outage is over.
    void onGivenUp(IConference* conference, int reason) override {
        tell(ChatEvent::Kind::Resumed, conference, reason);
    }

  private:
    // For Resumed, code is 0 when the connection came back and the library's reason when it was
    // given up.
    void tell(ChatEvent::Kind kind, IConference* conference, int code) {
        ChatEvent event;
        event.kind = kind;
        event.text = side(conference);
        event.code = code;
        owner_.post(std::move(event));
    }
    // Any other conference object of the factory is the transfers' file connection.
    std::string side(IConference* conference) const {
        // conference() locks mutex_, so this must not be reached with that mutex held.
        return conference == owner_.conference(TEXT_SLOT) ? "text" : "file";
    }
    ChatClient& owner_;
};

ChatClient::ChatClient(IConferenceFactory* factory, std::string userId, std::string serverAddress,
                       EventQueue& events)
    : factory_(factory),
      userId_(std::move(userId)),
      serverAddress_(std::move(serverAddress)),
      events_(events),
      textSlot_(new Slot(*this, TEXT_SLOT)),
      textSide_(new TextSide(*this)),
      transferSide_(new TransferSide(*this)),
      resumption_(new Resumption(*this)) {
    // The helpers were handed *this while it was still being built and merely kept the reference.
    // Registering comes last because callbacks may start from here on, and they need the mutex and
    // the other members in place.
    factory_->registerSubscriber(textSlot_.get());
    KtSdk_SetConnectionSubscriber(factory_, resumption_.get());
}

// Takes the subscribers out of the factory before the members that own them are destroyed. The
// conference is not ended here; that is the work of leave().
ChatClient::~ChatClient() {
    KtSdk_SetConnectionSubscriber(factory_, nullptr);
    factory_->unregisterSubscriber(textSlot_.get());
}

// Empty before a conference has arrived and again after leave().
std::string ChatClient::confId() const {
    IConference* text = conference(TEXT_SLOT);
    return text != nullptr ? text->getConfId() : std::string();
}

int ChatClient::setupFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setupFailure_;
}

IConference* ChatClient::conference(int slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conferences_[slot];
}

// Stamps the event with this user's id, so a queue fed by several clients can tell them apart. No
// lock is needed for that: userId_ is const.
void ChatClient::post(ChatEvent event) {
    event.client = userId_;
    events_.push(std::move(event));
}

void ChatClient::conferenceArrived(int slot, IConference* conference) {
    // Registered here, on the library's thread, so that no notification slips past.
    conference->registerSubscriber(textSide_.get());
    {
        // The check of abandoned_ and the store form one step under the lock. leave() sets the
        // flag under the same lock, so a conference is either stored in time for leave() to end it
        // or ended below, never lost between the two.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!abandoned_) {
            conferences_[slot] = conference;
            changed_.notify_all();
            return;
        }
    }
    // It came after its wait had given up: nobody will use it.
    conference->unregisterSubscriber();
    // Called after the lock is released, so a callback made from inside it can still take mutex_.
    factory_->endConference(conference, true);
}

// Subscribes before publishing the pointer, so the waiting thread cannot go on with a stream whose
// messages nobody hears yet.
void ChatClient::textStreamArrived(ITextStream* stream) {
    stream->registerSubscriber(textSide_.get());
    std::lock_guard<std::mutex> lock(mutex_);
    textStream_ = stream;
    changed_.notify_all();
}

void ChatClient::failed(int code, const char* side) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Before setup is complete the code goes to the thread in await(), not to the queue.
        // leave() clears ready_, so failures that arrive after it are not queued either.
        if (!ready_) {
            setupFailure_ = code;
            changed_.notify_all();
            return;
        }
    }
    ChatEvent event;
    event.kind = ChatEvent::Kind::CommandFailed;
    event.code = code;
    event.text = side;
    post(std::move(event));
}

// have() runs with mutex_ held, so it must read the members directly and not through accessors
// such as conference(), which would lock the mutex a second time.
template <class Pred>
bool ChatClient::await(Pred have, Deadline deadline, const std::string& step, Describe describe,
                       std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked again after each wake-up, so changed_ can serve conference, stream
    // and failure alike. The result is false only when the deadline passed with neither in place.
    const bool settled =
        changed_.wait_until(lock, deadline, [&] { return have() || setupFailure_ != 0; });
    // A failure wins even if have() holds as well, because setup cannot be relied on after an
    // error.
    if (settled && setupFailure_ == 0) {
        return true;
    }
    if (error != nullptr) {
        *error = settled ? step + ": " + describe(setupFailure_)
                         : step + ": no answer from the server in time";
    }
    return false;
}

// Waits twice against the same point in time, first for the conference and then for its stream.
// With a deadline 10 seconds away and a conference that arrives after 8, the stream has 2 seconds
// left.
bool ChatClient::create(const std::string& subject, Deadline deadline, std::string* error) {
    const std::string step = "cannot create a conference on " + serverAddress_;
    if (!factory_->createConference(serverAddress_, "text", subject, "", "", false, TEXT_SLOT,
                                    "")) {
        if (error != nullptr) {
            *error = step + ": bad server address or subject";
        }
        return false;
    }
    if (!await([this] { return conferences_[TEXT_SLOT] != nullptr; }, deadline, step,
               describeFailure, error)) {
        // Also marks the client abandoned, so a conference that turns up after the timeout is
        // ended on arrival.
        leave();
        return false;
    }
    // The conference exists by now, so a later error can name it by its id instead of the server
    // address.
    const std::string id = confId();
    return openStreams("cannot open conference " + id, describeFailure, deadline, error);
}

bool ChatClient::join(const std::string& confId, Deadline deadline, std::string* error) {
    const std::string step = "cannot join " + confId;
    if (!factory_->joinConference(serverAddress_, confId, TEXT_SLOT, "")) {
        if (error != nullptr) {
            *error = step + ": bad server address or conference id";
        }
        return false;
    }
    // Joining asks the server nothing yet: its verdict comes with the first stream.
    if (!await([this] { return conferences_[TEXT_SLOT] != nullptr; }, deadline, step,
               describeJoinFailure, error)) {
        leave();
        return false;
    }
    // Passes the join wording on, since an unknown conference or a missing permission shows up
    // only while the stream is being opened.
    return openStreams(step, describeJoinFailure, deadline, error);
}

// Shared second half of create() and join(): opens the text stream, then starts the transfers,
// which need that stream. On failure it calls leave(), so the caller has nothing to undo.
bool ChatClient::openStreams(const std::string& step, Describe describe, Deadline deadline,
                             std::string* error) {
    IConference* text = conference(TEXT_SLOT);
    bool ok = text != nullptr && text->createTextStream("both") &&
              await([this] { return textStream_ != nullptr; }, deadline, step, describe, error);
    if (ok) {
        // The transfers take their own messages off the text stream and keep a file
        // connection of their own; offers made before it is up wait for it.
        IFileTransfers* transfers =
            KtSdk_OpenFileTransfers(factory_, text, textStream_, transferSide_.get());
        std::lock_guard<std::mutex> lock(mutex_);
        transfers_ = transfers;
        ok = transfers != nullptr;
        if (!ok && error != nullptr) {
            *error = step + ": cannot start file transfers";
        }
    }
    if (!ok) {
        // Reached with no reason yet when there is no conference or createTextStream() returned
        // false. A reason already written by await() or by the step above is kept, so the caller
        // should pass in an empty string.
        if (error != nullptr && error->empty()) {
            *error = step + ": the library refused the request";
        }
        leave();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set last: from here failed() queues events instead of ending the setup.
    ready_ = true;
    return true;
}

bool ChatClient::sendText(const std::string& body) {
    Sptr<PageMessage> message = PageMessage::create();
    if (!message) {
        return false;
    }
    message->setBody(body);
    return sendPage(message);
}

// Sends a message with no body; the receiving side recognises it by the subtype, in
// onReceiveTextMessage().
bool ChatClient::sendTyping() {
    Sptr<PageMessage> message = PageMessage::create();
    if (!message) {
        return false;
    }
    message->setMessageSubType(PageMessage::TYPING_SUBTYPE);
    return sendPage(message);
}

// Both kinds of message end here. The pointer is read under the lock, but the library is called
// without it, so a callback from within the call cannot deadlock. Before setup and after leave()
// the stream is null and the result is false.
bool ChatClient::sendPage(const Sptr<PageMessage>& message) {
    ITextStream* stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream = textStream_;
    }
    return stream != nullptr && stream->sendTextMessage(message);
}

// True means the request was accepted for sending. The outcome arrives later as an AddDone or
// CommandFailed event.
bool ChatClient::addParticipant(const std::string& id) {
    IConference* text = conference(TEXT_SLOT);
    return text != nullptr && text->addParticipant(id, "member");
}

bool ChatClient::removeParticipant(const std::string& id) {
    IConference* text = conference(TEXT_SLOT);
    return text != nullptr && text->removeParticipant(id);
}

// The list itself arrives as a ParticipantList event; false means there is no conference to ask.
bool ChatClient::listParticipants() {
    IConference* text = conference(TEXT_SLOT);
    if (text == nullptr) {
        return false;
    }
    text->listParticipants();
    return true;
}

// error must not be null here, unlike in create() and join(), because it is written without a
// check.
std::string ChatClient::sendFile(const std::string& path, std::string* error) {
    IFileTransfers* t = transfers();
    if (t == nullptr) {
        *error = "the conference is not open";
        return std::string();
    }
    const std::string id = t->sendFile(path);
    // An empty id means the file could not be taken, with the cause in errno. EINVAL gets its own
    // words because the system's text for it would not tell the user that the path is, say, a
    // directory.
    if (id.empty()) {
        *error = "cannot send " + path + ": " +
                 (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno));
    }
    return id;
}

// Copies the bytes into shared storage, so the caller's string need not outlive the call. There is
// no reason to go with a failure, just an empty id.
std::string ChatClient::sendBuffer(const std::string& name, const std::string& bytes) {
    IFileTransfers* t = transfers();
    return t != nullptr ? t->sendBuffer(name, std::make_shared<const std::string>(bytes))
                        : std::string();
}

IFileTransfers* ChatClient::transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

// Takes the pointers out under the lock and does the closing after releasing it, since callbacks
// running meanwhile need the same mutex. Whichever call comes first gets the conference; a later
// one finds null and does not end it twice.
void ChatClient::leave() {
    IConference* ending = nullptr;
    IFileTransfers* transfers = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending = conferences_[TEXT_SLOT];
        conferences_[TEXT_SLOT] = nullptr;
        transfers = transfers_;
        transfers_ = nullptr;
        // The stream goes with its conference.
        textStream_ = nullptr;
        ready_ = false;
        // Never reset, which is why a client that has left, or whose setup failed, cannot be used
        // for another conference.
        abandoned_ = true;
    }
    // The transfers first: they use the text stream until they are closed.
    KtSdk_CloseFileTransfers(transfers);
    if (ending != nullptr) {
        factory_->endConference(ending, true);
    }
}

}  // namespace ktchat
