// Owns the library's one reactor (epoll based) and the thread that runs its event loop.
// Every keep-alive timer, all data-connection input and every deferred deletion run there.
#ifndef KTSDK_KT_LISTENER_H
#define KTSDK_KT_LISTENER_H

#include <atomic>
#include <ostream>

#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>

#include "KT_Lock.h"

class ACE_Event_Handler;
class ACE_Reactor;
class KT_TimerHeap;

class KT_Listener {
  public:
    KT_Listener();
    virtual ~KT_Listener();

    static KT_Listener* instance();
    // Ends the event loop, joins the thread and frees the reactor and the singleton.
    // Run when the library is unloaded or the process exits.
    static void shutdown();

    // Starts the event-loop thread once; later calls do nothing. False on failure.
    bool start();
    ACE_Reactor* reactor() const { return reactor_.load(); }

    // For tests: called on the reactor thread for every timer taken for dispatch, after
    // the timer queue's lock is released and before the reactor takes its reference for
    // the call: the window in which only the handler's other references keep it alive.
    // Null (the default) for none.
    typedef void (*TimerTakenHook)(ACE_Event_Handler* handler);
    static void setTimerTakenHook(TimerTakenHook hook);

  private:
    static ACE_THR_FUNC_RETURN runEventLoop(void* arg);
    void stop();

    bool started_;
    std::atomic<bool> loopEnded_;
    std::atomic<ACE_Reactor*> reactor_;
    // The reactor's timer queue, owned here: freed after the reactor.
    KT_TimerHeap* timers_;
    KT_Mutex lock_;
    std::ostream* logStream_;
    int threadGroup_;
};

typedef ACE_Unmanaged_Singleton<KT_Listener, ACE_Null_Mutex> KT_ListenerSingleton;

#endif
