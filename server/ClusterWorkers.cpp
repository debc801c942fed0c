/*
 * Runs tasks from one queue on a fixed set of threads. run adds a task and its cost under mutex_;
 * work takes it off and gives the cost back before running it, so held_ covers tasks that wait,
 * not those that run. stop sets stopping_ for good, so a later start or run does nothing.
 */
#include "ClusterWorkers.h"

#include <exception>

#include "ServerLog.h"

namespace ktserver {

ClusterWorkers::ClusterWorkers(std::string name, int threads, std::size_t budget)
    : name_(std::move(name)), threads_(threads < 1 ? 1 : threads), budget_(budget) {}

ClusterWorkers::~ClusterWorkers() {
    stop();
}

void ClusterWorkers::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopping_) {
        return;
    }
    started_ = true;
    for (int i = 0; i < threads_; ++i) {
        pool_.emplace_back([this] { work(); });
    }
}

bool ClusterWorkers::run(std::function<void()> task, std::size_t cost) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || (budget_ != 0 && held_ + cost > budget_)) {
            return false;
        }
        held_ += cost;
        queue_.push_back(Task{std::move(task), cost});
    }
    wake_.notify_one();
    return true;
}

void ClusterWorkers::stop() {
    // Threads and tasks are swapped out under the lock but joined after it: work needs mutex_ to
    // see stopping_, so a join that held it would never end.
    std::vector<std::thread> pool;
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        pool.swap(pool_);
        dropped.swap(queue_);
        held_ = 0;
    }
    wake_.notify_all();
    for (std::thread& t : pool) {
        t.join();
    }
}

std::size_t ClusterWorkers::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void ClusterWorkers::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Tested before held_ is lowered: stop has already set it to 0, and the unsigned count
            // would wrap.
            if (stopping_) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
            held_ -= task.cost;
        }
        try {
            task.fn();
        } catch (const std::exception& e) {
            KTS_LOG(LogLevel::Error, "cluster: %s task failed: %s", name_.c_str(), e.what());
        }
    }
}

}  // namespace ktserver
