#include "support/NatsServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kttest {

namespace {

bool failWith(std::string* why, const std::string& reason) {
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

}  // namespace

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

NatsServerProcess::~NatsServerProcess() {
    process_.kill();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string NatsServerProcess::programPath() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/usr/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/nats-server";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

bool NatsServerProcess::start(std::string* why, std::chrono::milliseconds timeout) {
    if (dir_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kt_nats_XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            return failWith(why, "cannot make a store folder");
        }
        dir_ = pattern;
    }
    port_ = freeLoopbackPort();
    return launch(why, timeout);
}

bool NatsServerProcess::restart(std::string* why, std::chrono::milliseconds timeout) {
    stop(timeout);
    return launch(why, timeout);
}

void NatsServerProcess::stop(std::chrono::milliseconds timeout) {
    if (process_.running()) {
        process_.signal(SIGTERM);
        int status = 0;
        if (!process_.wait(status, timeout)) {
            process_.kill();
        }
    }
}

bool NatsServerProcess::launch(std::string* why, std::chrono::milliseconds timeout) {
    const std::string program = programPath();
    if (program.empty()) {
        return failWith(why, "nats-server is not installed");
    }
    const std::string logPath = dir_ + "/server.log";
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) {
        return failWith(why, "cannot write " + logPath);
    }
    ChildProcess::Options options;
    options.args = {"-js", "-sd", dir_ + "/store", "-a", "127.0.0.1", "-p", std::to_string(port_)};
    options.stderrFd = log;
    std::string reason;
    const bool started = process_.start(program, options, &reason);
    ::close(log);
    if (!started) {
        return failWith(why, "cannot start nats-server: " + reason);
    }
    // It says so once the client port listens and JetStream has its store.
    const bool ready = eventually(
        [this] {
            return logText().find("Server is ready") != std::string::npos || !process_.running();
        },
        timeout);
    if (!ready || !process_.running()) {
        process_.kill();
        return failWith(why, "nats-server did not get ready:\n" + logText());
    }
    return true;
}

std::string NatsServerProcess::logText() const {
    std::ifstream in(dir_ + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kttest
