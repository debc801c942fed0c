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
    void stop();
    // False when the queue refuses the block, or the worker is not running; the caller
    // keeps ownership of the block then.
    bool putCommand(ACE_Message_Block* block);

  private:
    KT_Mutex lock_;
    bool started_;
    std::ostream* logStream_;
    // Taken before the thread starts, so the worker never races on the singleton.
    ACE_Message_Block* stopMarker_;
    // Steady-clock ticks by which every command must be done once stop() has begun.
    std::atomic<long long> stopDeadline_;
    std::chrono::steady_clock::time_point commandDeadline() const;
};

// The marker that ends a worker, recognised by its address.
typedef ACE_Unmanaged_Singleton<ACE_Message_Block, ACE_Thread_Mutex> KT_StopMarkerSingleton;

// The next worker of the pool, round robin, shared with the conference for its life;
// null when the pool is not fully started.
std::shared_ptr<KT_ConferencesTask> KT_acquireConferencesTask();
// Stops the pool and frees the facade; run when the library is unloaded.
void KT_shutdownConferenceFacade();

#endif
