// What a cluster hands to the conference logic, always on the engine's loop thread.
#ifndef KTSERVER_CLUSTERLISTENER_H
#define KTSERVER_CLUSTERLISTENER_H

#include <string>

namespace ktserver {

class ServerEngine;

class ClusterListener {
  public:
    virtual ~ClusterListener() = default;
    // An envelope another node published on a conference's subject.
    virtual void onClusterMessage(ServerEngine& engine, const std::string& confId,
                                  const std::string& envelope) = 0;
    // A node stopped or has not been heard for the presence timeout.
    virtual void onNodeLost(ServerEngine& engine, const std::string& node) = 0;
    // The connection to the cluster is back after an outage.
    virtual void onReconnected(ServerEngine& engine) = 0;
};

}  // namespace ktserver

#endif
