// What reaches the transfers' thread from everywhere else: the application's calls, the
// transfer page messages the text stream's tap takes, and everything the file connection
// behind the conference hears. The library's threads only copy what they saw into an
// Event and return; every decision is taken on the transfers' thread.
//
// Thread rules: post* on any thread, with whatever library lock the caller holds; the
// inbox's mutex is a leaf (nothing is called while it is held). take() only on the
// transfers' thread.
#ifndef KTSDK_KT_TRANSFERINBOX_H
#define KTSDK_KT_TRANSFERINBOX_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KtSdk.h"
#include "stream/KT_TextTap.h"

struct KT_TransferEvent {
    enum class Kind {
        Command,      // run: an application call or the close
        Text,         // sender, body: a transfer page message
        Block,        // id, offset, data: the bytes of one file block, header taken off
        Sent,         // code: the length of a block now written to the file connection
        Joined,       // conference: the file connection's conference object
        StreamReady,  // stream: its file stream
        LinkFailed,   // code: onCommandFailed of the file connection's conference
        FileNotify,   // code: a notification on the file connection
        Participants  // names: the participants, answering listParticipants
    };
    Kind kind = Kind::Command;
    int generation = 0;  // which file connection it concerns (every kind but Command, Text)
    std::string sender;
    std::string body;
    std::string data;
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    int code = 0;
    IConference* conference = nullptr;
    IFileStream* stream = nullptr;
    std::vector<std::string> names;
    std::function<void()> run;
};

class KT_TransferInbox {
  public:
    using Clock = std::chrono::steady_clock;

    // Blocks held for the transfers' thread beyond this are dropped: a receiver then asks
    // for them again. Only a sender that ignores the flow control gets that far.
    static constexpr std::size_t MAX_HELD_BLOCK_BYTES = 16u << 20;
    // Blocks and send confirmations wake the thread only in batches of this many, or
    // after LAZY_MSEC: at full speed a wake-up per block would cost more than the block.
    static constexpr std::size_t LAZY_BATCH = 16;
    static constexpr long LAZY_MSEC = 1;

    // False once closed: the event is dropped. A lazy event (a confirmation) waits for
    // its batch.
    bool post(KT_TransferEvent event, bool lazy = false);
    // One inbound file block: kept only when it belongs to a transfer this side takes
    // bytes of (accepted), and while the blocks held stay under the bound.
    void postBlock(int generation, const char* data, int length);
    // Waits until an event is due (one that is not lazy, a batch of lazy ones, or a lazy
    // one LAZY_MSEC old) or the deadline passes, then takes all of them.
    std::deque<KT_TransferEvent> take(Clock::time_point deadline);
    // Gives a block's bytes back to be filled again by the next block.
    void recycle(std::string&& bytes);
    // No post is taken from now on; returns what was still waiting.
    std::deque<KT_TransferEvent> close();

    // Kept in step by the transfers' thread, read by the application's calls.
    // live: transfers under way; waiting: offers not answered yet; accepted: ids whose
    // blocks are taken.
    void setLive(const std::string& id, bool live);
    bool isLive(const std::string& id);
    void setWaiting(const std::string& id, bool waiting);
    // Takes the offer's answer: true once per offer, for the first answer.
    bool takeWaiting(const std::string& id);
    void setAccepted(std::uint64_t id, bool accepted);
    // Blocks dropped so far because they were held beyond the bound.
    std::uint64_t droppedBlocks();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<KT_TransferEvent> events_;
    std::size_t urgent_ = 0;  // events waiting that are not lazy
    Clock::time_point firstLazy_;
    std::vector<std::string> spare_;  // block buffers to fill again
    bool closed_ = false;
    std::size_t heldBlockBytes_ = 0;
    std::uint64_t droppedBlocks_ = 0;
    std::set<std::string> live_;
    std::set<std::string> waiting_;
    std::set<std::uint64_t> accepted_;
};

// Takes the transfer page messages off the application's text stream.
class KT_TransferTap : public KT_TextTap {
  public:
    explicit KT_TransferTap(std::shared_ptr<KT_TransferInbox> inbox) : inbox_(std::move(inbox)) {}
    bool take(const Sptr<PageMessage>& message) override;

  private:
    const std::shared_ptr<KT_TransferInbox> inbox_;
};

// Subscriber of one file connection's conference object and of its file stream. Callbacks
// run on the library's threads and only post. Unregistered from both before it is freed.
class KT_TransferLink : public IConferenceSubscriber, public IFileStreamSubscriber {
  public:
    KT_TransferLink(std::shared_ptr<KT_TransferInbox> inbox, int generation)
        : inbox_(std::move(inbox)), generation_(generation) {}

    // IConferenceSubscriber: the file connection hears none of the text connection's
    // notifications; only its own stream's and commands' outcomes matter.
    void onServerShutdown(const std::string&) override {}
    void onConnectionTimeout() override {}
    void onAddParticipant(Sptr<REDO_ParticipantList>&) override {}
    void onParticipantAdded(const std::string&) override {}
    void onParticipantRemoved(const std::string&) override {}
    void onParticipantJoined(const std::string&) override {}
    void onParticipantLeft(const std::string&) override {}
    void onListParticipants(Sptr<REDO_ParticipantList>& participants) override;
    void onCreateTextStream(ITextStream*) override {}
    void onCreateFileStream(IFileStream* stream) override;
    void onCommandFailed(int errorCode) override;
    // IFileStreamSubscriber
    void onReceiveFileBlock(const char* data, int length) override;
    void onReceiveFileNotify(int notifyCode) override;
    void onSendFileBlock(int length) override;

  private:
    void postCode(KT_TransferEvent::Kind kind, int code);

    const std::shared_ptr<KT_TransferInbox> inbox_;
    const int generation_;
};

#endif
