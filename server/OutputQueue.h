// The bytes queued for one connection and how they go out: whole, in paced segments,
// after a delay, or cut short (Delivery). No sockets: each step writes through the
// function it is given and says what the engine must wait for next.
#ifndef KTSERVER_OUTPUTQUEUE_H
#define KTSERVER_OUTPUTQUEUE_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include <sys/types.h>
#include <sys/uio.h>

#include "ServerEngine.h"

namespace ktserver {

class OutputQueue {
  public:
    explicit OutputQueue(std::size_t maxQueued) : maxQueued_(maxQueued) {}

    enum class Push {
        Queued,      // the bytes (maybe none) are queued
        CloseAfter,  // queued; the delivery closes the connection once they are out
        Overflow,    // they would exceed the bound: the reader is too slow
    };
    // Applies the delivery's truncation; `bytes` may be empty (a bare close request).
    Push push(std::string bytes, const Delivery& delivery);

    struct Step {
        enum Kind {
            Empty,    // nothing to write
            Wait,     // a delay or gap: call again after `wait`
            Wrote,    // `bytes` went out
            Blocked,  // the socket takes nothing now: call again when writable
            Failed,   // the write failed with `error`
        } kind = Empty;
        std::size_t bytes = 0;
        bool full = false;                  // Wrote: the socket took less than offered
        std::chrono::milliseconds wait{0};  // Wait, or Wrote with a gap before the next segment
        int error = 0;
    };
    // One write (or the decision not to write). `write` is sendmsg(2)-like over the
    // pieces given: bytes taken, or -1 with errno set. Consecutive whole deliveries go out
    // in one write, so a relay that queues several frames for a reader makes one call.
    using Writer = std::function<ssize_t(const iovec*, int)>;
    Step step(const Writer& write);

    bool empty() const { return items_.empty(); }
    std::size_t queued() const { return queued_; }
    // Heap bytes the queued items hold: their buffers and bookkeeping, which for small
    // frames is most of it.
    std::size_t footprint() const { return footprint_; }
    void clear();

  private:
    struct Item {
        std::string data;
        std::size_t offset = 0;
        std::size_t segment = 0;
        std::chrono::milliseconds gap{0};
        std::chrono::milliseconds delay{0};  // still to wait before the first byte
    };
    std::size_t maxQueued_;
    static std::size_t cost(const Item& item) { return sizeof(Item) + item.data.capacity(); }

    std::size_t queued_ = 0;
    std::size_t footprint_ = 0;
    std::deque<Item> items_;
};

}  // namespace ktserver

#endif
