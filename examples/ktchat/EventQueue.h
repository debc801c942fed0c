// What the library's callbacks report, handed from its threads to the application's own.
// Callbacks only copy what they saw into a ChatEvent and push it; all decisions are taken
// on the thread that pops.
#ifndef KTCHAT_EVENTQUEUE_H
#define KTCHAT_EVENTQUEUE_H

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ktchat {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineIn(std::chrono::milliseconds span) {
    return Clock::now() + span;
}

struct Participant {
    std::string id;
    std::vector<std::string> roles;
};

struct ChatEvent {
    enum class Kind {
        Text,               // peer sent a page message: body, subType, contentType
        Typing,             // peer is typing
        Joined,             // peer joined (opened its text channel)
        Left,               // peer left
        Added,              // peer was added by someone else
        Removed,            // peer was removed by someone else
        ServerShutdown,     // text: the reason given
        ConnectionTimeout,  // the server dropped us for silence
        AddDone,            // our addParticipant was accepted: participants
        ParticipantList,    // answer to listParticipants: participants
        CommandFailed,      // code: the library's error code
        Offer,              // peer offers a file: transfer, text (its name), size
        TransferProgress,   // transfer, sending, bytes
        TransferPeer,       // peer answered (code -1: declined, -2: accepted) or ended its
                            // part (code: a KtSdk_TransferResult) of our transfer
        TransferFinished,   // transfer, sending, text (name), size, code (result), path
        Interrupted,        // text: "text" or "file", whose connection the library is
                            // getting back; code: why it was lost (a KtSdk_Reason)
        Resumed,            // text: "text" or "file", back with nothing lost (code 0), or
                            // given up (code: a KtSdk_Reason; told elsewhere)
    };

    Kind kind = Kind::Text;
    std::string client;  // user id of the ChatClient that heard it
    std::string peer;
    std::string text;
    std::string subType;
    std::string contentType;
    int code = 0;
    std::vector<Participant> participants;
    std::string transfer;  // a transfer's id
    bool sending = false;
    std::uint64_t size = 0;
    std::uint64_t bytes = 0;
    std::string path;
};

// Unbounded FIFO, safe to push from any thread. fd() is readable while events wait, so a
// poll() loop can watch it next to other descriptors.
class EventQueue {
  public:
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void push(ChatEvent event);
    // Waits until an event is there or the deadline passes (false).
    bool pop(ChatEvent& event, Deadline deadline);
    bool tryPop(ChatEvent& event);
    int fd() const { return pipe_[0]; }

  private:
    void takeFrontLocked(ChatEvent& event);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ChatEvent> events_;
    int pipe_[2] = {-1, -1};
};

}  // namespace ktchat

#endif
