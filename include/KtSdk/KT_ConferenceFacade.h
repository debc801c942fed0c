// The worker pool that runs every conference command. init() before the first
// conference is created or joined; fini() at the end.
#ifndef KTSDK_KT_CONFERENCEFACADE_H
#define KTSDK_KT_CONFERENCEFACADE_H

#include "KtSdk/Export.h"

class KT_ConferencesTask;
class ACE_Thread_Mutex;
template <class TYPE, class ACE_LOCK>
class ACE_Singleton;
template <class TYPE, class ACE_LOCK>
class ACE_Unmanaged_Singleton;

class KTSDK_EXPORT KT_ConferenceFacade {
  public:
    static KT_ConferenceFacade* instance();

    // Starts the two worker threads. 0, or -1 (the tasks started so far keep running).
    int init();
    // Stops and joins the workers; commands still queued are not run.
    void fini();
    // The next worker, round robin; null when the pool is not (fully) started.
    KT_ConferencesTask* getConferencesTask();

    virtual ~KT_ConferenceFacade();

    KT_ConferenceFacade(const KT_ConferenceFacade&) = delete;
    KT_ConferenceFacade& operator=(const KT_ConferenceFacade&) = delete;

    struct Pool;

  private:
    friend class ACE_Singleton<KT_ConferenceFacade, ACE_Thread_Mutex>;
    friend class ACE_Unmanaged_Singleton<KT_ConferenceFacade, ACE_Thread_Mutex>;
    friend struct KT_FacadeAccess;
    KT_ConferenceFacade();

    Pool* pool_;
};

#endif
