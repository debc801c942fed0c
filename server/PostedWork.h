// Work other threads hand to the loop, bounded: with kMaxItems waiting, or kMaxBytes of
// what they carry, a thread that posts more waits until the loop has taken what waits, so
// a producer faster than the loop goes at the loop's pace instead of growing the queue
// without end. A poster may hold locks of its own that the loop needs meanwhile, so it
// never waits longer than `maxWait`: past it, the item is queued all the same. The loop
// itself never waits (it takes what it posts at its next turn). Any thread.
#ifndef KTSERVER_POSTEDWORK_H
#define KTSERVER_POSTEDWORK_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace ktserver {

class PostedWork {
  public:
    static constexpr std::size_t kMaxItems = 4096;
    static constexpr std::size_t kMaxBytes = 16u << 20;

    explicit PostedWork(std::chrono::milliseconds maxWait = std::chrono::milliseconds(50))
        : maxWait_(maxWait) {}

    // Takes posts from now on; `wake` runs (under the queue's lock, so briefly) when an
    // item arrives at an empty queue.
    void open(std::function<void()> wake);
    // Queues `work`, which carries about `bytes`; with `mayWait`, first waits for room
    // (at most maxWait). False, `work` dropped, once closed.
    bool post(std::function<void()> work, std::size_t bytes, bool mayWait);
    // Everything waiting, oldest first; whoever waits for room goes on.
    std::vector<std::function<void()>> take();
    // Refuses posts from now on and lets whoever waits go; what was waiting, for the caller
    // to drop outside the lock.
    std::vector<std::function<void()>> close();

    // For tests: items waiting, and posters waiting for room.
    std::size_t waiting() const;
    std::size_t waitingPosters() const;

  private:
    const std::chrono::milliseconds maxWait_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::function<void()> wake_;
    std::vector<std::function<void()>> items_;
    std::size_t bytes_ = 0;
    std::size_t posters_ = 0;  // waiting for room
    bool open_ = false;
};

}  // namespace ktserver

#endif
