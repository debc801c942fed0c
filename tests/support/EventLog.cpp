/*
 * Records events under a mutex and wakes waiters on each addition, lets one thread park another at
 * a chosen point, and polls conditions that nobody signals. Waits on the log recheck their
 * predicate after add(); clear() wakes nobody. Each wait ends at a timeout and reports whether the
 * condition held, except hold(), which returns nothing.
 */
#include "support/EventLog.h"

#include <thread>

namespace kttest {

void EventLog::add(const std::string& event) {
    // Notified under the lock: a waiter that returns may destroy the log at once.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
}

std::vector<std::string> EventLog::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

void EventLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// "onCreateConference*" compares the first 18 characters; a shorter event does not match, and "*"
// alone matches everything.
bool EventLog::matches(const std::string& have, const std::string& want) {
    if (!want.empty() && want.back() == '*') {
        return have.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
    }
    return have == want;
}

// The caller holds mutex_. waitFor() needs this form because count() would lock the same
// non-recursive mutex again.
size_t EventLog::countLocked(const std::string& event) const {
    size_t n = 0;
    for (const std::string& e : events_) {
        if (matches(e, event)) {
            ++n;
        }
    }
    return n;
}

size_t EventLog::count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(event);
}

bool EventLog::waitFor(const std::string& event, size_t n,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(event) >= n; });
}

bool EventLog::waitUntil(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, pred);
}

void Hold::arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    released_ = false;
}

// A release() that came first is not lost: released_ stays true until arm(), so hold() then
// returns at once.
void Hold::hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kWait, [this] { return released_; });
}

bool Hold::waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return held_; });
}

void Hold::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so even a zero timeout gives it one try.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kttest
