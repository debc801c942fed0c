/*
 * Keeps a reference to each sequenced frame sent until the peer acknowledges it, so that a lost
 * connection can be replaced without losing frames. A fresh join runs joinRequest, then joined,
 * which makes the session LIVE. After interrupt, the same two calls renegotiate, but only
 * resendFrom makes it LIVE again. Frames passed to keep while the session is not LIVE collect in
 * waiting_ without a number. The received and acknowledged counters are atomics, so counting
 * incoming frames takes no lock.
 */
#include "connection/KT_ResumeSession.h"

#include <algorithm>

#include <ace/Message_Block.h>

#include "REDO_Message.h"
#include "stream/KT_Stream.h"

namespace {

// The frame's type, from its header (offset 8, big-endian).
int frameType(const ACE_Message_Block& block) {
    if (block.length() < REDO_Message::HEADER_SIZE) {
        return -1;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.rd_ptr()) + 8;
    // Each byte is widened before its shift, since a plain byte promotes to int and 0x80 << 24
    // would overflow it. Bytes 0, 0, 1, 2 give 258.
    return static_cast<int>((static_cast<uint32_t>(p[0]) << 24) |
                            (static_cast<uint32_t>(p[1]) << 16) |
                            (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
}

// Copying the struct copies bare pointers, so the copy takes its own block and stream references,
// which release() later gives back.
KT_ResumeSession::Outbound own(const KT_ResumeSession::Outbound& frame) {
    KT_ResumeSession::Outbound copy = frame;
    copy.block = frame.block->duplicate();
    if (copy.stream != nullptr) {
        copy.stream->addRef();
    }
    return copy;
}

}  // namespace

KT_ResumeSession::KT_ResumeSession()
    : state_(OFF),
      windowMsec_(0),
      resuming_(false),
      sent_(0),
      keptBytes_(0),
      received_(0),
      acknowledged_(0) {}

KT_ResumeSession::~KT_ResumeSession() {
    std::lock_guard<std::mutex> lock(lock_);
    dropLocked(kept_);
    dropLocked(waiting_);
}

// The caller holds lock_. keptBytes_ covers both deques, so either one can be dropped here.
void KT_ResumeSession::dropLocked(std::deque<Outbound>& frames) {
    for (Outbound& frame : frames) {
        keptBytes_ -= frame.block->length();
        frame.block->release();
        if (frame.stream != nullptr) {
            frame.stream->release();
        }
    }
    frames.clear();
}

std::string KT_ResumeSession::joinRequest(const KT_ResumeOffer& offer, long windowMsec) {
    std::lock_guard<std::mutex> lock(lock_);
    resuming_ = false;
    // A resumption goes ahead whatever the new offer says; offer_ and windowMsec_ stay as the
    // session's first join set them.
    if (state_ == INTERRUPTED && !token_.empty()) {
        resuming_ = true;
        return "resume/1 token=" + token_ + " received=" + std::to_string(received_.load());
    }
    if (!offer.offered || windowMsec <= 0) {
        return std::string();
    }
    offer_ = offer;
    windowMsec_ = std::min(windowMsec, offer.windowMsec);
    return "resume/1 new";
}

bool KT_ResumeSession::joined(const std::string& tail, std::uint64_t& serverReceived) {
    std::string token;
    std::uint64_t received = 0;
    const bool parsed = KT_parseResumeJoin(tail, token, received);
    std::lock_guard<std::mutex> lock(lock_);
    if (!parsed) {
        return false;
    }
    // The session stays INTERRUPTED here, so frames kept before resendFrom runs still wait and are
    // numbered behind the older ones.
    if (resuming_) {
        // The same session, and never more of our frames than we numbered.
        if (token != token_ || received > sent_) {
            return false;
        }
    } else {
        // A new session has sent nothing yet, so a non-zero count cannot be right.
        if (received != 0) {
            return false;
        }
        token_ = token;
        sent_ = 0;
        received_ = 0;
        acknowledged_ = 0;
        state_ = LIVE;
    }
    serverReceived = received;
    return true;
}

void KT_ResumeSession::release(std::vector<Outbound>& frames) {
    for (Outbound& frame : frames) {
        frame.block->release();
        if (frame.stream != nullptr) {
            frame.stream->release();
        }
    }
    frames.clear();
}

bool KT_ResumeSession::isSequenced(const ACE_Message_Block& block) {
    const int type = frameType(block);
    return type == MT_TEXT || type == MT_TYPING || type == MT_FILE_BLOCK;
}

std::uint64_t KT_ResumeSession::keep(ACE_Message_Block* block, KT_Stream* stream, int length) {
    // The duplicate shares the bytes but has its own read pointer, so advancing the caller's block
    // while writing leaves the kept frame whole. The size bound is not enforced here; fits() has
    // to be asked beforehand.
    Outbound frame{0, block->duplicate(), stream, length, false};
    if (stream != nullptr) {
        stream->addRef();
    }
    std::lock_guard<std::mutex> lock(lock_);
    keptBytes_ += block->length();
    if (state_ == LIVE) {
        frame.seq = ++sent_;
        kept_.push_back(frame);
    } else {
        waiting_.push_back(frame);
    }
    return frame.seq;
}

void KT_ResumeSession::confirmed(std::uint64_t seq) {
    std::lock_guard<std::mutex> lock(lock_);
    // A number no longer in kept_, because its acknowledgement came first, is ignored.
    for (Outbound& frame : kept_) {
        if (frame.seq == seq) {
            frame.confirmed = true;
            return;
        }
    }
}

std::size_t KT_ResumeSession::kept() const {
    std::lock_guard<std::mutex> lock(lock_);
    return kept_.size() + waiting_.size();
}

std::uint64_t KT_ResumeSession::sent() const {
    std::lock_guard<std::mutex> lock(lock_);
    return sent_;
}

std::vector<KT_ResumeSession::Outbound> KT_ResumeSession::resendFrom(std::uint64_t serverReceived) {
    std::lock_guard<std::mutex> lock(lock_);
    // kept_ is in ascending order, so dropping from the front is enough. With 5, 6 and 7 kept and
    // serverReceived 6, only 7 stays; two waiting frames then become 8 and 9, and the result is 7,
    // 8, 9.
    while (!kept_.empty() && kept_.front().seq <= serverReceived) {
        keptBytes_ -= kept_.front().block->length();
        kept_.front().block->release();
        if (kept_.front().stream != nullptr) {
            kept_.front().stream->release();
        }
        kept_.pop_front();
    }
    for (Outbound& frame : waiting_) {
        frame.seq = ++sent_;
        kept_.push_back(frame);
    }
    waiting_.clear();
    std::vector<Outbound> frames;
    frames.reserve(kept_.size());
    for (const Outbound& frame : kept_) {
        frames.push_back(own(frame));
    }
    // Set under the same lock as the numbering, so no later frame can take a number before the
    // waiting ones.
    state_ = LIVE;
    return frames;
}

bool KT_ResumeSession::consumed() {
    const std::uint64_t now = ++received_;
    // With 64 acknowledged, the 96th frame is the first to return true, and later ones do too
    // until acknowledge() moves the mark.
    return now - acknowledged_.load() >= ACK_EVERY;
}

std::uint64_t KT_ResumeSession::acknowledge() {
    // Read once, so the number returned and the mark stored agree even if another frame is counted
    // meanwhile.
    const std::uint64_t now = received_.load();
    acknowledged_ = now;
    return now;
}

bool KT_ResumeSession::acked(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(lock_);
    if (count > sent_) {
        return false;
    }
    // The count is cumulative: a repeated or older one finds nothing to drop.
    while (!kept_.empty() && kept_.front().seq <= count) {
        keptBytes_ -= kept_.front().block->length();
        kept_.front().block->release();
        if (kept_.front().stream != nullptr) {
            kept_.front().stream->release();
        }
        kept_.pop_front();
    }
    return true;
}

bool KT_ResumeSession::interrupt() {
    State expected = LIVE;
    // The exchange lets one caller win when several report the same loss, and leaves OFF
    // untouched.
    if (!state_.compare_exchange_strong(expected, INTERRUPTED)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(lock_);
    interruptedAt_ = Clock::now();
    return true;
}

KT_ResumeSession::Clock::time_point KT_ResumeSession::interruptedAt() const {
    std::lock_guard<std::mutex> lock(lock_);
    return interruptedAt_;
}

bool KT_ResumeSession::end() {
    std::lock_guard<std::mutex> lock(lock_);
    // Read before the drops empty both deques.
    const bool held = !kept_.empty() || !waiting_.empty();
    dropLocked(kept_);
    dropLocked(waiting_);
    state_ = OFF;
    // Without a token the next joinRequest cannot resume, and the zeroed counters let the next
    // session number from 1.
    token_.clear();
    resuming_ = false;
    sent_ = 0;
    received_ = 0;
    acknowledged_ = 0;
    return held;
}
