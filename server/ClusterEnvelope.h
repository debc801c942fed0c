// One message between nodes on a conference's subject: what to deliver to the local
// connections of that conference, and on whose behalf. Length-prefixed fields, so any
// user name and any frame bytes pass; decode() refuses whatever does not add up. The
// encoding is the body of a seal (ClusterSeal), which says who sent it and when.
#ifndef KTSERVER_CLUSTERENVELOPE_H
#define KTSERVER_CLUSTERENVELOPE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ktserver {

struct ClusterEnvelope {
    enum Op : char {
        Relay = 'R',     // raw: a frame for the connections of `kind` except `user`'s
        Notify = 'N',    // NOTIFY code/text to text connections except `user`'s
        Drop = 'D',      // close `user`'s connections (everybody's when empty), NOTIFY 1 text first
        End = 'E',       // the conference is gone: forget it
        Query = 'Q',     // who is here? every node answers with Presence
        Presence = 'P',  // users: the sender's text members; code 1: after an outage
        // A resumable session handed to another node: text, the request. Everything the
        // origin published on the conference before it went to the session; the node that
        // takes the session up waits for it so that what its new owner says comes after.
        Handed = 'H',
        // Not on a conference's subject: a node's answer to a request for a session it
        // may hold (code: SessionAnswer; text: the request; kind, user; raw: the counts
        // and where the session's traffic stood; users: the frames it keeps, in order).
        Session = 'S',
    };
    enum SessionAnswer { NotHere = 0, Image = 1, TooLarge = 2, Busy = 3 };

    char op = Relay;
    // From the verified seal, not the body: the publishing node, its sequence number on
    // this conference, and when it was sent.
    std::string origin;
    std::uint64_t seq = 0;
    std::uint64_t timeMs = 0;
    int kind = 0;  // Relay: PortKind as a number
    int code = 0;  // Notify
    std::string user;
    std::string text;
    std::string raw;
    std::vector<std::string> users;

    std::string encode() const;
    static bool decode(const std::string& bytes, ClusterEnvelope* out);
};

}  // namespace ktserver

#endif
