// Log level and log output of the library.
//
// Records below the level are not formatted at all. By default records go wherever
// ACE_Log_Msg sends them (stderr); a sink receives every admitted record instead.
#ifndef KTSDK_KTLOG_H
#define KTSDK_KTLOG_H

#include <ace/Log_Priority.h>

#include "KtSdk/Export.h"

extern "C" {

// Records of priority >= level are written. Default: LM_ERROR.
KTSDK_EXPORT void KtSdk_SetLogLevel(ACE_Log_Priority level);
KTSDK_EXPORT ACE_Log_Priority KtSdk_GetLogLevel(void);

// line is one record without its trailing newline, valid only during the call. The
// sink may be called from any library thread, concurrently. Null restores ACE_Log_Msg.
typedef void (*KtSdk_LogSink)(ACE_Log_Priority priority, const char* line, void* context);
KTSDK_EXPORT void KtSdk_SetLogSink(KtSdk_LogSink sink, void* context);
}

#endif
