// What the conference logic asks of a cluster: the shared conference records and the
// per-conference relay. Without --cluster there is none and the logic keeps everything
// in its own tables, as a single server always did. Loop thread only.
#ifndef KTSERVER_CLUSTERLINK_H
#define KTSERVER_CLUSTERLINK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktserver {

class ClusterLink {
  public:
    enum class Outcome {
        Done,
        Absent,    // fetch: no such record
        Conflict,  // create: the key exists; update, remove: the revision moved on
        Failed     // the cluster did not answer in time
    };

    virtual ~ClusterLink() = default;

    // A short tag of this node, unique in the cluster.
    virtual const std::string& node() const = 0;
    virtual Outcome fetch(const std::string& confId, std::string* record,
                          std::uint64_t* revision) = 0;
    virtual Outcome create(const std::string& confId, const std::string& record) = 0;
    virtual Outcome update(const std::string& confId, const std::string& record,
                           std::uint64_t revision) = 0;
    virtual Outcome remove(const std::string& confId, std::uint64_t revision) = 0;
    // To the other nodes that have members in the conference, in the order published.
    // `settle`: wait until the server has it, so that what this node does next comes after.
    virtual void publish(const std::string& confId, const std::string& envelope, bool settle) = 0;
    // Starts and stops hearing a conference's subject.
    virtual void watch(const std::string& confId) = 0;
    virtual void unwatch(const std::string& confId) = 0;
    // How many clients this node carries now, for the others' placement.
    virtual void setLoad(std::size_t clients) = 0;
    // "host:port" of another live node with room for a client, or "".
    virtual std::string roomElsewhere() = 0;
};

}  // namespace ktserver

#endif
