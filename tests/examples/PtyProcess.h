// A program on a pseudo-terminal, driven as a person at the keyboard would: keys go in, and
// what it writes is kept both raw (escape sequences and all) and as the lines a terminal
// would show (carriage returns overwrite, erase sequences erase). Every wait has a deadline;
// a child still running at the end is killed.
#ifndef KTSDK_TESTS_EXAMPLES_PTYPROCESS_H
#define KTSDK_TESTS_EXAMPLES_PTYPROCESS_H

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

class PtyProcess {
  public:
    using Clock = std::chrono::steady_clock;

    PtyProcess() = default;
    ~PtyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // env: variables to set over ours; an empty value removes the variable.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* why) {
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            if (env.count(var.substr(0, var.find('='))) == 0) {
                vars.push_back(var);
            }
        }
        for (const auto& kv : env) {
            if (!kv.second.empty()) {
                vars.push_back(kv.first + "=" + kv.second);
            }
        }
        // Everything the child needs is made before the fork.
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& v : vars) {
            envp.push_back(const_cast<char*>(v.c_str()));
        }
        envp.push_back(nullptr);
        winsize size = {};
        size.ws_row = 24;
        size.ws_col = 80;
        const pid_t pid = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid < 0) {
            *why = std::string("forkpty: ") + std::strerror(errno);
            return false;
        }
        if (pid == 0) {
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        pid_ = pid;
        return true;
    }

    bool type(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits for a shown line, from the first one not yet passed over, that contains text;
    // the lines up to it are passed over. The line goes to *line.
    ::testing::AssertionResult expectLine(const std::string& text, std::string* line = nullptr,
                                          std::chrono::seconds wait = std::chrono::seconds(20)) {
        const Clock::time_point deadline = Clock::now() + wait;
        for (;;) {
            for (size_t i = next_; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos) {
                    next_ = i + 1;
                    if (line != nullptr) {
                        *line = lines_[i];
                    }
                    return ::testing::AssertionSuccess();
                }
            }
            if (!readSome(deadline)) {
                return ::testing::AssertionFailure()
                       << "the terminal never showed a line with \"" << text << "\"" << shown();
            }
        }
    }

    // Waits until the line the cursor is on (the edit line) reads exactly text.
    ::testing::AssertionResult expectEditLine(
        const std::string& text, std::chrono::seconds wait = std::chrono::seconds(20)) {
        const Clock::time_point deadline = Clock::now() + wait;
        while (line_ != text) {
            if (!readSome(deadline)) {
                return ::testing::AssertionFailure() << "the edit line never read \"" << text
                                                     << "\" but \"" << line_ << "\"" << shown();
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Its exit code (128 + the signal that ended it), or -1 when it did not end in time.
    int exitStatus(std::chrono::seconds wait = std::chrono::seconds(20)) {
        const Clock::time_point deadline = Clock::now() + wait;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // Reading keeps the child from blocking on a full terminal; the read waits for
            // output or the child's end (the terminal closes with it).
            if (!readSome(std::min(deadline, Clock::now() + std::chrono::milliseconds(100))) &&
                Clock::now() >= deadline) {
                return -1;
            }
        }
        return status_;
    }

    const std::string& raw() const { return raw_; }
    std::string shown() const {
        std::string out = "\n--- terminal\n";
        for (const std::string& line : lines_) {
            out += line + "\n";
        }
        return out + line_ + "\n---";
    }

  private:
    // Reads what has come, or waits for it until the deadline; false at the deadline or
    // once the terminal is closed.
    bool readSome(Clock::time_point deadline) {
        if (closed_) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p = {master_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0) {
            closed_ = n == 0 || errno != EINTR;
            return !closed_;
        }
        raw_.append(chunk, static_cast<size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
            feed(chunk[i]);
        }
        return true;
    }

    // A terminal's handling of one line, as far as the programs here need it.
    void feed(char c) {
        if (!escape_.empty()) {
            escape_ += c;
            const bool csi = escape_.size() > 1 && escape_[1] == '[';
            if (escape_.size() == 2 && !csi) {
                escape_.clear();  // ESC and one character
            } else if (csi && escape_.size() > 2 && c >= 0x40 && c <= 0x7e) {
                control(escape_.substr(2, escape_.size() - 3), c);
                escape_.clear();
            }
            return;
        }
        switch (c) {
            case '\033':
                escape_ = c;
                break;
            case '\r':
                column_ = 0;
                break;
            case '\n':
                lines_.push_back(line_);
                line_.clear();
                column_ = 0;
                break;
            case '\b':
                column_ = column_ > 0 ? column_ - 1 : 0;
                break;
            case '\a':
                break;
            default:
                if (column_ < line_.size()) {
                    line_[column_] = c;
                } else {
                    line_.append(column_ - line_.size(), ' ');
                    line_ += c;
                }
                ++column_;
                break;
        }
    }

    void control(const std::string& params, char final) {
        if (final == 'K' || final == 'J') {
            line_.resize(std::min(line_.size(), column_));
        } else if (final == 'G') {
            column_ = params.empty() ? 0 : static_cast<size_t>(std::stoi(params) - 1);
        } else if (final == 'C') {
            column_ += params.empty() ? 1 : static_cast<size_t>(std::stoi(params));
        } else if (final == 'D') {
            const size_t by = params.empty() ? 1 : static_cast<size_t>(std::stoi(params));
            column_ = column_ > by ? column_ - by : 0;
        }
        // Colours and moves to other rows leave the text of this one as it is.
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    bool closed_ = false;
    std::string raw_;
    std::vector<std::string> lines_;
    std::string line_;
    size_t column_ = 0;
    size_t next_ = 0;
    std::string escape_;
};

#endif
