// The exported entry points, and the clean-up that runs when the library is unloaded
// or the process exits.
#include "KtSdk/KtSdkEntry.h"

#include <ace/Message_Block.h>
#include <openssl/ssl.h>

#include "KtSdk/KT_ConferenceFacade.h"
#include "OV_Log.h"
#include "command/KT_ConferencesTask.h"
#include "connection/KT_Listener.h"
#include "entry/KT_ConferenceFactoryCreator.h"
#include "entry/KT_Fork.h"

extern "C" KTSDK_EXPORT IConferenceFactoryCreator* OpenConferenceFactoryCreator() {
    if (KT_Fork::refused("OpenConferenceFactoryCreator")) {
        return nullptr;
    }
    OV_LogManager::instance();
    return KT_ConferenceFactoryCreatorSingleton::instance();
}

extern "C" KTSDK_EXPORT void CloseConferenceFactoryCreator() {
    if (KT_Fork::refused("CloseConferenceFactoryCreator")) {
        return;
    }
    KT_ConferenceFactoryCreatorSingleton::close();
}

namespace {
// The library's threads must be gone before its code is unmapped: a host that unloads
// the library, or exits, would otherwise crash in a reactor or worker thread, and leak
// checkers would report the singletons.
struct KT_LibraryGuard {
    // OpenSSL registers its clean-up at exit when it is first used; used first here, that
    // clean-up runs after this guard's, so the threads that made TLS calls end while it
    // can still free what it keeps for each of them.
    KT_LibraryGuard() {
        OPENSSL_init_ssl(0, nullptr);
        KT_Fork::registerHandlers();
    }
    ~KT_LibraryGuard() {
        // A forked child has none of these threads to stop: its exit must not wait for them.
        if (KT_Fork::inChild()) {
            return;
        }
        KT_shutdownConferenceFacade();
        KT_Listener::shutdown();
        KT_ConferenceFactoryCreatorSingleton::close();
    }
} g_libraryGuard;
}  // namespace
