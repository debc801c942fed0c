// The engine's pending deadlines in one min-heap: idle checks, handshake and linger
// limits, write pacing and the return after vanish. Entries are never removed early;
// whoever pops one checks that it still applies, so arming costs one push and nothing
// walks every connection.
#ifndef KTSERVER_DEADLINEHEAP_H
#define KTSERVER_DEADLINEHEAP_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace ktserver {

class DeadlineHeap {
  public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        Clock::time_point when;
        std::uint64_t order = 0;  // equal deadlines fire in the order they were armed
        int kind = 0;
        std::uint64_t id = 0;
        bool operator>(const Entry& other) const {
            return when != other.when ? when > other.when : order > other.order;
        }
    };

    void arm(Clock::time_point when, int kind, std::uint64_t id) {
        heap_.push(Entry{when, next_++, kind, id});
    }
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    Clock::time_point earliest() const { return heap_.top().when; }
    // The earliest entry due at `now`, if any.
    bool popDue(Clock::time_point now, Entry& entry) {
        if (heap_.empty() || heap_.top().when > now) {
            return false;
        }
        entry = heap_.top();
        heap_.pop();
        return true;
    }
    void clear() { heap_ = decltype(heap_)(); }

  private:
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
    std::uint64_t next_ = 0;
};

}  // namespace ktserver

#endif
