/*
 * Filters the server's diagnostics by a process-wide threshold and writes each as one line to a
 * test sink, the systemd journal or stderr, in that order of preference. The KTS_LOG macro asks
 * logAdmits first, because logLine does not check the threshold itself. The level and the sink
 * flag are atomics, so any thread may log while another changes them; the sink itself is used
 * under its mutex. Text from clients goes through logText before it is logged, since logLine
 * escapes nothing.
 */
#include "ServerLog.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ktserver {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
// Lets logLine skip the mutex while no sink is set; g_sink is tested again under the lock, as it
// may have been cleared in between.
std::atomic<bool> g_sinking{false};
std::mutex g_sinkMutex;
std::function<void(const std::string&)> g_sink;  // guarded by g_sinkMutex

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
    // Off needs its own test: as a message level its value 4 would pass every threshold. As the
    // threshold it stops everything, since Error is only 3.
    return level != LogLevel::Off && static_cast<int>(level) >= g_level.load();
}

bool streamIsJournal(int fd, const char* journalStream) {
    if (journalStream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat st;
    // Both numbers must parse and match, because a process can inherit the variable while its
    // stderr has been redirected elsewhere.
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
    // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut, not rounded: 123999999
    // gives .123.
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
    // Text beyond 1023 bytes is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (g_sinking.load()) {
        // Held while the sink runs, so a sink must not log or call setLogSink itself. In return,
        // once setLogSink is back, the old sink is no longer running.
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        if (g_sink) {
            g_sink(std::string("ktserver ") + levelName(level) + ": " + text);
            return;
        }
    }
    if (toJournal()) {
        sd_journal_send("MESSAGE=%s", text, "PRIORITY=%d", priorityOf(level),
                        "SYSLOG_IDENTIFIER=ktserver", nullptr);
        return;
    }
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(stderr, "%s ktserver %s: %s\n", isoTime(now).c_str(), levelName(level), text);
}

void setLogSink(std::function<void(const std::string& line)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
    g_sinking.store(static_cast<bool>(g_sink));
}

namespace {

// The length of the UTF-8 sequence at `at` (its lead byte and its continuations, no
// overlong or surrogate form, nothing above U+10FFFF), or 0 when it is not one.
std::size_t utf8Length(const std::string& s, std::size_t at, unsigned* code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned lead = byte(at);
    std::size_t n = 0;
    unsigned value = 0;
    unsigned least = 0;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        // `least` is the smallest code point that needs n bytes, which exposes overlong forms: C0
        // AF decodes to 0x2f, below 0x80, and is refused.
        n = 2, value = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        n = 3, value = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        n = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + n > s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20ac.
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    *code = value;
    return n;
}

}  // namespace

std::string logText(const std::string& value, std::size_t most) {
    std::string out;
    out.reserve(std::min(value.size(), most) + 8);
    char escape[12];
    std::size_t at = 0;
    // `most` counts bytes of the value, not of the output, and is tested only between characters:
    // a three-byte character starting at 199 is still taken whole with a limit of 200.
    while (at < value.size() && at < most) {
        unsigned code = 0;
        const std::size_t n = utf8Length(value, at, &code);
        if (n == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(value[at]));
            out += escape;
            // Skips one byte only, so a valid character right after a bad byte is still
            // recognised.
            ++at;
            continue;
        }
        if (code == '\\') {
            // Doubled so that a backslash and an n sent by a client cannot be taken for an escaped
            // newline.
            out += "\\\\";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x20 || code == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", code);
            out += escape;
        } else if ((code >= 0x80 && code < 0xa0) || code == 0x2028 || code == 0x2029) {
            std::snprintf(escape, sizeof escape, "\\u%04x", code);
            out += escape;
        } else {
            out.append(value, at, n);
        }
        at += n;
    }
    if (at < value.size()) {
        out += "...";
    }
    return out;
}

}  // namespace ktserver
