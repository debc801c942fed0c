// ktserver: the reference conference server as a program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>

#include <systemd/sd-daemon.h>

#include "CommandLine.h"
#include "ConfigFile.h"
#include "KtServer.h"
#include "MetricsEndpoint.h"
#include "ServerEngine.h"
#include "ServerLog.h"

namespace {

// The ranges quoted here are repeated by hand from the checks in apply(), so a limit changed there
// must be changed here too. The defaults are not set by the option code: an option that is not
// given leaves its member of KtServerOptions as constructed.
const char kHelp[] =
    "usage: ktserver [options]\n"
    "  --config FILE         read options from FILE first, one NAME = VALUE a line in\n"
    "                        the words below (port = 7000, tls-only = yes); the\n"
    "                        command line's own options come after and win\n"
    "  --port P              control port; P+1 carries text, P+2 files (default 0:\n"
    "                        find a free triple below the ephemeral ports)\n"
    "  --address A           address to listen on (default 127.0.0.1)\n"
    "  --user NAME:PASSWORD  an account (repeatable)\n"
    "  --temporary NAME      a user who logs in without a password (repeatable)\n"
    "  --accounts FILE       accounts, one NAME:PASSWORD per line\n"
    "  --idle-timeout S      close connections silent for S seconds (default 120)\n"
    "  --redirect HOST:PORT  send every client to that server instead\n"
    "  --conference-grace S  remove a conference nobody has been connected to for S\n"
    "                        seconds (default 600)\n"
    "  --conferences-per-user N  conferences one user may have at once (default 100)\n"
    "  --handshake-timeout S close a connection whose handshake takes S seconds\n"
    "                        (default 10; 0: no deadline)\n"
    "  --max-connections N   at most N connections; the oldest unfinished handshake\n"
    "                        makes room for a newcomer (default: the descriptor limit\n"
    "                        less a reserve)\n"
    "  --max-per-address N   connections from one client address (default 256; 0: any)\n"
    "  --max-handshakes-per-address N\n"
    "                        of those, still in their handshake (default 32; 0: any)\n"
    "  --max-frame KIND:BYTES largest frame, header included, on the control, text or\n"
    "                        file port (default 16384 on each; 0: 16 MiB)\n"
    "  --login-delay MS      a refused login after three in a row of one user or\n"
    "                        address waits MS, doubling with each more, at most 10 s\n"
    "                        (default 250; 0: no throttle)\n"
    "  --memory-budget MIB   input and output buffers of all connections together; past\n"
    "                        it the connections holding most are dropped (default 32;\n"
    "                        0: no budget)\n"
    "  --resume-window S     keep the place of a member whose data connection is lost\n"
    "                        for S seconds, so that its client resumes where it stopped\n"
    "                        (default 30; 0: offer no resumption)\n"
    "  --resume-buffer MIB   what the resumable members of one conference may have kept\n"
    "                        for them; past it the one with the most cannot resume\n"
    "                        (default 16)\n"
    "  --silence S           a resumable connection silent for S seconds is dead; each\n"
    "                        side sends a no-op after a third of it (default 10; 3 to\n"
    "                        3600)\n"
    "  --tls-cert FILE       serve TLS on all three ports with this PEM certificate\n"
    "                        (the server's first, then its chain); needs --tls-key\n"
    "  --tls-key FILE        the certificate's PEM private key\n"
    "  --tls-only            close clients that do not speak TLS (otherwise the\n"
    "                        first byte tells TLS from the plain handshake)\n"
    "  --tls-handshake-rate N  new TLS handshakes per second from one client address,\n"
    "                        in bursts of 2N (default 64; 0: no limit)\n"
    "  --cluster URL         share conferences with the other nodes on the NATS server\n"
    "                        at URL (nats://HOST:PORT or tls://HOST:PORT, JetStream on;\n"
    "                        no credentials in it); needs --cluster-key\n"
    "  --cluster-key FILE    the secret the nodes share (at least 32 bytes, a file only\n"
    "                        its owner may read): whatever the bus carries that it does\n"
    "                        not seal is ignored\n"
    "  --cluster-auth FILE   NATS credentials, USER:PASSWORD or a token (same rules)\n"
    "  --cluster-ca FILE     the authorities that sign the tls:// NATS server\n"
    "  --presence-timeout MS a node not heard for MS milliseconds counts as gone and its\n"
    "                        members as left (default 3000)\n"
    "  --advertise HOST:PORT where the other nodes send clients when this one is full\n"
    "                        (default: the address and control port)\n"
    "  --max-clients N       logged-in clients this node takes; more are sent to a node\n"
    "                        with room, or refused (default 0: no limit)\n"
    "  --metrics ADDR:PORT   serve Prometheus figures at http://ADDR:PORT/metrics (PORT\n"
    "                        alone: on 127.0.0.1)\n"
    "  --log-level L         debug, info, warning, error or off (default info); lines\n"
    "                        carry the time (UTC) and level, or go to the journal when\n"
    "                        ktserver runs as a systemd service\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "SIGTERM or SIGINT tells every client and stops the server. SIGHUP reads the\n"
    "accounts again (--user, --temporary, --accounts, in the configuration file too)\n"
    "and the log level, keeping every client connected; other options are read at start.\n"
    "Exit codes:\n"
    "  0  stopped by SIGTERM or SIGINT\n"
    "  1  the server could not start (the ports are taken, the TLS certificate or\n"
    "     key cannot be read or do not match, the cluster is unreachable, say)\n"
    "  2  bad command line, or an accounts, key or credentials file that cannot be\n"
    "     read, is too short or may be read by others\n";

// These values tie the rows of kProgram to the cases of apply(). Both sides use the names, so the
// order is free, but a new option needs an entry here, a row there and a case; without the case,
// apply() answers "unexpected option".
enum OptionId {
    PORT,
    ADDRESS,
    USER,
    TEMPORARY,
    ACCOUNTS,
    IDLE_TIMEOUT,
    REDIRECT,
    LOG_LEVEL,
    CONFERENCE_GRACE,
    CONFERENCES_PER_USER,
    HANDSHAKE_TIMEOUT,
    MAX_CONNECTIONS,
    MAX_PER_ADDRESS,
    MAX_HANDSHAKES_PER_ADDRESS,
    MAX_FRAME,
    LOGIN_DELAY,
    MEMORY_BUDGET,
    RESUME_WINDOW,
    RESUME_BUFFER,
    SILENCE,
    TLS_CERT,
    TLS_KEY,
    TLS_ONLY,
    TLS_HANDSHAKE_RATE,
    CLUSTER,
    ADVERTISE,
    MAX_CLIENTS,
    CLUSTER_KEY,
    CLUSTER_AUTH,
    CLUSTER_CA,
    PRESENCE_TIMEOUT,
    CONFIG,
    METRICS
};

// Files read once the command line is known, so that each problem is one line.
struct SecretFiles {
    // The path given with --cluster-key, not the secret itself; main() reads the file into
    // options.clusterKey.
    std::string key;
    // The path given with --cluster-auth; empty means that the cluster connection is configured
    // without credentials.
    std::string auth;
};
// Filled by apply() and read by main() once, before the server starts. A reload passes through
// apply() again and may store paths here, but the files behind them are not read a second time.
SecretFiles g_secretFiles;

// The flag in each row says whether the option takes a value. Only tls-only takes none; the other
// cases of apply() use their value without a null check, so a row marked false needs a case that
// leaves the value alone.
const ktcli::Program kProgram = {"ktserver",
                                 KTSDK_PROGRAM_VERSION,
                                 kHelp,
                                 {{"port", true, PORT},
                                  {"address", true, ADDRESS},
                                  {"user", true, USER},
                                  {"temporary", true, TEMPORARY},
                                  {"accounts", true, ACCOUNTS},
                                  {"idle-timeout", true, IDLE_TIMEOUT},
                                  {"redirect", true, REDIRECT},
                                  {"log-level", true, LOG_LEVEL},
                                  {"conference-grace", true, CONFERENCE_GRACE},
                                  {"conferences-per-user", true, CONFERENCES_PER_USER},
                                  {"handshake-timeout", true, HANDSHAKE_TIMEOUT},
                                  {"max-connections", true, MAX_CONNECTIONS},
                                  {"max-per-address", true, MAX_PER_ADDRESS},
                                  {"max-handshakes-per-address", true, MAX_HANDSHAKES_PER_ADDRESS},
                                  {"max-frame", true, MAX_FRAME},
                                  {"login-delay", true, LOGIN_DELAY},
                                  {"memory-budget", true, MEMORY_BUDGET},
                                  {"resume-window", true, RESUME_WINDOW},
                                  {"resume-buffer", true, RESUME_BUFFER},
                                  {"silence", true, SILENCE},
                                  {"tls-cert", true, TLS_CERT},
                                  {"tls-key", true, TLS_KEY},
                                  {"tls-only", false, TLS_ONLY},
                                  {"tls-handshake-rate", true, TLS_HANDSHAKE_RATE},
                                  {"cluster", true, CLUSTER},
                                  {"advertise", true, ADVERTISE},
                                  {"max-clients", true, MAX_CLIENTS},
                                  {"cluster-key", true, CLUSTER_KEY},
                                  {"cluster-auth", true, CLUSTER_AUTH},
                                  {"cluster-ca", true, CLUSTER_CA},
                                  {"presence-timeout", true, PRESENCE_TIMEOUT},
                                  {"config", true, CONFIG},
                                  {"metrics", true, METRICS}}};

// One option into options; what is wrong with its value, or nothing.
std::string apply(int id, const char* value, ktserver::KtServerOptions& options) {
    // Receives the parsed number; each numeric case uses it only after parseNumber() has accepted
    // the text and the range.
    long n = 0;
    switch (id) {
        case PORT:
            // The two ports above it must exist too.
            if (!ktcli::parseNumber(value, 0, 65533, &n)) {
                return "--port must be a number from 0 to 65533";
            }
            // The cast cannot lose anything: at most 65533 gets here, which leaves 65534 and 65535
            // for the text and file ports.
            options.port = static_cast<std::uint16_t>(n);
            return {};
        case ADDRESS:
            if (*value == '\0') {
                return "--address needs an address";
            }
            options.address = value;
            return {};
        case USER: {
            // The first colon splits, so a password may contain colons: "bob:a:b" is user "bob"
            // with password "a:b". ":x" is refused for its empty name, while "bob:" passes with an
            // empty password.
            const char* colon = std::strchr(value, ':');
            if (colon == nullptr || colon == value) {
                return "--user must be NAME:PASSWORD";
            }
            // Assignment replaces an earlier entry of the same name, so a user given both in the
            // configuration file and on the command line ends up with the command line's password.
            options.accounts[std::string(value, colon)] = colon + 1;
            return {};
        }
        case TEMPORARY:
            if (*value == '\0') {
                return "--temporary needs a user name";
            }
            // Names gather in a set: giving one twice has no further effect.
            options.temporaryUsers.insert(value);
            return {};
        case ACCOUNTS: {
            std::string error;
            // The file is read while the option is applied, which is why replaying the settings on
            // SIGHUP picks up its new content. The error text goes back to readOptions() like any
            // other problem.
            return ktserver::readAccounts(value, options, &error) ? std::string() : error;
        }
        case IDLE_TIMEOUT:
            // The range starts at 1, so this option offers no way to switch the timeout off;
            // --handshake-timeout, in contrast, takes 0.
            if (!ktcli::parseNumber(value, 1, 24L * 3600, &n)) {
                return "--idle-timeout must be a number of seconds from 1 to 86400";
            }
            options.idleTimeout = std::chrono::seconds(n);
            return {};
        case REDIRECT:
            // Only the presence of a colon is checked here; the text is stored as it was given.
            if (std::strchr(value, ':') == nullptr) {
                return "--redirect must be HOST:PORT";
            }
            options.redirect = value;
            return {};
        case CLUSTER: {
            std::string error;
            // Checking the URL here rather than at start lets readOptions() put the file and line
            // in front of the message.
            if (!ktserver::checkClusterUrl(value, &error)) {
                return error;
            }
            options.cluster = value;
            return {};
        }
        case CLUSTER_KEY:
        case CLUSTER_AUTH:
        case CLUSTER_CA:
            // One check serves three options, so the message names none of them. The conditional
            // below yields a reference to the chosen string: the key and credentials paths go to
            // g_secretFiles for main() to read, while the authorities' path goes straight into
            // options.
            if (*value == '\0') {
                return "a file name is needed";
            }
            (id == CLUSTER_KEY    ? g_secretFiles.key
             : id == CLUSTER_AUTH ? g_secretFiles.auth
                                  : options.clusterCaFile) = value;
            return {};
        case PRESENCE_TIMEOUT:
            if (!ktcli::parseNumber(value, 50, 3600L * 1000, &n)) {
                return "--presence-timeout must be a number of milliseconds from 50 to 3600000";
            }
            options.clusterPresenceTimeout = std::chrono::milliseconds(n);
            return {};
        case ADVERTISE:
            if (std::strchr(value, ':') == nullptr) {
                return "--advertise must be HOST:PORT";
            }
            options.clusterAdvertise = value;
            return {};
        case MAX_CLIENTS:
            if (!ktcli::parseNumber(value, 0, 100000000L, &n)) {
                return "--max-clients must be a number from 0 to 100000000";
            }
            options.maxClients = static_cast<std::size_t>(n);
            return {};
        case HANDSHAKE_TIMEOUT:
            if (!ktcli::parseNumber(value, 0, 3600, &n)) {
                return "--handshake-timeout must be a number of seconds from 0 to 3600";
            }
            options.handshakeTimeout = std::chrono::seconds(n);
            return {};
        case MAX_CONNECTIONS:
        case MAX_PER_ADDRESS:
        case MAX_HANDSHAKES_PER_ADDRESS: {
            // The three connection limits share this range and message. As above, the conditional
            // expression picks the member that is assigned, so a fourth limit added to the case
            // labels would land in the last member unless the expression grows with it.
            if (!ktcli::parseNumber(value, 0, 100000000L, &n)) {
                return "a connection count must be a number from 0 to 100000000";
            }
            const std::size_t count = static_cast<std::size_t>(n);
            (id == MAX_CONNECTIONS   ? options.maxConnections
             : id == MAX_PER_ADDRESS ? options.maxPerAddress
                                     : options.maxHandshakesPerAddress) = count;
            return {};
        }
        case MAX_FRAME: {
            // The position in this list is the index into maxFrameBytes, so the order must stay
            // the order of that array.
            static const char* const kinds[] = {"control", "text", "file"};
            const char* colon = std::strchr(value, ':');
            // For "text:65536" the second round matches and sets maxFrameBytes[1] to 65536. A
            // missing colon skips the loop, and an unknown kind or a number outside 0 to 67108864
            // runs through it, so all three end in the one message below.
            for (int kind = 0; colon != nullptr && kind < 3; ++kind) {
                if (std::string(value, colon) == kinds[kind] &&
                    ktcli::parseNumber(colon + 1, 0, 1L << 26, &n)) {
                    options.maxFrameBytes[kind] = static_cast<std::size_t>(n);
                    return {};
                }
            }
            return "--max-frame must be control, text or file, ':' and a number of bytes";
        }
        case LOGIN_DELAY:
            if (!ktcli::parseNumber(value, 0, 60000, &n)) {
                return "--login-delay must be a number of milliseconds from 0 to 60000";
            }
            options.loginDelay = std::chrono::milliseconds(n);
            return {};
        case MEMORY_BUDGET:
            if (!ktcli::parseNumber(value, 0, 1L << 20, &n)) {
                return "--memory-budget must be a number of MiB from 0 to 1048576";
            }
            // MiB to bytes: 32 becomes 33554432. The cast comes before the shift so that the
            // arithmetic is done in size_t; the largest value accepted, 1048576, gives 2 to the
            // power of 40.
            options.memoryBudget = static_cast<std::size_t>(n) << 20;
            return {};
        case RESUME_WINDOW:
            if (!ktcli::parseNumber(value, 0, 3600, &n)) {
                return "--resume-window must be a number of seconds from 0 to 3600";
            }
            options.resumeWindow = std::chrono::seconds(n);
            return {};
        case RESUME_BUFFER:
            if (!ktcli::parseNumber(value, 1, 1L << 16, &n)) {
                return "--resume-buffer must be a number of MiB from 1 to 65536";
            }
            // The same conversion from MiB, here from 1 to 65536, so the result is never zero;
            // turning resumption off is the business of --resume-window 0.
            options.resumeBuffer = static_cast<std::size_t>(n) << 20;
            return {};
        case SILENCE:
            // Each side sends a no-op after a third of this time, so the minimum of 3 means one
            // every second.
            if (!ktcli::parseNumber(value, 3, 3600, &n)) {
                return "--silence must be a number of seconds from 3 to 3600";
            }
            options.silence = std::chrono::seconds(n);
            return {};
        case LOG_LEVEL: {
            // The position is cast to LogLevel below, so this order must match the enumeration's.
            static const char* const names[] = {"debug", "info", "warning", "error", "off"};
            for (int level = 0; level < 5; ++level) {
                if (std::strcmp(value, names[level]) == 0) {
                    // The level takes effect at once, in the logger rather than in options. That
                    // is how a reload changes it, although main() hands only the accounts to the
                    // running server.
                    ktserver::setLogLevel(static_cast<ktserver::LogLevel>(level));
                    return {};
                }
            }
            return "--log-level must be debug, info, warning, error or off";
        }
        case CONFERENCE_GRACE:
            if (!ktcli::parseNumber(value, 1, 7L * 24 * 3600, &n)) {
                return "--conference-grace must be a number of seconds from 1 to 604800";
            }
            options.conferenceGrace = std::chrono::seconds(n);
            return {};
        case TLS_CERT:
        case TLS_KEY:
            if (*value == '\0') {
                // Only an empty name is refused here. Whether certificate and key come as a pair
                // is checked in main(), once all settings have been applied.
                return id == TLS_CERT ? "--tls-cert needs a file" : "--tls-key needs a file";
            }
            (id == TLS_CERT ? options.tlsCertFile : options.tlsKeyFile) = value;
            return {};
        case TLS_ONLY:
            // The value is not looked at: the option takes none, so readOptions() may pass null
            // here.
            options.tlsOnly = true;
            return {};
        case TLS_HANDSHAKE_RATE:
            if (!ktcli::parseNumber(value, 0, 1000000L, &n)) {
                return "--tls-handshake-rate must be a number from 0 to 1000000";
            }
            options.tlsHandshakesPerSecond = static_cast<unsigned>(n);
            return {};
        case METRICS: {
            std::string host;
            int port = 0;
            std::string error;
            // The host and port are parsed only to reject a bad value early; options keeps the
            // text as given.
            if (!ktserver::parseMetricsAddress(value, &host, &port, &error)) {
                return error;
            }
            options.metricsAddress = value;
            return {};
        }
        case CONFIG:
            return {};  // read before the other options, in readOptions
        case CONFERENCES_PER_USER:
            if (!ktcli::parseNumber(value, 1, 10000, &n)) {
                return "--conferences-per-user must be a number from 1 to 10000";
            }
            options.maxConferencesPerUser = static_cast<std::size_t>(n);
            return {};
    }
    // Reached only by an id that has no case above.
    return "unexpected option";
}

// The options of the configuration file, then those of the command line, into *options.
// False, with "FILE:LINE: problem" or "problem" in *error.
bool readOptions(const std::string& configFile, const std::vector<ktcli::Setting>& commandLine,
                 ktserver::KtServerOptions* options, std::string* error) {
    // Holds the settings in the order they will be applied, the configuration file's first.
    std::vector<ktcli::Setting> settings;
    if (!configFile.empty() &&
        !ktcli::readConfigFile(configFile, kProgram, {"config"}, &settings, error)) {
        return false;
    }
    // Later settings overwrite earlier ones, which is what makes the command line win: port = 7000
    // in the file and --port 8000 give 8000. Accounts and temporary users add up instead, apart
    // from equal names.
    settings.insert(settings.end(), commandLine.begin(), commandLine.end());
    *options = ktserver::KtServerOptions();
    for (const ktcli::Setting& s : settings) {
        // A setting without a value is passed as null, one with an empty value as "". The pointer
        // refers to the string inside settings, which outlives the call.
        const std::string problem = apply(s.id, s.hasValue ? s.value.c_str() : nullptr, *options);
        if (!problem.empty()) {
            *error = s.where.empty() ? problem : s.where + ": " + problem;
            // The first problem ends the run and leaves *options partly filled, so a caller must
            // not use it after false: main() exits at start and drops its fresh copy on a reload.
            return false;
        }
    }
    return true;
}

// Tells systemd (Type=notify) how the service is; nothing without $NOTIFY_SOCKET.
void tellSystemd(const std::string& state) {
    // The 0 keeps NOTIFY_SOCKET in the environment; otherwise the first message would be the last
    // one to arrive. The result is ignored, so the server runs the same without systemd.
    sd_notify(0, state.c_str());
}

}  // namespace

// Runs in a fixed order: collect the settings, check how they fit together, read the secrets,
// block the signals, start the server, then wait for signals until one asks to stop. Everything up
// to the start can still end the program with an exit code, while a bad configuration met on a
// later reload is only logged.
int main(int argc, char** argv) {
    // The command line's options are kept, to come after the configuration file's each
    // time it is read.
    std::vector<ktcli::Setting> commandLine;
    // Kept for the whole run, because each SIGHUP reads the file again; if --config is repeated,
    // the last one counts.
    std::string configFile;
    std::vector<std::string> operands;
    const int done = ktcli::parseCommandLine(
        argc, argv, kProgram,
        [&](int id, const char* value) {
            // The file's name is set aside and not stored as a setting, since readOptions() needs
            // it before it applies the first one.
            if (id == CONFIG) {
                configFile = value;
                return std::string();
            }
            ktcli::Setting s;
            s.id = id;
            // Remembers the difference between no value and an empty one, which the string alone
            // cannot show. The text is copied into the setting because it is applied again on each
            // reload. No place is recorded, so readOptions() reports the problem without a
            // "FILE:LINE" prefix.
            s.hasValue = value != nullptr;
            s.value = value != nullptr ? value : "";
            commandLine.push_back(s);
            // An empty string means no objection; the values themselves are judged later, by
            // apply().
            return std::string();
        },
        &operands);
    // Zero or more is an exit code to end with; a negative result means that the program goes on.
    if (done >= 0) {
        return done;
    }
    if (!operands.empty()) {
        return ktcli::usageError(kProgram, "unexpected argument '" + operands[0] + "'");
    }
    ktserver::KtServerOptions options;
    std::string problem;
    if (!readOptions(configFile, commandLine, &options, &problem)) {
        return ktcli::usageError(kProgram, problem);
    }
    // Checks between options wait until all settings are merged, because one half of a pair may
    // stand in the configuration file and the other on the command line.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        return ktcli::usageError(kProgram, "--tls-cert and --tls-key go together");
    }
    if (options.tlsOnly && options.tlsCertFile.empty()) {
        return ktcli::usageError(kProgram, "--tls-only needs --tls-cert and --tls-key");
    }
    // Cluster files without --cluster are refused rather than ignored, so a forgotten URL does not
    // quietly start a node that shares nothing.
    if (options.cluster.empty() && (!g_secretFiles.key.empty() || !g_secretFiles.auth.empty() ||
                                    !options.clusterCaFile.empty())) {
        return ktcli::usageError(kProgram,
                                 "--cluster-key, --cluster-auth and --cluster-ca go "
                                 "with --cluster");
    }
    if (!options.cluster.empty()) {
        if (g_secretFiles.key.empty()) {
            return ktcli::usageError(kProgram, "--cluster needs --cluster-key FILE");
        }
        if (!options.clusterCaFile.empty() && options.cluster.compare(0, 6, "tls://") != 0) {
            return ktcli::usageError(kProgram, "--cluster-ca needs a tls:// URL");
        }
        // One line each, and never what the file holds.
        std::string error;
        // The number is the least length accepted: 32 bytes for the shared key, 1 for the
        // credentials. The credentials are read only if a file was named and the key was accepted,
        // so one error at most is reported.
        if (!ktserver::readClusterSecret(g_secretFiles.key, 32, &options.clusterKey, &error) ||
            (!g_secretFiles.auth.empty() &&
             !ktserver::readClusterSecret(g_secretFiles.auth, 1, &options.clusterCredentials,
                                          &error))) {
            std::fprintf(stderr, "ktserver: %s\n", error.c_str());
            return ktcli::kExitUsage;
        }
    }
    // This is a warning and not an error, because accounts can still arrive with a SIGHUP; with
    // --redirect none are needed.
    if (options.accounts.empty() && options.temporaryUsers.empty() && options.redirect.empty()) {
        std::fprintf(stderr, "ktserver: no accounts given; every login will be refused\n");
    }

    // The signals are taken by sigwait below, never by a handler: the loop thread starts
    // with them blocked and the shutdown and the reload run as ordinary code.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // This must come before server.start(): new threads inherit the mask, and a thread without it
    // could be handed the signal, whose default action ends the process. A signal that arrives
    // during the start stays pending until sigwait() takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Every client holds two or three descriptors: take all the process may have.
    ktserver::raiseDescriptorLimit();
    ktserver::KtServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "ktserver: %s\n", error.c_str());
        return ktcli::kExitFailure;
    }
    // The address is asked of the server and not taken from options, because with port 0 the
    // actual port is known only after the start.
    std::printf("ktserver listening on %s\n", server.address().c_str());
    if (!server.metricsAddress().empty()) {
        std::printf("ktserver metrics on http://%s/metrics\n", server.metricsAddress().c_str());
    }
    // Standard output is buffered in full when it is a pipe or a file, and the loop below may run
    // for days; without the flush, a script waiting for the address would not see it.
    std::fflush(stdout);
    // Sent only after start() has succeeded, so that units ordered after a Type=notify service
    // find it listening.
    tellSystemd("READY=1\nSTATUS=serving " + server.address());

    int signal = 0;
    for (;;) {
        // Takes one pending signal and removes it. Several SIGHUPs that arrive during a reload
        // merge into one, which is enough, since the next pass reads the files as they are then.
        sigwait(&signals, &signal);
        // The set holds three signals, so anything but SIGHUP is SIGINT or SIGTERM.
        if (signal != SIGHUP) {
            break;
        }
        // Everything is read again, so that a file that no longer parses changes nothing.
        tellSystemd("RELOADING=1");
        // A separate object, so that a failed read leaves nothing half changed in options. After a
        // good read only the accounts and temporary users are taken from it; a new port or timeout
        // is parsed and then dropped.
        ktserver::KtServerOptions fresh;
        if (readOptions(configFile, commandLine, &fresh, &problem)) {
            // Both collections are handed over complete and replace the old ones, so a user
            // missing from the files read now is no longer among the accounts.
            server.replaceAccounts(fresh.accounts, fresh.temporaryUsers);
        } else {
            KTS_LOG(ktserver::LogLevel::Error, "SIGHUP: %s; the accounts stay as they were",
                    problem.c_str());
        }
        // Sent after a failed reload as well: systemd regards the service as reloading until
        // READY=1 follows RELOADING=1.
        tellSystemd("READY=1\nSTATUS=serving " + server.address());
    }
    KTS_LOG(ktserver::LogLevel::Info, "%s, shutting down", signal == SIGINT ? "SIGINT" : "SIGTERM");
    // Announced before stop(), so that systemd sees a shutdown in progress while the clients are
    // being told.
    tellSystemd("STOPPING=1");
    server.stop();
    return ktcli::kExitOk;
}
