// What the conference server keeps for its resumable sessions (resume/1 in
// docs/protocol.md): for each session its counts of sequenced frames in both directions
// and the frames it sent that the client has not acknowledged yet. No sockets and no
// clock: ConferenceLogic drives it on the loop thread, which is the only thread that may
// touch it.
//
// A frame relayed to many members of a conference is kept once: each session holds a
// reference, and the conference's account in the memory budget counts its bytes once and
// each reference on its own, and each session's own record counts too, so that a crowd of
// sessions without a connection costs the budget what it holds. Past the table's bound for
// one conference, or when the budget sheds a conference's account, the session holding
// the most (the earliest opened of equals) is dropped: what it keeps is
// freed at once and it is handed to the `dropped` callback, whose owner ends it later (the
// callback must not open or erase sessions, as it may run while the owner walks them).
//
// A session is whole in itself (its user, conference, port, counts and kept frames), so
// that a cluster can move one to another node: image() writes everything a node needs to
// take a session up, and adopt() takes one up from an image, detached.
#ifndef KTSERVER_SESSIONTABLE_H
#define KTSERVER_SESSIONTABLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "MemoryBudget.h"
#include "ServerEngine.h"

namespace ktserver {

// One sequenced frame the server sent, kept until every session it went to has it.
struct KeptFrame {
    explicit KeptFrame(std::string frameBytes) : bytes(std::move(frameBytes)) {}
    const std::string bytes;
    unsigned holders = 0;  // sessions keeping it
};
using KeptRef = std::shared_ptr<KeptFrame>;

// The frames one session keeps, oldest first: a vector read from its head, which holds no
// memory while empty, as most sessions' are most of the time.
class KeptQueue {
  public:
    using const_iterator = std::vector<KeptRef>::const_iterator;
    void push(KeptRef frame) { items_.push_back(std::move(frame)); }
    const KeptRef& front() const { return items_[head_]; }
    void pop() {
        items_[head_++].reset();
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    const KeptRef& at(std::size_t i) const { return items_.at(head_ + i); }
    std::size_t size() const { return items_.size() - head_; }
    bool empty() const { return size() == 0; }
    void clear() {
        std::vector<KeptRef>().swap(items_);
        head_ = 0;
    }
    const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return items_.end(); }

  private:
    std::vector<KeptRef> items_;
    std::size_t head_ = 0;
};

struct Session {
    enum class State {
        Live,     // a member of its conference, with or without a connection
        Final,    // removed, or its conference terminated: it keeps its last frames only
        Dropped,  // dropped for its backlog; its owner ends it
    };
    std::uint64_t id = 0;  // never reused within one table
    std::string token;
    std::string user;
    std::string confId;
    PortKind kind = PortKind::Text;
    State state = State::Live;

    // Server to client: frames 1..sent are numbered; those after `acked` are kept, and
    // those up to `queued` went to a connection of the session.
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    std::uint64_t queued = 0;
    KeptQueue kept;             // frames acked + 1 .. sent
    std::size_t keptBytes = 0;  // theirs, each counted whole even when shared
    std::size_t cost = 0;       // of the record itself, counted while not Dropped
    // Client to server: frames taken, and the count of the last ACK sent.
    std::uint64_t received = 0;
    std::uint64_t ackSent = 0;

    // The owner's: where the session is and what it waits for.
    std::uint64_t member = 0;      // its member while Live
    ConnectionId conn = 0;         // its connection; 0: none (detached)
    std::uint64_t generation = 0;  // counts attaches and detaches: timers of others are stale
    bool resumable = true;         // false once its conference ended: a loss is a leave
    std::size_t unwritten = 0;     // bytes queued on `conn` not yet written
    std::chrono::steady_clock::time_point lastOutput;
    std::chrono::steady_clock::time_point expires;  // while detached
    bool ackArmed = false;
    bool ackDue = false;  // 32 frames since the last ACK: one goes out after this frame
    bool pumpDue = false;
    bool closing = false;  // Final: its connection closes once everything kept went out
    bool away = false;     // listed among its user's sessions away (away())
};

class SessionTable {
  public:
    // `bound`: what the sessions of one conference may keep, in bytes (0: no bound).
    SessionTable(std::size_t bound, std::function<void(Session&)> dropped);
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // The conferences' accounts count in `budget` from now on (before the first session).
    void joinBudget(MemoryBudget& budget) { budget_ = &budget; }
    // Told the number of sessions whenever it changes.
    void watchSize(std::function<void(std::size_t)> watcher) { sizeWatcher_ = std::move(watcher); }

    Session& open(const std::string& token, const std::string& user, const std::string& confId,
                  PortKind kind);
    Session* find(const std::string& token);
    Session* byId(std::uint64_t id);
    const Session* byId(std::uint64_t id) const;
    // The sessions of a conference, in the order they were opened.
    std::vector<Session*> of(const std::string& confId) const;
    std::vector<Session*> all() const;
    void erase(Session& s);
    void clear();
    std::size_t size() const { return byId_.size(); }

    // The next sequenced frame to the session: number sent + 1, kept. A frame is shared
    // only by sessions of one conference, whose account counts it. Past the
    // conference's bound the session holding the most is dropped (perhaps this one).
    void keep(Session& s, const KeptRef& frame);
    // The client has frames up to n: they are forgotten. False when n is more than went
    // to its connections (a protocol error); n at or below what it had already said changes
    // nothing.
    bool acknowledge(Session& s, std::uint64_t n);
    // Frame `number` (acked < number <= sent).
    const std::string& frame(const Session& s, std::uint64_t number) const;
    // Frees what the session keeps and marks it Dropped, without the callback.
    void drop(Session& s);

    // The session has no connection now. When its user then has more than `limit` such
    // sessions in its conference, the one away longest, for its owner to end; else null.
    Session* away(Session& s, std::size_t limit);
    // The session has a connection again.
    void back(Session& s);

    // What the sessions of a conference keep, as its account holds it (0: none).
    std::size_t keptBytes(const std::string& confId) const;

    // A session as another node needs it to take it up.
    struct Image {
        std::string token;
        std::string user;
        std::string confId;
        PortKind kind = PortKind::Text;
        std::uint64_t acked = 0;     // the first kept frame is number acked + 1
        std::uint64_t received = 0;  // client frames taken
        std::vector<std::string> kept;
    };
    Image image(const Session& s) const;
    // A session from another node's image, detached; null when the token is taken here.
    Session* adopt(const Image& image);

  private:
    class Account;
    Account& accountOf(const std::string& confId);
    void release(Account& account, const KeptRef& frame);
    // Drops the session holding the most (the earliest opened of equals) and tells.
    void dropLargest(Account& account);
    void dropOne(Session& s);
    void update(Account& account);

    std::size_t bound_;
    std::function<void(Session&)> dropped_;
    std::function<void(std::size_t)> sizeWatcher_;
    void sized() const {
        if (sizeWatcher_) {
            sizeWatcher_(byId_.size());
        }
    }
    MemoryBudget* budget_ = nullptr;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Session>> byId_;
    std::unordered_map<std::string, Session*> byToken_;
    std::map<std::string, std::unique_ptr<Account>> accounts_;
    // A user's sessions away in a conference (user, NUL, conference), longest away first.
    std::map<std::string, std::vector<Session*>> away_;
};

}  // namespace ktserver

#endif
