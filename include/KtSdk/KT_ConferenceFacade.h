/// \file
/// The worker pool that runs every conference command. init() before the first
/// conference is created or joined; fini() at the end.
#ifndef KTSDK_KT_CONFERENCEFACADE_H
#define KTSDK_KT_CONFERENCEFACADE_H

#include "KtSdk/Export.h"

class KT_ConferencesTask;
class ACE_Thread_Mutex;
template <class TYPE, class ACE_LOCK>
class ACE_Singleton;
template <class TYPE, class ACE_LOCK>
class ACE_Unmanaged_Singleton;

/// The process-wide pool of the two worker threads that run conference commands. Each
/// conference is bound to one worker for life (round robin), so its commands run one at
/// a time in queue order. Call init() and fini() from an application thread, never from
/// a callback (fini() joins the thread the callback runs on).
class KTSDK_EXPORT KT_ConferenceFacade {
  public:
    /// The one facade, made on first call; any thread. The library owns it.
    static KT_ConferenceFacade* instance();

    /// Starts the two worker threads. 0, or -1 when a thread cannot be started (the ones
    /// started so far keep running: call fini()). Call it once, before any createConference
    /// or joinConference (they return false without a pool); again only after fini().
    int init();
    /// Stops the workers once they have run every command already queued, joins them and
    /// returns within one command budget from the call (the send plus the receive
    /// time-out, 25 s by default), whatever the servers do: the workers stop side by side
    /// and every queued command is cut at that one deadline. A create or join that fails
    /// meanwhile still ends and frees its conference. Conferences still open afterwards
    /// cannot run commands: their calls return false. Call it after queuing the last
    /// endConference; once it returns no callback is running or will run for the ended
    /// conferences, so subscribers and factories may be destroyed.
    void fini();
    /// The next worker, round robin; null when the pool is not (fully) started. For the
    /// library's own use: KT_ConferencesTask is not part of the API.
    KT_ConferencesTask* getConferencesTask();

    /// Destroyed by the library when it is unloaded or the process exits; never delete it.
    virtual ~KT_ConferenceFacade();

    /// Not copyable: there is one facade.
    KT_ConferenceFacade(const KT_ConferenceFacade&) = delete;
    /// Not copyable: there is one facade.
    KT_ConferenceFacade& operator=(const KT_ConferenceFacade&) = delete;

    /// The pool's state, private to the library.
    struct Pool;

  private:
    friend class ACE_Singleton<KT_ConferenceFacade, ACE_Thread_Mutex>;
    friend class ACE_Unmanaged_Singleton<KT_ConferenceFacade, ACE_Thread_Mutex>;
    friend struct KT_FacadeAccess;
    KT_ConferenceFacade();

    Pool* pool_;
};

#endif
