// Why connecting to the server failed. The library reports an unreachable server and a
// refused login alike (error code 11); its log records tell the two apart, so the
// programs watch them through the library's log sink.
#ifndef KTCHAT_CONNECTIONLOG_H
#define KTCHAT_CONNECTIONLOG_H

#include <ace/Log_Priority.h>

#include <mutex>
#include <string>

namespace ktchat {

class ConnectionLog {
  public:
    // Becomes the library's log sink; with forward, every record the library writes (at
    // the level it was given) also goes to stderr.
    explicit ConnectionLog(bool forward);
    // Hands the library a sink that needs no object: it may log while it unloads.
    ~ConnectionLog();
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;

    // Forgets what was seen; called before the step whose failure is to be explained.
    void clear();

    // What the records seen since clear() say, for user's failed step: "cannot reach the
    // server at H:P (reason)", "TLS with the server at H:P failed: REASON" (its
    // certificate refused, or a handshake that failed, with the hint that the server may
    // not speak TLS) or "login refused for user U (...)", with the
    // matching exit code in *exitCode; empty (and *exitCode untouched) when they said none.
    std::string explain(const std::string& user, int* exitCode) const;

  private:
    enum class Cause { None, Unreachable, TlsFailed, LoginRefused };

    static void sink(ACE_Log_Priority priority, const char* line, void* context);
    void note(const char* line);

    const bool forward_;
    mutable std::mutex mutex_;
    Cause cause_ = Cause::None;
    std::string server_;  // of an unreachable server, as the library wrote it
    int error_ = 0;       // its errno
    std::string reason_;  // why TLS failed, as the library wrote it
};

}  // namespace ktchat

#endif
