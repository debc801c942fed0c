#include "ServerLog.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return LOG_DEBUG;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Warning:
            return LOG_WARNING;
        default:
            return LOG_ERR;
    }
}

// Decided once: a service's stderr stays where systemd put it.
bool toJournal() {
    static const bool journal = streamIsJournal(2, std::getenv("JOURNAL_STREAM"));
    return journal;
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

bool streamIsJournal(int fd, const char* journalStream) {
    if (journalStream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat st;
    return std::sscanf(journalStream, "%llu:%llu", &device, &inode) == 2 && ::fstat(fd, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string isoTime(const timespec& at) {
    std::tm utc = {};
    char text[64] = "";
    if (::gmtime_r(&at.tv_sec, &utc) == nullptr) {
        return "-";
    }
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>((at.tv_nsec / 1000000) % 1000));
    return text;
}

void logLine(LogLevel level, const char* format, ...) {
    // Formatted first, then written with one call, so lines of two threads never mix.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (toJournal()) {
        sd_journal_send("MESSAGE=%s", text, "PRIORITY=%d", priorityOf(level),
                        "SYSLOG_IDENTIFIER=ktserver", nullptr);
        return;
    }
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(stderr, "%s ktserver %s: %s\n", isoTime(now).c_str(), levelName(level), text);
}

}  // namespace ktserver
