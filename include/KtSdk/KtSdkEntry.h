/// \file
/// The library's exported entry points, with C linkage so dlsym() finds them.
#ifndef KTSDK_KTSDKENTRY_H
#define KTSDK_KTSDKENTRY_H

#include "KtSdk/Export.h"
#include "KtSdk/IConferenceFactoryCreator.h"

extern "C" {
/// The process-wide creator, made on first call; the same object until
/// CloseConferenceFactoryCreator(). Any thread. Null only when out of memory.
KTSDK_EXPORT IConferenceFactoryCreator* OpenConferenceFactoryCreator();
/// Destroys the creator: every pointer to it becomes invalid, and the next
/// OpenConferenceFactoryCreator() makes a new one. Factories it made are not destroyed;
/// close and delete them first. Call it last, after KT_ConferenceFacade::fini(), and not
/// from a callback.
KTSDK_EXPORT void CloseConferenceFactoryCreator();
}

#endif
