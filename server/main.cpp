// ktserver: the reference conference server as a program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

#include "KtServer.h"
#include "ServerEngine.h"

namespace {

void usage(FILE* out) {
    std::fputs(
        "usage: ktserver [options]\n"
        "  --port P              control port; P+1 carries text, P+2 files (default 0:\n"
        "                        find a free triple)\n"
        "  --address A           address to listen on (default 127.0.0.1)\n"
        "  --user NAME:PASSWORD  an account (repeatable)\n"
        "  --temporary NAME      a user who logs in without a password (repeatable)\n"
        "  --accounts FILE       accounts, one NAME:PASSWORD per line\n"
        "  --idle-timeout S      close connections silent for S seconds (default 120)\n"
        "  --redirect HOST:PORT  send every client to that server instead\n"
        "  --log-level L         debug, info, warning, error or off (default info)\n",
        out);
}

bool number(const char* text, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ktserver::KtServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "ktserver: %s needs a value\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        const char* value = argv[++i];
        long n = 0;
        if (arg == "--port" && number(value, 0, 65533, n)) {
            options.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--address") {
            options.address = value;
        } else if (arg == "--user") {
            const char* colon = std::strchr(value, ':');
            if (colon == nullptr || colon == value) {
                std::fprintf(stderr, "ktserver: --user wants NAME:PASSWORD\n");
                return 2;
            }
            options.accounts[std::string(value, colon)] = colon + 1;
        } else if (arg == "--temporary" && *value != '\0') {
            options.temporaryUsers.insert(value);
        } else if (arg == "--accounts") {
            std::string error;
            if (!ktserver::readAccounts(value, options, &error)) {
                std::fprintf(stderr, "ktserver: %s\n", error.c_str());
                return 2;
            }
        } else if (arg == "--idle-timeout" && number(value, 1, 24L * 3600, n)) {
            options.idleTimeout = std::chrono::seconds(n);
        } else if (arg == "--redirect" && std::strchr(value, ':') != nullptr) {
            options.redirect = value;
        } else if (arg == "--log-level") {
            static const char* const names[] = {"debug", "info", "warning", "error", "off"};
            bool known = false;
            for (int level = 0; level < 5; ++level) {
                if (std::strcmp(value, names[level]) == 0) {
                    ktserver::setLogLevel(static_cast<ktserver::LogLevel>(level));
                    known = true;
                }
            }
            if (!known) {
                std::fprintf(stderr, "ktserver: unknown log level %s\n", value);
                return 2;
            }
        } else {
            std::fprintf(stderr, "ktserver: bad option %s %s\n", arg.c_str(), value);
            usage(stderr);
            return 2;
        }
    }
    if (options.accounts.empty() && options.temporaryUsers.empty() && options.redirect.empty()) {
        std::fprintf(stderr, "ktserver: no accounts given; every login will be refused\n");
    }

    // The signals are taken by sigwait below, never by a handler: the loop thread starts
    // with them blocked and the shutdown runs as ordinary code.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ktserver::KtServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "ktserver: %s\n", error.c_str());
        return 1;
    }
    std::printf("ktserver listening on %s\n", server.address().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "ktserver: %s, shutting down\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    server.stop();
    return 0;
}
