// The object behind IFileTransfers: the transfers of one conference object, run by a
// thread of their own.
//
// Every application call checks what it can at once and posts the rest to the inbox; the
// text stream's tap and the file connection's subscribers post what they hear. The
// thread owns all transfer state: it alone reads files, hashes, writes, calls the
// application and the library, and it holds no lock while it does. The file connection is
// a conference object of its own (joined to the application's conference id, handed over
// by KT_TransferDesk) with one file stream; when it fails the thread ends it and joins
// again, as a new generation, so that anything the old one still reports is told apart.
//
// Lock order: library locks (a stream's, a conference's subscriber lock, the factory's
// subscriber lock) -> KT_TransferDesk's mutex -> the inbox's mutex. The thread takes the
// inbox's mutex only to post or take events, never while calling out.
#ifndef KTSDK_KT_FILETRANSFERS_H
#define KTSDK_KT_FILETRANSFERS_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KtSdk.h"
#include "transfer/KT_TransferInbox.h"
#include "transfer/KT_TransferWire.h"

class KT_Conference;
class KT_ConferenceFactory;
class KT_TextStream;
class KT_TransferTap;

class KT_FileTransfers : public IFileTransfers {
  public:
    using Clock = std::chrono::steady_clock;

    static KT_FileTransfers* open(IConferenceFactory* factory, IConference* conference,
                                  ITextStream* text, IFileTransferSubscriber* subscriber);
    // Ends every transfer and the file connection and joins the thread; then delete it.
    // False when called on the transfers' own thread (it would wait for itself).
    bool close();
    ~KT_FileTransfers() override;

    std::string sendFile(const std::string& path) override;
    std::string sendBuffer(const std::string& name, Sptr<const std::string> bytes) override;
    bool accept(const std::string& id, const std::string& path) override;
    bool acceptInto(const std::string& id, const std::string& directory) override;
    bool acceptTo(const std::string& id, IFileTransferSink* sink) override;
    bool decline(const std::string& id) override;
    bool cancel(const std::string& id) override;

    // For the library's own tests: this side's tag in the transfer messages, and blocks
    // dropped because too many were held.
    std::uint64_t tag() const { return tag_; }
    std::uint64_t droppedBlocks() { return inbox_->droppedBlocks(); }

  private:
    struct Transfer;
    struct Peer;
    struct Sent {
        std::uint64_t id;
        std::uint64_t offset;
        std::size_t length;
    };
    enum class Link { Idle, Joining, Creating, Ready };

    KT_FileTransfers(KT_ConferenceFactory* factory, KT_Conference* conference, KT_TextStream* text,
                     IFileTransferSubscriber* subscriber);

    std::string startSending(std::unique_ptr<class KT_TransferSource> source,
                             const std::string& name, const std::string& path);
    bool answer(const std::string& id, std::unique_ptr<class KT_TransferTarget> target);
    bool postCommand(std::function<void()> run);

    // The thread.
    void run();
    void handle(KT_TransferEvent& event);
    void shutdown();
    Clock::time_point nextWake();
    void tick();
    // Whether both connections can hear the other members now: the file connection is
    // ready and neither it nor the conference's own is being got back by resume. Once the
    // conference's own connection is lost for good, every transfer fails.
    bool hearing();
    void textConnectionLost();

    // The file connection.
    void join();
    void onJoined(IConference* conference);
    void onStreamReady(IFileStream* stream);
    void onLinkFailed(int code);
    void onParticipants(std::vector<std::string> names);
    // Ends the file connection's conference object; removeStream: ask the server to remove
    // its stream first (the server is answering).
    void abandonLink(bool removeStream = false);
    // The text streams with transfers open: one set of transfers per stream. tap: mark
    // (false when marked already), else unmark.
    static bool tapped(KT_TextStream* stream, bool tap);
    void linkReady();
    void askParticipants(Transfer& t);

    // Messages.
    void sendMessage(KT_TransferWire::Message m);
    void onText(const std::string& sender, const std::string& body);
    void onOffer(const std::string& sender, const KT_TransferWire::Message& m);
    void onReceiverMessage(Transfer& t, const std::string& user, const KT_TransferWire::Message& m);
    void onSenderCancel(Transfer& t, const std::string& user, const KT_TransferWire::Message& m);

    // Sending.
    void hashSome();
    void pump();
    void onSent(std::size_t length);
    void rewind(Transfer& t);
    void endPeer(Transfer& t, Peer& p, int result);
    void maybeFinishSending(Transfer& t);

    // Receiving.
    void startReceiving(Transfer& t, std::unique_ptr<class KT_TransferTarget> target);
    void sendAccept(Transfer& t);
    void onBlock(std::uint64_t id, std::uint64_t offset, const std::string& data);
    void completeReceiving(Transfer& t);
    // The receiver's part fails: the sender is told (reply: the message that tells it).
    void failReceiving(Transfer& t, int result, KT_TransferWire::Op reply);

    // A receiver's message to the sender of t, saying what it holds (t's position).
    void tellSender(const Transfer& t, KT_TransferWire::Op op, int result = 0);
    void progress(Transfer& t, std::uint64_t bytes);
    void finish(std::uint64_t id, int result);
    Transfer* find(std::uint64_t id);
    // The ids of every transfer, in order.
    std::vector<std::uint64_t> ids() const;

    KT_ConferenceFactory* const factory_;
    IConference* const conference_;  // the application's, whose text stream text_ is
    const std::string confId_;
    const std::string serverAddr_;
    const std::string loginExtra_;
    const std::string userId_;
    KT_TextStream* const text_;
    IFileTransferSubscriber* const subscriber_;
    const std::uint64_t tag_;
    const std::shared_ptr<KT_TransferInbox> inbox_;
    std::shared_ptr<KT_TransferTap> tap_;
    std::thread thread_;

    // Everything below belongs to the thread.
    bool stopping_ = false;
    bool textLost_ = false;  // the conference's own connection is gone for good
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
    std::uint64_t roundRobin_ = 0;  // the transfer that sent last
    Link link_ = Link::Idle;
    int generation_ = 0;
    IConference* hidden_ = nullptr;
    IFileStream* stream_ = nullptr;
    std::unique_ptr<KT_TransferLink> linkSubscriber_;
    Clock::time_point linkDeadline_;  // Joining, Creating: when to give up and try again
    Clock::time_point retryAt_;       // Idle: the next try
    long retryPause_ = 0;             // ms before the try after the next failure
    Clock::time_point downSince_ = Clock::now();  // since when there is no connection
    bool failureLogged_ = false;                  // this outage's failure was logged
    std::deque<Sent> inFlight_;
    std::deque<std::uint64_t> listWaiters_;  // transfers waiting for the participant list
    std::vector<char> block_;
};

#endif
