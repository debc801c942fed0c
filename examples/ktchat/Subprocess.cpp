/*
 * Starts a program with posix_spawn and talks to it over pipes. start() stores the child's pid and
 * the parent's pipe ends, read() turns a channel's bytes into lines, and wait() or the destructor
 * reaps the child. A pid_ above zero means a child not yet reaped; without one, signal(), wait()
 * and stop() have no effect. The output channels do not depend on pid_, so lines left in a pipe
 * can still be read after wait() has returned.
 */
#include "Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ktchat {

namespace {

// Clamped to 0..60000 to fit poll()'s int argument; with a deadline further off, read() simply
// polls again.
int millisecondsUntil(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

// Skips -1, so callers can list pipes that were never opened.
void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace

Subprocess::~Subprocess() {
    closeStdin();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught, so this wait needs no deadline; it is only retried when a
        // signal interrupts it.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeAll({out_.fd, err_.fd});
}

// The members change only once the spawn has succeeded, so a failed start leaves the object as it
// was. error may be null.
bool Subprocess::start(const std::vector<std::string>& argv, const Options& options,
                       std::string* error) {
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (argv.empty() || pid_ > 0) {
        if (error != nullptr) {
            *error = argv.empty() ? "nothing to start" : "already running";
        }
        return false;
    }
    // O_CLOEXEC keeps the original descriptors out of the child, which gets just the duplicates
    // made below. A child that inherited the write end of its own stdin would never see end of
    // input.
    if ((options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
        (options.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.pipeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        if (error != nullptr) {
            *error = std::string("pipe: ") + std::strerror(errno);
        }
        closeAll({inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]});
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeStdin) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    }
    if (options.pipeStdout) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    }
    if (options.pipeStderr) {
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    } else if (!options.stderrPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn takes args[0] as a path without searching PATH, and returns its error number
    // instead of setting errno.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are the child's now.
    closeAll({inPipe[0], outPipe[1], errPipe[1]});
    if (rc != 0) {
        closeAll({inPipe[1], outPipe[0], errPipe[0]});
        if (error != nullptr) {
            *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        }
        return false;
    }
    pid_ = pid;
    in_ = inPipe[1];
    out_ = Channel();
    out_.fd = outPipe[0];
    err_ = Channel();
    err_.fd = errPipe[0];
    return true;
}

bool Subprocess::read(Channel& channel, std::string& line, Deadline deadline) {
    timedOut_ = false;
    for (;;) {
        // The buffer is searched before the clock is looked at, so a line already received is
        // returned even after the deadline.
        const size_t newline = channel.buffered.find('\n');
        if (newline != std::string::npos) {
            line = channel.buffered.substr(0, newline);
            channel.buffered.erase(0, newline + 1);
            return true;
        }
        if (channel.fd < 0) {
            return false;
        }
        pollfd pfd = {channel.fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            // poll() may have stopped at the 60-second cap with time still left, so the clock
            // decides whether this is a time-out.
            if (Clock::now() >= deadline) {
                timedOut_ = true;
                return false;
            }
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(channel.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of output and a read error both close the channel. Later calls hand out what is
        // buffered, then return false with timedOut_ unset.
        if (n <= 0) {
            ::close(channel.fd);
            channel.fd = -1;
            // A last line without its newline still counts.
            if (!channel.buffered.empty()) {
                line.swap(channel.buffered);
                channel.buffered.clear();
                return true;
            }
            return false;
        }
        channel.buffered.append(chunk, static_cast<size_t>(n));
        channel.seen.append(chunk, static_cast<size_t>(n));
    }
}

bool Subprocess::write(const std::string& text) {
    size_t done = 0;
    // A pipe may take just part of the text, so the rest is offered again from done.
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return in_ >= 0;
}

void Subprocess::closeStdin() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

bool Subprocess::signal(int sig) {
    // The check on pid_ matters: kill() with -1 would signal every process we may signal.
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

bool Subprocess::wait(Deadline deadline, int* status) {
    if (pid_ <= 0) {
        return false;
    }
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // Once reaped, the pid may be given to another process, so it is forgotten at once. A
            // child ended by SIGKILL (9) yields status 137.
            pid_ = -1;
            if (status != nullptr) {
                *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            return true;
        }
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return false;
        }
        // Checked after waitpid(), so a deadline already past still collects a child that has
        // ended.
        if (Clock::now() >= deadline) {
            return false;
        }
        // No descriptor tells of a child's end portably; a short nap bounds the delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns the status as wait() gives it, or -1 if there was no child or none could be collected.
// After SIGKILL it waits up to 5 seconds more.
int Subprocess::stop(Deadline deadline) {
    int status = -1;
    if (pid_ <= 0) {
        return status;
    }
    signal(SIGTERM);
    if (!wait(deadline, &status)) {
        signal(SIGKILL);
        wait(Clock::now() + std::chrono::seconds(5), &status);
    }
    return status;
}

}  // namespace ktchat
