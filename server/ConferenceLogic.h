// The conference server's behaviour as engine hooks. Internal to ktserver_core: use
// KtServer. Every member runs on the engine's loop thread, so there are no locks.
#ifndef KTSERVER_CONFERENCELOGIC_H
#define KTSERVER_CONFERENCELOGIC_H

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KtServer.h"
#include "ServerEngine.h"
#include "Wire.h"

namespace ktserver {

class ConferenceLogic : public ServerHooks {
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

    // A control request's response frame, or "" when it gets none.
    std::string answerRequest(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame);
    // Whether the tables agree with each other (members, conferences, limits); for tests.
    bool consistent() const;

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
};

}  // namespace ktserver

#endif
