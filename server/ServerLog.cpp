#include "ServerLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace ktserver {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
        case LogLevel::Off:
            break;
    }
    return "";
}

}  // namespace

void setLogLevel(LogLevel level) {
    g_level.store(static_cast<int>(level));
}

LogLevel logLevel() {
    return static_cast<LogLevel>(g_level.load());
}

bool logAdmits(LogLevel level) {
    return level != LogLevel::Off && static_cast<int>(level) >= g_level.load();
}

void logLine(LogLevel level, const char* format, ...) {
    // Formatted first, then written with one call, so lines of two threads never mix.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "ktserver %s: %s\n", levelName(level), text);
}

}  // namespace ktserver
