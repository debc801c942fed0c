/*
 * Runs the server as a child with its stdout on a pipe and its stderr in a file. start() blocks
 * until the first stdout line yields the port, and readLine() continues on the same pipe from
 * there. The stop methods send SIGTERM and collect the exit status, while the stderr file is read
 * afresh whenever its text is wanted, also for failure reasons.
 */
#include "support/KtServerProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kttest {

namespace {

// The process id separates concurrent test programs and the serial separates servers within one:
// the first call in process 4321 gives "/tmp/ktserver_4321_1.log" when TMPDIR is unset or empty.
std::string temporaryLogPath() {
    static int serial = 0;
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ktserver_" +
           std::to_string(::getpid()) + "_" + std::to_string(++serial) + ".log";
}

bool failWith(std::string* why, const std::string& reason) {
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

}  // namespace

KtServerProcess::~KtServerProcess() {
    process_.kill();
    if (outRead_ >= 0) {
        ::close(outRead_);
    }
}

std::string KtServerProcess::programPath() {
    return KTSERVER_PATH;
}

bool KtServerProcess::start(const std::vector<std::string>& args, const std::string& stderrPath,
                            std::string* why, std::chrono::milliseconds timeout) {
    const auto fail = [why](const std::string& reason) { return failWith(why, reason); };
    stderrPath_ = stderrPath.empty() ? temporaryLogPath() : stderrPath;
    const int log = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int out[2];
    if (log < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        if (log >= 0) {
            ::close(log);
        }
        return fail("cannot make the server's pipes");
    }
    ChildProcess::Options options;
    options.args = args;
    options.extraEnv = extraEnv_;
    options.stdoutFd = out[1];
    options.stderrFd = log;
    std::string reason;
    // This process closes its copy of the pipe's write end right afterwards; while it stayed open,
    // a server that died early would not show as end of file and the read would last until the
    // deadline.
    const bool started = process_.start(programPath(), options, &reason);
    ::close(out[1]);
    ::close(log);
    // A repeated start() replaces the previous server's pipe.
    if (outRead_ >= 0) {
        ::close(outRead_);
    }
    outRead_ = out[0];
    if (!started) {
        return fail("cannot start ktserver: " + reason);
    }
    // One deadline covers the whole line, not each byte.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (int c = readByte(outRead_, deadline); c >= 0 && c != '\n';
         c = readByte(outRead_, deadline)) {
        line.push_back(static_cast<char>(c));
    }
    const std::string prefix = "ktserver listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return fail("ktserver printed \"" + line + "\"; stderr: " + stderrText());
    }
    // The prefix is 32 characters long, so a line ending in ":45123" gives 45123. atoi() gives 0
    // when no digits follow, which the next check rejects.
    port_ = std::atoi(line.c_str() + prefix.size());
    if (port_ <= 0) {
        return fail("no port in \"" + line + "\"");
    }
    return true;
}

bool KtServerProcess::stop(int* status, std::chrono::milliseconds timeout) {
    int s = 0;
    // For a server that has already ended, wait() hands over the stored status without delay.
    if (!process_.running()) {
        process_.wait(s, timeout);
        if (status != nullptr) {
            *status = s;
        }
        return false;
    }
    process_.signal(SIGTERM);
    if (!process_.wait(s, timeout)) {
        return false;
    }
    if (status != nullptr) {
        *status = s;
    }
    return true;
}

bool KtServerProcess::stopCleanly(std::string* why, std::chrono::milliseconds timeout) {
    const auto fail = [why](const std::string& reason) { return failWith(why, reason); };
    // Asked before stop(), whose false result alone does not tell an early end from a timeout.
    const bool wasRunning = process_.running();
    int status = 0;
    if (!stop(&status, timeout)) {
        return wasRunning ? fail("ktserver did not exit after SIGTERM")
                          : fail("ktserver ended early with " + describeStatus(status) +
                                 "; stderr: " + stderrText());
    }
    // Death by the SIGTERM itself also counts as unclean: the server has to handle the signal and
    // exit with 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("ktserver ended with " + describeStatus(status) + "; stderr: " + stderrText());
    }
    return true;
}

// On false, *line keeps whatever part of the line had arrived.
bool KtServerProcess::readLine(std::string* line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    line->clear();
    for (;;) {
        const int c = readByte(outRead_, deadline);
        if (c < 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        line->push_back(static_cast<char>(c));
    }
}

// Gives an empty string when the file cannot be opened.
std::string KtServerProcess::stderrText() const {
    std::ifstream in(stderrPath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> KtServerProcess::sanitizerLines() const {
    std::istringstream text(stderrText());
    std::vector<std::string> found;
    std::string line;
    while (std::getline(text, line)) {
        if (line.find("Sanitizer") != std::string::npos ||
            line.find("runtime error") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

}  // namespace kttest
