// The order in which a node takes what the other nodes publish on the conferences it
// hears: each origin's envelopes in the order of their sequence numbers, each once. An
// envelope that comes early (one before it went missing: NATS restarted, or this node was
// silent) is held until the backlog (the conference's stream) fills the gap, or until the
// gap is given up and reported. An envelope at or below what was already taken from its
// origin is a duplicate or a replay and is dropped, and so is one older than the window;
// an origin is forgotten only a window after it was last heard, so nothing can be
// played again once forgotten.
//
// Live envelopes of an origin not heard since the conference was opened start its
// sequence; from the backlog, only those written since then do, so a member never gets
// what was said before its node listened.
//
// No I/O; times are given by the caller. Not thread-safe: Cluster calls it under a lock.
#ifndef KTSERVER_CLUSTERINBOX_H
#define KTSERVER_CLUSTERINBOX_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ClusterEnvelope.h"

namespace ktserver {

class ClusterInbox {
  public:
    typedef std::chrono::steady_clock Clock;

    struct Options {
        std::size_t maxHeld = 20000;                  // per origin; past it the gap is given up
        std::chrono::milliseconds gapTimeout{10000};  // how long a gap may wait for its backlog
        std::uint64_t windowMs = 120000;              // how old an envelope may be
        // How far each node's clock may be off this one's, when telling backlog from
        // before the conference was opened.
        std::uint64_t skewMs = 1000;
    };
    struct Delivery {
        std::string confId;
        ClusterEnvelope envelope;
    };
    struct Loss {
        std::string confId;
        std::string origin;
        std::uint64_t count = 0;
    };
    enum class From { Live, Backlog };

    explicit ClusterInbox(const Options& options) : options_(options) {}

    // This node starts or stops hearing a conference; what comes for one not open is dropped.
    void open(const std::string& confId, std::uint64_t wallMs);
    void close(const std::string& confId, Clock::time_point now);
    bool isOpen(const std::string& confId) const;

    // An envelope whose seal verified. Appends to *due what may be delivered now, in order.
    // False when it was dropped (a duplicate, a replay, too old, for a conference not open).
    bool take(const std::string& confId, ClusterEnvelope envelope, From from, Clock::time_point now,
              std::uint64_t wallMs, std::vector<Delivery>* due);
    // The open conferences with a gap, which want their backlog read.
    std::vector<std::string> gapped() const;
    std::vector<std::string> opened() const;
    bool hasGap(const std::string& confId) const;
    // Where to read a conference's backlog from: a margin before its last delivery (or its
    // opening), in wall-clock milliseconds; 0 when it is not open.
    std::uint64_t backlogSince(const std::string& confId, std::uint64_t marginMs) const;
    // Gives up gaps older than the gap timeout (what followed them becomes due) and
    // forgets what the window no longer needs.
    void expire(Clock::time_point now, std::uint64_t wallMs, std::vector<Delivery>* due,
                std::vector<Loss>* lost);

  private:
    struct Origin {
        std::uint64_t floor = 0;  // the highest sequence number taken or given up
        std::uint64_t next = 0;   // the one due next; 0: none taken since the opening
        std::map<std::uint64_t, ClusterEnvelope> held;
        Clock::time_point gapSince;
        std::uint64_t heardMs = 0;
    };
    struct Conference {
        bool open = false;
        std::uint64_t openedMs = 0;
        std::uint64_t deliveredMs = 0;  // this node's wall clock at the last delivery
        Clock::time_point closedAt;
        std::map<std::string, Origin> origins;
    };

    void drain(const std::string& confId, Conference& conf, Origin& origin, std::uint64_t wallMs,
               std::vector<Delivery>* due);

    Options options_;
    std::map<std::string, Conference> conferences_;
};

}  // namespace ktserver

#endif
