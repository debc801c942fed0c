// ktchat: a terminal client for one conference. Lines typed are sent as text; a few
// commands manage participants and send files. Everything that arrives is printed as
// one line on stdout; errors are one line each on stderr.
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <KtSdk.h>

#include "ChatApp.h"
#include "ChatClient.h"
#include "CommandLine.h"
#include "ConnectionLog.h"
#include "EventQueue.h"
#include "Presentation.h"
#include "ServerAddress.h"

using namespace ktchat;

namespace {

// Bounds the whole create or join, since it is turned into one absolute deadline before the call.
const std::chrono::seconds kSetupWait(20);

const char kHelp[] =
    "usage: ktchat --server HOST:PORT --user NAME --password-file FILE\n"
    "              [--tls [--ca FILE] [--tls-name NAME]] [--download-dir DIR]\n"
    "              [--accept-into DIR]\n"
    "              [--color WHEN] [--timestamps WHEN] [--verbose]\n"
    "              (create SUBJECT | join CONFID)\n"
    "  --server HOST:PORT    the conference server (a host name or IPv4 address, and its\n"
    "                        control port)\n"
    "  --tls                 speak TLS and verify the server's certificate and name\n"
    "  --ca FILE             trust the authorities in FILE (PEM) instead of the system's\n"
    "                        (implies --tls)\n"
    "  --tls-name NAME       the name the certificate must carry when HOST is numeric\n"
    "                        (implies --tls; without it, the address itself)\n"
    "  --user NAME           who to log in as\n"
    "  --password-file FILE  the password: the first line of FILE\n"
    "  --download-dir DIR    where /accept saves the files offered (default ./downloads)\n"
    "  --accept-into DIR     accept every file offered, into DIR, without asking\n"
    "  --color WHEN          colour the output: auto (on a terminal, unless NO_COLOR is\n"
    "                        set), always or never\n"
    "  --timestamps WHEN     begin each line shown with the time: auto (on a terminal),\n"
    "                        always or never\n"
    "  --resume-window S     how long to keep getting a lost connection back, with\n"
    "                        nothing lost, when the server offers it (default 30; 0: a\n"
    "                        loss ends the chat at once)\n"
    "  --verbose             show the library's log records on stderr\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "  create SUBJECT        start a conference; join CONFID: take part in one\n"
    "Lines typed are sent as text (start a line with // to send one beginning with /).\n"
    "Commands: /add NAME, /remove NAME, /list, /send FILE, /accept [N], /decline [N],\n"
    "/cancel [N], /help, /quit (end of input also quits). A file sent is offered to\n"
    "everyone in the conference; each says whether to take it, sees it arrive, and keeps\n"
    "it only once its SHA-256 matched. On a terminal lines are edited: Up and Down recall\n"
    "earlier ones, Tab completes commands, participants' names and file names.\n"
    "Exit codes:\n"
    "  0  left the conference (/quit or end of input)\n"
    "  1  a failure: the conference was refused or could not be opened, you were\n"
    "     removed from it, or a file you sent did not get through\n"
    "  2  bad command line (a --server without a port, say) or unreadable password file\n"
    "  3  the server cannot be reached (an unknown host, nothing listening, no TLS\n"
    "     where --tls expects it), or its TLS certificate was refused\n"
    "  4  the server refused the login (wrong user name or password)\n"
    "  5  the server shut down or the connection to it was lost\n";

void error(const std::string& text) {
    std::fprintf(stderr, "ktchat: %s\n", text.c_str());
    std::fflush(stderr);
}

// The command line as parseOptions() leaves it. An empty string means "not given", which is
// unambiguous because parseOptions() refuses an option whose value is empty.
struct Options {
    std::string server;
    std::string user;
    std::string passwordFile;
    std::string downloadDir = "downloads";
    std::string acceptInto;
    bool verbose = false;
    bool tls = false;
    std::string caFile;
    std::string tlsName;
    When colour = When::Auto;
    When timestamps = When::Auto;
    int resumeWindow = 30;
    bool create = false;
    std::string target;  // subject or conference id
};

// Each value is also the option's index in kProgram.options, which parseOptions() uses to name an
// option in its messages. Keep this order and the table's the same.
enum OptionId {
    SERVER,
    USER,
    PASSWORD_FILE,
    DOWNLOAD_DIR,
    ACCEPT_INTO,
    VERBOSE,
    TLS,
    CA,
    TLS_NAME,
    COLOR,
    TIMESTAMPS,
    RESUME_WINDOW
};

// Each entry gives the name, whether the option takes a value, and its OptionId; the entries stand
// in the order of the enum.
const ktcli::Program kProgram = {"ktchat",
                                 KTSDK_PROGRAM_VERSION,
                                 kHelp,
                                 {{"server", true, SERVER},
                                  {"user", true, USER},
                                  {"password-file", true, PASSWORD_FILE},
                                  {"download-dir", true, DOWNLOAD_DIR},
                                  {"accept-into", true, ACCEPT_INTO},
                                  {"verbose", false, VERBOSE},
                                  {"tls", false, TLS},
                                  {"ca", true, CA},
                                  {"tls-name", true, TLS_NAME},
                                  {"color", true, COLOR},
                                  {"timestamps", true, TIMESTAMPS},
                                  {"resume-window", true, RESUME_WINDOW}}};

// -1 to go on with the options read, else the code to exit with.
int parseOptions(int argc, char** argv, Options& options) {
    std::vector<std::string> words;
    const int done = ktcli::parseCommandLine(
        argc, argv, kProgram,
        [&options](int id, const char* value) -> std::string {
            // Flags may come with a null value, which becomes an empty text. They are therefore
            // handled before the test for an empty value, which would otherwise refuse them.
            const std::string text = value != nullptr ? value : "";
            if (id == VERBOSE) {
                options.verbose = true;
            } else if (id == TLS) {
                options.tls = true;
            } else if (text.empty()) {
                return "the value of --" + std::string(kProgram.options[id].name) + " is empty";
            } else if (id == SERVER) {
                options.server = text;
            } else if (id == USER) {
                options.user = text;
            } else if (id == PASSWORD_FILE) {
                options.passwordFile = text;
            } else if (id == CA) {
                options.caFile = text;
                options.tls = true;
            } else if (id == TLS_NAME) {
                options.tlsName = text;
                options.tls = true;
            } else if (id == ACCEPT_INTO) {
                options.acceptInto = text;
            } else if (id == RESUME_WINDOW) {
                char* end = nullptr;
                // The whole text must be a number: "30s" stops at the 's' and is refused. A number
                // too large for long comes back as LONG_MAX, which the upper limit refuses as
                // well.
                const long seconds = std::strtol(text.c_str(), &end, 10);
                if (*end != '\0' || seconds < 0 || seconds > 3600) {
                    return "--resume-window must be a number of seconds from 0 to 3600";
                }
                options.resumeWindow = static_cast<int>(seconds);
            } else if (id == COLOR || id == TIMESTAMPS) {
                if (!parseWhen(text, id == COLOR ? &options.colour : &options.timestamps)) {
                    return "--" + std::string(kProgram.options[id].name) +
                           " must be auto, always or never";
                }
            } else {
                // DOWNLOAD_DIR is the one id left at this point. A new option that takes a value
                // needs a branch of its own above, or its value would end up here.
                options.downloadDir = text;
            }
            return std::string();
        },
        &words);
    // The parser has settled the outcome, so its exit code is passed on and the checks below are
    // skipped.
    if (done >= 0) {
        return done;
    }
    if (options.server.empty() || options.user.empty() || options.passwordFile.empty()) {
        return ktcli::usageError(kProgram, "--server, --user and --password-file are required");
    }
    // A subject of several words must be quoted in the shell: create My talk gives three words and
    // is refused.
    if (words.size() != 2 || (words[0] != "create" && words[0] != "join") || words[1].empty()) {
        return ktcli::usageError(kProgram, "say either create SUBJECT or join CONFID");
    }
    // Parsed here only to report a malformed address as a usage error; the result is dropped, and
    // main() parses the text again when it needs the host.
    ServerAddress address;
    std::string problem;
    if (!parseServerAddress(options.server, &address, &problem)) {
        return ktcli::usageError(kProgram, problem);
    }
    options.create = words[0] == "create";
    options.target = words[1];
    return -1;
}

// Takes the first line only, so a file that begins with an empty line counts as empty even if text
// follows. False with the reason in problem.
bool readPassword(const std::string& path, std::string& password, std::string& problem) {
    std::ifstream in(path);
    if (!in) {
        problem = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    // getline() has removed the newline, but a file with Windows line ends leaves a '\r' that
    // would otherwise become part of the password.
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
        password.pop_back();
    }
    if (password.empty()) {
        problem = "the password file " + path + " is empty";
        return false;
    }
    struct stat st;
    // Any permission bit for group or others brings the warning: mode 0640 leaves 040 under the
    // mask, 0600 leaves nothing. It is a warning only, and a failed stat() is passed over, since
    // the password has been read by then.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error("warning: " + path + " can be read by other users");
    }
    return true;
}

// Characters are read and measured as the terminal's locale says; a process left in the
// plain C locale takes UTF-8, as the conference's messages are.
void useTerminalCharacters() {
    // "ANSI_X3.4-1968" is glibc's name for plain ASCII, the character set of the C locale. Only
    // LC_CTYPE is set, so number formats and message languages stay as they were.
    if (std::setlocale(LC_CTYPE, "") == nullptr ||
        std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

// automatic counts only for Auto; Always and Never override what was found out about the output.
bool wanted(When when, bool automatic) {
    return when == When::Always || (when == When::Auto && automatic);
}

}  // namespace

// Checks what can fail locally first (options, password file, host name), then starts the library,
// opens the conference and hands control to ChatApp until the chat ends. Once the creator has been
// opened, the paths no longer return early but meet at the end, so that the library is shut down
// on each of them.
int main(int argc, char** argv) {
    useTerminalCharacters();
    Options options;
    const int done = parseOptions(argc, argv, options);
    if (done >= 0) {
        return done;
    }
    std::string problem;
    std::string password;
    if (!readPassword(options.passwordFile, password, problem)) {
        error(problem);
        return ktcli::kExitUsage;
    }
    ServerAddress address;
    // parseOptions() has already accepted this text, so a failure here comes from the resolver,
    // which is why the exit code is the one for an unreachable server.
    if (!parseServerAddress(options.server, &address, &problem) ||
        !hostResolves(address.host, &problem)) {
        error(problem);
        return ktcli::kExitUnreachable;
    }

    ChatSettings settings;
    settings.downloadDir = options.downloadDir;
    settings.acceptInto = options.acceptInto;
    settings.editing = Console::terminal();
    // Only stdout lines are stamped. Colour is decided separately for stdout and stderr, because
    // either may be redirected without the other.
    const bool stamped = wanted(options.timestamps, ::isatty(1) == 1);
    settings.out = Painter(wanted(options.colour, colourSuits(1)), stamped);
    settings.err = Painter(wanted(options.colour, colourSuits(2)), false);

    // Held by pointer so that it can be built inside the try block and still live on after it. It
    // is declared before the client and the app, which hold on to it, and so is destroyed after
    // them.
    std::unique_ptr<EventQueue> events;
    try {
        events.reset(new EventQueue);
    } catch (const std::exception& e) {
        error(e.what());
        return ktcli::kExitFailure;
    }
    if (!catchSignals(settings.editing, &problem)) {
        error(problem);
        return ktcli::kExitFailure;
    }

    // The outcome of every step is reported here in a line of its own; the library's own
    // records only with --verbose.
    if (options.verbose) {
        KtSdk_SetLogLevel(LM_INFO);
    }
    // Created even without --verbose, because a failed setup asks it for the cause further down.
    ConnectionLog log(options.verbose);

    if (KT_ConferenceFacade::instance()->init() != 0) {
        error("cannot start the library's worker threads");
        return ktcli::kExitFailure;
    }
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    IConferenceFactory* factory =
        creator != nullptr ? creator->createConferenceFactory(options.user, password) : nullptr;
    // This was the last use of the password here, so its characters are overwritten. The length
    // stays the same, so the string needs no new buffer and the zeros land on the old text.
    password.assign(password.size(), '\0');
    // Stands for the failures below that set no code of their own; a TLS failure, the log's
    // explanation or the app's result replaces it.
    int status = ktcli::kExitFailure;
    KtSdk_TlsSettings tls = {};
    // These pointers borrow from options, which lives until main() returns. Null marks a setting
    // that was not given.
    tls.caFile = options.caFile.empty() ? nullptr : options.caFile.c_str();
    tls.serverName = options.tlsName.empty() ? nullptr : options.tlsName.c_str();
    if (factory == nullptr) {
        error("the user name " + options.user + " cannot be used");
        // With no factory there is nothing to close or delete, only the workers to stop.
        KT_ConferenceFacade::instance()->fini();
    } else if (options.tls && KtSdk_SetTls(factory, &tls) != KTSDK_OK) {
        error(options.caFile.empty()
                  ? "the system's trusted authorities cannot be loaded"
                  : "the authorities in " + options.caFile + " cannot be loaded");
        // Authorities that cannot be loaded count as a bad command line, not as an unreachable
        // server: no connection has been tried yet.
        status = ktcli::kExitUsage;
        KT_ConferenceFacade::instance()->fini();
        creator->closeConferenceFactory(factory);
        delete factory;
    } else {
        KtSdk_SetResume(factory, options.resumeWindow);
        std::unique_ptr<ChatClient> client(
            new ChatClient(factory, options.user, options.server, *events));
        // Fixed once, before the call, so the steps inside create() or join() share the 20 seconds
        // instead of each getting their own.
        const Deadline deadline = deadlineIn(kSetupWait);
        std::string why;
        const bool open = options.create ? client->create(options.target, deadline, &why)
                                         : client->join(options.target, deadline, &why);
        if (!open) {
            // An unreachable server and a refused login fail alike; the log tells which.
            const std::string cause = client->setupFailure() == KTSDK_ERR_CONNECTION
                                          ? log.explain(options.user, &status)
                                          : std::string();
            // explain() is also given status, so it can replace the general failure code along
            // with the text. For other failures, or when the log has no explanation, why is
            // printed.
            error(cause.empty() ? why : cause);
        } else {
            const std::string opened = options.create
                                           ? "conference " + client->confId() + " created"
                                           : "joined conference " + client->confId();
            std::printf("%s\n", settings.out.notice(opened, std::time(nullptr)).c_str());
            // When stdout is a pipe or a file it is fully buffered; without the flush a program
            // reading it might not see the conference id until much later.
            std::fflush(stdout);
            ChatApp app(*client, *events, settings);
            // The exit code is settled here; leaving afterwards does not change it.
            status = app.run();
            client->leave();
        }
        // The ends queued by leave() run before the workers stop.
        KT_ConferenceFacade::instance()->fini();
        // The client must go after fini(), since work still queued for it runs there, and before
        // the factory it was built on is deleted. Left to its destructor, it would outlive the
        // factory, as the block ends after the delete.
        client.reset();
        creator->closeConferenceFactory(factory);
        delete factory;
    }
    // Comes last, after any factory has been closed through the creator. The early returns above
    // all happen before the creator is opened, so they have nothing to close.
    CloseConferenceFactoryCreator();
    return status;
}
