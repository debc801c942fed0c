/// \file
/// The library's exported entry points, with C linkage so dlsym() finds them.
///
/// A process made by fork() while the library is loaded has none of its threads, and its
/// sockets and locks are the parent's. In such a child every call of the library is
/// refused, before it takes any lock: calls that return bool return false, int -1 (or
/// an error code), pointers null, strings empty, and the others do nothing; the first
/// refusal of the child writes one LM_ERROR line, "KtSdk, [status = Refused in a forked
/// child, ...]". The library does nothing at the child's exit, so a child that only
/// execs or exits is unaffected, and nothing of the parent's conferences changes. Make
/// the library's objects anew in a process that execs.
#ifndef KTSDK_KTSDKENTRY_H
#define KTSDK_KTSDKENTRY_H

#include "KtSdk/Export.h"
#include "KtSdk/IConferenceFactoryCreator.h"

extern "C" {
/// The process-wide creator, made on first call; the same object until
/// CloseConferenceFactoryCreator(). Any thread. Null when out of memory, and in a forked
/// child.
KTSDK_EXPORT IConferenceFactoryCreator* OpenConferenceFactoryCreator();
/// Destroys the creator: every pointer to it becomes invalid, and the next
/// OpenConferenceFactoryCreator() makes a new one. Factories it made are not destroyed;
/// close and delete them first. Call it last, after KT_ConferenceFacade::fini(), and not
/// from a callback.
KTSDK_EXPORT void CloseConferenceFactoryCreator();
}

#endif
