// A child program for tests and benchmarks, always reaped: the destructor kills what is
// still running. Between fork and exec the child only makes async-signal-safe calls,
// since the parent has threads, and it dies with the thread that started it, so no
// child outlives a crashed test.
#ifndef KTSDK_TESTS_CHILDPROCESS_H
#define KTSDK_TESTS_CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/EventLog.h"

namespace kttest {

class ChildProcess {
  public:
    // The number under which Options::passFd is open in the child.
    static constexpr int kPassedFd = 3;

    struct Options {
        std::vector<std::string> args;      // argv[1..]
        std::vector<std::string> extraEnv;  // NAME=VALUE added to this process's environment
        int stdoutFd = -1;                  // -1: /dev/null
        int stderrFd = -1;                  // -1: this process's stderr
        int passFd = -1;                    // kept open in the child as kPassedFd
    };

    ChildProcess() = default;
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False, with the reason in *why, when it could not be started.
    bool start(const std::string& path, const Options& options, std::string* why = nullptr);
    bool signal(int sig) const;
    bool running();
    // The wait status, once the child has ended within the timeout.
    bool wait(int& status, std::chrono::milliseconds timeout = kWait);
    // SIGKILL and reap, when it still runs.
    void kill();
    pid_t pid() const { return pid_; }

  private:
    bool reaped();

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// "exit 0", "signal Killed", ...
std::string describeStatus(int status);

// Waits for one byte on fd (a pipe from a child) until the deadline; the byte, or -1.
int readByte(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace kttest

#endif
