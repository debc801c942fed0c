#include "KtSdk/KT_ConferenceFacade.h"

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>

#include "KT_Lock.h"
#include "command/KT_ConferencesTask.h"
#include "connection/KT_SocketIO.h"
#include "entry/KT_Fork.h"

struct KT_ConferenceFacade::Pool {
    int poolSize_ = 2;
    // Shared with the conferences bound to them, so a conference never reaches a freed
    // worker after fini.
    std::vector<std::shared_ptr<KT_ConferencesTask>> tasks_;
};

namespace {
typedef ACE_Unmanaged_Singleton<KT_ConferenceFacade, ACE_Thread_Mutex> KT_FacadeSingleton;

// Guards the pool's vector and the round-robin position against conferences
// constructed on several threads.
KT_Mutex& poolLock() {
    // Never destroyed: the clean-up at process exit still needs it.
    static KT_Mutex* lock = new KT_Mutex;
    return *lock;
}
unsigned int nextTask_ = 0;
bool g_created = false;
}  // namespace

KT_ConferenceFacade::KT_ConferenceFacade() : pool_(new KT_ConferenceFacade::Pool) {}

KT_ConferenceFacade::~KT_ConferenceFacade() {
    delete pool_;
}

KT_ConferenceFacade* KT_ConferenceFacade::instance() {
    if (KT_Fork::inChild()) {
        // Not under the pool's lock, which a thread of the parent may have held at the
        // fork; the facade itself refuses every call.
        return KT_FacadeSingleton::instance();
    }
    KT_Guard guard(poolLock());
    g_created = true;
    return KT_FacadeSingleton::instance();
}

int KT_ConferenceFacade::init() {
    if (KT_Fork::refused("KT_ConferenceFacade::init")) {
        return -1;
    }
    for (int i = 0; i < pool_->poolSize_; ++i) {
        std::shared_ptr<KT_ConferencesTask> task;
        KT_ConferencesTask* raw = new (std::nothrow) KT_ConferencesTask();
        if (raw == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        task.reset(raw);
        if (task->start() == -1) {
            return -1;
        }
        KT_Guard guard(poolLock());
        pool_->tasks_.push_back(task);
    }
    return 0;
}

void KT_ConferenceFacade::fini() {
    if (KT_Fork::refused("KT_ConferenceFacade::fini")) {
        return;
    }
    std::vector<std::shared_ptr<KT_ConferencesTask>> tasks;
    {
        KT_Guard guard(poolLock());
        tasks.swap(pool_->tasks_);
        nextTask_ = 0;
    }
    // One budget for the whole pool: the workers stop side by side, each running what
    // it has queued by the same deadline. Conferences still bound to a worker keep it
    // allocated (stopped) until they go.
    const KT_Deadline::Clock::time_point deadline =
        KT_Deadline::Clock::now() + KT_Deadline::commandBudget();
    for (auto& task : tasks) {
        task->beginStop(deadline);
    }
    for (auto& task : tasks) {
        task->finishStop();
    }
}

static std::shared_ptr<KT_ConferencesTask> nextTask(KT_ConferenceFacade::Pool* pool) {
    KT_Guard guard(poolLock());
    if (pool == nullptr || pool->poolSize_ <= 0 ||
        static_cast<int>(pool->tasks_.size()) < pool->poolSize_) {
        return nullptr;
    }
    unsigned int index = nextTask_;
    nextTask_ = index + 1 >= static_cast<unsigned int>(pool->poolSize_) ? 0 : index + 1;
    return pool->tasks_[index];
}

KT_ConferencesTask* KT_ConferenceFacade::getConferencesTask() {
    if (KT_Fork::refused("KT_ConferenceFacade::getConferencesTask")) {
        return nullptr;
    }
    return nextTask(pool_).get();
}

struct KT_FacadeAccess {
    static KT_ConferenceFacade::Pool* pool(KT_ConferenceFacade* facade) { return facade->pool_; }
};

std::shared_ptr<KT_ConferencesTask> KT_acquireConferencesTask() {
    return nextTask(KT_FacadeAccess::pool(KT_ConferenceFacade::instance()));
}

void KT_shutdownConferenceFacade() {
    {
        KT_Guard guard(poolLock());
        if (!g_created) {
            return;
        }
    }
    KT_ConferenceFacade::instance()->fini();
    KT_Guard guard(poolLock());
    KT_FacadeSingleton::close();
    g_created = false;
}
