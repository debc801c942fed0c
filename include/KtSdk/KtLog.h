/// \file
/// Log level and log output of the library.
///
/// Records are single lines starting "KtSdk, [status = ". Records below the level are not
/// formatted at all. By default records go wherever ACE_Log_Msg sends them (stderr); a
/// sink receives every admitted record instead. No record carries a password or digest.
/// Records are for people: a program that wants to know why a login or a connection
/// failed reads KtSdk_FailureReason and KtSdk_FailureDetail (KtErrors.h) in its failure
/// callback instead of watching for them.
#ifndef KTSDK_KTLOG_H
#define KTSDK_KTLOG_H

#include <ace/Log_Priority.h>

#include "KtSdk/Export.h"

extern "C" {

/// Records of priority >= level are written; LM_TRACE also traces every operation's
/// entry and exit. Default: LM_ERROR. Any thread, at any time.
KTSDK_EXPORT void KtSdk_SetLogLevel(ACE_Log_Priority level);
/// The level set by KtSdk_SetLogLevel (default LM_ERROR).
KTSDK_EXPORT ACE_Log_Priority KtSdk_GetLogLevel(void);

/// Receives one admitted record: line is the record without its trailing newline, valid
/// only during the call; context is the pointer given to KtSdk_SetLogSink. Called from
/// any library thread, concurrently, possibly with library locks held: it must not block
/// for long, must not throw, and must not wait for another library thread. Records the
/// sink itself causes are dropped.
typedef void (*KtSdk_LogSink)(ACE_Log_Priority priority, const char* line, void* context);
/// Sends every admitted record to sink with context; null restores ACE_Log_Msg. Once it
/// returns no thread is still inside the previous sink, so its context may be released.
/// Ignored when called from inside a sink.
KTSDK_EXPORT void KtSdk_SetLogSink(KtSdk_LogSink sink, void* context);
}

#endif
