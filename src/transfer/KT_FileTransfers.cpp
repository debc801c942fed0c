/*
 * Offers, sends and receives files among the members of a conference. Control messages (offer,
 * accept, acknowledgement, cancel and so on) travel as page messages on the text stream, while the
 * bytes travel as blocks over a second, hidden connection to the same conference. One thread,
 * run(), owns the transfers: the application's calls, the text tap and the hidden connection only
 * post events to inbox_, whose sets of live and waiting ids let a call be refused at once. open()
 * starts the thread, and close() must have joined it before the object is deleted. Most subscriber
 * callbacks run on that thread, so a reference to a transfer is good only until finish() removes
 * it.
 */
#include "transfer/KT_FileTransfers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include <openssl/rand.h>

#include "KT_AppCall.h"
#include "OV_Log.h"
#include "conference/KT_Conference.h"
#include "entry/KT_ConferenceFactory.h"
#include "entry/KT_Fork.h"
#include "stream/KT_TextStream.h"
#include "transfer/KT_TransferDesk.h"
#include "transfer/KT_TransferStore.h"
#include "transfer/KT_TransferTuning.h"

using KT_TransferWire::hex16;
using KT_TransferWire::logText;
using KT_TransferWire::Message;
using KT_TransferWire::Op;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds msec(long n) {
    return std::chrono::milliseconds(n);
}

// Zero is never returned, because a message whose "to" is 0 is taken as meant for every member; a
// tag of 0 could not be addressed.
std::uint64_t randomId() {
    for (;;) {
        std::uint64_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
            // OpenSSL's generator failed: the clock and an address still differ per call.
            value = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                    reinterpret_cast<std::uintptr_t>(&value);
        }
        if (value != 0) {
            return value;
        }
    }
}

// Bytes that are not UTF-8 become U+FFFD: an offer's name is a JSON string.
std::string validUtf8(const std::string& text) {
    // Each bad byte is replaced alone and the scan goes on at the next one. A cut-off sequence E2
    // 82 at the end therefore gives two U+FFFD. One byte can grow to three, so callers check the
    // length limit after this conversion.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The sequence length follows from the lead byte's top bits: C3 shifted right by 5 is 6,
        // so 2 bytes. A continuation byte such as 82 matches no pattern and gives 0, which is
        // invalid as a start.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        bool ok = n != 0 && i + n <= text.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (ok && n > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
            std::uint32_t cp = c & (0x7F >> n);
            // The mask left the lead byte's payload bits, and each further byte adds six: C3 A9
            // gives 3, then 3 * 64 + 0x29 = 0xE9.
            for (std::size_t k = 1; k < n; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
            // The smallest value that needs n bytes, indexed by n. C0 80 decodes to 0, below 0x80,
            // so it is rejected as overlong; ED A0 80 decodes to 0xD800 and is rejected as a
            // surrogate.
            static const std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// What the other side's reason means here.
int mirrored(int theirs) {
    // Reasons are told from the teller's viewpoint, so "cancelled" there is "cancelled by the
    // other side" here. A success or a cancel by the peer makes no sense as a reason to stop and
    // becomes invalid data; a reason without its own case passes unchanged.
    switch (theirs) {
        case KTSDK_TRANSFER_CANCELLED:
            return KTSDK_TRANSFER_CANCELLED_BY_PEER;
        case KTSDK_TRANSFER_CLOSED:
            return KTSDK_TRANSFER_PEER_LEFT;
        case KTSDK_TRANSFER_OK:
        case KTSDK_TRANSFER_CANCELLED_BY_PEER:
            return KTSDK_TRANSFER_INVALID;
        default:
            return theirs;
    }
}

// Indexed by the numeric transfer result, so the order must follow the KTSDK_TRANSFER_ values and
// a new result needs its text at the matching index.
const char* const kResultTexts[] = {
    "completed and verified",
    "declined",
    "cancelled",
    "cancelled by the other side",
    "SHA-256 does not match",
    "cannot write the file",
    "cannot read the file",
    "connection lost",
    "the other side stopped answering",
    "not accepted",
    "invalid data from the other side",
    "transfers closed",
    "the other side left",
};

}  // namespace

// ---------------------------------------------------------------- state of the thread

// One member that accepted a transfer this side sends.
struct KT_FileTransfers::Peer {
    // A peer is known by user and tag together: the same user taking part twice, with two tags,
    // gives two peers with their own positions.
    std::string user;
    std::uint64_t tag = 0;
    // Turned off by endPeer and not turned on again. An ended peer stays in the list, so later
    // messages from it are still recognised.
    bool receiving = true;
    std::uint64_t acked = 0;  // bytes it confirmed holding
    // When this peer was last heard, or last could not have been heard; the silence limit is
    // counted from here.
    Clock::time_point heard;
};

// One transfer in either direction. It is created by startSending or onOffer, lives in transfers_
// and is destroyed by finish(), after which no reference to it may be used.
struct KT_FileTransfers::Transfer {
    // A sent file goes from Hashing to Offered and stays there while peers receive. A received one
    // goes from Waiting through Accepting to Receiving. There is no finished state, since a
    // finished transfer is removed.
    enum class State {
        Hashing,    // sending: computing the SHA-256
        Offered,    // sending: the offer is out
        Waiting,    // receiving: the offer waits for the application's answer
        Accepting,  // receiving: accepted, waiting for the file connection to say so
        Receiving   // receiving: the accept is out, bytes come
    };
    std::uint64_t id = 0;
    FileTransferInfo info;
    State state = State::Hashing;
    // UINT64_MAX once the end has been reported, which keeps the last report from being repeated.
    std::uint64_t nextReport = 0;  // progress is reported again from here on

    // Sending.
    std::unique_ptr<KT_TransferSource> source;
    std::unique_ptr<KT_Sha256> hasher;
    // Doubles as the read position while hashing, so the work can stop and go on in a later turn.
    std::uint64_t hashed = 0;
    // Moves back as well as forward: a resume, a late accept or a lost connection lowers it to the
    // bytes somebody still needs.
    std::uint64_t next = 0;     // the next byte to send
    // Does not go back when blocks are sent again, so progress does not run backwards and the
    // silence check knows what a peer could have received.
    std::uint64_t written = 0;  // the furthest byte written to the connection
    std::vector<Peer> peers;
    // Kept by user name, not by tag, because it is compared with the participant list, which has
    // only names.
    std::set<std::string> answered;  // users that accepted or declined
    // An empty expected set has two meanings, told apart by this: no list yet, or a list with
    // nobody else in it.
    bool expectedKnown = false;
    std::set<std::string> expected;  // the other participants when the offer went out
    Clock::time_point offeredAt;
    // One success is enough for the whole transfer to end as OK, whatever the other peers
    // reported.
    bool anyDone = false;
    int lastResult = KTSDK_TRANSFER_NOT_ACCEPTED;

    // Receiving.
    std::uint64_t senderTag = 0;
    // Null until the application accepts and the target has opened. While it is set, finish()
    // discards it, so a committed target must be reset first.
    std::unique_ptr<KT_TransferTarget> target;
    // Updated with each run of bytes written, in order, so the digest is ready with the last byte
    // and the file is not read again.
    KT_Sha256 sha;
    std::uint64_t position = 0;        // bytes received in order and written
    std::uint64_t acked = 0;           // what the last acknowledgement said
    // Starts at a value no position has, so that a gap right at position 0 is asked for too.
    std::uint64_t asked = UINT64_MAX;  // the position a resume was last asked from
    Clock::time_point movedAt;         // the last progress, or when it started waiting
    Clock::time_point ackedAt;         // when the last acknowledgement went out
    bool askedAgain = false;           // a resume was asked for after half the silence
};

// ---------------------------------------------------------------- opening and closing

KT_FileTransfers* KT_FileTransfers::open(IConferenceFactory* factory, IConference* conference,
                                         ITextStream* text, IFileTransferSubscriber* subscriber) {
    // Checks the arguments, claims the text stream, builds the object, sets the tap and starts the
    // thread. The result is null on any failure, and the claim is given back when a step after it
    // fails. The checks are ordered: each may use the pointers that the ones before it found
    // usable.
    KT_TRACE("KT_FileTransfers::open");
    KT_ConferenceFactory* own = dynamic_cast<KT_ConferenceFactory*>(factory);
    KT_Conference* conf = own != nullptr ? own->liveConference(conference) : nullptr;
    KT_TextStream* stream = dynamic_cast<KT_TextStream*>(text);
    const char* why = nullptr;
    if (own == nullptr) {
        why = "not a factory of this library";
    } else if (conf == nullptr) {
        why = "not a live conference of the factory";
    } else if (conf->getConfId().empty()) {
        why = "the conference has no id yet";
    } else if (stream == nullptr || stream->getConfId() != conf->getConfId()) {
        why = "not a text stream of the conference";
    } else if (subscriber == nullptr) {
        why = "no subscriber";
    }
    if (why != nullptr) {
        KT_LOG(LM_ERROR, "KtSdk, [status = File transfers refused, reason = %s]", why);
        return nullptr;
    }
    // A stream has a single tap, so a second set of transfers on it would take the first one's
    // messages away. The claim is made before anything is built.
    if (!tapped(stream, true)) {
        KT_LOG(LM_ERROR, "%s",
               "KtSdk, [status = File transfers refused, reason = the text stream has "
               "transfers open already]");
        return nullptr;
    }
    KT_FileTransfers* transfers =
        new (std::nothrow) KT_FileTransfers(own, conf, stream, subscriber);
    if (transfers == nullptr) {
        tapped(stream, false);
        errno = ENOMEM;
        return nullptr;
    }
    // The tap is set before the thread starts; a message that arrives in between waits in the
    // inbox.
    transfers->tap_ = std::make_shared<KT_TransferTap>(transfers->inbox_);
    KT_TransferDesk::instance().serve(factory);
    stream->setTap(transfers->tap_);
    try {
        transfers->thread_ = std::thread([transfers] { transfers->run(); });
    } catch (const std::exception& e) {
        KT_LOG(LM_ERROR, "KtSdk, [status = File transfers refused, reason = %s]", e.what());
        // std::thread reports failure by throwing. The tap is removed before the object is
        // deleted, and the claim is given up so that a later open can succeed.
        stream->setTap(nullptr);
        tapped(stream, false);
        delete transfers;
        return nullptr;
    }
    KT_LOG(LM_INFO, "KtSdk, [status = File transfers opened, userId = %s, confId = %s, tag = %s]",
           transfers->userId_.c_str(), logText(transfers->confId_).c_str(),
           hex16(transfers->tag_).c_str());
    return transfers;
}

// Claims a text stream (true) or gives it back (false), for the whole process. A claim fails when
// the stream is in the set already; giving back always reports true.
bool KT_FileTransfers::tapped(KT_TextStream* stream, bool tap) {
    // Never destroyed: transfers may be closed while the process exits.
    static std::mutex* lock = new std::mutex;
    static std::set<KT_TextStream*>* streams = new std::set<KT_TextStream*>;
    std::lock_guard<std::mutex> guard(*lock);
    if (!tap) {
        streams->erase(stream);
        return true;
    }
    return streams->insert(stream).second;
}

// The conference's id, address and login data are copied while it is known to be live. The thread
// later uses the conference pointer only through liveConference, so the conference may end before
// the transfers do. The random tag tells this side's messages from those of other members and of
// the same user elsewhere.
KT_FileTransfers::KT_FileTransfers(KT_ConferenceFactory* factory, KT_Conference* conference,
                                   KT_TextStream* text, IFileTransferSubscriber* subscriber)
    : factory_(factory),
      conference_(conference),
      confId_(conference->getConfId()),
      serverAddr_(conference->getServerAddr()),
      loginExtra_(conference->getLoginExtra()),
      userId_(factory->userId()),
      text_(text),
      subscriber_(subscriber),
      tag_(randomId()),
      inbox_(std::make_shared<KT_TransferInbox>()),
      block_(MAX_FILE_BLOCK) {}

// Defined here because destroying the transfers needs the full Transfer type. The thread must have
// been joined by close(): destroying a joinable std::thread terminates the process.
KT_FileTransfers::~KT_FileTransfers() = default;

// Asks the thread to stop and waits for it. Called from a subscriber callback it would have to
// join its own thread and never return, so it gives false there and the transfers stay open. A
// second call finds nothing to join and gives true.
bool KT_FileTransfers::close() {
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
        KT_LOG(LM_ERROR, "%s",
               "KtSdk, [status = File transfers not closed, reason = called from a transfer "
               "callback]");
        return false;
    }
    // Joins that come in from now on are ended by the desk.
    KT_TransferDesk::instance().forget(inbox_);
    // Set by a command, so that stopping_ is touched on the transfer thread only.
    postCommand([this] { stopping_ = true; });
    if (thread_.joinable()) {
        thread_.join();
    }
    return true;
}

// Queues a function for the transfer thread, which is how the application's threads change
// transfers without a lock on them. Callers take false to mean that the function will not run, and
// free what it captured themselves.
bool KT_FileTransfers::postCommand(std::function<void()> run) {
    KT_TransferEvent event;
    event.kind = KT_TransferEvent::Kind::Command;
    event.run = std::move(run);
    return inbox_->post(std::move(event));
}

// ---------------------------------------------------------------- the application's calls

std::string KT_FileTransfers::sendFile(const std::string& path) {
    // Opens the file and queues it for hashing and offering. Returns the transfer's id, or an
    // empty string with errno set by the checks below. The offer goes out later, once the whole
    // file has been hashed.
    KT_TRACE("KT_FileTransfers::sendFile");
    if (KT_Fork::refused("IFileTransfers::sendFile")) {
        errno = ESHUTDOWN;
        return std::string();
    }
    // Only the last component is offered: "/tmp/a.txt" goes out as "a.txt". A path ending in a
    // slash leaves no name and is reported as a directory, an empty path as a missing file. The
    // file is opened by the path as given, not by the converted name.
    const std::size_t cut = path.find_last_of('/');
    const std::string name = validUtf8(cut == std::string::npos ? path : path.substr(cut + 1));
    if (name.empty()) {
        errno = path.empty() ? ENOENT : EISDIR;
        return std::string();
    }
    if (name.size() > KTSDK_TRANSFER_MAX_NAME) {
        errno = ENAMETOOLONG;
        return std::string();
    }
    std::unique_ptr<KT_TransferSource> source = KT_TransferSource::file(path);
    if (!source) {
        return std::string();
    }
    return startSending(std::move(source), name, path);
}

// Like sendFile, but for bytes in memory, which are handed over as a shared pointer rather than
// copied here. The name is offered whole, after conversion to UTF-8, and the transfer has no path.
std::string KT_FileTransfers::sendBuffer(const std::string& name, Sptr<const std::string> bytes) {
    KT_TRACE("KT_FileTransfers::sendBuffer");
    if (KT_Fork::refused("IFileTransfers::sendBuffer")) {
        errno = ESHUTDOWN;
        return std::string();
    }
    if (name.empty() || !bytes || name.find('\0') != std::string::npos) {
        errno = EINVAL;
        return std::string();
    }
    const std::string offered = validUtf8(name);
    if (offered.size() > KTSDK_TRANSFER_MAX_NAME) {
        errno = ENAMETOOLONG;
        return std::string();
    }
    std::unique_ptr<KT_TransferSource> source = KT_TransferSource::buffer(std::move(bytes));
    if (!source) {
        return std::string();
    }
    return startSending(std::move(source), offered, std::string());
}

// Builds the transfer on the caller's thread and hands it to the transfer thread. Its state starts
// as Hashing, so the next turns of the loop pick it up without further calls.
std::string KT_FileTransfers::startSending(std::unique_ptr<KT_TransferSource> source,
                                           const std::string& name, const std::string& path) {
    std::unique_ptr<Transfer> t(new (std::nothrow) Transfer);
    std::unique_ptr<KT_Sha256> hasher(new (std::nothrow) KT_Sha256);
    if (!t || !hasher || !hasher->ok()) {
        errno = ENOMEM;
        return std::string();
    }
    t->id = randomId();
    t->info.id = hex16(t->id);
    t->info.sending = true;
    t->info.name = name;
    t->info.size = source->size();
    t->info.path = path;
    t->source = std::move(source);
    t->hasher = std::move(hasher);
    const std::string id = t->info.id;
    // Marked live before it is posted, so the application can cancel with the returned id even if
    // the thread has not seen the transfer yet.
    inbox_->setLive(id, true);
    // A std::function must be copyable, so the lambda cannot own a unique_ptr. The raw pointer is
    // owned again as soon as the command runs, or deleted below when it was not posted.
    Transfer* raw = t.release();
    if (!postCommand([this, raw] {
            std::unique_ptr<Transfer> owned(raw);
            const std::uint64_t key = owned->id;
            transfers_[key] = std::move(owned);
        })) {
        delete raw;
        inbox_->setLive(id, false);
        errno = ESHUTDOWN;
        return std::string();
    }
    return id;
}

// The shared part of accept and acceptTo. takeWaiting claims the offer, so of several answers
// given at once only the first succeeds. It is tested last: a bad id or a target that could not be
// made leaves the offer open. True means that the answer was taken, not that the file will arrive;
// onFinished tells that.
bool KT_FileTransfers::answer(const std::string& id, std::unique_ptr<KT_TransferTarget> target) {
    std::uint64_t key = 0;
    if (KT_Fork::refused("IFileTransfers::accept") || !target ||
        !KT_TransferWire::parseHex16(id, key) || !inbox_->takeWaiting(id)) {
        return false;
    }
    KT_TransferTarget* raw = target.release();
    if (!postCommand([this, key, raw] {
            std::unique_ptr<KT_TransferTarget> owned(raw);
            Transfer* t = find(key);
            // The offer was waiting when the application answered, but the sender may have
            // withdrawn it before this command ran, so the state is checked again on the thread.
            if (t == nullptr || t->info.sending || t->state != Transfer::State::Waiting) {
                owned->discard();  // ended meanwhile: a sink still hears its close
                return;
            }
            startReceiving(*t, std::move(owned));
        })) {
        // Closed meanwhile: nothing will call the sink but this.
        raw->discard();
        delete raw;
    }
    return true;
}

// An empty path is refused before the offer is claimed, so the application can still answer it.
bool KT_FileTransfers::accept(const std::string& id, const std::string& path) {
    if (path.empty()) {
        return false;
    }
    return answer(id, KT_TransferTarget::toPath(path, id));
}

// Unlike the other accepts, the target is made on the transfer thread, so a directory that cannot
// be used is not reported by the return value: startReceiving then declines the offer and
// onFinished carries the failure.
bool KT_FileTransfers::acceptInto(const std::string& id, const std::string& directory) {
    std::uint64_t key = 0;
    if (KT_Fork::refused("IFileTransfers::acceptInto") || !KT_TransferWire::parseHex16(id, key) ||
        !inbox_->takeWaiting(id)) {
        return false;
    }
    // The name is made from the offered one on the thread, which owns the transfer.
    postCommand([this, key, directory] {
        Transfer* t = find(key);
        if (t == nullptr || t->info.sending || t->state != Transfer::State::Waiting) {
            return;
        }
        startReceiving(*t, KT_TransferTarget::intoDirectory(directory, t->info.name));
    });
    return true;
}

bool KT_FileTransfers::acceptTo(const std::string& id, IFileTransferSink* sink) {
    if (sink == nullptr) {
        return false;
    }
    return answer(id, KT_TransferTarget::toSink(sink));
}

// Claims the offer like an accept, so an offer can be accepted or declined but not both.
bool KT_FileTransfers::decline(const std::string& id) {
    std::uint64_t key = 0;
    if (KT_Fork::refused("IFileTransfers::decline") || !KT_TransferWire::parseHex16(id, key) ||
        !inbox_->takeWaiting(id)) {
        return false;
    }
    postCommand([this, key] {
        Transfer* t = find(key);
        if (t == nullptr || t->info.sending || t->state != Transfer::State::Waiting) {
            return;
        }
        // The sender is told first, because finish() destroys the transfer that the message is
        // built from.
        tellSender(*t, Op::Decline);
        finish(t->id, KTSDK_TRANSFER_DECLINED);
    });
    return true;
}

// Works for both directions and in each state, from hashing to receiving. Returns false for an id
// that is unknown or already finished.
bool KT_FileTransfers::cancel(const std::string& id) {
    std::uint64_t key = 0;
    if (KT_Fork::refused("IFileTransfers::cancel") || !KT_TransferWire::parseHex16(id, key) ||
        !inbox_->isLive(id)) {
        return false;
    }
    // An offer not answered yet takes no other answer from now on.
    inbox_->takeWaiting(id);
    return postCommand([this, key] {
        Transfer* t = find(key);
        if (t == nullptr) {
            return;
        }
        // Only a receiver answers here. For a file being sent, finish() itself tells the members
        // that the offer is over. An offer not yet accepted is declined, so that the sender counts
        // this member as having answered.
        if (!t->info.sending) {
            tellSender(*t, t->state == Transfer::State::Waiting ? Op::Decline : Op::Cancel,
                       KTSDK_TRANSFER_CANCELLED);
        }
        finish(t->id, KTSDK_TRANSFER_CANCELLED);
    });
}

// ---------------------------------------------------------------- the thread

void KT_FileTransfers::run() {
    // Joins the file connection at once, without waiting for a transfer. Each turn then handles
    // what came in, checks deadlines and hashes in tick(), and fills the send window in pump(), so
    // that acknowledgements just handled can release new blocks in the same turn.
    join();
    while (!stopping_) {
        std::deque<KT_TransferEvent> events = inbox_->take(nextWake());
        for (KT_TransferEvent& event : events) {
            handle(event);
        }
        // Leaves before tick() and pump(), so no new work is started for transfers that shutdown()
        // is about to end.
        if (stopping_) {
            break;
        }
        tick();
        pump();
    }
    shutdown();
}

void KT_FileTransfers::handle(KT_TransferEvent& event) {
    using Kind = KT_TransferEvent::Kind;
    // Commands and text messages do not belong to a file connection, so they are handled before
    // the generation is compared.
    if (event.kind == Kind::Command) {
        event.run();
        return;
    }
    if (event.kind == Kind::Text) {
        onText(event.sender, event.body);
        return;
    }
    // Each file connection has its own generation number, and events posted by an earlier one are
    // dropped. A late Joined still carries a conference that nobody else will end, so it is ended
    // here.
    if (event.generation != generation_) {
        // From a file connection given up already.
        if (event.kind == Kind::Joined) {
            factory_->endConference(event.conference, false);
        }
        return;
    }
    switch (event.kind) {
        case Kind::Block:
            onBlock(event.id, event.offset, event.data);
            // The buffer goes back to the inbox once the block has been written, so it must not be
            // used after this.
            inbox_->recycle(std::move(event.data));
            break;
        case Kind::Sent:
            onSent(static_cast<std::size_t>(event.code));
            break;
        case Kind::Joined:
            onJoined(event.conference);
            break;
        case Kind::StreamReady:
            onStreamReady(event.stream);
            break;
        case Kind::LinkFailed:
            onLinkFailed(event.code);
            break;
        case Kind::FileNotify:
            KT_LOG(LM_DEBUG,
                   "KtSdk, [status = Transfer connection notified, confId = %s, code = %d]",
                   logText(confId_).c_str(), event.code);
            break;
        case Kind::Participants:
            onParticipants(std::move(event.names));
            break;
        case Kind::Command:
        case Kind::Text:
            break;
    }
}

// Gives the time at which the loop has to run even if no event comes. It is the earliest of the
// link's retry or deadline and the next check of the transfers; a time in the past simply means no
// wait.
KT_FileTransfers::Clock::time_point KT_FileTransfers::nextWake() {
    const Clock::time_point now = Clock::now();
    for (const auto& entry : transfers_) {
        if (entry.second->state == Transfer::State::Hashing) {
            return now;  // hashing goes on between events
        }
    }
    // Stands for no deadline: an idle, linked instance wakes only for events.
    Clock::time_point wake = now + std::chrono::hours(24);
    const long silence = KT_TransferTuning::silenceMsec.load();
    if (!transfers_.empty()) {
        // Silences and expiries are checked at a quarter of the silence, at most 1 s apart.
        wake = std::min(wake, now + msec(std::max(10L, std::min(1000L, silence / 4))));
    }
    if (link_ == Link::Idle) {
        wake = std::min(wake, retryAt_);
    } else if (link_ != Link::Ready) {
        wake = std::min(wake, linkDeadline_);
    }
    return wake;
}

// Does everything that depends on time rather than on an event: loss of the text connection,
// hashing, retries of the file connection, and the silence and expiry limits. Transfers may end at
// many points here, so the loops work on copied ids.
void KT_FileTransfers::tick() {
    const Clock::time_point now = Clock::now();
    if (!textLost_) {
        KT_Conference* own = factory_->liveConference(conference_);
        if (own == nullptr || own->isDataLost()) {
            textConnectionLost();
        }
    }
    if (textLost_) {
        // Nothing can be offered, answered or confirmed any more: every transfer fails,
        // once, and so does any begun since.
        for (const std::uint64_t id : ids()) {
            finish(id, KTSDK_TRANSFER_CONNECTION_LOST);
        }
    }
    hashSome();
    if (link_ == Link::Idle && now >= retryAt_) {
        join();
    } else if ((link_ == Link::Joining || link_ == Link::Creating) && now >= linkDeadline_) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Transfer connection not ready in time, confId = %s]",
               logText(confId_).c_str());
        abandonLink();
    }
    // Link and hearing are read after the steps above, which may have started or given up a
    // connection.
    const auto silence = msec(KT_TransferTuning::silenceMsec.load());
    const bool linked = link_ == Link::Ready;
    const bool heard = hearing();
    // A file connection down for longer than its window takes the transfers with it.
    if (!linked && now - downSince_ >= msec(KT_TransferTuning::reconnectMsec.load())) {
        // Only transfers that need the file connection are taken: accepted ones here and those
        // with members still receiving. Hashing, unanswered offers and waiting offers go on. The
        // ids are collected first because ending a transfer changes the map being walked.
        std::vector<std::uint64_t> lost;
        for (const auto& entry : transfers_) {
            const Transfer& t = *entry.second;
            if (t.state == Transfer::State::Receiving || t.state == Transfer::State::Accepting ||
                (t.info.sending && std::any_of(t.peers.begin(), t.peers.end(),
                                               [](const Peer& p) { return p.receiving; }))) {
                lost.push_back(entry.first);
            }
        }
        for (const std::uint64_t id : lost) {
            Transfer* t = find(id);
            if (!t->info.sending) {
                failReceiving(*t, KTSDK_TRANSFER_CONNECTION_LOST, Op::Cancel);
                continue;
            }
            for (Peer& p : t->peers) {
                if (p.receiving) {
                    endPeer(*t, p, KTSDK_TRANSFER_CONNECTION_LOST);
                }
            }
            // May destroy the transfer, so it comes after the loop over its peers.
            maybeFinishSending(*t);
        }
    }
    for (const std::uint64_t id : ids()) {
        Transfer* t = find(id);
        if (t == nullptr) {
            continue;
        }
        if (t->info.sending) {
            if (t->state != Transfer::State::Offered) {
                continue;
            }
            for (Peer& p : t->peers) {
                // Silence counts only while this side can hear it: an outage that resume
                // mends, or a new file connection, starts it again.
                if (p.receiving && !heard) {
                    p.heard = now;
                }
                if (!p.receiving || !heard) {
                    continue;
                }
                // A peer that has not confirmed all written bytes should be acknowledging, so it
                // gets one silence; one that has confirmed them has nothing to say and gets two.
                // With a silence of 20 s that is 20 s or 40 s.
                const bool owes = p.acked < t->written;
                if (now - p.heard >= (owes ? silence : 2 * silence)) {
                    Message m;
                    m.op = Op::Cancel;
                    m.id = t->id;
                    // Addressed to this peer's tag alone, so the other receivers go on
                    // undisturbed.
                    m.to = p.tag;
                    m.result = KTSDK_TRANSFER_PEER_SILENT;
                    sendMessage(m);
                    endPeer(*t, p, KTSDK_TRANSFER_PEER_SILENT);
                }
            }
            // Also what notices that an offer has expired, since no event arrives for that.
            maybeFinishSending(*t);
            continue;
        }
        if (t->state == Transfer::State::Waiting) {
            // The sender closes its offer itself; this is for one that vanished.
            if (now - t->movedAt >= msec(KT_TransferTuning::offerMsec.load()) + silence) {
                inbox_->setWaiting(t->info.id, false);
                finish(t->id, KTSDK_TRANSFER_NOT_ACCEPTED);
            }
            continue;
        }
        // An accepted transfer still waiting for the connection is not timed here; the reconnect
        // window above ends it.
        if (t->state != Transfer::State::Receiving) {
            continue;
        }
        // While nothing can be heard the waiting time keeps starting again, so an outage does not
        // count as the sender's silence.
        if (!heard) {
            t->movedAt = now;
            t->askedAgain = false;
            continue;
        }
        if (t->position > t->acked && now - t->ackedAt >= silence / 4) {
            // A slow transfer is acknowledged in time as well, so its sender hears it.
            t->acked = t->position;
            t->ackedAt = now;
            tellSender(*t, Op::Ack);
        }
        if (!t->askedAgain && now - t->movedAt >= silence / 2) {
            // The accept or a resume may have been lost with a connection: once more.
            t->askedAgain = true;
            tellSender(*t, Op::Resume);
        } else if (now - t->movedAt >= 2 * silence) {
            failReceiving(*t, KTSDK_TRANSFER_PEER_SILENT, Op::Cancel);
        }
    }
}

// True when the other side's messages can reach this side now: the file connection is ready and
// neither connection is interrupted. Silence is held against a peer only while this is true.
bool KT_FileTransfers::hearing() {
    if (link_ != Link::Ready || textLost_) {
        return false;
    }
    KT_Conference* own = factory_->liveConference(conference_);
    KT_Conference* file = factory_->liveConference(hidden_);
    return own != nullptr && !own->isDataInterrupted() &&
           (file == nullptr || !file->isDataInterrupted());
}

// Called once, as tick() stops checking after the flag is set. From then on sendMessage sends
// nothing and each tick ends whatever transfers exist.
void KT_FileTransfers::textConnectionLost() {
    textLost_ = true;
    KT_LOG(LM_ERROR,
           "KtSdk, [status = Transfers lost the conference's connection, confId = %s, "
           "transfers = %d]",
           logText(confId_).c_str(), static_cast<int>(transfers_.size()));
}

// The last work of the thread. Closing the inbox makes later posts fail and hands back what was
// queued. The queued commands still run, because they own transfers or targets through raw
// pointers; those that add a transfer do so before the loop that ends them all.
void KT_FileTransfers::shutdown() {
    // What came in meanwhile: an answer's sink hears its close, a file connection handed
    // over is ended like the others.
    for (KT_TransferEvent& event : inbox_->close()) {
        if (event.kind == KT_TransferEvent::Kind::Joined) {
            factory_->endConference(event.conference, false);
        } else if (event.kind == KT_TransferEvent::Kind::Command) {
            event.run();
        }
    }
    for (const std::uint64_t id : ids()) {
        Transfer* t = find(id);
        // Files being sent need no message here, because finish() tells the members of an offer
        // that is out.
        if (!t->info.sending) {
            tellSender(*t, t->state == Transfer::State::Waiting ? Op::Decline : Op::Cancel,
                       KTSDK_TRANSFER_CLOSED);
        }
        finish(id, KTSDK_TRANSFER_CLOSED);
    }
    text_->setTap(nullptr);
    // The stream is removed at the server only if the connection is ready to carry the request.
    abandonLink(link_ == Link::Ready);
    KT_TransferDesk::instance().forget(inbox_);
    // Given back only after the tap is gone. Otherwise a new open() on the stream could set its
    // tap and then lose it to the setTap(nullptr) above.
    tapped(text_, false);
    KT_LOG(LM_INFO, "KtSdk, [status = File transfers closed, userId = %s, confId = %s]",
           userId_.c_str(), logText(confId_).c_str());
}

std::vector<std::uint64_t> KT_FileTransfers::ids() const {
    // A copy: what the caller does may end transfers as it goes.
    std::vector<std::uint64_t> all;
    all.reserve(transfers_.size());
    for (const auto& entry : transfers_) {
        all.push_back(entry.first);
    }
    return all;
}

// Null for an id that is unknown or finished. The pointer is good until finish() is called for
// that id.
KT_FileTransfers::Transfer* KT_FileTransfers::find(std::uint64_t id) {
    const auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- the file connection

void KT_FileTransfers::join() {
    // A new generation for each try, so that what an earlier try still reports is dropped.
    ++generation_;
    link_ = Link::Joining;
    // A single deadline for joining and for creating the stream; it is not extended between the
    // two.
    linkDeadline_ = Clock::now() + msec(KT_TransferTuning::reconnectMsec.load());
    // Announced before the join is requested, so that the answer finds this inbox even when it
    // comes before joinConference returns.
    KT_TransferDesk::instance().expect(confId_, userId_, inbox_, generation_);
    if (!factory_->joinConference(serverAddr_, confId_, KTSDK_TRANSFER_SUBSCRIBER_ID,
                                  loginExtra_)) {
        KT_TransferDesk::instance().unexpect(inbox_, generation_);
        KT_LOG(LM_ERROR, "KtSdk, [status = Transfer connection join refused, confId = %s]",
               logText(confId_).c_str());
        abandonLink();
    }
}

// Second step of the connection. If the state has moved on, the conference just joined is ended at
// once; otherwise it is kept in hidden_, gets a subscriber bound to this generation, and is asked
// for a file stream.
void KT_FileTransfers::onJoined(IConference* conference) {
    if (link_ != Link::Joining) {
        factory_->endConference(conference, false);
        return;
    }
    hidden_ = conference;
    linkSubscriber_.reset(new (std::nothrow) KT_TransferLink(inbox_, generation_));
    if (!linkSubscriber_) {
        abandonLink();
        return;
    }
    hidden_->registerSubscriber(linkSubscriber_.get());
    link_ = Link::Creating;
    if (!hidden_->createFileStream("both")) {
        abandonLink();
    }
}

// Last step of the connection. The same subscriber serves the hidden conference and its stream, so
// abandonLink has to unregister it from both.
void KT_FileTransfers::onStreamReady(IFileStream* stream) {
    if (link_ != Link::Creating) {
        return;
    }
    // Registered here rather than in the library's callback, so that the thread always
    // knows which stream holds its subscriber. Blocks that came before are asked for again.
    stream_ = stream;
    stream_->registerSubscriber(linkSubscriber_.get());
    link_ = Link::Ready;
    linkReady();
}

void KT_FileTransfers::onLinkFailed(int code) {
    // Only participant lists are asked on a ready link, so a failure that is not a lost connection
    // is taken as the refusal of the oldest list still waiting, and the link stays up.
    if (link_ == Link::Ready && code != KTSDK_ERR_CONNECTION && !listWaiters_.empty()) {
        // A refused participant list: that offer stays open until it expires.
        listWaiters_.pop_front();
        return;
    }
    // Said once per outage: the tries that follow fail alike.
    KT_LOG(link_ == Link::Ready ? LM_INFO : (failureLogged_ ? LM_DEBUG : LM_ERROR),
           "KtSdk, [status = Transfer connection lost, confId = %s, errorCode = %d]",
           logText(confId_).c_str(), code);
    failureLogged_ = failureLogged_ || link_ != Link::Ready;
    abandonLink();
}

// Takes the file connection down from whatever state it is in and plans the next try. It may be
// called when nothing is set up. Transfers stay and carry on when a later connection is ready.
void KT_FileTransfers::abandonLink(bool removeStream) {
    // Noted only on leaving Ready, so failed tries in between do not extend the time that
    // transfers may spend without a connection.
    if (link_ == Link::Ready) {
        downSince_ = Clock::now();
    }
    if (link_ == Link::Joining) {
        KT_TransferDesk::instance().unexpect(inbox_, generation_);
    }
    if (stream_ != nullptr) {
        stream_->unregisterSubscriber();
    }
    if (hidden_ != nullptr) {
        hidden_->unregisterSubscriber();
        // Only when the server is there to answer: a request to one that is gone would hold
        // up the worker this conference shares with others until its deadline.
        if (stream_ != nullptr && removeStream) {
            hidden_->removeStream(stream_);
        }
        factory_->endConference(hidden_, false);
    }
    // Freed only after both unregister calls; before them a callback could still reach it.
    linkSubscriber_.reset();
    hidden_ = nullptr;
    stream_ = nullptr;
    // Anything the old connection still reports is of the old generation.
    ++generation_;
    const bool wasReady = link_ == Link::Ready;
    link_ = Link::Idle;
    // A lost connection is tried again at once, then after growing pauses.
    retryAt_ = Clock::now() + msec(wasReady ? 0 : retryPause_);
    retryPause_ = wasReady ? 200
                           : std::min(KT_TransferTuning::retryPauseMsec.load(),
                                      std::max(200L, retryPause_ * 2));
    // Send reports of the old connection are dropped by their generation, so these entries would
    // never be taken out and would fill the window for good.
    inFlight_.clear();
    // Lists asked on the old connection are asked again on the next.
    for (const std::uint64_t id : listWaiters_) {
        if (Transfer* t = find(id)) {
            t->expectedKnown = false;
        }
    }
    listWaiters_.clear();
    for (auto& entry : transfers_) {
        Transfer& t = *entry.second;
        if (t.info.sending) {
            // Blocks queued or on their way may be lost with the connection, so sending goes back
            // to what the slowest receiver has confirmed.
            rewind(t);
        }
    }
}

// Brings the transfers up to date with a new connection: sent ones get their participant list if
// it is missing, accepted ones now send their accept, and running ones ask for their bytes again.
// Retry pause and logging start afresh.
void KT_FileTransfers::linkReady() {
    retryPause_ = 200;
    failureLogged_ = false;
    const Clock::time_point now = Clock::now();
    KT_LOG(LM_DEBUG, "KtSdk, [status = Transfer connection ready, confId = %s]",
           logText(confId_).c_str());
    for (const std::uint64_t id : ids()) {
        Transfer* t = find(id);
        if (t == nullptr) {
            continue;
        }
        if (t->info.sending) {
            // Nobody could be heard while the connection was down.
            for (Peer& p : t->peers) {
                p.heard = now;
            }
            if (t->state == Transfer::State::Offered && !t->expectedKnown) {
                askParticipants(*t);
            }
        } else if (t->state == Transfer::State::Accepting) {
            sendAccept(*t);
        } else if (t->state == Transfer::State::Receiving) {
            // Whatever was relayed while this side was away is asked for again.
            t->movedAt = now;
            t->askedAgain = false;
            // Records that this position has been asked for, so the first block past it does not
            // cause a second request.
            t->asked = t->position;
            tellSender(*t, Op::Resume);
        }
    }
}

// Does nothing without a ready link; linkReady asks again for every offer whose list is not known.
// The id is queued before the request because lists carry no transfer id and are matched in the
// order asked.
void KT_FileTransfers::askParticipants(Transfer& t) {
    if (link_ != Link::Ready || hidden_ == nullptr) {
        return;
    }
    listWaiters_.push_back(t.id);
    hidden_->listParticipants();
}

// Gives the list to the offer that has waited longest. The transfer may have finished meanwhile,
// but its place in the queue is still used up, which keeps the later answers matched.
void KT_FileTransfers::onParticipants(std::vector<std::string> names) {
    if (listWaiters_.empty()) {
        return;
    }
    Transfer* t = find(listWaiters_.front());
    listWaiters_.pop_front();
    if (t == nullptr) {
        return;
    }
    t->expected.clear();
    for (const std::string& name : names) {
        // Leaves out this user, who appears in the conference too, and would otherwise be waited
        // for until the offer expires.
        if (name != userId_) {
            t->expected.insert(name);
        }
    }
    t->expectedKnown = true;
    // With nobody else in the list the offer ends right here, as not accepted.
    maybeFinishSending(*t);
}

// ---------------------------------------------------------------- messages

void KT_FileTransfers::sendMessage(Message m) {
    // Stamps this side's tag on the message and sends it on the text stream. A failure is only
    // logged: a lost accept or resume is made up for by the resume that tick() sends, and other
    // losses end in a silence limit.
    if (textLost_) {
        return;  // the stream refuses it; its loss was logged once
    }
    m.tag = tag_;
    Sptr<PageMessage> page = PageMessage::create();
    if (!page) {
        return;
    }
    page->setMessageSubType(KT_TransferWire::SUBTYPE);
    page->setContentType(KT_TransferWire::CONTENT_TYPE);
    page->setBody(KT_TransferWire::encode(m));
    if (!text_->sendTextMessage(page)) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Transfer message not sent, confId = %s, id = %s]",
               logText(confId_).c_str(), hex16(m.id).c_str());
    }
}

// Sorts a control message to the transfer it concerns. Own messages, recognised by the tag, and
// those without a sender are dropped first, then those addressed to another tag. Offers come
// before the address check since they are for everyone.
void KT_FileTransfers::onText(const std::string& sender, const std::string& body) {
    Message m;
    std::string why;
    switch (KT_TransferWire::decode(body, m, &why)) {
        case KT_TransferWire::Parsed::Unknown:
            return;
        case KT_TransferWire::Parsed::Invalid:
            KT_LOG(LM_ERROR,
                   "KtSdk, [status = Transfer message refused, confId = %s, sender = %s, "
                   "reason = %s]",
                   logText(confId_).c_str(), logText(sender).c_str(), why.c_str());
            return;
        case KT_TransferWire::Parsed::Ok:
            break;
    }
    if (m.tag == tag_ || sender.empty()) {
        return;
    }
    if (m.op == Op::Offer) {
        onOffer(sender, m);
        return;
    }
    if (m.to != 0 && m.to != tag_) {
        return;  // for another member
    }
    Transfer* t = find(m.id);
    if (t == nullptr) {
        // Only an accept gets an answer, so that its sender stops waiting for bytes. Messages such
        // as a cancel for an unknown id are ignored, and two sides cannot keep answering each
        // other.
        if (m.op == Op::Accept && m.to == tag_) {
            // An answer after the offer closed.
            Message reply;
            reply.op = Op::Cancel;
            reply.id = m.id;
            reply.to = m.tag;
            reply.result = KTSDK_TRANSFER_NOT_ACCEPTED;
            sendMessage(reply);
        }
        return;
    }
    if (t->info.sending) {
        // What receivers report has to name this sender's tag; an unaddressed message does not
        // change a transfer.
        if (m.to == tag_) {
            onReceiverMessage(*t, sender, m);
        }
    } else if (m.op == Op::Cancel && sender == t->info.sender && m.tag == t->senderTag) {
        onSenderCancel(*t, sender, m);
    }
}

// Records an offer and shows it to the application, which answers later through accept or decline.
// Nothing is sent back here.
void KT_FileTransfers::onOffer(const std::string& sender, const Message& m) {
    if (transfers_.count(m.id) != 0) {
        return;  // heard already (or an id of ours)
    }
    // A member may not fill this side with offers nobody answers.
    const std::size_t kMaxWaiting = 256;
    // Counted over all senders together: with 256 offers waiting, the next one is dropped, and one
    // answered or expired makes room again.
    std::size_t waiting = 0;
    for (const auto& entry : transfers_) {
        waiting += entry.second->state == Transfer::State::Waiting ? 1 : 0;
    }
    if (waiting >= kMaxWaiting) {
        KT_LOG(LM_ERROR,
               "KtSdk, [status = Transfer offer refused, confId = %s, sender = %s, reason = too "
               "many offers waiting]",
               logText(confId_).c_str(), logText(sender).c_str());
        return;
    }
    std::unique_ptr<Transfer> t(new (std::nothrow) Transfer);
    if (!t) {
        return;
    }
    t->id = m.id;
    t->info.id = hex16(m.id);
    t->info.sending = false;
    t->info.sender = sender;
    t->info.name = m.name;
    t->info.size = m.size;
    t->info.sha256 = m.sha256;
    t->senderTag = m.tag;
    t->state = Transfer::State::Waiting;
    t->movedAt = Clock::now();
    const FileTransferInfo info = t->info;
    transfers_[m.id] = std::move(t);
    // Both marks are set before the callback, so the application may accept or decline from inside
    // onOffer.
    inbox_->setLive(info.id, true);
    inbox_->setWaiting(info.id, true);
    KT_LOG(LM_DEBUG, "KtSdk, [status = Transfer offered, confId = %s, sender = %s, id = %s]",
           logText(confId_).c_str(), logText(sender).c_str(), info.id.c_str());
    KT_callApp("IFileTransferSubscriber::onOffer", [&] { subscriber_->onOffer(info); });
}

// Applies one receiver's message to a file being sent. The peer is looked up by user and tag, but
// an answer counts per user. The transfer may be gone when this returns, because the last step can
// finish it.
void KT_FileTransfers::onReceiverMessage(Transfer& t, const std::string& user, const Message& m) {
    const Clock::time_point now = Clock::now();
    auto peer = std::find_if(t.peers.begin(), t.peers.end(),
                             [&](const Peer& p) { return p.user == user && p.tag == m.tag; });
    const bool known = peer != t.peers.end();
    if (t.state != Transfer::State::Offered) {
        return;
    }
    switch (m.op) {
        case Op::Accept: {
            // A position past the end cannot be right, so the message is ignored and the member
            // does not become a peer.
            if (m.position > t.info.size) {
                return;
            }
            if (!known) {
                Peer p;
                p.user = user;
                p.tag = m.tag;
                p.acked = m.position;
                p.heard = now;
                t.peers.push_back(p);
                t.answered.insert(user);
                const FileTransferInfo info = t.info;
                KT_callApp("IFileTransferSubscriber::onPeerAnswer",
                           [&] { subscriber_->onPeerAnswer(info, user, true); });
            } else if (peer->receiving) {
                peer->acked = m.position;
                peer->heard = now;
            }
            // Sending goes back for a late or repeated accept. With next at 600000 and a new
            // member at 0, everything is sent again from 0, and a member already at 500000 skips
            // the blocks it holds.
            t.next = std::min(t.next, m.position);
            break;
        }
        case Op::Decline:
            // Only a user's first answer counts, so a repeated decline gives one callback, and a
            // decline from a peer that has accepted is ignored.
            if (!known && t.answered.insert(user).second) {
                t.lastResult = KTSDK_TRANSFER_DECLINED;
                const FileTransferInfo info = t.info;
                KT_callApp("IFileTransferSubscriber::onPeerAnswer",
                           [&] { subscriber_->onPeerAnswer(info, user, false); });
            }
            break;
        case Op::Ack:
        case Op::Resume:
            if (known && peer->receiving && m.position <= t.info.size) {
                peer->heard = now;
                // A resume says exactly what the receiver holds and may lower the position; an
                // acknowledgement may only raise it, so one that arrives late does no harm.
                if (m.op == Op::Resume) {
                    peer->acked = m.position;
                    t.next = std::min(t.next, m.position);
                } else {
                    peer->acked = std::max(peer->acked, m.position);
                }
            }
            break;
        case Op::Done:
            // Done is the receiver's final word, good or bad: result 0 means that the digest
            // matched and the file was kept, another value says why it failed.
            if (known && peer->receiving) {
                peer->acked = t.info.size;
                endPeer(t, *peer, m.result == 0 ? KTSDK_TRANSFER_OK : m.result);
            }
            break;
        case Op::Cancel:
            if (known && peer->receiving) {
                endPeer(t, *peer, mirrored(m.result));
            } else if (!known && t.answered.insert(user).second) {
                // Cancelled before it accepted: a decline.
                t.lastResult = KTSDK_TRANSFER_DECLINED;
                const FileTransferInfo info = t.info;
                KT_callApp("IFileTransferSubscriber::onPeerAnswer",
                           [&] { subscriber_->onPeerAnswer(info, user, false); });
            }
            break;
        case Op::Offer:
            break;
    }
    // Must stay last, because it may destroy t.
    maybeFinishSending(t);
}

// Ends a received file at the sender's word. For an offer still open, the waiting mark is removed
// first, so that an accept from now on is refused. A sender's "cancelled" is reported as cancelled
// by the peer, its "closed" as the peer having left.
void KT_FileTransfers::onSenderCancel(Transfer& t, const std::string&, const Message& m) {
    if (t.state == Transfer::State::Waiting) {
        inbox_->setWaiting(t.info.id, false);
        finish(t.id, m.result == KTSDK_TRANSFER_NOT_ACCEPTED ? KTSDK_TRANSFER_NOT_ACCEPTED
                                                             : mirrored(m.result));
        return;
    }
    finish(t.id, mirrored(m.result));
}

// ---------------------------------------------------------------- sending

void KT_FileTransfers::hashSome() {
    // At most this much per turn of the loop, so that events are not kept waiting.
    const std::size_t kTurn = 4u << 20;
    // Shared by all files being hashed. A 10 MiB file takes three turns of 4, 4 and 2 MiB, and
    // nextWake() returns at once in between. An empty file skips the loop and is offered straight
    // away.
    std::size_t budget = kTurn;
    std::vector<std::uint64_t> ids;
    for (const auto& entry : transfers_) {
        if (entry.second->state == Transfer::State::Hashing) {
            ids.push_back(entry.first);
        }
    }
    std::vector<char> chunk;
    for (const std::uint64_t id : ids) {
        Transfer* t = find(id);
        while (t->hashed < t->info.size && budget > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                std::min<std::size_t>(budget, 1u << 20), t->info.size - t->hashed));
            // A source in memory gives its bytes directly; a null pointer means that they have to
            // be read into the chunk, at most 1 MiB at a time.
            const char* bytes = t->source->bytes();
            if (bytes != nullptr) {
                bytes += t->hashed;
            } else {
                chunk.resize(n);
                if (!t->source->read(t->hashed, chunk.data(), n)) {
                    KT_LOG(LM_ERROR,
                           "KtSdk, [status = Transfer file unreadable, id = %s, errno = %d]",
                           t->info.id.c_str(), errno);
                    finish(id, KTSDK_TRANSFER_READ_FAILED);
                    // finish() has destroyed the transfer, so the pointer is cleared for the test
                    // after the loop.
                    t = nullptr;
                    break;
                }
                bytes = chunk.data();
            }
            t->hasher->update(bytes, n);
            t->hashed += n;
            budget -= n;
        }
        if (t == nullptr || t->hashed < t->info.size) {
            // With the budget used up the rest waits for the next turn; otherwise, after a read
            // failure, the next file has its go.
            if (budget == 0) {
                return;
            }
            continue;
        }
        t->info.sha256 = t->hasher->finishHex();
        t->hasher.reset();
        t->state = Transfer::State::Offered;
        // The offer's lifetime starts here, so the time spent hashing a large file does not
        // shorten it.
        t->offeredAt = Clock::now();
        Message m;
        m.op = Op::Offer;
        m.id = t->id;
        m.name = t->info.name;
        m.size = t->info.size;
        m.sha256 = t->info.sha256;
        sendMessage(m);
        KT_LOG(LM_DEBUG, "KtSdk, [status = Transfer offered, confId = %s, id = %s, size = %llu]",
               logText(confId_).c_str(), t->info.id.c_str(),
               static_cast<unsigned long long>(t->info.size));
        askParticipants(*t);
    }
}

// Moves the send position back to the least that a still receiving peer has confirmed. It never
// moves it forward, and without such peers it does nothing.
void KT_FileTransfers::rewind(Transfer& t) {
    for (const Peer& p : t.peers) {
        if (p.receiving) {
            t.next = std::min(t.next, p.acked);
        }
    }
}

// Sends blocks until a limit is reached. The window limits the blocks queued but not yet reported
// sent, over all transfers; the credit limits how far one transfer may run ahead of its slowest
// receiver. Each block goes out once for all receivers, which is why the slowest sets the pace.
void KT_FileTransfers::pump() {
    if (link_ != Link::Ready || stream_ == nullptr) {
        return;
    }
    const std::size_t window = static_cast<std::size_t>(KT_TransferTuning::window.load());
    const std::uint64_t credit = KT_TransferTuning::creditBytes.load();
    while (inFlight_.size() < window) {
        // The sending transfers in turn, starting after the one that sent last.
        Transfer* chosen = nullptr;
        // The map is ordered by id, so the search starts at the next higher id and wraps at the
        // end. It looks at each transfer once, and one file cannot take the whole window while
        // others are ready.
        auto it = transfers_.upper_bound(roundRobin_);
        for (std::size_t n = 0; n < transfers_.size() && chosen == nullptr; ++n, ++it) {
            if (it == transfers_.end()) {
                it = transfers_.begin();
            }
            Transfer& t = *it->second;
            if (!t.info.sending || t.state != Transfer::State::Offered || t.next >= t.info.size) {
                continue;
            }
            // Stays at the maximum when no peer needs bytes, and the test below then skips the
            // transfer; testing that first also keeps the sum with the credit from wrapping.
            std::uint64_t slowest = UINT64_MAX;
            for (const Peer& p : t.peers) {
                if (p.receiving && p.acked < t.info.size) {
                    slowest = std::min(slowest, p.acked);
                }
            }
            // Only the start of a block is tested. With the slowest at 0 and a credit of 1000000,
            // a block starting at 999999 still goes, so the limit may be passed by less than one
            // block.
            if (slowest != UINT64_MAX && t.next < slowest + credit) {
                chosen = &t;
            }
        }
        if (chosen == nullptr) {
            return;
        }
        Transfer& t = *chosen;
        roundRobin_ = t.id;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(KT_TransferWire::MAX_BLOCK_DATA, t.info.size - t.next));
        KT_TransferWire::encodeBlockHeader(block_.data(), t.id, t.next);
        if (!t.source->read(t.next, block_.data() + KT_TransferWire::BLOCK_HEADER, n)) {
            KT_LOG(LM_ERROR, "KtSdk, [status = Transfer file unreadable, id = %s, errno = %d]",
                   t.info.id.c_str(), errno);
            // Destroys the transfer behind t and chosen, so the loop starts over with another
            // choice.
            finish(t.id, KTSDK_TRANSFER_READ_FAILED);
            continue;
        }
        if (!stream_->sendFileBlock(block_.data(),
                                    static_cast<unsigned int>(KT_TransferWire::BLOCK_HEADER + n))) {
            // The connection is lost; its report (onCommandFailed) follows.
            return;
        }
        // Recorded only for a block that was queued. After a refusal neither this list nor next
        // changes, so the same bytes are sent again later.
        inFlight_.push_back(Sent{t.id, t.next, n});
        t.next += n;
    }
}

// Reports come one per block and in the order sent, so the front entry is the block meant and the
// length passed in is not needed. It is removed even when its transfer has ended, to free its
// place in the window.
void KT_FileTransfers::onSent(std::size_t) {
    if (inFlight_.empty()) {
        return;
    }
    const Sent sent = inFlight_.front();
    inFlight_.pop_front();
    Transfer* t = find(sent.id);
    if (t == nullptr || !t->info.sending) {
        return;
    }
    // A block sent again lies at or below written and gives no progress report: with written at
    // 500000, bytes 0 to 30000 change nothing.
    if (sent.offset + sent.length > t->written) {
        t->written = sent.offset + sent.length;
        progress(*t, t->written);
    }
}

// Ends one receiver's part and reports it. The peer must still be receiving, or the application
// would hear a second result. The transfer itself goes on: callers follow with maybeFinishSending,
// except finish(), which is already ending it.
void KT_FileTransfers::endPeer(Transfer& t, Peer& p, int result) {
    p.receiving = false;
    t.lastResult = result;
    t.anyDone = t.anyDone || result == KTSDK_TRANSFER_OK;
    const FileTransferInfo info = t.info;
    const std::string user = p.user;
    KT_callApp("IFileTransferSubscriber::onPeerResult",
               [&] { subscriber_->onPeerResult(info, user, result); });
}

// Ends a sent file when nobody is receiving and no further accept is awaited: either every
// expected participant has answered or the offer has expired. A running receiver keeps the
// transfer open past the expiry. The caller may not use t afterwards.
void KT_FileTransfers::maybeFinishSending(Transfer& t) {
    if (!t.info.sending || t.state != Transfer::State::Offered) {
        return;
    }
    for (const Peer& p : t.peers) {
        if (p.receiving) {
            return;
        }
    }
    // Without a participant list it cannot be known that all have answered, so the offer then
    // stays open until it expires.
    bool allAnswered = t.expectedKnown;
    for (const std::string& user : t.expected) {
        allAnswered = allAnswered && t.answered.count(user) != 0;
    }
    const bool expired = Clock::now() - t.offeredAt >= msec(KT_TransferTuning::offerMsec.load());
    if (!allAnswered && !expired) {
        return;
    }
    // If one member has the file and another declined, the result is OK. With no success it is the
    // last member's result, and with no answer at all it is "not accepted".
    finish(t.id, t.anyDone ? KTSDK_TRANSFER_OK
                           : (t.answered.empty() ? KTSDK_TRANSFER_NOT_ACCEPTED : t.lastResult));
}

// ---------------------------------------------------------------- receiving

void KT_FileTransfers::startReceiving(Transfer& t, std::unique_ptr<KT_TransferTarget> target) {
    // Opens the target before the sender hears of the accept, so no bytes are asked for that could
    // not be stored. On failure the offer is declined and the transfer finished, and t is gone.
    std::string why;
    if (!target || !target->open(&why)) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Transfer file not created, id = %s, reason = %s]",
               t.info.id.c_str(),
               logText(target ? why : std::string("out of memory"), 300).c_str());
        if (target) {
            // Not in the transfer yet, so finish() would not discard it.
            target->discard();
        }
        tellSender(t, Op::Decline);
        finish(t.id, KTSDK_TRANSFER_WRITE_FAILED);
        return;
    }
    t.target = std::move(target);
    // May be changed once more when the finished file is committed.
    t.info.path = t.target->path();
    t.state = Transfer::State::Accepting;
    inbox_->setAccepted(t.id, true);
    // An empty file needs no connection for its bytes.
    if (link_ == Link::Ready || t.info.size == 0) {
        sendAccept(t);
    }
}

// Tells the sender to begin. It is called with the file connection ready, as blocks sent earlier
// would not arrive, or for an empty file, which needs none. The empty file completes right here,
// so t may be gone on return.
void KT_FileTransfers::sendAccept(Transfer& t) {
    t.state = Transfer::State::Receiving;
    t.movedAt = Clock::now();
    t.ackedAt = t.movedAt;
    tellSender(t, Op::Accept);
    if (t.info.size == 0) {
        completeReceiving(t);
    }
}

// Takes bytes strictly in order. A block is one of four things: past the offered size, already
// held, after a gap, or next in line, possibly with a part already held. Only the last kind is
// written, which is what lets the digest be computed along the way.
void KT_FileTransfers::onBlock(std::uint64_t id, std::uint64_t offset, const std::string& data) {
    Transfer* t = find(id);
    if (t == nullptr || t->info.sending || t->state != Transfer::State::Receiving || data.empty()) {
        return;
    }
    const std::uint64_t end = offset + data.size();
    // The offset is tested alone as well, because a huge one could make the sum wrap to a small
    // value.
    if (offset > t->info.size || end > t->info.size) {
        KT_LOG(LM_ERROR,
               "KtSdk, [status = Transfer block refused, id = %s, reason = past the offered "
               "size]",
               t->info.id.c_str());
        failReceiving(*t, KTSDK_TRANSFER_INVALID, Op::Cancel);
        return;
    }
    if (end <= t->position) {
        return;  // sent again for another member, or for this one after a loss
    }
    if (offset > t->position) {
        // Bytes before these never came: asked for once per position.
        if (t->asked != t->position) {
            // With the position at 100, blocks at 200 and 300 cause a single resume from 100. If
            // that is lost, tick() sends another after half a silence.
            t->asked = t->position;
            tellSender(*t, Op::Resume);
        }
        return;
    }
    // With the position at 100, a block covering 60 to 160 has 40 bytes that are held already; the
    // other 60 are written at 100.
    const std::size_t skip = static_cast<std::size_t>(t->position - offset);
    const char* bytes = data.data() + skip;
    const std::size_t n = data.size() - skip;
    if (!t->target->write(t->position, bytes, n)) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Transfer write failed, id = %s, errno = %d]",
               t->info.id.c_str(), errno);
        // Done with a failure result ends this member at the sender with that very reason.
        failReceiving(*t, KTSDK_TRANSFER_WRITE_FAILED, Op::Done);
        return;
    }
    t->sha.update(bytes, n);
    t->position = end;
    t->movedAt = Clock::now();
    t->askedAgain = false;
    // The last block sends no acknowledgement, since the Done that follows says more.
    if (t->position == t->info.size) {
        completeReceiving(*t);
        return;
    }
    if (t->position - t->acked >= KT_TransferTuning::ackBytes.load()) {
        t->acked = t->position;
        t->ackedAt = t->movedAt;
        tellSender(*t, Op::Ack);
    }
    progress(*t, t->position);
}

// Checks the digest, keeps the file and only then tells the sender, so a Done with OK means that
// the file is verified and in place. On every path the transfer is destroyed.
void KT_FileTransfers::completeReceiving(Transfer& t) {
    progress(t, t.position);
    const std::string digest = t.sha.finishHex();
    // Compared with the digest in the offer, which the sender computed before any byte was sent; a
    // file changed since then fails here.
    if (digest != t.info.sha256) {
        KT_LOG(LM_ERROR,
               "KtSdk, [status = Transfer digest mismatch, id = %s, sender = %s, expected = %s, "
               "got = %s]",
               t.info.id.c_str(), logText(t.info.sender).c_str(), t.info.sha256.c_str(),
               digest.c_str());
        failReceiving(t, KTSDK_TRANSFER_DIGEST_MISMATCH, Op::Done);
        return;
    }
    std::string path;
    std::string why;
    if (!t.target->commit(&path, &why)) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Transfer file not kept, id = %s, reason = %s]",
               t.info.id.c_str(), logText(why, 300).c_str());
        failReceiving(t, KTSDK_TRANSFER_WRITE_FAILED, Op::Done);
        return;
    }
    // Dropped before finish(), which would discard a target that is still set and with it the file
    // just kept.
    t.target.reset();
    t.info.path = path;
    tellSender(t, Op::Done, KTSDK_TRANSFER_OK);
    finish(t.id, KTSDK_TRANSFER_OK);
}

// The reply is built from t, so it has to go out before finish() destroys it. finish() also
// discards what was received.
void KT_FileTransfers::failReceiving(Transfer& t, int result, Op reply) {
    tellSender(t, reply, result);
    finish(t.id, result);
}

// ---------------------------------------------------------------- both

void KT_FileTransfers::tellSender(const Transfer& t, Op op, int result) {
    // Sends the position along with every kind of message: an accept, acknowledgement or resume is
    // read together with it, so t.position must be up to date before the call.
    Message m;
    m.op = op;
    m.id = t.id;
    m.to = t.senderTag;
    m.position = t.position;
    m.result = result;
    sendMessage(m);
}

// Limits the reports to about one per percent or per MiB, whichever comes sooner, and gives the
// end exactly once. An empty file gets its one report with 0 bytes.
void KT_FileTransfers::progress(Transfer& t, std::uint64_t bytes) {
    // UINT64_MAX: the end was reported already.
    if (t.nextReport == UINT64_MAX || (bytes < t.nextReport && bytes < t.info.size)) {
        return;
    }
    // A size of 5000000 gives steps of 50000, a size of 50 gives 1 rather than 0, and 1 GiB is
    // held to 1 MiB.
    const std::uint64_t step =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(t.info.size / 100, 1u << 20));
    t.nextReport = bytes >= t.info.size ? UINT64_MAX : bytes + step;
    const FileTransferInfo info = t.info;
    KT_callApp("IFileTransferSubscriber::onProgress",
               [&] { subscriber_->onProgress(info, bytes); });
}

// The one place where a transfer ends. It is taken out of the map first, so a second call for the
// same id does nothing, and then the application's calls for it are refused. Receivers still
// active get their result before onFinished, which comes last. Any reference to the transfer is
// invalid afterwards.
void KT_FileTransfers::finish(std::uint64_t id, int result) {
    const auto it = transfers_.find(id);
    if (it == transfers_.end()) {
        return;
    }
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    inbox_->setLive(t->info.id, false);
    inbox_->setWaiting(t->info.id, false);
    inbox_->setAccepted(t->id, false);
    if (t->info.sending) {
        for (Peer& p : t->peers) {
            if (p.receiving) {
                endPeer(*t, p, result);
            }
        }
        // Whoever still waits for this offer or its bytes hears that it is over.
        if (t->state == Transfer::State::Offered) {
            Message m;
            m.op = Op::Cancel;
            m.id = t->id;
            // A member that still waits was not served, so success is not passed on; the other
            // side would read it as invalid data. Members that are done no longer know the id and
            // ignore the message.
            m.result = result == KTSDK_TRANSFER_OK ? KTSDK_TRANSFER_NOT_ACCEPTED : result;
            sendMessage(m);
        }
    } else if (t->target) {
        t->target->discard();
        t->target.reset();
    }
    KT_LOG(result == KTSDK_TRANSFER_OK ? LM_DEBUG : LM_INFO,
           "KtSdk, [status = Transfer finished, confId = %s, id = %s, sending = %d, result = %s]",
           logText(confId_).c_str(), t->info.id.c_str(), t->info.sending ? 1 : 0,
           KtSdk_TransferResultText(result));
    const FileTransferInfo info = t->info;
    t.reset();  // a file sent is closed before the application hears of the end
    KT_callApp("IFileTransferSubscriber::onFinished",
               [&] { subscriber_->onFinished(info, result); });
}

// ---------------------------------------------------------------- entry points

extern "C" KTSDK_EXPORT IFileTransfers* KtSdk_OpenFileTransfers(
    IConferenceFactory* factory, IConference* conference, ITextStream* text,
    IFileTransferSubscriber* subscriber) {
    if (KT_Fork::refused("KtSdk_OpenFileTransfers")) {
        return nullptr;
    }
    return KT_FileTransfers::open(factory, conference, text, subscriber);
}

// Waits for the transfer thread to end before the object is deleted, so the pointer must not be
// used afterwards. From inside a transfer callback close() refuses, and nothing is deleted.
extern "C" KTSDK_EXPORT void KtSdk_CloseFileTransfers(IFileTransfers* transfers) {
    if (KT_Fork::refused("KtSdk_CloseFileTransfers")) {
        return;
    }
    // Null, or an object of another implementation, gives null here and the call does nothing.
    KT_FileTransfers* own = dynamic_cast<KT_FileTransfers*>(transfers);
    if (own != nullptr && own->close()) {
        delete own;
    }
}

// Returns a constant string that the caller must not free. A number outside the table, which a
// peer's message could bring, gives a general text.
extern "C" KTSDK_EXPORT const char* KtSdk_TransferResultText(int result) {
    if (result < 0 || result >= static_cast<int>(sizeof kResultTexts / sizeof kResultTexts[0])) {
        return "unknown transfer result";
    }
    return kResultTexts[result];
}
