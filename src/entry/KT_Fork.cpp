#include "entry/KT_Fork.h"

#include <pthread.h>
#include <unistd.h>

#include "OV_Log.h"

std::atomic<bool> KT_Fork::child_{false};
std::atomic<bool> KT_Fork::logged_{false};

void KT_Fork::registerHandlers() {
    static const bool registered = [] {
        return ::pthread_atfork(&KT_Fork::prepare, &KT_Fork::parent, &KT_Fork::child) == 0;
    }();
    (void)registered;
}

// The refusal's log line must not wait for a lock that another thread of the parent held
// at the fork (OV_LogManager says how it avoids that).
void KT_Fork::prepare() {
    OV_LogManager::lockForFork();
}

void KT_Fork::parent() {
    OV_LogManager::unlockAfterFork();
}

void KT_Fork::child() {
    child_ = true;
    OV_LogManager::startForkedChild();
}

bool KT_Fork::refuse(const char* call) {
    if (!logged_.exchange(true)) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Refused in a forked child, call = %s, pid = %d]", call,
               static_cast<int>(::getpid()));
    }
    return true;
}
