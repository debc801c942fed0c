// The conference server's behaviour as engine hooks. Internal to ktserver_core: use
// KtServer. Every member runs on the engine's loop thread, so there are no locks.
//
// In a cluster (attach()) the conference table is a cache of the shared records: each
// control request and join reads the record first and a request that changes it writes
// it back with a revision check, judging it again when another node got there first.
// What members say and hear goes to the other nodes on the conference's subject. The
// cluster half lives in SharedConferences.cpp.
#ifndef KTSERVER_CONFERENCELOGIC_H
#define KTSERVER_CONFERENCELOGIC_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ClusterEnvelope.h"
#include "ClusterLink.h"
#include "ClusterListener.h"
#include "KtServer.h"
#include "ServerEngine.h"
#include "Wire.h"

namespace ktserver {

class ConferenceLogic : public ServerHooks, public ClusterListener {
  public:
    // Bounds on what one client can make the server keep.
    static const std::size_t kMaxConferences = 10000;
    static const std::size_t kMaxParticipants = 1000;
    static const std::size_t kMaxStreams = 1000;

    explicit ConferenceLogic(const KtServerOptions& options);

    HandshakeStep onLogin(ServerEngine& engine, const ConnectionInfo& conn) override;
    HandshakeStep onAnswer(ServerEngine& engine, const ConnectionInfo& conn,
                           const std::string& answer) override;
    HandshakeStep onJoin(ServerEngine& engine, const ConnectionInfo& conn,
                         const std::string& confId) override;
    void onFrame(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame) override;
    void onIdle(ServerEngine& engine, const ConnectionInfo& conn) override;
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
                          const std::string& envelope) override;
    void onNodeLost(ServerEngine& engine, const std::string& node) override;
    void onReconnected(ServerEngine& engine) override;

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
        // Its place in emptyQueue_ while no data connection is in it.
        bool queued = false;
        std::multimap<std::chrono::steady_clock::time_point, std::string>::iterator queuedAt;
    };
    // A data connection admitted to a conference.
    struct Member {
        ConnectionId id = 0;
        PortKind kind = PortKind::Text;
        std::string user;
        std::string confId;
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
    void addMember(const Member& member);
    void eraseMember(std::map<ConnectionId, Member>::iterator it);
    // A response of the request's type with only a reqId and a return value.
    static std::string refusal(const Frame& frame, int returnValue);

    // The cluster half (SharedConferences.cpp).
    std::string answerShared(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame);
    ClusterLink::Outcome refresh(ServerEngine& engine, const std::string& confId,
                                 std::uint64_t* revision);
    bool adopt(const std::string& confId, const std::string& record);
    std::string recordOf(const std::string& confId) const;
    void forget(ServerEngine& engine, const std::string& confId);
    // To the other nodes, unless this node is applying what one of them sent; held back
    // with the other effects of a request until its record is stored.
    void share(const std::string& confId, const ClusterEnvelope& envelope);
    std::vector<std::string> textUsers(const std::string& confId) const;
    // Whether a login fits: at this node's client limit it is sent to a node with room.
    bool placed(const ConnectionInfo& conn, HandshakeStep* step);
    void countClient(ConnectionId id, bool in);
    void watched(const std::string& confId, bool first);

    KtServerOptions options_;
    std::map<std::string, Conference> conferences_;
    std::map<ConnectionId, Member> members_;
    // The members of each conference, so that a relayed frame visits only its own
    // conference's connections.
    std::map<std::string, std::set<ConnectionId>> byConference_;
    std::map<ConnectionId, Pending> pending_;
    // Conferences with nobody connected, by the time the last one left, oldest first.
    std::multimap<std::chrono::steady_clock::time_point, std::string> emptyQueue_;
    std::map<std::string, std::size_t> createdBy_;  // live conferences per organiser
    unsigned long long streamCounter_ = 0;

    ClusterLink* link_ = nullptr;
    bool quiet_ = false;  // applying another node's envelope: nothing goes back out
    // While a shared request runs: its notices and closes, done once the record is stored.
    std::vector<std::function<void()>>* deferred_ = nullptr;
    std::string createdId_;           // the conference the last create made
    std::set<ConnectionId> clients_;  // logged-in control connections
    // conference -> node -> text members there, from their joins, leaves and presence.
    std::map<std::string, std::map<std::string, std::multiset<std::string>>> remote_;
};

}  // namespace ktserver

#endif
