// The interactive part of ktchat: what the user types becomes messages and commands, and
// what the conference says becomes lines. One thread polls stdin, the event queue and the
// signal pipe and does all the work, so nothing here needs a lock.
#ifndef KTCHAT_CHATAPP_H
#define KTCHAT_CHATAPP_H

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ChatClient.h"
#include "Console.h"
#include "EventQueue.h"
#include "Presentation.h"
#include "Progress.h"
#include "Typing.h"

namespace ktchat {

struct ChatSettings {
    std::string downloadDir;  // where /accept saves
    std::string acceptInto;   // when set, every offer is accepted into it without asking
    bool editing = false;     // edit lines on the terminal
    Painter out{false, false};
    Painter err{false, false};
};

// Signals reach the loop through a pipe: SIGINT and SIGTERM end the session; with line
// editing SIGTSTP (Ctrl-Z) and SIGWINCH are handled too. False with the reason.
bool catchSignals(bool editing, std::string* error);

class ChatApp : public Console::Handler {
  public:
    ChatApp(ChatClient& client, EventQueue& events, const ChatSettings& settings);
    // Runs until the user leaves or the conference ends; returns the exit code.
    int run();

    // Console::Handler
    void onLine(const std::string& line) override;
    void onEdit(const std::string& line) override;
    Completion onComplete(const std::string& beforeCursor) override;
    void onEnd() override;

  private:
    enum class Op { Add, Remove, List, Barrier, Roster };
    struct Pending {
        Op op;
        std::string name;
    };
    // A file sent or offered, as the user sees it.
    struct Transfer {
        bool sending = false;
        std::string name;  // shown as it is: made printable
        std::uint64_t size = 0;
        std::string peer;
        int number = 0;         // what /accept, /decline and /cancel take
        bool answered = false;  // receiving: accepted
        std::unique_ptr<ProgressMeter> meter;
    };

    void say(const std::string& line);
    void notice(const std::string& text);
    void fail(const std::string& line);
    void signalled();
    void help();
    void requestQuit();
    void startSend(const std::string& path);
    // The transfer the user means by arg (its number, or "" for the only or latest one
    // that `fits`); null, with a line saying why, when there is none.
    Transfer* pick(const std::string& arg, const char* what, bool (*fits)(const Transfer&));
    void acceptOffer(const std::string& id, Transfer& t, const std::string& dir);
    void answerCommand(const std::string& word, const std::string& arg);
    void suspendMeters();
    void offered(const ChatEvent& event);
    void peerNews(const ChatEvent& event);
    void transferEnded(const ChatEvent& event);
    bool sendingAny() const;
    void serverGone();
    void handle(const ChatEvent& event);
    void text(const ChatEvent& event);
    void listed(const ChatEvent& event);
    void failed(const ChatEvent& event);
    void seen(const std::string& name);

    ChatClient& client_;
    EventQueue& events_;
    const ChatSettings settings_;
    Console console_;
    std::map<std::string, Transfer> transfers_;  // by id
    int nextNumber_ = 1;
    std::deque<Pending> pending_;
    TypingSignal typing_;
    TypingNotices typingNotices_;
    std::set<std::string> names_;  // everyone seen in the conference but the user
    bool quit_ = false;
    bool quitAfterSend_ = false;
    // The connections ("text", "file") the library is getting back.
    std::set<std::string> interrupted_;
    bool rosterAsked_ = false;  // the participants were asked for, for Tab
    int exitCode_ = 0;
};

}  // namespace ktchat

#endif
