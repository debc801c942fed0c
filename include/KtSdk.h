/// \file
/// Everything an application needs from KtSdk: include this one header and link the
/// shared library (CMake target `KtSdk`).
///
/// Start with KT_ConferenceFacade (the worker pool), OpenConferenceFactoryCreator (the
/// entry point) and IConferenceFactory (one user account); docs/guide.md shows the
/// threads, the lifecycle and the callbacks in one place.
#ifndef KTSDK_H
#define KTSDK_H

#include "KtSdk/Export.h"
#include "KtSdk/KtVersion.h"
#include "KtSdk/KtErrors.h"
#include "KtSdk/Sptr.h"
#include "KtSdk/BaseData.h"
#include "KtSdk/PageMessage.h"
#include "KtSdk/REDO_Participant.h"
#include "KtSdk/IConferenceFactoryCreator.h"
#include "KtSdk/IConferenceFactory.h"
#include "KtSdk/IConference.h"
#include "KtSdk/IStream.h"
#include "KtSdk/ITextStream.h"
#include "KtSdk/IFileStream.h"
#include "KtSdk/IConferenceFactorySubscriber.h"
#include "KtSdk/IConferenceSubscriber.h"
#include "KtSdk/ITextStreamSubscriber.h"
#include "KtSdk/IFileStreamSubscriber.h"
#include "KtSdk/KT_ConferenceFacade.h"
#include "KtSdk/KtLog.h"
#include "KtSdk/KtTls.h"
#include "KtSdk/KtResume.h"
#include "KtSdk/KtTransfer.h"
#include "KtSdk/KtSdkEntry.h"

#endif
