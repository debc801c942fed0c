// One-line diagnostics of the server on stderr. Internal to ktserver_core; the level is
// set through ktserver::setLogLevel (ServerEngine.h). Never pass a password or digest.
#ifndef KTSERVER_SERVERLOG_H
#define KTSERVER_SERVERLOG_H

#include "ServerEngine.h"

namespace ktserver {

bool logAdmits(LogLevel level);
void logLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ktserver

#define KTS_LOG(level, ...)                          \
    do {                                             \
        if (::ktserver::logAdmits(level)) {          \
            ::ktserver::logLine(level, __VA_ARGS__); \
        }                                            \
    } while (0)

#endif
