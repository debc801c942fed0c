/*
 * Keeps one connection's unsent bytes as a list of items and offers them to a writer one attempt
 * at a time. push trims a delivery and queues it with its pacing; step looks only at the front
 * item to choose between waiting and writing, then drops what the writer took. queued_ and
 * footprint_ are running totals over the items, so each change to the list must adjust both.
 */
#include "OutputQueue.h"

#include <algorithm>
#include <cerrno>

namespace ktserver {

namespace {
constexpr int kMaxPieces = 64;
constexpr std::size_t kMaxGather = 256 * 1024;
}  // namespace

OutputQueue::Push OutputQueue::push(std::string bytes, const Delivery& delivery) {
    bool cut = false;
    if (delivery.truncateAt < bytes.size()) {
        bytes.resize(delivery.truncateAt);
        cut = true;
    }
    if (!bytes.empty()) {
        // Checked after the cut, so only bytes that would really go out count. A total equal to
        // the bound still fits, and an overflow leaves the queue unchanged.
        if (queued_ + bytes.size() > maxQueued_) {
            return Push::Overflow;
        }
        queued_ += bytes.size();
        Item item;
        item.data = std::move(bytes);
        item.segment = delivery.segmentSize;
        item.gap = delivery.gap;
        item.delay = delivery.delay;
        footprint_ += cost(item);
        items_.push_back(std::move(item));
    }
    // A cut closes the connection too, even when it left nothing to queue.
    return cut || delivery.closeAfter ? Push::CloseAfter : Push::Queued;
}

OutputQueue::Step OutputQueue::step(const Writer& write) {
    Step result;
    if (items_.empty()) {
        return result;
    }
    Item& item = items_.front();
    if (item.delay.count() > 0) {
        result.kind = Step::Wait;
        result.wait = item.delay;
        // Cleared as it is reported, so the next call writes at once: the caller has to do the
        // waiting.
        item.delay = std::chrono::milliseconds(0);
        return result;
    }
    // A paced item goes alone; whole ones are gathered with the whole ones behind them.
    iovec pieces[kMaxPieces];
    int count = 0;
    std::size_t offered = 0;
    if (item.segment != 0) {
        const std::size_t remain = item.data.size() - item.offset;
        pieces[0].iov_base = const_cast<char*>(item.data.data() + item.offset);
        // With a segment of 1000, 2500 bytes go out as 1000, 1000 and 500 if each write is taken
        // whole.
        pieces[0].iov_len = std::min(item.segment, remain);
        offered = pieces[0].iov_len;
        count = 1;
    } else {
        for (std::size_t i = 0; i < items_.size() && count < kMaxPieces; ++i) {
            const Item& next = items_[i];
            // A delayed item must reach the front first, where its delay is reported.
            if (i > 0 && (next.segment != 0 || next.delay.count() > 0)) {
                break;
            }
            pieces[count].iov_base = const_cast<char*>(next.data.data() + next.offset);
            pieces[count].iov_len = next.data.size() - next.offset;
            offered += pieces[count].iov_len;
            ++count;
            if (offered >= kMaxGather) {
                break;
            }
        }
    }
    ssize_t n = -1;
    do {
        n = write(pieces, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int error = errno;
        if (error == EWOULDBLOCK || error == EAGAIN) {
            result.kind = Step::Blocked;
        } else {
            result.kind = Step::Failed;
            result.error = error;
        }
        return result;
    }
    const std::size_t sent = static_cast<std::size_t>(n);
    result.kind = Step::Wrote;
    result.bytes = sent;
    result.full = sent < offered;
    // Read before the loop below, which may pop the item and leave this reference dangling.
    if (item.segment != 0 && item.gap.count() > 0) {
        result.wait = item.gap;
    }
    queued_ -= sent;
    std::size_t left = sent;
    // Spreads the count over the items: 12 bytes sent from items of 10 and 5 pop the first and
    // leave the second at offset 2.
    while (left > 0 || (!items_.empty() && items_.front().offset == items_.front().data.size())) {
        Item& front = items_.front();
        const std::size_t take = std::min(left, front.data.size() - front.offset);
        front.offset += take;
        left -= take;
        if (front.offset < front.data.size()) {
            break;
        }
        footprint_ -= cost(front);
        items_.pop_front();
    }
    return result;
}

void OutputQueue::clear() {
    items_.clear();
    queued_ = 0;
    footprint_ = 0;
}

}  // namespace ktserver
