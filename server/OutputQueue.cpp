#include "OutputQueue.h"

#include <algorithm>
#include <cerrno>

namespace ktserver {

OutputQueue::Push OutputQueue::push(std::string bytes, const Delivery& delivery) {
    bool cut = false;
    if (delivery.truncateAt < bytes.size()) {
        bytes.resize(delivery.truncateAt);
        cut = true;
    }
    if (!bytes.empty()) {
        if (queued_ + bytes.size() > maxQueued_) {
            return Push::Overflow;
        }
        queued_ += bytes.size();
        Item item;
        item.data = std::move(bytes);
        item.segment = delivery.segmentSize;
        item.gap = delivery.gap;
        item.delay = delivery.delay;
        items_.push_back(std::move(item));
    }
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
        item.delay = std::chrono::milliseconds(0);
        return result;
    }
    const std::size_t remain = item.data.size() - item.offset;
    const std::size_t chunk = item.segment ? std::min(item.segment, remain) : remain;
    ssize_t n = -1;
    do {
        n = write(item.data.data() + item.offset, chunk);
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
    item.offset += sent;
    queued_ -= sent;
    result.kind = Step::Wrote;
    result.bytes = sent;
    result.full = sent < chunk;
    if (item.segment != 0 && item.gap.count() > 0) {
        result.wait = item.gap;
    }
    if (item.offset == item.data.size()) {
        items_.pop_front();
    }
    return result;
}

void OutputQueue::clear() {
    items_.clear();
    queued_ = 0;
}

}  // namespace ktserver
