// Every lock of the library may be taken again by the thread that holds it, so a
// callback can call the registering operations of the object that is calling it.
#ifndef KTSDK_KT_LOCK_H
#define KTSDK_KT_LOCK_H

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

typedef ACE_Recursive_Thread_Mutex KT_Mutex;
typedef ACE_Guard<ACE_Recursive_Thread_Mutex> KT_Guard;

#endif
