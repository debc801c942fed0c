#include "ChatApp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CommandLine.h"

namespace ktchat {

namespace {

// A transfer that confirms no block for this long has stalled.
const std::chrono::seconds kStallWait(20);

const char* const kCommands[] = {"/add", "/remove", "/list", "/send", "/help", "/quit"};

int signalPipe[2] = {-1, -1};

// Each signal leaves its number in the pipe; the loop acts on it.
void onSignal(int sig) {
    const int saved = errno;
    const char mark = static_cast<char>(sig);
    if (::write(signalPipe[1], &mark, 1) < 0) {
        // Nothing to do in a signal handler: a full pipe already holds marks.
    }
    errno = saved;
}

void catchOne(int sig) {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

std::time_t now() {
    return std::time(nullptr);
}

}  // namespace

bool catchSignals(bool editing, std::string* error) {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    catchOne(SIGINT);
    catchOne(SIGTERM);
    if (editing) {
        catchOne(SIGTSTP);
        catchOne(SIGWINCH);
    }
    return true;
}

ChatApp::ChatApp(ChatClient& client, EventQueue& events, const ChatSettings& settings)
    : client_(client),
      events_(events),
      settings_(settings),
      console_(settings.editing, settings.out.prompt(), *this),
      receiver_(settings.downloadDir) {}

int ChatApp::run() {
    while (!quit_) {
        pollfd fds[3] = {
            {console_.fd(), POLLIN, 0}, {events_.fd(), POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        int timeout = -1;
        if (sender_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  lastProgress_ + kStallWait - Clock::now())
                                  .count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
            return ktcli::kExitFailure;
        }
        if (fds[2].revents != 0) {
            signalled();
        }
        if (!quit_ && fds[0].revents != 0) {
            console_.readable();
        }
        ChatEvent event;
        while (!quit_ && events_.tryPop(event)) {
            handle(event);
        }
        if (sender_ && Clock::now() - lastProgress_ >= kStallWait) {
            abortSend("no block was confirmed for " + std::to_string(kStallWait.count()) + " s");
        }
    }
    if (meter_) {
        meter_->finish(false);
        meter_.reset();
    }
    console_.close();
    return exitCode_;
}

void ChatApp::signalled() {
    char marks[16];
    ssize_t n = 0;
    while ((n = ::read(signalPipe[0], marks, sizeof marks)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            const int sig = static_cast<unsigned char>(marks[i]);
            if (sig == SIGTSTP) {
                // Stopped with the terminal as the shell expects it, taken back after.
                console_.suspend();
                ::signal(SIGTSTP, SIG_DFL);
                ::raise(SIGTSTP);
                catchOne(SIGTSTP);
                console_.resume();
            } else if (sig == SIGWINCH) {
                console_.resized();
            } else {
                requestQuit();
            }
        }
    }
}

void ChatApp::say(const std::string& line) {
    if (meter_) {
        meter_->suspend();
    }
    console_.out(line);
}

void ChatApp::notice(const std::string& text) {
    say(settings_.out.notice(text, now()));
}

void ChatApp::fail(const std::string& line) {
    if (meter_) {
        meter_->suspend();
    }
    console_.err(settings_.err.error(line));
}

void ChatApp::seen(const std::string& name) {
    if (!name.empty() && name != client_.userId()) {
        names_.insert(name);
    }
}

void ChatApp::onEnd() {
    requestQuit();
}

void ChatApp::onEdit(const std::string& line) {
    if (typing_.edited(line, Clock::now())) {
        client_.sendTyping();
    }
}

Completion ChatApp::onComplete(const std::string& beforeCursor) {
    // Who is in the conference, asked for (silently) at the first Tab rather than at the
    // start: a request in flight when the server goes would tell of a lost connection
    // instead of the shutdown. Until it is answered, the names seen so far.
    if (!rosterAsked_ && client_.listParticipants()) {
        rosterAsked_ = true;
        pending_.push_back({Op::Roster, std::string()});
    }
    CompletionWords words;
    words.commands.assign(std::begin(kCommands), std::end(kCommands));
    words.names = names_;
    return complete(beforeCursor, words);
}

void ChatApp::help() {
    static const char* const lines[] = {
        "Lines are sent to everyone in the conference; start one with // to send a line",
        "that begins with /. Commands:",
        "  /add NAME      add NAME to the conference (its organiser only)",
        "  /remove NAME   remove NAME from the conference (its organiser only)",
        "  /list          list the participants and their roles",
        "  /send FILE     send a file to the others",
        "  /help          show this",
        "  /quit          leave the conference (so does the end of input)",
    };
    for (const char* line : lines) {
        say(line);
    }
    if (console_.editing()) {
        say("Keys: Up and Down recall earlier lines, Tab completes commands, names and file");
        say("names, Ctrl-A and Ctrl-E go to the start and end of the line, Ctrl-D on an");
        say("empty line leaves.");
    }
}

void ChatApp::onLine(const std::string& line) {
    typing_.reset();
    // Lines after /quit (a paste, a script) are not sent.
    if (line.empty() || quit_) {
        return;
    }
    if (line[0] != '/' || line.compare(0, 2, "//") == 0) {
        const std::string body = line[0] == '/' ? line.substr(1) : line;
        if (!client_.sendText(body)) {
            fail("cannot send: the conference is not open");
            return;
        }
        // On a terminal the line as typed gives way to the line as the others see it.
        if (console_.editing()) {
            console_.eraseEntered();
            say(settings_.out.message(client_.userId(), printable(body), true, now()));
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
    } else if (word == "/help") {
        help();
    } else if (word == "/add" && !arg.empty()) {
        if (client_.addParticipant(arg)) {
            pending_.push_back({Op::Add, arg});
        } else {
            fail("cannot add " + printable(arg));
        }
    } else if (word == "/remove" && !arg.empty()) {
        // The server confirms a removal to everyone but the one who asked; the list
        // asked for right after it tells that it went through.
        if (client_.removeParticipant(arg) && client_.listParticipants()) {
            pending_.push_back({Op::Remove, arg});
            pending_.push_back({Op::Barrier, std::string()});
        } else {
            fail("cannot remove " + printable(arg));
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
        fail(word + " needs an argument (try /help)");
    } else {
        fail("unknown command " + printable(word) + " (try /help)");
    }
}

void ChatApp::requestQuit() {
    if (sender_) {
        if (!quitAfterSend_) {
            notice("finishing the transfer of " + sender_->offer().name + " first");
        }
        quitAfterSend_ = true;
        return;
    }
    quit_ = true;
}

void ChatApp::startSend(const std::string& path) {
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
    notice("sending " + offer.name + " (" + std::to_string(offer.size) + " bytes)");
    fileFailureShown_ = false;
    sender_ = std::move(sender);
    meter_.reset(new ProgressMeter("sending " + offer.name, offer.size, console_.errStream()));
    lastProgress_ = Clock::now();
    pumpSend();
}

void ChatApp::pumpSend() {
    std::string why;
    const bool ok =
        sender_->pump([this](const char* data,
                             unsigned int length) { return client_.sendFileBlock(data, length); },
                      &why);
    if (!ok) {
        abortSend(why);
        return;
    }
    if (sender_->done()) {
        meter_->finish(true);
        meter_.reset();
        notice("sent " + sender_->offer().name + " (" + std::to_string(sender_->offer().size) +
               " bytes)");
        endSend();
    }
}

void ChatApp::abortSend(const std::string& why) {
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
void ChatApp::serverGone() {
    if (sender_) {
        abortSend("the connection to the server is gone");
    }
    exitCode_ = ktcli::kExitServerGone;
    quit_ = true;
}

void ChatApp::endSend() {
    sender_.reset();
    if (quitAfterSend_) {
        quit_ = true;
    }
}

void ChatApp::showResults() {
    for (const FileReceiver::Result& r : receiver_.takeResults()) {
        const std::string name = printable(r.name);
        if (r.ok) {
            notice("received " + name + " (" + std::to_string(r.size) + " bytes, sha256 ok)" +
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

void ChatApp::handle(const ChatEvent& event) {
    const std::string peer = printable(event.peer);
    switch (event.kind) {
        case ChatEvent::Kind::Text:
            text(event);
            break;
        case ChatEvent::Kind::Typing:
            seen(event.peer);
            if (typingNotices_.heard(event.peer, Clock::now())) {
                notice(peer + " is typing");
            }
            break;
        case ChatEvent::Kind::Joined:
            seen(event.peer);
            notice(peer + " joined");
            break;
        case ChatEvent::Kind::Left:
            typingNotices_.ended(event.peer);
            notice(peer + " left");
            break;
        case ChatEvent::Kind::Added:
            seen(event.peer);
            notice(peer + " added");
            break;
        case ChatEvent::Kind::Removed:
            if (event.peer == client_.userId()) {
                notice("you were removed from " + client_.confId());
                exitCode_ = ktcli::kExitFailure;
                quit_ = true;
            } else {
                typingNotices_.ended(event.peer);
                names_.erase(event.peer);
                notice(peer + " removed");
            }
            break;
        case ChatEvent::Kind::ServerShutdown:
            notice("server shut down: " + printable(event.text));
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
                seen(p.id);
                notice(printable(p.id) + " added");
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
        case ChatEvent::Kind::Interrupted:
            // One line for the outage, however many of the two connections it took.
            if (interrupted_.empty()) {
                notice("connection lost, reconnecting\u2026");
            }
            interrupted_.insert(event.text);
            break;
        case ChatEvent::Kind::Resumed:
            if (interrupted_.erase(event.text) > 0 && interrupted_.empty()) {
                notice("back");
            }
            break;
    }
}

void ChatApp::text(const ChatEvent& event) {
    const std::string peer = printable(event.peer);
    seen(event.peer);
    typingNotices_.ended(event.peer);
    FileOffer offer;
    switch (parseOffer(event.subType, event.contentType, event.text, offer)) {
        case OfferStatus::Valid:
            notice(peer + " is sending " + printable(offer.name) + " (" +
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
    const std::time_t at = now();
    size_t start = 0;
    for (;;) {
        const size_t end = event.text.find('\n', start);
        say(settings_.out.message(event.peer, printable(event.text.substr(start, end - start)),
                                  false, at));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

void ChatApp::listed(const ChatEvent& event) {
    Op op = Op::List;
    std::string name;
    if (!pending_.empty()) {
        op = pending_.front().op;
        name = pending_.front().name;
        pending_.pop_front();
    }
    for (const Participant& p : event.participants) {
        seen(p.id);
    }
    if (op == Op::Remove) {
        names_.erase(name);
        notice(printable(name) + " removed");
        if (!pending_.empty() && pending_.front().op == Op::Barrier) {
            pending_.pop_front();
        }
        return;
    }
    if (op == Op::Barrier || op == Op::Roster) {
        return;
    }
    std::string line = "participants:";
    const char* separator = " ";
    for (const Participant& p : event.participants) {
        std::string roles;
        for (const std::string& role : p.roles) {
            roles += (roles.empty() ? "" : ", ") + roleWord(role);
        }
        line += separator + printable(p.id) + (roles.empty() ? "" : " (" + roles + ")");
        separator = ", ";
    }
    notice(line);
}

void ChatApp::failed(const ChatEvent& event) {
    // Once set up, this code means a connection to the server broke (a lost data
    // connection is reported so, as soon as it is noticed) or could not be made again.
    const FailureCause cause{event.code, event.reason, event.detail};
    if (event.code == KTSDK_ERR_CONNECTION) {
        fail(describeLoss(cause));
        serverGone();
        return;
    }
    const std::string reason = describeCause(cause, describeFailure);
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
            // The server adds only users it has an account for (or temporary users).
            fail("cannot add " + printable(front.name) + ": " +
                 (event.code == KTSDK_ERR_PARTICIPANT_NOT_FOUND ? "no such user on the server"
                                                                : reason));
            break;
        case Op::Remove:
            fail("cannot remove " + printable(front.name) + ": " + reason);
            break;
        case Op::List:
        case Op::Barrier:
        case Op::Roster:
            if (front.op == Op::List || event.code == KTSDK_ERR_INVALID_RESPONSE) {
                fail("cannot list the participants: " + reason);
            }
            break;
    }
}

}  // namespace ktchat
