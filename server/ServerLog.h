// One-line diagnostics of the server. Internal to ktserver_core; the level is set through
// ktserver::setLogLevel (ServerEngine.h). Never pass a password or digest.
//
// Each line goes to stderr as "2026-12-26T09:30:00.123Z ktserver info: text" (the time in
// UTC), or, when stderr is connected to the systemd journal (a service's default), to the
// journal with the line's priority, which keeps the time itself.
#ifndef KTSERVER_SERVERLOG_H
#define KTSERVER_SERVERLOG_H

#include <ctime>
#include <string>

#include "ServerEngine.h"

namespace ktserver {

bool logAdmits(LogLevel level);
void logLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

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
