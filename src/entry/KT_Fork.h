// The library in a process made by fork(). The child has only the thread that forked:
// the workers and the reactor exist in the parent alone, the sockets and TLS sessions
// are the parent's, and any library lock that another thread held at the fork stays held
// for ever. So the child uses nothing: every call is refused before it takes a lock
// (false, -1, null or nothing, and one log line the first time), and the clean-up at exit
// does nothing, so a child that only execs or exits is unaffected.
//
// Thread rules: refused() and inChild() may be called on any thread at any time; they
// read one atomic flag.
#ifndef KTSDK_KT_FORK_H
#define KTSDK_KT_FORK_H

#include <atomic>

class KT_Fork {
  public:
    // Once, when the library loads: the handlers that mark a child and keep the log's
    // locks free across the fork.
    static void registerHandlers();
    static bool inChild() { return child_.load(std::memory_order_relaxed); }
    // True in a forked child: the caller refuses the call named `call`. The first refusal
    // of the process is logged.
    static bool refused(const char* call) { return inChild() && refuse(call); }

  private:
    static bool refuse(const char* call);
    static void prepare();
    static void parent();
    static void child();

    static std::atomic<bool> child_;
    static std::atomic<bool> logged_;
};

#endif
