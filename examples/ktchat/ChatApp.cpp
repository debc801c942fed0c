/*
 * Runs a terminal chat session as a single poll loop over the console, the client's event queue
 * and a pipe fed by signal handlers. Typed lines become chat text or commands. Requests to the
 * server are noted in pending_ in the order made, and later answers and refusals are matched to
 * its front. File transfers live in transfers_, keyed by id, from the offer or send until their
 * end is reported. Quitting sets a flag that the loop checks, and it may first wait for outgoing
 * files. catchSignals has to succeed before run for signals to reach the loop.
 */
#include "ChatApp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "CommandLine.h"

namespace ktchat {

namespace {

// The words Tab can complete. onLine compares against its own literals, so a new command has to be
// added in both places, and in help.
const char* const kCommands[] = {"/add",     "/remove", "/list", "/send", "/accept",
                                 "/decline", "/cancel", "/help", "/quit"};

// Global because a signal handler gets no context pointer. The value -1 means the pipe is not made
// yet, and poll skips negative descriptors.
int signalPipe[2] = {-1, -1};

// Each signal leaves its number in the pipe; the loop acts on it.
void onSignal(int sig) {
    // The handler can interrupt code that is about to look at errno, such as the check after poll
    // in run, so the write must not change it.
    const int saved = errno;
    const char mark = static_cast<char>(sig);
    if (::write(signalPipe[1], &mark, 1) < 0) {
        // Nothing to do in a signal handler: a full pipe already holds marks.
    }
    errno = saved;
}

void catchOne(int sig) {
    // The zeroed flags leave SA_RESTART out, so an interrupted call may return EINTR; run lets
    // that pass and goes round its loop.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

std::time_t now() {
    return std::time(nullptr);
}

}  // namespace

// Makes the pipe once and then installs the handlers, in that order, so a handler never runs
// without a pipe to write to. A second call reuses the pipe. On failure no handler is installed
// and error holds the reason. Non-blocking mode keeps the handler from hanging on a full pipe and
// lets signalled read until nothing is left.
bool catchSignals(bool editing, std::string* error) {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    catchOne(SIGINT);
    catchOne(SIGTERM);
    // Without line editing, stop and resize keep their present actions, as there is no edited line
    // to put away or redraw.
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
      console_(settings.editing, settings.out.prompt(), *this) {}

// Returns the exit code of the program once quit_ is set, or at once if poll itself fails.
int ChatApp::run() {
    while (!quit_) {
        pollfd fds[3] = {
            {console_.fd(), POLLIN, 0}, {events_.fd(), POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        // The library gives up on a transfer whose other side falls silent: no timer here.
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
            return ktcli::kExitFailure;
        }
        // Signals come before typed input, so a quit asked for by signal takes effect before
        // further lines are read.
        if (fds[2].revents != 0) {
            signalled();
        }
        // Tests for any reported condition, not just POLLIN, so a hangup of the input also reaches
        // the console.
        if (!quit_ && fds[0].revents != 0) {
            console_.readable();
        }
        ChatEvent event;
        // The queue is drained on each pass, whatever poll said about its descriptor, and stops as
        // soon as an event sets quit_.
        while (!quit_ && events_.tryPop(event)) {
            handle(event);
        }
    }
    // Transfers still open at this point, such as a file being received at /quit, have their
    // meters closed as unfinished before the console goes.
    for (auto& entry : transfers_) {
        if (entry.second.meter) {
            entry.second.meter->finish(false);
        }
    }
    console_.close();
    return exitCode_;
}

void ChatApp::signalled() {
    char marks[16];
    ssize_t n = 0;
    // Several signals may have gathered since the last pass; each byte is handled in turn until
    // the non-blocking read finds the pipe empty.
    while ((n = ::read(signalPipe[0], marks, sizeof marks)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            const int sig = static_cast<unsigned char>(marks[i]);
            if (sig == SIGTSTP) {
                // Stopped with the terminal as the shell expects it, taken back after.
                console_.suspend();
                ::signal(SIGTSTP, SIG_DFL);
                ::raise(SIGTSTP);
                // With the default action in place, raise stops the process, and this line runs
                // once it is continued. The handler goes back first, so the next stop request
                // again passes through the pipe.
                catchOne(SIGTSTP);
                console_.resume();
            } else if (sig == SIGWINCH) {
                console_.resized();
            } else {
                // Of the signals caught, that leaves SIGINT and SIGTERM. While a file is being
                // sent the first one only arms the quit and a second one leaves.
                requestQuit();
            }
        }
    }
}

// Called before each line is printed, so that the text does not run into a progress meter.
void ChatApp::suspendMeters() {
    for (auto& entry : transfers_) {
        if (entry.second.meter) {
            entry.second.meter->suspend();
        }
    }
}

void ChatApp::say(const std::string& line) {
    suspendMeters();
    console_.out(line);
}

void ChatApp::notice(const std::string& text) {
    say(settings_.out.notice(text, now()));
}

// Reports on the error side and leaves exitCode_ alone; callers for which the failure should
// decide the exit code set it themselves.
void ChatApp::fail(const std::string& line) {
    suspendMeters();
    console_.err(settings_.err.error(line));
}

// Collects names for Tab completion, leaving out the user's own id.
void ChatApp::seen(const std::string& name) {
    if (!name.empty() && name != client_.userId()) {
        names_.insert(name);
    }
}

// End of input takes the same path as /quit, so it too waits for files being sent.
void ChatApp::onEnd() {
    requestQuit();
}

void ChatApp::onEdit(const std::string& line) {
    // edited is told the time of each keystroke and decides whether a typing notice is due.
    if (typing_.edited(line, Clock::now())) {
        client_.sendTyping();
    }
}

Completion ChatApp::onComplete(const std::string& beforeCursor) {
    // Who is in the conference, asked for (silently) at the first Tab rather than at the
    // start: a request in flight when the server goes would tell of a lost connection
    // instead of the shutdown. Until it is answered, the names seen so far.
    if (!rosterAsked_ && client_.listParticipants()) {
        // Set only when the request went out, so a refused one is tried again at the next Tab. The
        // pending entry is what lets listed swallow the answer in silence.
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
        "  /send FILE     offer a file to the others",
        "  /accept [N]    take file offer N (the latest one) into the download directory",
        "  /decline [N]   decline file offer N (the latest one)",
        "  /cancel [N]    stop transfer N (the latest one), sending or receiving",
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
    // Comes before the early return, so an empty line also ends the current spell of typing.
    typing_.reset();
    // Lines after /quit (a paste, a script) are not sent.
    if (line.empty() || quit_) {
        return;
    }
    // One slash is dropped from an escaped line: "//etc" is sent as "/etc", while "/etc" alone
    // would be looked up as a command.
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
    // Only the first space splits: "/send  my file.txt " gives the word "/send" and, once trimmed,
    // the argument "my file.txt", inner space kept.
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    // For an argument of blanks only, this erases everything, and the next line then erases from
    // position 0 of an empty string, which is harmless.
    arg.erase(0, arg.find_first_not_of(" \t"));
    arg.erase(arg.find_last_not_of(" \t") + 1);
    if (word == "/quit") {
        requestQuit();
    } else if (word == "/help") {
        help();
    } else if (word == "/add" && !arg.empty()) {
        // An entry is queued only if the client took the request; one without an answer to come
        // would shift all later answers onto the wrong command.
        if (client_.addParticipant(arg)) {
            pending_.push_back({Op::Add, arg});
        } else {
            fail("cannot add " + printable(arg));
        }
    } else if (word == "/remove" && !arg.empty()) {
        // The server confirms a removal to everyone but the one who asked; the list
        // asked for right after it tells that it went through.
        if (client_.removeParticipant(arg) && client_.listParticipants()) {
            // Two entries stand for the removal and the list request behind it. If the removal is
            // refused, failed takes the Remove entry and the list then meets the Barrier in
            // silence. If it went through, the list finds Remove in front and listed takes both.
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
    } else if (word == "/accept" || word == "/decline" || word == "/cancel") {
        answerCommand(word, arg);
    } else if (word == "/add" || word == "/remove" || word == "/send") {
        fail(word + " needs an argument (try /help)");
    } else {
        fail("unknown command " + printable(word) + " (try /help)");
    }
}

// Files being received do not count, so they never hold up a quit.
bool ChatApp::sendingAny() const {
    for (const auto& entry : transfers_) {
        if (entry.second.sending) {
            return true;
        }
    }
    return false;
}

void ChatApp::requestQuit() {
    // A second request leaves at once: an offer may wait long for members who are away.
    if (sendingAny() && !quitAfterSend_) {
        for (const auto& entry : transfers_) {
            if (entry.second.sending) {
                notice("finishing the transfer of " + entry.second.name +
                       " first (/quit again to leave now)");
            }
        }
        // From here transferEnded sets quit_ once the last outgoing file has ended.
        quitAfterSend_ = true;
        return;
    }
    quit_ = true;
}

void ChatApp::startSend(const std::string& path) {
    std::string why;
    const std::string id = client_.sendFile(path, &why);
    if (id.empty()) {
        fail(why);
        return;
    }
    const size_t slash = path.find_last_of('/');
    // Events of this transfer are handled in run's loop, after this method has returned, so the
    // entry is in place before the first of them is looked up.
    Transfer& t = transfers_[id];
    t.sending = true;
    // Only the last path component is shown: "/tmp/a.txt" becomes "a.txt".
    t.name = printable(slash == std::string::npos ? path : path.substr(slash + 1));
    // Sent and offered files share one count, so a number means one transfer whichever way it
    // goes.
    t.number = nextNumber_++;
    struct stat st;
    // The size serves the messages and the meter; 0 stands in when the file cannot be examined.
    t.size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    notice("sending " + t.name + " (" + std::to_string(t.size) + " bytes) as transfer " +
           std::to_string(t.number));
    t.meter.reset(new ProgressMeter("sending " + t.name, t.size, console_.errStream()));
}

// Finds the transfer a command means among those that fits allows, or reports why there is none
// and returns null. With transfers 3 and 5 fitting, an empty argument picks 5 and "3" picks 3.
ChatApp::Transfer* ChatApp::pick(const std::string& arg, const char* what,
                                 bool (*fits)(const Transfer&)) {
    Transfer* found = nullptr;
    int number = 0;
    // atoi gives 0 for text without leading digits, so "abc" is refused here like "0" or "-1".
    // Afterwards number is 0 only if no argument was given.
    if (!arg.empty() && (number = std::atoi(arg.c_str())) <= 0) {
        fail(std::string(what) + " takes the number of a transfer (try /help)");
        return nullptr;
    }
    for (auto& entry : transfers_) {
        Transfer& t = entry.second;
        // The map is ordered by id, not by number, so the latest one has to be found by comparing.
        if (fits(t) &&
            (number == 0 ? (found == nullptr || t.number > found->number) : t.number == number)) {
            found = &t;
        }
    }
    if (found == nullptr) {
        fail(std::string(what) + ": " +
             (number == 0 ? std::string("no transfer to act on")
                          : "no transfer " + std::to_string(number) + " to act on"));
    }
    return found;
}

// Used for /accept and for automatic acceptance. answered is set only on success, so after a
// failure, say a directory that cannot be made, the offer can be accepted again.
void ChatApp::acceptOffer(const std::string& id, Transfer& t, const std::string& dir) {
    std::error_code ec;
    // An existing directory is no error here, which is why ec is tested and not the returned bool.
    std::filesystem::create_directories(dir, ec);
    IFileTransfers* transfers = client_.transfers();
    if (ec || transfers == nullptr || !transfers->acceptInto(id, dir)) {
        fail("cannot accept " + t.name +
             (ec ? " into " + printable(dir) + ": " + ec.message()
                 : std::string(": the offer is gone")));
        return;
    }
    t.answered = true;
    t.meter.reset(new ProgressMeter("receiving " + t.name, t.size, console_.errStream()));
}

void ChatApp::answerCommand(const std::string& word, const std::string& arg) {
    IFileTransfers* transfers = client_.transfers();
    const bool cancelling = word == "/cancel";
    // Any transfer can be cancelled, but only an incoming offer not yet answered can be accepted
    // or declined.
    Transfer* t = cancelling ? pick(arg, "/cancel", [](const Transfer&) { return true; })
                             : pick(arg, word.c_str(),
                                    [](const Transfer& x) { return !x.sending && !x.answered; });
    if (t == nullptr || transfers == nullptr) {
        return;
    }
    std::string id;
    // pick returns the entry's value, while the library wants the id, which is the map's key, so
    // the entry is looked up again by address.
    for (const auto& entry : transfers_) {
        if (&entry.second == t) {
            id = entry.first;
        }
    }
    if (word == "/accept") {
        acceptOffer(id, *t, settings_.downloadDir);
    } else if (word == "/decline") {
        if (transfers->decline(id)) {
            notice("declined " + t->name);
            // The entry stays until its end is reported; the mark keeps transferEnded from calling
            // the offer withdrawn and a second /accept from picking it.
            t->answered = true;
        }
    } else if (!transfers->cancel(id)) {
        fail("/cancel: " + t->name + " has ended already");
    }
}

// Nothing more can reach the conference: a transfer under way ends, and so does ktchat.
void ChatApp::serverGone() {
    for (auto& entry : transfers_) {
        Transfer& t = entry.second;
        if (t.sending) {
            // Meters of files being received are left to run, which closes them after the loop.
            if (t.meter) {
                t.meter->finish(false);
                t.meter.reset();
            }
            fail("sending " + t.name + " failed: the connection to the server is gone");
            exitCode_ = ktcli::kExitFailure;
        }
    }
    exitCode_ = ktcli::kExitServerGone;
    quit_ = true;
}

void ChatApp::offered(const ChatEvent& event) {
    seen(event.peer);
    Transfer& t = transfers_[event.transfer];
    t.name = printable(event.text);
    t.size = event.size;
    t.peer = event.peer;
    t.number = nextNumber_++;
    const std::string what = t.name + " (" + std::to_string(t.size) + " bytes)";
    // With a directory set for automatic acceptance the user is not asked. If accepting fails, the
    // entry stays unanswered and /accept can still take it.
    if (!settings_.acceptInto.empty()) {
        notice(printable(event.peer) + " is sending " + what);
        acceptOffer(event.transfer, t, settings_.acceptInto);
        return;
    }
    const std::string n = std::to_string(t.number);
    notice(printable(event.peer) + " offers " + what + ": /accept " + n + " or /decline " + n);
}

// Tells how one other member fared with a file. It neither removes the transfer nor touches the
// exit code; that is left to transferEnded.
void ChatApp::peerNews(const ChatEvent& event) {
    const auto found = transfers_.find(event.transfer);
    // The entry may be gone by now, in which case the event's own text supplies the name.
    const std::string name = found != transfers_.end() ? found->second.name : printable(event.text);
    const std::string peer = printable(event.peer);
    // Two negative codes carry the member's answer to the offer; other values are transfer
    // results.
    if (event.code == -2) {
        notice(peer + " accepted " + name);
    } else if (event.code == -1) {
        notice(peer + " declined " + name);
    } else if (event.code == KTSDK_TRANSFER_OK) {
        notice(peer + " received " + name);
    } else {
        fail(peer + " did not get " + name + ": " + KtSdk_TransferResultText(event.code));
    }
}

void ChatApp::transferEnded(const ChatEvent& event) {
    const auto found = transfers_.find(event.transfer);
    if (found == transfers_.end()) {
        return;
    }
    Transfer& t = found->second;
    const bool ok = event.code == KTSDK_TRANSFER_OK;
    if (t.meter) {
        t.meter->finish(ok);
        t.meter.reset();
    }
    // The bracket is left open on purpose: the messages below close it, either at once or after
    // adding the checksum result.
    const std::string what = t.name + " (" + std::to_string(t.size) + " bytes";
    const std::string reason = KtSdk_TransferResultText(event.code);
    if (t.sending) {
        if (ok) {
            notice("sent " + what + ")");
        } else {
            fail("sending " + t.name + " failed: " + reason);
            // A cancelled send is no failure, and an exit code set earlier is kept.
            if (event.code != KTSDK_TRANSFER_CANCELLED && exitCode_ == ktcli::kExitOk) {
                exitCode_ = ktcli::kExitFailure;
            }
        }
    } else if (!t.answered) {
        // An offer that ends without an answer from here was taken back, whatever the code says.
        notice("the offer of " + t.name + " was withdrawn");
    } else if (ok) {
        notice("received " + what + ", sha256 ok) -> " + printable(event.path));
    } else if (event.code == KTSDK_TRANSFER_DIGEST_MISMATCH) {
        fail("received " + what + ") but its sha256 does not match; discarded");
    } else if (event.code == KTSDK_TRANSFER_CANCELLED) {
        notice("cancelled " + t.name);
    } else if (event.code == KTSDK_TRANSFER_DECLINED) {
        // Declined here: said when it was.
    } else {
        fail("receiving " + t.name + " failed: " + reason);
    }
    // Erased before the check below, so the transfer just ended no longer counts as being sent. t
    // refers to freed memory from here on.
    transfers_.erase(found);
    if (quitAfterSend_ && !sendingAny()) {
        quit_ = true;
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
            // heard decides whether this notice is worth a line, so repeated ones need not each
            // print.
            if (typingNotices_.heard(event.peer, Clock::now())) {
                notice(peer + " is typing");
            }
            break;
        case ChatEvent::Kind::Joined:
            seen(event.peer);
            notice(peer + " joined");
            break;
        case ChatEvent::Kind::Left:
            // Unlike a removal, leaving keeps the name in names_, so Tab still offers it.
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
            // The front is taken only if it is an Add, so an unexpected confirmation cannot use up
            // another command's entry.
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
        case ChatEvent::Kind::Offer:
            offered(event);
            break;
        case ChatEvent::Kind::TransferProgress: {
            const auto found = transfers_.find(event.transfer);
            // Progress for a transfer that has ended, or has no meter yet, is dropped.
            if (found != transfers_.end() && found->second.meter) {
                found->second.meter->update(event.bytes);
            }
            break;
        }
        case ChatEvent::Kind::TransferPeer:
            peerNews(event);
            break;
        case ChatEvent::Kind::TransferFinished:
            transferEnded(event);
            break;
        case ChatEvent::Kind::Interrupted:
            // One line for the outage, however many of the two connections it took.
            if (interrupted_.empty()) {
                notice("connection lost, reconnecting\u2026");
            }
            interrupted_.insert(event.text);
            break;
        case ChatEvent::Kind::Resumed:
            // With both connections down, the first to resume leaves one in the set and prints
            // nothing; the second empties it and prints the line if its code is 0. A resumption
            // never reported as an interruption stays silent.
            if (interrupted_.erase(event.text) > 0 && interrupted_.empty() && event.code == 0) {
                notice("back");
            }
            break;
    }
}

void ChatApp::text(const ChatEvent& event) {
    seen(event.peer);
    typingNotices_.ended(event.peer);
    // A message of a subtype ktchat does not know (a newer program's) is not chat.
    if (!event.subType.empty()) {
        return;
    }
    // One line per line of the message.
    const std::time_t at = now();
    size_t start = 0;
    for (;;) {
        const size_t end = event.text.find('\n', start);
        // For "hi\nyou" the first pass takes 2 characters from 0, the second starts at 3 and finds
        // no newline; the huge count that results is clipped by substr to the rest, "you".
        say(settings_.out.message(event.peer, printable(event.text.substr(start, end - start)),
                                  false, at));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

// The same event answers /list, a removal and the silent roster request; the front of pending_
// tells which. With nothing pending the list is shown.
void ChatApp::listed(const ChatEvent& event) {
    Op op = Op::List;
    std::string name;
    if (!pending_.empty()) {
        op = pending_.front().op;
        name = pending_.front().name;
        pending_.pop_front();
    }
    // Done for each kind of request, and this is all the roster request is for: it fills the names
    // for Tab.
    for (const Participant& p : event.participants) {
        seen(p.id);
    }
    if (op == Op::Remove) {
        // Comes after the loop above, so the removed name stays out even if the list still held
        // it.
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
    // Becomes a comma after the first participant, giving "participants: ann (x, y), bob"; someone
    // without roles gets no brackets.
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
    if (event.code == KTSDK_ERR_CONNECTION) {
        fail("connection to the server lost");
        serverGone();
        return;
    }
    const std::string reason = describeFailure(event.code);
    // Commands of a conference run in order, so a refusal answers the oldest one
    // still waiting. Sent text is not tracked: it only fails when the connection does.
    if (pending_.empty()) {
        fail("sending failed: " + reason);
        return;
    }
    // Copied, since pop_front destroys the element and its name is still needed for the message.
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
            // The user did not ask for the other two lists, so their refusal is passed over unless
            // the response itself was invalid.
            if (front.op == Op::List || event.code == KTSDK_ERR_INVALID_RESPONSE) {
                fail("cannot list the participants: " + reason);
            }
            break;
    }
}

}  // namespace ktchat
