#include "OV_Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

std::atomic<int> OV_LogManager::logLevel_{LM_ERROR};

namespace {

// The application's sink. Calls hold the lock shared, so that once setSink returns no
// thread is still inside the previous sink and its context may be released.
struct SinkSlot {
    std::shared_mutex mutex;
    KtSdk_LogSink sink = nullptr;
    void* context = nullptr;
};

// Never destroyed: library threads may still log while static objects are torn down.
// Replaced only in a forked child, which has one thread.
SinkSlot*& slotPointer() {
    static SinkSlot* slot = new SinkSlot;
    return slot;
}

SinkSlot& sinkSlot() {
    return *slotPointer();
}

// Set in a forked child: records without a sink go straight to standard error.
std::atomic<bool> g_direct{false};

// Set while this thread runs the sink. A record logged from inside the sink is dropped
// (it would recurse), and setSink from inside it is ignored (it would deadlock).
thread_local bool inSink = false;

struct InSinkScope {
    InSinkScope() { inSink = true; }
    ~InSinkScope() { inSink = false; }
    InSinkScope(const InSinkScope&) = delete;
    InSinkScope& operator=(const InSinkScope&) = delete;
};

// Formats into a stack buffer, or a heap one for a long line; the trailing newline, if
// the literal has one, is not part of the record.
void formatAndSink(KtSdk_LogSink sink, void* context, ACE_Log_Priority priority,
                   const char* literal, va_list ap) {
    char small[512];
    std::vector<char> large;
    char* text = small;

    va_list again;
    va_copy(again, ap);
    const int needed = std::vsnprintf(small, sizeof small, literal, ap);
    if (needed < 0) {
        std::snprintf(small, sizeof small, "%s", literal);
    } else if (static_cast<size_t>(needed) >= sizeof small) {
        try {
            large.resize(static_cast<size_t>(needed) + 1);
            std::vsnprintf(large.data(), large.size(), literal, again);
            text = large.data();
        } catch (const std::exception&) {
            // Short of memory: the truncated line is better than none.
        }
    }
    va_end(again);

    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n') {
        text[--length] = '\0';
    }
    InSinkScope scope;
    try {
        sink(priority, text, context);
    } catch (...) {
        // The sink is the only place a failure could be reported to.
    }
}

}  // namespace

OV_LogManager* OV_LogManager::instance() {
    static OV_LogManager manager;
    return &manager;
}

void OV_LogManager::logFormat(std::string& out, const char* literal) {
    out = literal;
    out += '\n';
}

const char* OV_LogManager::baseName(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void OV_LogManager::setSink(KtSdk_LogSink sink, void* context) {
    if (inSink) {
        return;
    }
    SinkSlot& slot = sinkSlot();
    std::unique_lock<std::shared_mutex> lock(slot.mutex);
    slot.sink = sink;
    slot.context = sink != nullptr ? context : nullptr;
}

// Whether lockForFork took the lock: not when fork() is called from inside the sink, whose
// thread holds it shared already.
static thread_local bool g_lockedForFork = false;
// The child's slot, made before the fork: the child of a threaded process may not allocate
// (another thread may have held the allocator's lock at the fork).
static thread_local SinkSlot* g_childSlot = nullptr;

void OV_LogManager::lockForFork() {
    g_childSlot = new (std::nothrow) SinkSlot;
    g_lockedForFork = !inSink;
    if (g_lockedForFork) {
        sinkSlot().mutex.lock();
    }
}

void OV_LogManager::unlockAfterFork() {
    if (g_lockedForFork) {
        g_lockedForFork = false;
        sinkSlot().mutex.unlock();
    }
    delete g_childSlot;
    g_childSlot = nullptr;
}

void OV_LogManager::startForkedChild() {
    SinkSlot* copied = slotPointer();
    SinkSlot* fresh = g_childSlot;
    g_childSlot = nullptr;
    if (fresh != nullptr) {
        // The old slot stays locked for ever; it is left, not freed.
        fresh->sink = copied->sink;
        fresh->context = copied->context;
        slotPointer() = fresh;
    }
    g_lockedForFork = false;
    g_direct = true;
}

void OV_LogManager::emit(ACE_Log_Priority priority, const char* file, int line, const char* literal,
                         ...) {
    if (literal == nullptr || inSink) {
        return;
    }
    // Taken first, before anything here can change errno.
    const int lastError = ACE_Log_Msg::last_error_adapter();

    va_list ap;
    va_start(ap, literal);
    {
        SinkSlot& slot = sinkSlot();
        std::shared_lock<std::shared_mutex> lock(slot.mutex);
        if (slot.sink != nullptr) {
            formatAndSink(slot.sink, slot.context, priority, literal, ap);
            va_end(ap);
            return;
        }
    }

    if (g_direct.load(std::memory_order_relaxed)) {
        char text[1024];
        const int n = std::vsnprintf(text, sizeof text - 1, literal, ap);
        va_end(ap);
        if (n > 0) {
            size_t length = std::min(static_cast<size_t>(n), sizeof text - 2);
            while (length > 0 && text[length - 1] == '\n') {
                --length;
            }
            text[length++] = '\n';
            const ssize_t written = ::write(STDERR_FILENO, text, length);
            (void)written;
        }
        return;
    }
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    if (log != nullptr) {
        log->conditional_set(baseName(file), line, 0, lastError);
        try {
            std::string format;
            logFormat(format, literal);
            log->log(format.c_str(), priority, ap);
        } catch (const std::exception&) {
            // Nothing sensible to report a failed log record to.
        }
    }
    va_end(ap);
}

void OV_Trace::enter() {
    OV_LogManager::emit(LM_TRACE, file_, line_, "KtSdk, [status = Enter, function = %s, line = %d]",
                        function_ != nullptr ? function_ : "", line_);
}

void OV_Trace::leave() {
    OV_LogManager::emit(LM_TRACE, file_, line_, "KtSdk, [status = Leave, function = %s, line = %d]",
                        function_ != nullptr ? function_ : "", line_);
}

extern "C" {

KTSDK_EXPORT void KtSdk_SetLogLevel(ACE_Log_Priority level) {
    OV_LogManager::setLevel(level);
}

KTSDK_EXPORT ACE_Log_Priority KtSdk_GetLogLevel(void) {
    return OV_LogManager::level();
}

KTSDK_EXPORT void KtSdk_SetLogSink(KtSdk_LogSink sink, void* context) {
    OV_LogManager::setSink(sink, context);
}
}
