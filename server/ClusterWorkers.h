// Threads of the cluster that wait on NATS so that the event loop never does: each takes
// the next task of one queue, first in first out (with one thread, in order). A task may
// be given a cost (bytes it holds); past the budget a task is refused rather than queued,
// so that a stalled NATS server cannot make the queue take the process's memory.
//
// Thread-safe. stop() runs no more tasks, drops those queued and joins the threads; a task
// running then finishes first.
#ifndef KTSERVER_CLUSTERWORKERS_H
#define KTSERVER_CLUSTERWORKERS_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktserver {

class ClusterWorkers {
  public:
    ClusterWorkers(std::string name, int threads, std::size_t budget);
    ~ClusterWorkers();  // stops
    ClusterWorkers(const ClusterWorkers&) = delete;
    ClusterWorkers& operator=(const ClusterWorkers&) = delete;

    void start();
    // False (and the task dropped) when stopped or when it would pass the budget.
    bool run(std::function<void()> task, std::size_t cost = 0);
    void stop();
    std::size_t queued() const;

  private:
    struct Task {
        std::function<void()> fn;
        std::size_t cost = 0;
    };
    void work();

    const std::string name_;
    const int threads_;
    const std::size_t budget_;
    mutable std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::size_t held_ = 0;
    bool stopping_ = false;
    bool started_ = false;
    std::vector<std::thread> pool_;
};

}  // namespace ktserver

#endif
