// The library's exported entry points.
#ifndef KTSDK_KTSDKENTRY_H
#define KTSDK_KTSDKENTRY_H

#include "KtSdk/Export.h"
#include "KtSdk/IConferenceFactoryCreator.h"

extern "C" {
// The process-wide creator; the same object until CloseConferenceFactoryCreator.
KTSDK_EXPORT IConferenceFactoryCreator* OpenConferenceFactoryCreator();
KTSDK_EXPORT void CloseConferenceFactoryCreator();
}

#endif
