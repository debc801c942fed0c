// One worker thread with its own queue; runs the commands of the conferences bound to it,
// one at a time, in queue order.
#ifndef KTSDK_KT_CONFERENCESTASK_H
#define KTSDK_KT_CONFERENCESTASK_H

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>

#include <ace/Message_Block.h>
#include <ace/Singleton.h>
#include <ace/Task.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Thread_Mutex.h>

#include "KT_Lock.h"

class KT_Command;
class KT_Conference;

class KT_ConferencesTask : public ACE_Task<ACE_MT_SYNCH> {
  public:
    enum { QUEUE_WATER_MARK = 512 * 1024 };

    // A command travelling through a worker queue; owns the command.
    class ConferenceCommand : public ACE_Message_Block {
      public:
        ConferenceCommand(KT_Command* command, KT_Conference* conference)
            : ACE_Message_Block(static_cast<ACE_Allocator*>(nullptr)),
              command_(command),
              conference_(conference) {}
        ~ConferenceCommand() override;

        KT_Command* command_;
        KT_Conference* conference_;
    };

    KT_ConferencesTask();
    ~KT_ConferencesTask() override;

    int open(void* args = nullptr) override;
    int close(u_long flags = 0) override;
    int svc() override;

    int start();
    // beginStop then finishStop.
    void stop();
    // From here on putCommand refuses, but for End Conference queued by the worker
    // itself (a create or join that fails while stopping ends its conference); what is
    // queued still runs, all of it by deadline. Does not wait.
    void beginStop(std::chrono::steady_clock::time_point deadline);
    // Waits until the worker has run what was queued and ended, then frees what it never
    // took. Does nothing unless beginStop ran.
    void finishStop();
    // False when the queue refuses the block, or the worker is not running; the caller
    // keeps ownership of the block then.
    bool putCommand(ACE_Message_Block* block);

  private:
    bool onWorker() const;

    KT_Mutex lock_;
    bool started_;
    // Between beginStop and the end of finishStop.
    bool stopping_;
    std::atomic<ACE_thread_t> workerThread_;
    std::ostream* logStream_;
    // The block that ends this worker, recognised by its address. One per worker: the
    // workers stop side by side, and a block can be in one queue only.
    ACE_Message_Block* stopMarker_;
    // Steady-clock ticks by which every command must be done once stop() has begun.
    std::atomic<long long> stopDeadline_;
    std::chrono::steady_clock::time_point commandDeadline() const;
};

// The next worker of the pool, round robin, shared with the conference for its life;
// null when the pool is not fully started.
std::shared_ptr<KT_ConferencesTask> KT_acquireConferencesTask();
// Stops the pool and frees the facade; run when the library is unloaded.
void KT_shutdownConferenceFacade();

#endif
