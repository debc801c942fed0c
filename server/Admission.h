// Who may come in: the engine's caps on connections in all and per client address, the
// shedding of the oldest unfinished handshake when the server is full, the rate of new TLS
// handshakes per address, and the delay of the verdicts of repeated refused logins. No
// sockets and no clock of its own: the loop says what happened and when, so tests drive it
// with made-up times. What it remembers of addresses and users is bounded. Loop thread only.
#ifndef KTSERVER_ADMISSION_H
#define KTSERVER_ADMISSION_H

#include <chrono>
#include <cstddef>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

#include "ServerEngine.h"

namespace ktserver {

// Entries by key, kept in the order they were last touched: an entry untouched for
// `forget` goes, and past `most` entries the least recently touched goes, so a flood of
// made-up keys costs a bounded table and each touch the same few steps. Keys longer than
// kMaxKey are kept by their start and their digest.
template <class Value>
class RecentTable {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxKey = 64;

    void setLimits(std::chrono::milliseconds forget, std::size_t most) {
        forget_ = forget;
        most_ = most;
    }
    // The entry of `key`, made when missing (with a value of Value()), now the most
    // recently touched; entries forgotten by `now` go first.
    Value& touch(const std::string& key, Clock::time_point now);
    void erase(const std::string& key);
    void clear() {
        entries_.clear();
        order_.clear();
    }
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        Value value;
        Clock::time_point last;
        typename std::list<const std::string*>::iterator at;
    };
    static std::string keyOf(const std::string& key);

    std::chrono::milliseconds forget_ = std::chrono::milliseconds::max();
    std::size_t most_ = 32768;
    std::unordered_map<std::string, Entry> entries_;
    std::list<const std::string*> order_;  // keys of entries_, least recently touched first
};

struct AdmissionLimits {
    std::size_t maxConnections = 0;  // 0: no cap
    std::size_t maxPerAddress = 0;
    std::size_t maxHandshakesPerAddress = 0;
    std::chrono::milliseconds loginDelay{0};  // 0: no throttle
    std::chrono::milliseconds loginMaxDelay{10000};
    unsigned loginFreeFailures = 3;
    std::chrono::milliseconds loginForget{15 * 60 * 1000};
    // New TLS handshakes one address may begin per second, in bursts of twice that. 0: any.
    unsigned tlsHandshakesPerSecond = 0;
    // The most addresses and users remembered in each table (refusals, handshake rates).
    std::size_t mostRemembered = 32768;
};

class Admission {
  public:
    using Clock = std::chrono::steady_clock;

    // Forgets every count and table and takes these limits.
    void reset(const AdmissionLimits& limits);
    const AdmissionLimits& limits() const { return limits_; }

    struct Newcomer {
        enum Kind {
            Admit,
            Shed,         // admit once `shed`, the oldest unfinished handshake, is closed
            AddressFull,  // its address is at a cap: `open` and `handshaking` are its counts
            Full,         // the server is at its cap and every connection is past its handshake
        } kind = Admit;
        ConnectionId shed = 0;
        std::size_t open = 0;
        std::size_t handshaking = 0;
    };
    // A new connection from `host` (the address without its port) while `open` are open.
    Newcomer admit(const std::string& host, std::size_t open) const;

    // A connection admitted, its handshake over, and gone (`handshaking`: before the end
    // of its handshake). Each connection is opened once and closed once.
    void opened(ConnectionId id, const std::string& host);
    void handshakeDone(ConnectionId id, const std::string& host);
    void closed(ConnectionId id, const std::string& host, bool handshaking);

    struct Verdict {
        std::chrono::milliseconds delay{0};  // how long the verdict waits
        unsigned failures = 0;  // the refusals of the user or the address counted, the most
    };
    // A login's verdict, refused or not, at `now`. An admission forgives the user and the
    // address; past the free refusals each further one waits, doubling up to the most.
    Verdict loginVerdict(const std::string& user, const std::string& host, bool refused,
                         Clock::time_point now);

    // Whether `host` may begin a TLS handshake at `now`: each takes a token from the
    // address's bucket, which holds twice the rate and regains the rate each second.
    bool tlsHandshake(const std::string& host, Clock::time_point now);

    // For tests: the addresses counted, and the entries of the refusal and rate tables.
    std::size_t addressesCounted() const { return perAddress_.size(); }
    std::size_t failuresCounted() const { return userFailures_.size() + addressFailures_.size(); }
    std::size_t ratesCounted() const { return tlsRates_.size(); }

  private:
    struct AddressCount {
        std::size_t open = 0;
        std::size_t handshaking = 0;
    };
    // Refused logins of one user or one address, and when the last one was.
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
    };
    // The TLS handshakes an address may still begin, as of `at`.
    struct Bucket {
        double tokens = -1;  // not filled yet
        Clock::time_point at;
    };

    AdmissionLimits limits_;
    std::unordered_map<std::string, AddressCount> perAddress_;
    std::set<ConnectionId> handshaking_;  // oldest first: the first to shed
    RecentTable<Failures> userFailures_;
    RecentTable<Failures> addressFailures_;
    RecentTable<Bucket> tlsRates_;
};

}  // namespace ktserver

#endif
