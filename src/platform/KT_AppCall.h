// The boundary between library threads and application callbacks: an exception thrown
// by a callback must not unwind through a worker or the reactor thread (it would end the
// host through std::terminate), so it stops here with one log line.
#ifndef KTSDK_KT_APPCALL_H
#define KTSDK_KT_APPCALL_H

#include <exception>

#include "OV_Log.h"

template <class F>
void KT_callApp(const char* callback, F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Application callback threw, callback = %s, what = %s]",
               callback, e.what());
    } catch (...) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Application callback threw, callback = %s, what = ?]",
               callback);
    }
}

#endif
