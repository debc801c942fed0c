// One-line diagnostics of the server. Internal to ktserver_core; the level is set through
// ktserver::setLogLevel (ServerEngine.h). Never pass a password or digest.
//
// Each line goes to stderr as "2026-12-26T09:30:00.123Z ktserver info: text" (the time in
// UTC), or, when stderr is connected to the systemd journal (a service's default), to the
// journal with the line's priority, which keeps the time itself.
#ifndef KTSERVER_SERVERLOG_H
#define KTSERVER_SERVERLOG_H

#include <cstddef>
#include <functional>
#include <ctime>
#include <string>

#include "ServerEngine.h"

namespace ktserver {

bool logAdmits(LogLevel level);
void logLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A value a client sent, fit for a log line: control characters (C0, DEL and C1), line
// and paragraph separators, bytes that are not UTF-8 and the backslash itself shown as
// escapes (\n, \x1b, \u2028, \\), so that no client can begin a line of its own or
// pass bytes to whoever reads the log. Past `most` bytes of the value, "..." stands for
// the rest.
std::string logText(const std::string& value, std::size_t most = 200);

// For tests: while set, each line (without its newline) goes to `sink` instead of stderr,
// from whatever thread logs it; an empty function sends them to stderr again.
void setLogSink(std::function<void(const std::string& line)> sink);
// Whether fd is the stream that $JOURNAL_STREAM ("DEVICE:INODE", as systemd sets it for a
// service) names.
bool streamIsJournal(int fd, const char* journalStream);
// "2026-12-26T09:30:00.123Z" for the given time.
std::string isoTime(const timespec& at);

}  // namespace ktserver

#define KTS_LOG(level, ...)                          \
    do {                                             \
        if (::ktserver::logAdmits(level)) {          \
            ::ktserver::logLine(level, __VA_ARGS__); \
        }                                            \
    } while (0)

#endif
