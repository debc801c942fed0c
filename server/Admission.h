// Who may come in: the engine's caps on connections in all and per client address, the
// shedding of the oldest unfinished handshake when the server is full, and the delay of
// the verdicts of repeated refused logins. No sockets and no clock of its own: the loop
// says what happened and when, so tests drive it with made-up times. Loop thread only.
#ifndef KTSERVER_ADMISSION_H
#define KTSERVER_ADMISSION_H

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>

#include "ServerEngine.h"

namespace ktserver {

struct AdmissionLimits {
    std::size_t maxConnections = 0;  // 0: no cap
    std::size_t maxPerAddress = 0;
    std::size_t maxHandshakesPerAddress = 0;
    std::chrono::milliseconds loginDelay{0};  // 0: no throttle
    std::chrono::milliseconds loginMaxDelay{10000};
    unsigned loginFreeFailures = 3;
    std::chrono::milliseconds loginForget{15 * 60 * 1000};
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

    // For tests: the addresses counted, and the entries of the refusal tables.
    std::size_t addressesCounted() const { return perAddress_.size(); }
    std::size_t failuresCounted() const { return userFailures_.size() + addressFailures_.size(); }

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

    AdmissionLimits limits_;
    std::unordered_map<std::string, AddressCount> perAddress_;
    std::set<ConnectionId> handshaking_;  // oldest first: the first to shed
    std::unordered_map<std::string, Failures> userFailures_;
    std::unordered_map<std::string, Failures> addressFailures_;
};

}  // namespace ktserver

#endif
