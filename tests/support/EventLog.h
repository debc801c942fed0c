// A thread-safe record of what callbacks saw, with bounded waits: tests wait on events,
// never sleep.
#ifndef KTSDK_TESTS_EVENTLOG_H
#define KTSDK_TESTS_EVENTLOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kttest {

// Generous: a wait only takes this long when the awaited event never comes.
constexpr std::chrono::milliseconds kWait{20000};

class EventLog {
  public:
    void add(const std::string& event);
    std::vector<std::string> events() const;
    void clear();
    // Events equal to `event`, or starting with it when it ends in '*'.
    size_t count(const std::string& event) const;
    // Waits until count(event) >= n.
    bool waitFor(const std::string& event, size_t n = 1,
                 std::chrono::milliseconds timeout = kWait) const;
    // Waits until pred() holds; pred runs under the log's lock.
    bool waitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = kWait) const;

  private:
    static bool matches(const std::string& have, const std::string& want);
    size_t countLocked(const std::string& event) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Holds a library thread (inside a callback or a hook) until the test releases it; the
// hold is bounded by kWait, so a failing test cannot hang the library.
class Hold {
  public:
    // Ready for the next hold.
    void arm();
    // On the held thread: says it is held, then waits for release().
    void hold();
    // On the test's thread: waits until a thread is held.
    bool waitHeld();
    void release();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// Polls an external condition (one that fires no event) with a bounded deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait);

}  // namespace kttest

#endif
