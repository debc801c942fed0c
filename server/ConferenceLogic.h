// The conference server's behaviour as engine hooks. Internal to ktserver_core: use
// KtServer. Every member runs on the engine's loop thread, so there are no locks.
//
// In a cluster (attach()) the conference table is a cache of the shared records: each
// control request and join reads the record first and a request that changes it writes
// it back with a revision check, judging it again when another node got there first.
// Neither waits: the reads and writes answer later on the loop, a connection's requests
// are taken one at a time in order, and a join's verdict waits for its record. What
// members say and hear goes to the other nodes on the conference's subject. The cluster
// half lives in SharedConferences.cpp.
//
// A data connection may join as a resumable session (resume/1): the member it makes
// outlives the connection for the resume window, what is sent to it is numbered and kept
// until the client acknowledges it, and a later connection of the same user takes it up
// where the counts say. That half lives in ResumableMembers.cpp, over a SessionTable.
#ifndef KTSERVER_CONFERENCELOGIC_H
#define KTSERVER_CONFERENCELOGIC_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ClusterEnvelope.h"
#include "ClusterLink.h"
#include "ClusterListener.h"
#include "KtServer.h"
#include "ServerEngine.h"
#include "SessionTable.h"
#include "Wire.h"

namespace ktserver {

class ConferenceLogic : public ServerHooks, public ClusterListener {
  public:
    // Bounds on what one client can make the server keep.
    static const std::size_t kMaxConferences = 10000;
    static const std::size_t kMaxParticipants = 1000;
    static const std::size_t kMaxStreams = 1000;
    // The types and directions of a conference's streams, in bytes. Its participants'
    // ids and roles are bounded in bytes by the control port's frame limit: the answer to
    // a LIST holds them all and never outgrows what the port takes.
    static const std::size_t kMaxStreamBytes = 64 * 1024;
    // Resumable sessions without a connection one user may have in one conference; the
    // one away longest ends when one more goes away. A client has one per conference
    // object, so this only bounds sessions abandoned over and over.
    static const std::size_t kMaxSessionsAway = 8;

    explicit ConferenceLogic(const KtServerOptions& options);
    ~ConferenceLogic() override;

    HandshakeStep onLogin(ServerEngine& engine, const ConnectionInfo& conn) override;
    HandshakeStep onAnswer(ServerEngine& engine, const ConnectionInfo& conn,
                           const std::string& answer) override;
    HandshakeStep onJoin(ServerEngine& engine, const ConnectionInfo& conn,
                         const std::string& confId) override;
    void onFrame(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame) override;
    void onIdle(ServerEngine& engine, const ConnectionInfo& conn) override;
    void onSent(ServerEngine& engine, const ConnectionInfo& conn, std::size_t bytes) override;
    void onClose(ServerEngine& engine, const ConnectionInfo& conn,
                 const std::string& reason) override;
    void onShutdown(ServerEngine& engine) override;

    // Who may log in from now on; clients logged in stay, whatever the change (their
    // logins were judged by the accounts of their time). Loop thread only.
    void replaceAccounts(const std::map<std::string, std::string>& accounts,
                         const std::set<std::string>& temporaryUsers);

    // A control request's response frame, or "" when it gets none.
    std::string answerRequest(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame);
    // Whether the tables agree with each other (members, conferences, limits); for tests.
    bool consistent() const;

    // Shares the conferences through a cluster from now on; before the engine starts.
    void attach(ClusterLink* link) { link_ = link; }
    void onClusterMessage(ServerEngine& engine, const std::string& confId,
                          const ClusterEnvelope& envelope) override;
    void onNodeLost(ServerEngine& engine, const std::string& node) override;
    void onNodeBack(ServerEngine& engine, const std::string& node) override;
    void onReconnected(ServerEngine& engine) override;
    void onRoomWanted(ServerEngine& engine, const std::string& node, const std::string& request,
                      const std::string& user) override;
    void onTick(ServerEngine& engine) override;
    void onSessionWanted(ServerEngine& engine, const std::string& node,
                         const std::string& body) override;
    void onSessionAnswer(ServerEngine& engine, const std::string& node,
                         const ClusterEnvelope& answer) override;

  private:
    struct Participant {
        std::string id;
        std::vector<std::string> roles;
    };
    struct Stream {
        std::string id;
        std::string type;
        std::string dir;
        std::string owner;
    };
    struct Conference {
        std::string id;
        std::string organiser;
        std::vector<Participant> participants;
        std::map<std::string, Stream> streams;
        // In a cluster: the record's revision in the bucket, how many times it was written
        // and when, as last read or written.
        std::uint64_t revision = 0;
        std::uint64_t generation = 0;
        std::uint64_t writtenMs = 0;
        // Its place in emptyQueue_ while no data connection is in it.
        bool queued = false;
        std::multimap<std::chrono::steady_clock::time_point, std::string>::iterator queuedAt;
    };
    // A data connection admitted to a conference, or a resumable session.
    struct Member {
        ConnectionId id = 0;    // its first connection's
        ConnectionId conn = 0;  // the connection it is on; 0: a session waiting for its client
        PortKind kind = PortKind::Text;
        std::string user;
        std::string confId;
        Session* session = nullptr;
    };
    struct Pending {
        LoginReplyKind::Kind kind = LoginReplyKind::None;
        std::string nonce;
    };

    void request(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame);
    void dataFrame(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame);
    // Each returns the response content, or "" to skip a request it cannot read.
    std::string createConference(const std::string& user, const std::string& content);
    std::string terminateConference(ServerEngine& engine, const std::string& user,
                                    const std::string& content);
    std::string addParticipants(ServerEngine& engine, const std::string& user,
                                const std::string& content);
    std::string removeParticipant(ServerEngine& engine, const std::string& user,
                                  const std::string& content);
    std::string listParticipants(const std::string& user, const std::string& content);
    std::string createStream(const std::string& user, const std::string& content);
    std::string removeStream(const std::string& user, const std::string& content);

    Conference* findConference(const std::string& id);
    // Removes the conference with its streams; with a `notice`, its data connections
    // get NOTIFY 1 with it and are closed.
    void endConference(ServerEngine& engine, const std::string& id, const std::string& notice);
    // Ends the conferences whose grace period with nobody connected is over.
    void sweep(ServerEngine& engine);
    void markEmpty(Conference& conf);
    void unmarkEmpty(Conference& conf);
    static bool isParticipant(const Conference& conf, const std::string& user);
    // Whether the user has an account here or may log in as a temporary user.
    bool knowsUser(const std::string& id) const;
    // NOTIFY to the text connections of a conference, except those of `exceptUser`.
    void notifyText(ServerEngine& engine, const std::string& confId, int code,
                    const std::string& param, const std::string& exceptUser);
    // The frame to the other users' connections of the sender's kind.
    void relay(ServerEngine& engine, const Member& sender, const std::string& raw);
    // Closes the data connections of a conference (all, or one user's) without
    // announcing them as left; each first gets NOTIFY 1 with `notice` when not empty.
    void dropMembers(ServerEngine& engine, const std::string& confId, const std::string& user,
                     const std::string& notice);
    void leave(ServerEngine& engine, ConnectionId id);
    // The frame to one member: straight to its connection, or numbered and kept for its
    // session. A frame to many shares `kept`, made at its first session.
    void deliver(ServerEngine& engine, const Member& m, const std::string& bytes,
                 KeptRef* kept = nullptr);
    // The member a data connection speaks for, if any.
    Member* memberOn(ConnectionId conn);
    // The verdict of an admitted join, with the member it makes.
    HandshakeStep admit(ServerEngine& engine, const ConnectionInfo& conn,
                        const std::string& confId);
    void addMember(const Member& member);
    void eraseMember(std::map<ConnectionId, Member>::iterator it);
    // A response of the request's type with only a reqId and a return value.
    static std::string refusal(const Frame& frame, int returnValue);
    // The largest frame a control connection is sent: what the port takes, and what one
    // reader may have queued.
    std::size_t controlFrameLimit() const;
    // What the participants of a conference take in a LIST answer, and what they may take.
    static std::size_t listedBytes(const Participant& p);
    static std::size_t listedBytes(const Conference& conf);
    std::size_t participantBytesLimit() const;
    static std::size_t streamBytes(const Conference& conf);

    // Resumable sessions (ResumableMembers.cpp).
    // What a join asked of the extension, after its conference id's NUL.
    struct JoinAsk {
        enum Kind { Plain, New, Resume, Bad } kind = Plain;
        std::string token;
        std::uint64_t received = 0;
    };
    JoinAsk askOf(const ConnectionInfo& conn) const;
    // The session this node keeps for a resumption, when the join is one and may have it.
    Session* resumable(const ConnectionInfo& conn, const std::string& confId);
    std::size_t pumpLimit() const;
    bool offering() const { return options_.resumeWindow.count() > 0; }
    std::string offer() const;
    std::chrono::milliseconds heartbeat() const;
    // A session for a join that asks for one, with its verdict in *step; false when
    // refused, with the refusal there.
    bool openSession(const ConnectionInfo& conn, Member& member, HandshakeStep* step);
    HandshakeStep resume(ServerEngine& engine, const ConnectionInfo& conn, Session& s,
                         std::uint64_t received);
    void attach(ServerEngine& engine, Session& s, ConnectionId conn, std::size_t verdictBytes);
    void detach(ServerEngine& engine, Session& s, const char* why);
    // Off its connection, with nothing else decided.
    void unplug(Session& s);
    // Ends a session: its member leaves (NOTIFY 6 for a text one) and its connection closes.
    void endSession(ServerEngine& engine, Session& s, const char* why);
    // What the session keeps goes out on its connection as far as the flow allows.
    void pump(ServerEngine& engine, Session& s);
    void pumpSoon(ServerEngine& engine, Session& s);
    void sendOn(ServerEngine& engine, Session& s, std::string bytes);
    void sessionFrame(ServerEngine& engine, Session& s, const Frame& frame);
    void acknowledgeTo(ServerEngine& engine, Session& s);
    // The ACK the last frame on a session's connection made due, after what it relayed.
    void acknowledgeDue(ServerEngine& engine, ConnectionId conn);
    void armHeartbeat(ServerEngine& engine, Session& s, std::chrono::steady_clock::time_point when);
    // Removed, or the conference terminated: the session keeps what it has not delivered.
    void finalise(ServerEngine& engine, Session& s);
    // The conference ended without a notice: its sessions lose their resumption.
    void endSessionsOf(ServerEngine& engine, const std::string& confId);
    void sessionDropped(Session& s);
    void endDropped();
    bool sessionsConsistent() const;

    // The cluster half (SharedConferences.cpp).
    struct SharedRequest;
    using Effects = std::vector<std::function<void()>>;
    void queueShared(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame);
    void nextShared(ServerEngine& engine, ConnectionId id);
    void fetchShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req);
    void judgeShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req);
    void createShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req);
    void writtenShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req,
                       const ClusterLink::Entry& entry, const std::string& after,
                       std::shared_ptr<Effects> effects, const std::string& response);
    void refuseShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req, const char* why);
    void finishShared(ServerEngine& engine, ConnectionId id, const std::string& response);
    // The cluster-wide count of a user's conferences: the ids kept under the user's key.
    void ownerAdd(ServerEngine& engine, const std::string& user, const std::string& confId,
                  int attempt, std::function<void(ClusterLink::Outcome)> done);
    void ownerDrop(const std::string& user, const std::string& confId, int attempt);
    HandshakeStep joinShared(ServerEngine& engine, const ConnectionInfo& conn,
                             const std::string& confId);
    void admitMember(ServerEngine& engine, ConnectionId id, const std::string& confId);
    // Runs fn once this node hears the conference's subject.
    void whenWatched(const std::string& confId, std::function<void()> fn);
    void watchReady(const std::string& confId);
    // A record read from the bucket, into the cache; a failed read keeps what is cached.
    void take(ServerEngine& engine, const std::string& confId, const ClusterLink::Entry& entry);
    bool adopt(const std::string& confId, const std::string& record);
    void setStored(const std::string& confId, std::uint64_t revision, std::uint64_t generation,
                   std::uint64_t writtenMs);
    std::string recordOf(const std::string& confId) const;
    void forget(ServerEngine& engine, const std::string& confId);
    // To the other nodes, unless this node is applying what one of them sent; held back
    // with the other effects of a request until its record is stored.
    void share(const std::string& confId, const ClusterEnvelope& envelope);
    std::vector<std::string> textUsers(const std::string& confId) const;
    // Members of another node reported left while it was silent, who are heard again.
    void announceReturn(ServerEngine& engine, const std::string& confId, const std::string& node,
                        const std::string& user);
    // Whether a login fits: at this node's client limit it is sent to a node with room,
    // which keeps a place for it. False: the step says what to answer (perhaps later).
    bool placed(ServerEngine& engine, const ConnectionInfo& conn, HandshakeStep* step);
    void countClient(ConnectionId id, bool in);
    void pruneReservations();
    void watched(const std::string& confId, bool first);
    // Writes the records of the conferences in use here again before they age out.
    void refreshRecords();
    // What another node's envelope does here, for the members it reaches.
    void applyEnvelope(ServerEngine& engine, const std::string& confId, const ClusterEnvelope& e);
    // A page message relayed by another node, with the sender the node vouches for.
    static std::string spokenBy(const std::string& user, const std::string& raw);

    // Resumable sessions that move between nodes (SessionHandover.cpp): a resumption of a
    // session this node does not hold asks the others, and the holder hands it over.
    struct Incoming;
    struct Outgoing;
    // Asks the cluster for the session of a resumption; the verdict follows later.
    void askHolder(ServerEngine& engine, const ConnectionInfo& conn, const std::string& confId);
    void takeImage(ServerEngine& engine, Incoming& in, const ClusterEnvelope& answer);
    // Asks for the sessions of resumptions that found no other node to ask.
    void askAgain();
    void finishIncoming(ServerEngine& engine, const std::string& request, const char* why);
    void refuseIncoming(ServerEngine& engine, const std::string& request, const char* why);
    bool handingIn(const std::string& confId) const;
    // Stops hearing a conference that was heard for a hand-over only.
    void releaseWatch(const std::string& confId);
    // Hands a session out once this node heard what the asker had heard; false: not yet.
    bool tryHandOut(ServerEngine& engine, Outgoing& out);
    void answerNode(const std::string& node, const std::string& request, int code);
    // Every envelope of another node, before anything else is done with it: what a
    // hand-over in progress must keep, and the holder's mark.
    void noteHeard(ServerEngine& engine, const std::string& confId, const ClusterEnvelope& e);
    // Once it is delivered here: where its origin stands, and the hand-overs that waited.
    void tookEnvelope(ServerEngine& engine, const std::string& confId, const ClusterEnvelope& e);
    // What this node publishes, with its sequence number, for the hand-overs in progress.
    void noteShared(const std::string& confId, const ClusterEnvelope& e, std::uint64_t seq);
    // Members taken over from another node that had this envelope there already.
    std::vector<ConnectionId> hadAlready(const std::string& confId, const ClusterEnvelope& e);
    // An envelope delivered to one member only, as this node delivers it to all.
    void replayTo(ServerEngine& engine, ConnectionId member, const ClusterEnvelope& e);
    // The window of a session without a connection starts.
    void keepAway(ServerEngine& engine, Session& s);

    KtServerOptions options_;
    std::map<std::string, Conference> conferences_;
    std::map<ConnectionId, Member> members_;
    // The members of each conference, so that a relayed frame visits only its own
    // conference's connections.
    std::map<std::string, std::set<ConnectionId>> byConference_;
    std::map<ConnectionId, Pending> pending_;
    SessionTable sessions_;
    // The connections of sessions, to their sessions.
    std::unordered_map<ConnectionId, std::uint64_t> sessionOn_;
    ServerEngine* engine_ = nullptr;      // set at the first join; for what the budget sheds
    std::vector<std::uint64_t> pumps_;    // sessions whose connections can take more
    std::vector<std::uint64_t> dropped_;  // sessions dropped for their backlog, to end
    bool pumpsPosted_ = false;
    bool droppedPosted_ = false;
    // Conferences with nobody connected, by the time the last one left, oldest first.
    std::multimap<std::chrono::steady_clock::time_point, std::string> emptyQueue_;
    std::map<std::string, std::size_t> createdBy_;  // live conferences per organiser
    unsigned long long streamCounter_ = 0;

    ClusterLink* link_ = nullptr;
    bool quiet_ = false;  // applying another node's envelope: nothing goes back out
    // While a shared request is judged: its notices and closes, done once the record is
    // stored.
    Effects* deferred_ = nullptr;
    std::string createdId_;  // the conference the last create made
    std::string rewritten_;  // a page message's text with its sender set; kept for its buffer
    // Control connections counted against maxClients: admitted at their login, until they
    // are refused or close.
    std::set<ConnectionId> clients_;
    // Places kept for logins another node sends here: user -> until when.
    std::multimap<std::string, std::chrono::steady_clock::time_point> reserved_;
    // Each control connection's requests, the first of them in progress.
    std::map<ConnectionId, std::deque<Frame>> requests_;
    struct Watch {
        bool requested = false;
        bool active = false;
        std::vector<std::function<void()>> waiting;
    };
    std::map<std::string, Watch> watches_;
    // conference -> node -> text members there, from their joins, leaves and presence.
    std::map<std::string, std::map<std::string, std::multiset<std::string>>> remote_;
    // conference -> node -> its members reported left when it fell silent.
    std::map<std::string, std::map<std::string, std::multiset<std::string>>> left_;
    std::set<std::string> refreshing_;  // records being written again
    std::map<std::string, std::uint64_t> ownersRefreshedMs_;
    std::uint64_t nextRefreshMs_ = 0;

    // Resumptions this node asked the cluster for, by request; requests for sessions here
    // that wait for this node to hear what the asker heard.
    std::map<std::string, std::shared_ptr<Incoming>> incoming_;
    std::vector<std::shared_ptr<Outgoing>> outgoing_;
    std::uint64_t nextIncoming_ = 0;
    // conference -> origin -> the sequence number of its last envelope taken here, while
    // this node has members there.
    std::map<std::string, std::map<std::string, std::uint64_t>> heard_;
    // Members taken over from another node: what of each origin they had there, which they
    // are not sent again, until a later envelope of that origin or the deadline.
    struct Floors {
        std::chrono::steady_clock::time_point until;
        std::map<std::string, std::uint64_t> of;
    };
    std::map<std::string, std::map<ConnectionId, Floors>> floors_;
};

}  // namespace ktserver

#endif
