/*
 * Keeps a deque and a pipe in step under one mutex, so the pipe's readability mirrors whether
 * events wait. push marks the change from empty, and both pops go through takeFrontLocked, which
 * clears the mark with the last event.
 */
#include "EventQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ktchat {

EventQueue::EventQueue() {
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
}

EventQueue::~EventQueue() {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void EventQueue::push(ChatEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One byte marks "not empty"; writing per event could fill the pipe.
    if (events_.empty()) {
        const char mark = 1;
        while (::write(pipe_[1], &mark, 1) < 0 && errno == EINTR) {
        }
    }
    events_.push_back(std::move(event));
    ready_.notify_one();
}

bool EventQueue::pop(ChatEvent& event, Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An event already queued is returned even if the deadline has passed.
    if (!ready_.wait_until(lock, deadline, [this] { return !events_.empty(); })) {
        return false;
    }
    takeFrontLocked(event);
    return true;
}

bool EventQueue::tryPop(ChatEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty()) {
        return false;
    }
    takeFrontLocked(event);
    return true;
}

// The caller holds mutex_ and has checked that events_ is not empty.
void EventQueue::takeFrontLocked(ChatEvent& event) {
    event = std::move(events_.front());
    events_.pop_front();
    if (events_.empty()) {
        char drain[16];
        // O_NONBLOCK ends this loop: once drained, read fails with EAGAIN instead of blocking with
        // mutex_ held.
        while (::read(pipe_[0], drain, sizeof drain) > 0) {
        }
    }
}

}  // namespace ktchat
