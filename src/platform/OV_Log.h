// Tracing and logging: every record is one line beginning "KtSdk, [status = ", written
// only when the level admits its priority.
#ifndef KTSDK_OV_LOG_H
#define KTSDK_OV_LOG_H

#include <atomic>
#include <string>

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>

#include "KtSdk/KtLog.h"

class OV_LogManager {
  public:
    // Creates and configures the process-wide manager on first call.
    static OV_LogManager* instance();

    // The format string handed to ACE_Log_Msg::log for a record literal.
    static void logFormat(std::string& out, const char* literal);

    static bool admits(ACE_Log_Priority priority) {
        return logLevel_.load(std::memory_order_relaxed) <= static_cast<int>(priority);
    }
    static void setLevel(ACE_Log_Priority level) { logLevel_.store(level); }
    static ACE_Log_Priority level() { return static_cast<ACE_Log_Priority>(logLevel_.load()); }
    static void setSink(KtSdk_LogSink sink, void* context);
    // Around fork(): the sink's lock is held so that no other thread is inside the sink
    // when the process is copied; the parent then releases it, and the child, in which
    // no lock taken by another thread can be released, starts from a copy of the slot
    // and writes to standard error itself instead of through ACE's logger, whose lock
    // a thread of the parent may have held.
    static void lockForFork();
    static void unlockAfterFork();
    static void startForkedChild();
    // The file name of a source path: records name the file, not where it was built.
    static const char* baseName(const char* path);

    // Writes one admitted record: to the sink when one is set, else through the
    // calling thread's ACE_Log_Msg. Call through KT_LOG, which tests the level first.
    static void emit(ACE_Log_Priority priority, const char* file, int line, const char* literal,
                     ...);

    // Threshold: records of a lower priority are not written.
    static std::atomic<int> logLevel_;

  private:
    OV_LogManager() = default;
};

// Scope of a traced operation. Costs a level test when tracing (LM_TRACE) is off.
class OV_Trace {
  public:
    OV_Trace(const char* function, int line, const char* file)
        : function_(function), file_(file), line_(line), on_(OV_LogManager::admits(LM_TRACE)) {
        if (on_) {
            file_ = OV_LogManager::baseName(file);
            enter();
        }
    }
    ~OV_Trace() {
        if (on_) {
            leave();
        }
    }
    OV_Trace(const OV_Trace&) = delete;
    OV_Trace& operator=(const OV_Trace&) = delete;

    // Records the line of an early (failure) exit.
    void set_line(int line) { line_ = line; }

  private:
    void enter();
    void leave();

    const char* function_;
    const char* file_;
    int line_;
    bool on_;
};

#define KT_TRACE(name) OV_Trace kt_trace_(name, __LINE__, __FILE__)
#define KT_TRACE_LINE() kt_trace_.set_line(__LINE__)

// KT_LOG(LM_ERROR, "KtSdk, [status = ..., id = %s]", id.c_str());
#define KT_LOG(priority, ...)                                               \
    do {                                                                    \
        if (OV_LogManager::admits(priority)) {                              \
            OV_LogManager::emit(priority, __FILE__, __LINE__, __VA_ARGS__); \
        }                                                                   \
    } while (0)

#endif
