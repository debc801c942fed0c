/*
 * Queues what the library's threads and the application's calls report until the transfers' thread
 * collects it in one sweep, and keeps the sets of ids both sides consult. Urgent and lazy events
 * share one deque, so arrival order survives; a count of the urgent ones is all that tells how
 * many are lazy. File blocks take a path of their own, which filters and bounds them before their
 * bytes are copied. The tap and the link turn callbacks into such events, the link stamping each
 * with its generation.
 */
#include "transfer/KT_TransferInbox.h"

#include <algorithm>

#include "OV_Log.h"
#include "transfer/KT_TransferWire.h"

bool KT_TransferInbox::post(KT_TransferEvent event, bool lazy) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        if (!lazy) {
            ++urgent_;
        } else if (events_.size() == urgent_) {
            firstLazy_ = Clock::now();
        }
        events_.push_back(std::move(event));
        wake = !lazy || events_.size() - urgent_ >= LAZY_BATCH;
    }
    if (wake) {
        ready_.notify_one();
    }
    return true;
}

void KT_TransferInbox::postBlock(int generation, const char* data, int length) {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    // The sign is checked first because a negative length cast to size_t would turn into a huge
    // one.
    if (length <= 0 ||
        !KT_TransferWire::decodeBlockHeader(data, static_cast<std::size_t>(length), id, offset)) {
        return;  // not a transfer's block: another application's bytes
    }
    const std::size_t size = static_cast<std::size_t>(length) - KT_TransferWire::BLOCK_HEADER;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || accepted_.count(id) == 0) {
            return;  // a transfer this side does not take (or no longer)
        }
        // A block that fills the bound exactly is kept: with 16777000 bytes held, 216 more fit and
        // 217 are dropped.
        if (heldBlockBytes_ + size > MAX_HELD_BLOCK_BYTES) {
            ++droppedBlocks_;
            return;
        }
        KT_TransferEvent event;
        event.kind = KT_TransferEvent::Kind::Block;
        event.generation = generation;
        event.id = id;
        event.offset = offset;
        // The swapped-in buffer brings its capacity along, so the assign below can often fill it
        // without allocating.
        if (!spare_.empty()) {
            event.data.swap(spare_.back());
            spare_.pop_back();
        }
        event.data.assign(data + KT_TransferWire::BLOCK_HEADER, size);
        heldBlockBytes_ += size;
        if (events_.size() == urgent_) {
            firstLazy_ = Clock::now();
        }
        events_.push_back(std::move(event));
        wake = events_.size() - urgent_ >= LAZY_BATCH;
    }
    if (wake) {
        ready_.notify_one();
    }
}

// The conditions are tested afresh after every wake-up, so a spurious one does no harm. One urgent
// event brings the waiting lazy ones along; the result is empty when the deadline passes with
// nothing queued.
std::deque<KT_TransferEvent> KT_TransferInbox::take(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const std::size_t lazy = events_.size() - urgent_;
        if (urgent_ > 0 || lazy >= LAZY_BATCH) {
            break;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point until = deadline;
        if (lazy > 0) {
            const Clock::time_point due = firstLazy_ + std::chrono::milliseconds(LAZY_MSEC);
            if (now >= due) {
                break;
            }
            until = std::min(until, due);
        }
        if (now >= until) {
            break;
        }
        ready_.wait_until(lock, until);
    }
    std::deque<KT_TransferEvent> out;
    out.swap(events_);
    urgent_ = 0;
    // Bytes stop counting as held once taken, so the bound covers queued blocks, not those the
    // thread is still working through.
    for (const KT_TransferEvent& e : out) {
        if (e.kind == KT_TransferEvent::Kind::Block) {
            heldBlockBytes_ -= e.data.size();
        }
    }
    return out;
}

void KT_TransferInbox::recycle(std::string&& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Beyond 256 spares the string is not moved from and stays with the caller, which limits the
    // memory kept for reuse.
    if (spare_.size() < 256) {
        spare_.push_back(std::move(bytes));
    }
}

// Closing and emptying share one lock, so an event is either returned here or refused by post. A
// returned Joined event carries a conference the desk counts as handed over and will not end
// itself.
std::deque<KT_TransferEvent> KT_TransferInbox::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    std::deque<KT_TransferEvent> out;
    out.swap(events_);
    urgent_ = 0;
    heldBlockBytes_ = 0;
    accepted_.clear();
    spare_.clear();
    return out;
}

void KT_TransferInbox::setLive(const std::string& id, bool live) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live) {
        live_.insert(id);
    } else {
        live_.erase(id);
    }
}

bool KT_TransferInbox::isLive(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer can be out of date as soon as the lock is released.
    return live_.count(id) != 0;
}

void KT_TransferInbox::setWaiting(const std::string& id, bool waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting) {
        waiting_.insert(id);
    } else {
        waiting_.erase(id);
    }
}

bool KT_TransferInbox::takeWaiting(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and removal are one step, so of two threads answering the same offer only one gets
    // true.
    return !closed_ && waiting_.erase(id) != 0;
}

void KT_TransferInbox::setAccepted(std::uint64_t id, bool accepted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (accepted) {
        accepted_.insert(id);
    } else {
        // This stops later blocks only; those already queued still come out of take.
        accepted_.erase(id);
    }
}

std::uint64_t KT_TransferInbox::droppedBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedBlocks_;
}

// ---------------------------------------------------------------- the text stream's tap

bool KT_TransferTap::take(const Sptr<PageMessage>& message) {
    if (!message || message->getMessageSubType() != KT_TransferWire::SUBTYPE) {
        return false;
    }
    KT_TransferEvent event;
    event.kind = KT_TransferEvent::Kind::Text;
    event.sender = message->getSender();
    event.body = message->getBody();
    // The result is ignored: a transfer message is claimed even when a closed inbox drops it.
    inbox_->post(std::move(event));
    return true;
}

// ---------------------------------------------------------------- the file connection

void KT_TransferLink::postCode(KT_TransferEvent::Kind kind, int code) {
    KT_TransferEvent event;
    event.kind = kind;
    event.generation = generation_;
    event.code = code;
    inbox_->post(std::move(event));
}

void KT_TransferLink::onListParticipants(Sptr<REDO_ParticipantList>& participants) {
    KT_TransferEvent event;
    event.kind = KT_TransferEvent::Kind::Participants;
    event.generation = generation_;
    // A null list still posts an event, with no names, so the request does not go unanswered.
    if (participants) {
        for (int i = 0; i < participants->getParticipantCount(); ++i) {
            const Sptr<REDO_Participant> p = participants->getParticipant(i);
            if (p) {
                event.names.push_back(p->getPartId());
            }
        }
    }
    inbox_->post(std::move(event));
}

void KT_TransferLink::onCreateFileStream(IFileStream* stream) {
    KT_TransferEvent event;
    event.kind = KT_TransferEvent::Kind::StreamReady;
    event.generation = generation_;
    event.stream = stream;
    inbox_->post(std::move(event));
}

void KT_TransferLink::onCommandFailed(int errorCode) {
    postCode(KT_TransferEvent::Kind::LinkFailed, errorCode);
}

void KT_TransferLink::onReceiveFileBlock(const char* data, int length) {
    inbox_->postBlock(generation_, data, length);
}

void KT_TransferLink::onReceiveFileNotify(int notifyCode) {
    postCode(KT_TransferEvent::Kind::FileNotify, notifyCode);
}

void KT_TransferLink::onSendFileBlock(int length) {
    KT_TransferEvent event;
    event.kind = KT_TransferEvent::Kind::Sent;
    event.generation = generation_;
    event.code = length;
    // Posted lazily, unlike the events from postCode, because one arrives for each block written.
    inbox_->post(std::move(event), true);
}
