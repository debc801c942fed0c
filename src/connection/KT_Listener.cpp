#include "connection/KT_Listener.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <sys/resource.h>

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/Timer_Heap.h>

#include "OV_Log.h"

namespace {
// Posted last before the loop ends: once the reactor reaches it, every notification
// posted before it (deferred deletions of conferences and connections) has run.
class DrainMarker : public ACE_Event_Handler {
  public:
    int handle_exception(ACE_HANDLE) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reached_ = true;
        reachedCv_.notify_all();
        return 0;
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return reachedCv_.wait_for(lock, timeout, [this] { return reached_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable reachedCv_;
    bool reached_ = false;
};

std::atomic<KT_Listener::TimerTakenHook> g_timerTakenHook{nullptr};

// The epoll reactor, sized for every descriptor the host may ever open and restarting
// its wait when a signal interrupts it (a host's handler, stop and continue, a
// debugger attaching).
class KT_PollReactor : public ACE_Dev_Poll_Reactor {
  public:
    KT_PollReactor(size_t size, ACE_Timer_Queue* timers)
        : ACE_Dev_Poll_Reactor(size, true, nullptr, timers) {
        if (poll_fd_ != ACE_INVALID_HANDLE) {
            // Not inherited by a child the host starts.
            ::fcntl(poll_fd_, F_SETFD, FD_CLOEXEC);
        }
    }
};

// The reactor's handler table is indexed by descriptor and cannot grow, so it is made
// for the hard limit (what the host may raise its soft limit to later), at most the
// kernel's own ceiling. Sizing it moves the soft limit; the host's is put back at once.
ACE_Reactor_Impl* newPollReactor(ACE_Timer_Queue* timers) {
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return new (std::nothrow) KT_PollReactor(ACE::max_handles(), timers);
    }
    const rlim_t ceiling = 1 << 20;
    const rlim_t size = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > ceiling
                            ? std::max<rlim_t>(ceiling, limit.rlim_cur)
                            : limit.rlim_max;
    KT_PollReactor* reactor = new (std::nothrow) KT_PollReactor(static_cast<size_t>(size), timers);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return reactor;
}

// instance() runs on application threads; the ACE singleton itself takes no lock here.
KT_Mutex& singletonLock() {
    // Never destroyed: the clean-up at process exit still needs it.
    static KT_Mutex* lock = new KT_Mutex;
    return *lock;
}
bool g_created = false;
}  // namespace

// The reactor's timer heap. It dispatches one timer as the heap it derives from does,
// with a test hook in the window between taking the timer and the reactor's reference
// for the call.
class KT_TimerHeap : public ACE_Timer_Heap {
  public:
    KT_TimerHeap() {
        // The wait before the next timer is taken in whole milliseconds, rounded down:
        // without a skew a timer due in under a millisecond makes the loop poll without
        // waiting until it is due. Timers may fire up to a millisecond early instead.
        timer_skew(ACE_Time_Value(0, 1000));
    }

    int expire_single(ACE_Command_Base& preDispatch) override {
        ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
        ACE_Time_Value now;
        {
            ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, mutex_, -1);
            if (is_empty()) {
                return 0;
            }
            now = gettimeofday_static() + timer_skew();
            if (dispatch_info_i(now, info) == 0) {
                return 0;
            }
        }
        const KT_Listener::TimerTakenHook hook = g_timerTakenHook.load();
        if (hook != nullptr) {
            hook(info.type_);
        }
        const void* upcallAct = nullptr;
        preinvoke(info, now, upcallAct);
        preDispatch.execute();
        upcall(info, now);
        postinvoke(info, now, upcallAct);
        return 1;
    }
};

void KT_Listener::setTimerTakenHook(TimerTakenHook hook) {
    g_timerTakenHook = hook;
}

KT_Listener::KT_Listener()
    : started_(false),
      loopEnded_(false),
      reactor_(nullptr),
      timers_(nullptr),
      logStream_(nullptr),
      threadGroup_(-1) {
    OV_LogManager::instance();
    logStream_ = ACE_Log_Msg::instance()->msg_ostream();
}

KT_Listener::~KT_Listener() {}

KT_Listener* KT_Listener::instance() {
    KT_Guard guard(singletonLock());
    g_created = true;
    return KT_ListenerSingleton::instance();
}

void KT_Listener::shutdown() {
    KT_Listener* listener = nullptr;
    {
        KT_Guard guard(singletonLock());
        if (!g_created) {
            return;
        }
        listener = KT_ListenerSingleton::instance();
    }
    // Not under the singleton lock: handlers the loop is still running may ask for the
    // instance.
    if (listener != nullptr) {
        listener->stop();
    }
    KT_Guard guard(singletonLock());
    KT_ListenerSingleton::close();
    g_created = false;
}

bool KT_Listener::start() {
    KT_TRACE("KT_Listener::start");
    KT_Guard guard(lock_);
    if (started_ || loopEnded_) {
        return true;
    }
    if (reactor_ == nullptr) {
        // epoll: the select reactor aborts the host once it has more than FD_SETSIZE
        // descriptors, and a size argument would lower the process's descriptor limit.
        KT_TimerHeap* timers = new (std::nothrow) KT_TimerHeap;
        ACE_Reactor_Impl* impl = timers == nullptr ? nullptr : newPollReactor(timers);
        ACE_Reactor* reactor =
            impl == nullptr ? nullptr : new (std::nothrow) ACE_Reactor(impl, true);
        if (reactor == nullptr) {
            delete impl;
            delete timers;
            errno = ENOMEM;
            KT_TRACE_LINE();
            return false;
        }
        reactor_ = reactor;
        timers_ = timers;
    }
    int group = ACE_Thread_Manager::instance()->spawn_n(1, &KT_Listener::runEventLoop, this,
                                                        THR_NEW_LWP | THR_JOINABLE);
    if (group == -1) {
        KT_TRACE_LINE();
        return false;
    }
    threadGroup_ = group;
    started_ = true;
    return true;
}

void KT_Listener::stop() {
    KT_Guard guard(lock_);
    ACE_Reactor* reactor = reactor_.load();
    if (reactor == nullptr) {
        return;
    }
    if (started_ && !loopEnded_) {
        DrainMarker marker;
        if (reactor->notify(&marker, ACE_Event_Handler::EXCEPT_MASK) == 0 &&
            !marker.wait(std::chrono::seconds(5))) {
            // The loop is stuck in a handler; it must not reach the marker after this.
            reactor->purge_pending_notifications(&marker);
        }
        reactor->end_reactor_event_loop();
        ACE_Thread_Manager::instance()->wait_grp(threadGroup_);
    }
    // Freed only once the loop thread is gone, and by the thread that ended the loop: the
    // call that wakes the loop may still be writing to the reactor when the loop returns.
    // Closing the reactor releases every handler still registered or holding a timer.
    reactor_ = nullptr;
    delete reactor;
    delete timers_;
    timers_ = nullptr;
}

ACE_THR_FUNC_RETURN KT_Listener::runEventLoop(void* arg) {
    KT_Listener* self = static_cast<KT_Listener*>(arg);
    ACE_Log_Msg::instance()->msg_ostream(self->logStream_);
    ACE_Reactor* reactor = self->reactor_.load();
    reactor->owner(ACE_Thread::self());
    // One interrupted wait must not end the loop for good: only end_reactor_event_loop
    // does.
    while (!reactor->reactor_event_loop_done()) {
        if (reactor->handle_events() == -1 && errno != EINTR &&
            !reactor->reactor_event_loop_done()) {
            KT_LOG(LM_ERROR, "KtSdk, [status = Reactor event loop error, errno = %d]", errno);
        }
    }
    self->loopEnded_ = true;
    return 0;
}
