// The ktserver program of this build as a child process, for tests and benchmarks that
// need the real binary: started with the given arguments, its "ktserver listening on
// 127.0.0.1:P" line read from its stdout, its stderr kept in a file, stopped with SIGTERM.
// Every wait has a deadline; the destructor kills a server still running.
#ifndef KTSDK_TESTS_KTSERVERPROCESS_H
#define KTSDK_TESTS_KTSERVERPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/EventLog.h"

namespace kttest {

class KtServerProcess {
  public:
    KtServerProcess() = default;
    ~KtServerProcess();
    KtServerProcess(const KtServerProcess&) = delete;
    KtServerProcess& operator=(const KtServerProcess&) = delete;

    // The ktserver of this build.
    static std::string programPath();

    // NAME=VALUE variables the next start() adds to the server's environment.
    void setEnvironment(std::vector<std::string> extraEnv) { extraEnv_ = std::move(extraEnv); }

    // Starts it and waits up to `timeout` for the listening line. Its stderr goes to
    // stderrPath (truncated), or to a new file in the temporary directory when empty.
    // False, with the reason and what the server wrote in *why, when it does not listen.
    bool start(const std::vector<std::string>& args, const std::string& stderrPath = "",
               std::string* why = nullptr, std::chrono::milliseconds timeout = kWait);
    // SIGTERM, then waits up to `timeout` for the end: false when it had ended before
    // (see *status) or does not end in time (it keeps running until kill()).
    bool stop(int* status = nullptr, std::chrono::milliseconds timeout = kWait);
    // stop() expecting the orderly exit 0; false with the reason in *why.
    bool stopCleanly(std::string* why = nullptr, std::chrono::milliseconds timeout = kWait);
    void kill() { process_.kill(); }

    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next line the server writes to its stdout after the listening line (such as
    // "ktserver metrics on http://H:P/metrics"); false when none comes within `timeout`.
    bool readLine(std::string* line, std::chrono::milliseconds timeout = kWait);

    const std::string& stderrPath() const { return stderrPath_; }
    std::string stderrText() const;
    // The lines of its stderr that a sanitizer wrote; none in a clean run.
    std::vector<std::string> sanitizerLines() const;

  private:
    ChildProcess process_;
    int outRead_ = -1;
    int port_ = 0;
    std::string stderrPath_;
    std::vector<std::string> extraEnv_;
};

}  // namespace kttest

#endif
