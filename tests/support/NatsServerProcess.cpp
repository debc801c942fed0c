/*
 * Runs a nats-server child process out of a folder made with mkdtemp, which holds its config, log,
 * store and the nodes' secrets. start() picks the folder and a port, then launch() writes the
 * config, starts the program and polls the log until the server reports itself ready. start() and
 * restart() also read that log after a failed launch, to tell a taken port from other failures.
 * Folder, port and passwords outlive the process, so restart() brings back the same server.
 */
#include "support/NatsServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace kttest {

namespace {

bool failWith(std::string* why, const std::string& reason) {
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

// Binds a socket to port on the loopback address (0: one the kernel picks) and lets it
// go again: the port it had, or 0 when somebody holds it.
int bindLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof addr;
    int bound = 0;
    // With port 0 the number is known only after bind, so it is read back from the socket rather
    // than taken from the argument.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        bound = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // An unreadable file, or a low end of 1024 or less, counts as 32768.
    return in >> low && low > 1024 ? low : 32768;
}

// launch() empties the log before it starts the server, so a match comes from the latest run.
bool addressInUse(const std::string& log) {
    return log.find("address already in use") != std::string::npos;
}

std::string randomHex(std::size_t digits) {
    std::random_device random;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
        out.push_back(hex[random() % 16]);
    }
    return out;
}

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

}  // namespace

int freeLoopbackPort() {
    // Below the ephemeral range: a port the kernel picked for us would be free again once
    // closed, for any test's outgoing connection to take before nats-server binds it.
    static thread_local std::mt19937 random(std::random_device{}());
    const int low = 10000;
    const int high = ephemeralLow() - 1;
    // With a low end of 32768 the draw is from 10000 to 32767. A range that starts at 10001 or
    // lower leaves nothing to draw from; then, as after 100 taken ports, the kernel picks.
    if (high > low) {
        std::uniform_int_distribution<int> pick(low, high);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = bindLoopback(pick(random));
            if (port != 0) {
                return port;
            }
        }
    }
    return bindLoopback(0);
}

int freeLoopbackPorts(int count) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int base = freeLoopbackPort();
        // The last port, base + count - 1, has to lie below the ephemeral range. With count 3 and
        // a range from 32768, base 32765 passes (sum 32768) and 32766 does not (sum 32769).
        if (base <= 0 || base + count > ephemeralLow()) {
            continue;
        }
        // base itself was just found free, so counting starts at 1 and stops at the first
        // neighbour that is taken.
        int free = 1;
        while (free < count && bindLoopback(base + free) == base + free) {
            ++free;
        }
        if (free == count) {
            return base;
        }
    }
    return 0;
}

NatsServerProcess::~NatsServerProcess() {
    // The server has to be gone before its folder is removed, or it could still be writing there.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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

// The paths are just remembered here: url() changes its scheme at once, the server at its next
// launch, when writeConfig() adds the tls block.
void NatsServerProcess::useTls(const std::string& certFile, const std::string& keyFile) {
    tlsCert_ = certFile;
    tlsKey_ = keyFile;
}

namespace {

// The state letter of /proc/PID/stat ('T' once stopped), or 0.
char stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is the anchor: in "123 (nats-server) T 1" it is at index 16 and the state letter at 18.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

}  // namespace

void NatsServerProcess::pause() {
    if (process_.running()) {
        process_.signal(SIGSTOP);
        // Taken to heart only when it gets to run again: wait until it no longer does.
        eventually([this] { return stateOf(process_.pid()) == 'T'; });
    }
}

void NatsServerProcess::resume() {
    if (process_.pid() > 0) {
        process_.signal(SIGCONT);
    }
}

bool NatsServerProcess::writeConfig(std::string* why) {
    // Made once and then kept, so nodes that were given the key and password still fit after a
    // restart. nodePassword_ has to be set before nodeCredentials() reads it below.
    if (nodePassword_.empty()) {
        nodePassword_ = randomHex(24);
        intruderPassword_ = randomHex(24);
        clusterKey_ = randomHex(64);
        for (const auto& file : {std::make_pair("/cluster.key", clusterKey_),
                                 std::make_pair("/cluster.auth", nodeCredentials())}) {
            const std::string path = dir_ + file.first;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const std::string line = file.second + "\n";
            const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) ==
                                                static_cast<ssize_t>(line.size());
            if (fd >= 0) {
                ::close(fd);
            }
            if (!written) {
                return failWith(why, "cannot write " + path);
            }
        }
    }
    // The nodes' permissions as the docs give them; included from beside the config,
    // since nats-server reads an include relative to the file that names it.
    if (!copyFile(KTSDK_NATS_PERMISSIONS, dir_ + "/ktnode-permissions.conf")) {
        return failWith(why, std::string("cannot copy ") + KTSDK_NATS_PERMISSIONS);
    }
    std::ofstream conf(dir_ + "/nats.conf", std::ios::trunc);
    conf << "listen: 127.0.0.1:" << port_ << "\n"
         << "jetstream { store_dir: \"" << dir_ << "/store\" }\n"
         << "include \"ktnode-permissions.conf\"\n"
         << "authorization {\n  users = [\n"
         << "    { user: ktnode, password: \"" << nodePassword_
         << "\", permissions: $KTNODE_PERMISSIONS }\n"
         << "    { user: intruder, password: \"" << intruderPassword_ << "\" }\n  ]\n}\n";
    if (!tlsCert_.empty()) {
        conf << "tls { cert_file: \"" << tlsCert_ << "\", key_file: \"" << tlsKey_ << "\" }\n";
    }
    // Closing flushes what is still buffered, so a failed write shows in good() below.
    conf.close();
    return conf.good() || failWith(why, "cannot write " + dir_ + "/nats.conf");
}

bool NatsServerProcess::start(std::string* why, std::chrono::milliseconds timeout) {
    if (dir_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp writes the final name over the X's, so this has to be a modifiable buffer. dir_
        // is set on success, and a later start() reuses it.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kt_nats_XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            return failWith(why, "cannot make a store folder");
        }
        dir_ = pattern;
    }
    // Another test may take the port between the choice and the bind: then another one.
    for (int attempt = 0;; ++attempt) {
        port_ = freeLoopbackPort();
        if (launch(why, timeout)) {
            return true;
        }
        // Attempts 0 to 4 make five launches at most. A failure other than a taken port ends it at
        // once, as a new port would not help.
        if (attempt == 4 || !addressInUse(logText())) {
            return false;
        }
    }
}

bool NatsServerProcess::restart(std::string* why, std::chrono::milliseconds timeout) {
    stop(timeout);
    // The same port, as after an outage: should a connection hold it meanwhile, it is
    // tried again until the deadline.
    bool started = false;
    eventually(
        [&] {
            started = launch(why, timeout);
            return started || !addressInUse(logText());
        },
        timeout);
    // The wait also ends on a failure that is not a taken port, so its own result does not tell
    // success; started does.
    return started;
}

void NatsServerProcess::stop(std::chrono::milliseconds timeout) {
    if (process_.running()) {
        // A stopped process leaves SIGTERM pending until it is continued, so a paused server is
        // woken first.
        resume();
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
    // Truncated at each launch: a ready line left from the run before would end the wait below too
    // early.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) {
        return failWith(why, "cannot write " + logPath);
    }
    ChildProcess::Options options;
    if (!writeConfig(why)) {
        ::close(log);
        return false;
    }
    options.args = {"-c", dir_ + "/nats.conf"};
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
            // Looking at the process too ends the wait as soon as the server exits, for instance
            // when it cannot bind its port, instead of at the deadline.
            return logText().find("Server is ready") != std::string::npos || !process_.running();
        },
        timeout);
    if (!ready || !process_.running()) {
        process_.kill();
        return failWith(why, "nats-server did not get ready:\n" + logText());
    }
    return true;
}

std::vector<std::string> NatsServerProcess::nodeArguments() const {
    return {"--cluster",           url(), "--cluster-key", dir_ + "/cluster.key", "--cluster-auth",
            dir_ + "/cluster.auth"};
}

std::string NatsServerProcess::logText() const {
    std::ifstream in(dir_ + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kttest
