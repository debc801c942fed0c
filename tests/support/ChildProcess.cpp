/*
 * Forks and execs a program with chosen descriptors and environment, then tracks it through one
 * pid until its end is collected. start() sets pid_; whichever of running(), wait() or kill()
 * first sees the end stores the status and puts pid_ back to -1, so a later wait() still gets the
 * status and a new start() is accepted. Nothing here locks, so calls on one object must not
 * overlap. The free functions put a wait status into words and read a pipe byte by byte.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace kttest {

bool ChildProcess::start(const std::string& path, const Options& options, std::string* why) {
    const auto fail = [why](const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    if (pid_ > 0) {
        return fail("already running");
    }
    if (::access(path.c_str(), X_OK) != 0) {
        return fail("no program at " + path);
    }
    // Everything the child needs is built here.
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // Pointers are taken once argStore has its final size: growth would move the strings and leave
    // argv dangling.
    for (std::string& a : argStore) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore(options.extraEnv);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        // The test runner's settings (filters, shards, output files) are not the
        // child's: a child test program picks its own.
        if (std::strncmp(*e, "GTEST_", 6) != 0 &&
            std::strncmp(*e, "TEST_PREMATURE_EXIT_FILE=", 25) != 0) {
            envp.push_back(*e);
        }
    }
    for (std::string& e : envStore) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        return fail(std::string("/dev/null: ") + std::strerror(errno));
    }
    const int stdoutFd = options.stdoutFd >= 0 ? options.stdoutFd : devNull;
    const int stderrFd = options.stderrFd;
    const int passFd = options.passFd;
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent for a parent that died before prctl ran; a changed parent
        // pid reveals that case.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (::dup2(devNull, 0) < 0 || ::dup2(stdoutFd, 1) < 0 ||
            (stderrFd >= 0 && ::dup2(stderrFd, 2) < 0) ||
            (passFd >= 0 && ::dup2(passFd, kPassedFd) < 0)) {
            ::_exit(127);
        }
        // dup2 onto itself leaves close-on-exec set.
        if (passFd == kPassedFd && ::fcntl(kPassedFd, F_SETFD, 0) != 0) {
            ::_exit(127);
        }
        // The library's sockets and the other pipes of this process stay here.
        const int firstClosed = passFd >= 0 ? kPassedFd + 1 : 3;
        // With a passed descriptor closing starts at 4, otherwise at 3. If close_range fails, as
        // on a kernel without it, the loop closes numbers up to 65535 one by one.
        if (::close_range(static_cast<unsigned>(firstClosed), ~0u, 0) != 0) {
            for (int fd = firstClosed; fd < 65536; ++fd) {
                ::close(fd);
            }
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved first, because close() may overwrite errno.
    const int forkError = errno;
    ::close(devNull);
    if (pid < 0) {
        return fail(std::string("fork: ") + std::strerror(forkError));
    }
    pid_ = pid;
    ended_ = false;
    // True means that the fork worked; a failed dup2 or execve in the child shows up later as exit
    // status 127.
    return true;
}

// Without the guard, kill() on pid -1 would signal every process this one may signal.
bool ChildProcess::signal(int sig) const {
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

bool ChildProcess::running() {
    return pid_ > 0 && !reaped();
}

bool ChildProcess::wait(int& status, std::chrono::milliseconds timeout) {
    // No descriptor tells of a child's end, so this polls, up to the deadline.
    if (!ended_ && !(pid_ > 0 && eventually([&] { return reaped(); }, timeout))) {
        return false;
    }
    status = status_;
    return true;
}

void ChildProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        ended_ = true;
        pid_ = -1;
    }
}

// Callers check pid_ > 0 first, since waitpid(-1) would collect some other child. With WNOHANG the
// result is 0 while the child still runs.
bool ChildProcess::reaped() {
    int s = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(pid_, &s, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return false;
    }
    status_ = s;
    ended_ = true;
    pid_ = -1;
    return true;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// The time left is worked out anew on each pass, so interrupted calls do not extend the deadline.
// A byte comes back as 0 to 255; timeout, end of file and errors all give -1.
int readByte(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        unsigned char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == 1 ? c : -1;
    }
}

}  // namespace kttest
