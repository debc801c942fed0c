// A child program with optional pipes on its stdin and stdout, for starting a server and
// driving clients; every wait on it has a deadline.
#ifndef KTCHAT_SUBPROCESS_H
#define KTCHAT_SUBPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "EventQueue.h"

namespace ktchat {

class Subprocess {
  public:
    struct Options {
        bool pipeStdin = false;
        bool pipeStdout = true;
        bool pipeStderr = false;
        std::string stderrPath;  // without a pipe; empty: the child shares our stderr
    };

    Subprocess() = default;
    // Kills (SIGKILL) and reaps a child still running.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool start(const std::vector<std::string>& argv, const Options& options, std::string* error);
    bool running() const { return pid_ > 0; }

    // One line of the child's stdout (stderr) without its newline; false at end of output
    // or at the deadline (timedOut() tells which).
    bool readLine(std::string& line, Deadline deadline) { return read(out_, line, deadline); }
    bool readErrorLine(std::string& line, Deadline deadline) { return read(err_, line, deadline); }
    bool timedOut() const { return timedOut_; }
    // Everything read from stdout (stderr) so far, for diagnostics.
    const std::string& transcript() const { return out_.seen; }
    const std::string& errors() const { return err_.seen; }

    bool write(const std::string& text);
    void closeStdin();
    bool signal(int sig);
    // Waits for the child to end: *status is its exit code, or 128 + the signal that
    // ended it. False at the deadline (the child keeps running).
    bool wait(Deadline deadline, int* status);
    // SIGTERM, then SIGKILL if it has not ended by the deadline.
    int stop(Deadline deadline);

  private:
    struct Channel {
        int fd = -1;
        std::string buffered;
        std::string seen;
    };
    bool read(Channel& channel, std::string& line, Deadline deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    Channel out_;
    Channel err_;
    bool timedOut_ = false;
};

}  // namespace ktchat

#endif
