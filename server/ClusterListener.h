// What a cluster hands to the conference logic, always on the engine's loop thread.
// Everything here comes from a node of this cluster: what did not verify never gets here.
#ifndef KTSERVER_CLUSTERLISTENER_H
#define KTSERVER_CLUSTERLISTENER_H

#include <string>

#include "ClusterEnvelope.h"

namespace ktserver {

class ServerEngine;

class ClusterListener {
  public:
    virtual ~ClusterListener() = default;
    // An envelope another node published on a conference's subject: each origin's in the
    // order published, each once.
    virtual void onClusterMessage(ServerEngine& engine, const std::string& confId,
                                  const ClusterEnvelope& envelope) = 0;
    // A node stopped or has not been heard for the presence timeout.
    virtual void onNodeLost(ServerEngine& engine, const std::string& node) = 0;
    // A node counted lost is heard again: it was only silent.
    virtual void onNodeBack(ServerEngine& engine, const std::string& node) = 0;
    // This node may have been missed by the others: its connection to NATS is back after
    // an outage, or it was itself stopped for a while.
    virtual void onReconnected(ServerEngine& engine) = 0;
    // Node `node` would send a login of `user` here; answer with ClusterLink::answerRoom.
    virtual void onRoomWanted(ServerEngine& engine, const std::string& node,
                              const std::string& request, const std::string& user) = 0;
    // Twice a second or so: for work the logic does on its own time.
    virtual void onTick(ServerEngine& engine) = 0;
    // Node `node` asks for a resumable session (the body of ClusterLink::askSession);
    // the answer goes back with ClusterLink::answerSession.
    virtual void onSessionWanted(ServerEngine&, const std::string& /*node*/,
                                 const std::string& /*body*/) {}
    // A node's answer to askSession (a ClusterEnvelope::Session).
    virtual void onSessionAnswer(ServerEngine&, const std::string& /*node*/,
                                 const ClusterEnvelope& /*answer*/) {}
};

}  // namespace ktserver

#endif
