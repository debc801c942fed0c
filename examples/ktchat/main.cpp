// ktchat: a terminal client for one conference. Lines typed are sent as text; a few
// commands manage participants and send files. Everything that arrives is printed as
// one line on stdout; errors are one line each on stderr.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <KtSdk.h>

#include "ChatClient.h"
#include "CommandLine.h"
#include "ConnectionLog.h"
#include "EventQueue.h"
#include "FileTransfer.h"
#include "Progress.h"

using namespace ktchat;

namespace {

const std::chrono::seconds kSetupWait(20);
// A transfer that confirms no block for this long has stalled.
const std::chrono::seconds kStallWait(20);

const char kHelp[] =
    "usage: ktchat --server HOST:PORT --user NAME --password-file FILE\n"
    "              [--tls [--ca FILE] [--tls-name NAME]] [--download-dir DIR] [--verbose]\n"
    "              (create SUBJECT | join CONFID)\n"
    "  --server HOST:PORT    the conference server\n"
    "  --tls                 speak TLS and verify the server's certificate and name\n"
    "  --ca FILE             trust the authorities in FILE (PEM) instead of the system's\n"
    "                        (implies --tls)\n"
    "  --tls-name NAME       the name the certificate must carry when HOST is numeric\n"
    "                        (implies --tls; without it, the address itself)\n"
    "  --user NAME           who to log in as\n"
    "  --password-file FILE  the password: the first line of FILE\n"
    "  --download-dir DIR    where received files go (default ./downloads)\n"
    "  --verbose             show the library's log records on stderr\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "  create SUBJECT        start a conference; join CONFID: take part in one\n"
    "Lines typed are sent as text (start a line with // to send one beginning with /).\n"
    "Commands: /add NAME, /remove NAME, /list, /send FILE, /quit (end of input also quits).\n"
    "Exit codes:\n"
    "  0  left the conference (/quit or end of input)\n"
    "  1  a failure: the conference was refused or could not be opened, you were\n"
    "     removed from it, or a file you sent did not get through\n"
    "  2  bad command line or unreadable password file\n"
    "  3  the server cannot be reached, or its TLS certificate was refused\n"
    "  4  the server refused the login (wrong user name or password)\n"
    "  5  the server shut down or the connection to it was lost\n";

void error(const std::string& text) {
    std::fprintf(stderr, "ktchat: %s\n", text.c_str());
    std::fflush(stderr);
}

// Text from the network is shown as it is, except for control characters: a peer must
// not be able to move the cursor or retitle the terminal.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 && c != '\t') || u == 0x7f ? '?' : c;
    }
    return out;
}

int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    const char mark = 1;
    if (::write(signalPipe[1], &mark, 1) < 0) {
        // Nothing to do in a signal handler; the pipe already holds a mark.
    }
    errno = saved;
}

struct Options {
    std::string server;
    std::string user;
    std::string passwordFile;
    std::string downloadDir = "downloads";
    bool verbose = false;
    bool tls = false;
    std::string caFile;
    std::string tlsName;
    bool create = false;
    std::string target;  // subject or conference id
};

enum OptionId { SERVER, USER, PASSWORD_FILE, DOWNLOAD_DIR, VERBOSE, TLS, CA, TLS_NAME };

const ktcli::Program kProgram = {"ktchat",
                                 KTSDK_PROGRAM_VERSION,
                                 kHelp,
                                 {{"server", true, SERVER},
                                  {"user", true, USER},
                                  {"password-file", true, PASSWORD_FILE},
                                  {"download-dir", true, DOWNLOAD_DIR},
                                  {"verbose", false, VERBOSE},
                                  {"tls", false, TLS},
                                  {"ca", true, CA},
                                  {"tls-name", true, TLS_NAME}}};

// -1 to go on with the options read, else the code to exit with.
int parseOptions(int argc, char** argv, Options& options) {
    std::vector<std::string> words;
    const int done = ktcli::parseCommandLine(
        argc, argv, kProgram,
        [&options](int id, const char* value) -> std::string {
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
            } else {
                options.downloadDir = text;
            }
            return std::string();
        },
        &words);
    if (done >= 0) {
        return done;
    }
    if (options.server.empty() || options.user.empty() || options.passwordFile.empty()) {
        return ktcli::usageError(kProgram, "--server, --user and --password-file are required");
    }
    if (words.size() != 2 || (words[0] != "create" && words[0] != "join") || words[1].empty()) {
        return ktcli::usageError(kProgram, "say either create SUBJECT or join CONFID");
    }
    options.create = words[0] == "create";
    options.target = words[1];
    return -1;
}

bool readPassword(const std::string& path, std::string& password, std::string& problem) {
    std::ifstream in(path);
    if (!in) {
        problem = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
        password.pop_back();
    }
    if (password.empty()) {
        problem = "the password file " + path + " is empty";
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error("warning: " + path + " can be read by other users");
    }
    return true;
}

// The interactive part: one thread polls stdin, the event queue and the signal pipe, and
// does all the work, so nothing here needs a lock.
class ChatApp {
  public:
    ChatApp(ChatClient& client, EventQueue& events, const std::string& downloadDir)
        : client_(client), events_(events), receiver_(downloadDir) {}

    int run() {
        while (!quit_) {
            pollfd fds[3] = {{stdinOpen_ ? 0 : -1, POLLIN, 0},
                             {events_.fd(), POLLIN, 0},
                             {signalPipe[0], POLLIN, 0}};
            int timeout = -1;
            if (sender_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      lastProgress_ + kStallWait - Clock::now())
                                      .count();
                timeout = left < 0 ? 0 : static_cast<int>(left);
            }
            const int ready = ::poll(fds, 3, timeout);
            if (ready < 0 && errno != EINTR) {
                error(std::string("poll: ") + std::strerror(errno));
                return ktcli::kExitFailure;
            }
            if (fds[2].revents != 0) {
                char drain[16];
                while (::read(signalPipe[0], drain, sizeof drain) > 0) {
                }
                requestQuit();
            }
            if (fds[0].revents != 0) {
                readInput();
            }
            ChatEvent event;
            while (!quit_ && events_.tryPop(event)) {
                handle(event);
            }
            if (sender_ && Clock::now() - lastProgress_ >= kStallWait) {
                abortSend("no block was confirmed for " + std::to_string(kStallWait.count()) +
                          " s");
            }
        }
        if (meter_) {
            meter_->finish(false);
        }
        return exitCode_;
    }

  private:
    enum class Op { Add, Remove, List, Barrier };
    struct Pending {
        Op op;
        std::string name;
    };

    void say(const std::string& line) {
        if (meter_) {
            meter_->suspend();
        }
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void fail(const std::string& line) {
        if (meter_) {
            meter_->suspend();
        }
        error(line);
    }

    void readInput() {
        char chunk[4096];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        if (n <= 0) {
            stdinOpen_ = false;
            if (!input_.empty()) {
                std::string last;
                last.swap(input_);
                command(last);
            }
            requestQuit();
            return;
        }
        input_.append(chunk, static_cast<size_t>(n));
        size_t newline = 0;
        while (!quit_ && (newline = input_.find('\n')) != std::string::npos) {
            std::string line = input_.substr(0, newline);
            input_.erase(0, newline + 1);
            command(line);
        }
    }

    void command(std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        if (line.empty()) {
            return;
        }
        if (line[0] != '/' || line.compare(0, 2, "//") == 0) {
            if (!client_.sendText(line[0] == '/' ? line.substr(1) : line)) {
                fail("cannot send: the conference is not open");
            }
            return;
        }
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
        arg.erase(0, arg.find_first_not_of(" \t"));
        arg.erase(arg.find_last_not_of(" \t") + 1);
        if (word == "/quit") {
            requestQuit();
        } else if (word == "/add" && !arg.empty()) {
            if (client_.addParticipant(arg)) {
                pending_.push_back({Op::Add, arg});
            } else {
                fail("cannot add " + arg);
            }
        } else if (word == "/remove" && !arg.empty()) {
            // The server confirms a removal to everyone but the one who asked; the list
            // asked for right after it tells that it went through.
            if (client_.removeParticipant(arg) && client_.listParticipants()) {
                pending_.push_back({Op::Remove, arg});
                pending_.push_back({Op::Barrier, std::string()});
            } else {
                fail("cannot remove " + arg);
            }
        } else if (word == "/list" && arg.empty()) {
            if (client_.listParticipants()) {
                pending_.push_back({Op::List, std::string()});
            } else {
                fail("cannot list the participants");
            }
        } else if (word == "/send" && !arg.empty()) {
            startSend(arg);
        } else if (word == "/add" || word == "/remove" || word == "/send") {
            fail(word + " needs an argument");
        } else {
            fail("unknown command " + printable(word) +
                 " (commands: /add NAME, /remove NAME, /list, /send FILE, /quit)");
        }
    }

    void requestQuit() {
        if (sender_) {
            if (!quitAfterSend_) {
                say("* finishing the transfer of " + sender_->offer().name + " first");
            }
            quitAfterSend_ = true;
            return;
        }
        quit_ = true;
    }

    void startSend(const std::string& path) {
        if (sender_) {
            fail("a transfer is already in progress (" + sender_->offer().name + ")");
            return;
        }
        std::unique_ptr<FileSender> sender(new FileSender);
        std::string why;
        if (!sender->openFile(path, &why)) {
            fail(why);
            return;
        }
        const FileOffer& offer = sender->offer();
        // The offer goes first, on the text stream; the receiver holds blocks that
        // overtake it.
        if (!client_.sendPage(makeOfferMessage(offer))) {
            fail("cannot send " + offer.name + ": the conference is not open");
            return;
        }
        say("* sending " + offer.name + " (" + std::to_string(offer.size) + " bytes)");
        fileFailureShown_ = false;
        sender_ = std::move(sender);
        meter_.reset(new ProgressMeter("sending " + offer.name, offer.size));
        lastProgress_ = Clock::now();
        pumpSend();
    }

    void pumpSend() {
        std::string why;
        const bool ok = sender_->pump(
            [this](const char* data, unsigned int length) {
                return client_.sendFileBlock(data, length);
            },
            &why);
        if (!ok) {
            abortSend(why);
            return;
        }
        if (sender_->done()) {
            meter_->finish(true);
            meter_.reset();
            say("* sent " + sender_->offer().name + " (" + std::to_string(sender_->offer().size) +
                " bytes)");
            endSend();
        }
    }

    void abortSend(const std::string& why) {
        if (meter_) {
            meter_->finish(false);
            meter_.reset();
        }
        fail("sending " + sender_->offer().name + " failed: " + why);
        if (exitCode_ == ktcli::kExitOk) {
            exitCode_ = ktcli::kExitFailure;
        }
        endSend();
    }

    // Nothing more can reach the conference: a transfer under way ends, and so does ktchat.
    void serverGone() {
        if (sender_) {
            abortSend("the connection to the server is gone");
        }
        exitCode_ = ktcli::kExitServerGone;
        quit_ = true;
    }

    void endSend() {
        sender_.reset();
        if (quitAfterSend_) {
            quit_ = true;
        }
    }

    void showResults() {
        for (const FileReceiver::Result& r : receiver_.takeResults()) {
            const std::string name = printable(r.name);
            if (r.ok) {
                say("* received " + name + " (" + std::to_string(r.size) + " bytes, sha256 ok)" +
                    (r.path.empty() ? std::string() : " -> " + printable(r.path)));
            } else if (r.name.empty()) {
                fail(r.error);
            } else if (!r.error.empty()) {
                fail("receiving " + name + " failed: " + r.error);
            } else {
                fail("received " + name + " (" + std::to_string(r.size) +
                     " bytes) but its sha256 does not match; discarded");
            }
        }
    }

    static std::string roles(const Participant& p) {
        std::string out;
        for (const std::string& role : p.roles) {
            out += (out.empty() ? "" : ", ") + role;
        }
        return out;
    }

    void handle(const ChatEvent& event) {
        const std::string peer = printable(event.peer);
        switch (event.kind) {
            case ChatEvent::Kind::Text:
                text(event);
                break;
            case ChatEvent::Kind::Typing:
                say("* " + peer + " is typing");
                break;
            case ChatEvent::Kind::Joined:
                say("* " + peer + " joined");
                break;
            case ChatEvent::Kind::Left:
                say("* " + peer + " left");
                break;
            case ChatEvent::Kind::Added:
                say("* " + peer + " added");
                break;
            case ChatEvent::Kind::Removed:
                if (event.peer == client_.userId()) {
                    say("* you were removed from " + client_.confId());
                    exitCode_ = ktcli::kExitFailure;
                    quit_ = true;
                } else {
                    say("* " + peer + " removed");
                }
                break;
            case ChatEvent::Kind::ServerShutdown:
                say("* server shut down: " + printable(event.text));
                serverGone();
                break;
            case ChatEvent::Kind::ConnectionTimeout:
                fail("the server closed the connection after a long silence");
                serverGone();
                break;
            case ChatEvent::Kind::AddDone:
                if (!pending_.empty() && pending_.front().op == Op::Add) {
                    pending_.pop_front();
                }
                for (const Participant& p : event.participants) {
                    say("* " + printable(p.id) + " added");
                }
                break;
            case ChatEvent::Kind::ParticipantList:
                listed(event);
                break;
            case ChatEvent::Kind::CommandFailed:
                failed(event);
                break;
            case ChatEvent::Kind::BlockSent:
                if (sender_) {
                    sender_->blockSent(event.code);
                    lastProgress_ = Clock::now();
                    meter_->update(sender_->confirmed());
                    pumpSend();
                }
                break;
            case ChatEvent::Kind::BlockReceived:
                receiver_.data(event.text.data(), event.text.size());
                showResults();
                break;
            case ChatEvent::Kind::FileNotify:
                break;
        }
    }

    void text(const ChatEvent& event) {
        const std::string peer = printable(event.peer);
        FileOffer offer;
        switch (parseOffer(event.subType, event.contentType, event.text, offer)) {
            case OfferStatus::Valid:
                say("* " + peer + " is sending " + printable(offer.name) + " (" +
                    std::to_string(offer.size) + " bytes)");
                receiver_.offer(event.peer, offer);
                showResults();
                return;
            case OfferStatus::Invalid:
                fail("ignored a malformed file offer from " + peer);
                return;
            case OfferStatus::NotAnOffer:
                break;
        }
        // One line per line of the message.
        size_t start = 0;
        for (;;) {
            const size_t end = event.text.find('\n', start);
            say("[" + peer + "] " + printable(event.text.substr(start, end - start)));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }

    void listed(const ChatEvent& event) {
        Op op = Op::List;
        std::string name;
        if (!pending_.empty()) {
            op = pending_.front().op;
            name = pending_.front().name;
            pending_.pop_front();
        }
        if (op == Op::Remove) {
            say("* " + printable(name) + " removed");
            if (!pending_.empty() && pending_.front().op == Op::Barrier) {
                pending_.pop_front();
            }
            return;
        }
        if (op == Op::Barrier) {
            return;
        }
        std::string line = "* participants:";
        const char* separator = " ";
        for (const Participant& p : event.participants) {
            line += separator + printable(p.id) + " (" + printable(roles(p)) + ")";
            separator = ", ";
        }
        say(line);
    }

    void failed(const ChatEvent& event) {
        // Once set up, this code means a connection to the server broke (a lost data
        // connection is reported so, as soon as it is noticed) or could not be made again.
        if (event.code == KTSDK_ERR_CONNECTION) {
            fail("connection to the server lost");
            serverGone();
            return;
        }
        const std::string reason = describeFailure(event.code);
        if (event.text == "file") {
            // Every block still queued fails after the first: one line says it.
            if (sender_) {
                abortSend(reason);
            } else if (!fileFailureShown_) {
                fail("file stream: " + reason);
            }
            fileFailureShown_ = true;
            return;
        }
        // Commands of a conference run in order, so a refusal answers the oldest one
        // still waiting. Sent text is not tracked: it only fails when the connection does.
        if (pending_.empty()) {
            fail("sending failed: " + reason);
            return;
        }
        const Pending front = pending_.front();
        pending_.pop_front();
        switch (front.op) {
            case Op::Add:
                fail("cannot add " + printable(front.name) + ": " + reason);
                break;
            case Op::Remove:
                fail("cannot remove " + printable(front.name) + ": " + reason);
                break;
            case Op::List:
            case Op::Barrier:
                if (front.op == Op::List || event.code == KTSDK_ERR_CONNECTION ||
                    event.code == KTSDK_ERR_INVALID_RESPONSE) {
                    fail("cannot list the participants: " + reason);
                }
                break;
        }
    }

    ChatClient& client_;
    EventQueue& events_;
    FileReceiver receiver_;
    std::unique_ptr<FileSender> sender_;
    std::unique_ptr<ProgressMeter> meter_;
    Clock::time_point lastProgress_;
    std::deque<Pending> pending_;
    std::string input_;
    bool stdinOpen_ = true;
    bool quit_ = false;
    bool quitAfterSend_ = false;
    bool fileFailureShown_ = false;
    int exitCode_ = ktcli::kExitOk;
};

}  // namespace

int main(int argc, char** argv) {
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

    std::unique_ptr<EventQueue> events;
    try {
        events.reset(new EventQueue);
    } catch (const std::exception& e) {
        error(e.what());
        return ktcli::kExitFailure;
    }
    if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        error(std::string("pipe: ") + std::strerror(errno));
        return ktcli::kExitFailure;
    }
    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    // The outcome of every step is reported here in a line of its own; the library's own
    // records only with --verbose.
    if (options.verbose) {
        KtSdk_SetLogLevel(LM_INFO);
    }
    ConnectionLog log(options.verbose);

    if (KT_ConferenceFacade::instance()->init() != 0) {
        error("cannot start the library's worker threads");
        return ktcli::kExitFailure;
    }
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    IConferenceFactory* factory =
        creator != nullptr ? creator->createConferenceFactory(options.user, password) : nullptr;
    password.assign(password.size(), '\0');
    int status = ktcli::kExitFailure;
    KtSdk_TlsSettings tls = {};
    tls.caFile = options.caFile.empty() ? nullptr : options.caFile.c_str();
    tls.serverName = options.tlsName.empty() ? nullptr : options.tlsName.c_str();
    if (factory == nullptr) {
        error("the user name " + options.user + " cannot be used");
        KT_ConferenceFacade::instance()->fini();
    } else if (options.tls && KtSdk_SetTls(factory, &tls) != KTSDK_OK) {
        error(options.caFile.empty()
                  ? "the system's trusted authorities cannot be loaded"
                  : "the authorities in " + options.caFile + " cannot be loaded");
        status = ktcli::kExitUsage;
        KT_ConferenceFacade::instance()->fini();
        creator->closeConferenceFactory(factory);
        delete factory;
    } else {
        std::unique_ptr<ChatClient> client(
            new ChatClient(factory, options.user, options.server, *events));
        const Deadline deadline = deadlineIn(kSetupWait);
        std::string why;
        const bool open = options.create ? client->create(options.target, deadline, &why)
                                         : client->join(options.target, deadline, &why);
        if (!open) {
            // An unreachable server and a refused login fail alike; the log tells which.
            const std::string cause = client->setupFailure() == KTSDK_ERR_CONNECTION
                                          ? log.explain(options.user, &status)
                                          : std::string();
            error(cause.empty() ? why : cause);
        } else {
            if (options.create) {
                std::printf("* conference %s created\n", client->confId().c_str());
            } else {
                std::printf("* joined conference %s\n", client->confId().c_str());
            }
            std::fflush(stdout);
            ChatApp app(*client, *events, options.downloadDir);
            status = app.run();
            client->leave();
        }
        // The ends queued by leave() run before the workers stop.
        KT_ConferenceFacade::instance()->fini();
        client.reset();
        creator->closeConferenceFactory(factory);
        delete factory;
    }
    CloseConferenceFactoryCreator();
    return status;
}
