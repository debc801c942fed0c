/*
 * Decides whether a connection, a login verdict or a TLS handshake goes ahead, from counts and
 * times the caller passes in. A connection passes through admit, which records nothing, then
 * opened, handshakeDone and closed, which keep the per-address counts and the set of unfinished
 * handshakes in step. loginVerdict and tlsHandshake keep their state in RecentTable, a map plus a
 * list in order of last touch, which bounds what is remembered.
 */
#include "Admission.h"

#include <algorithm>

#include "Wire.h"

namespace ktserver {

// A 100-byte key becomes its first 32 bytes plus the 32 hex digits of its digest, 64 in all.
template <class Value>
std::string RecentTable<Value>::keyOf(const std::string& key) {
    return key.size() <= kMaxKey ? key : key.substr(0, kMaxKey - 32) + md5Hex(key);
}

// A key already present is returned whatever its age, so a caller that cares must check the time
// itself, as loginVerdict does.
template <class Value>
Value& RecentTable<Value>::touch(const std::string& rawKey, Clock::time_point now) {
    const std::string key = keyOf(rawKey);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        Entry& entry = found->second;
        // splice moves the node without invalidating entry.at.
        order_.splice(order_.end(), order_, entry.at);
        entry.last = now;
        return entry.value;
    }
    // The front is the least recently touched, so the first one that is fresh, with room in the
    // table, ends the search.
    while (!order_.empty()) {
        const auto oldest = entries_.find(*order_.front());
        if (entries_.size() < most_ && now - oldest->second.last <= forget_) {
            break;
        }
        order_.pop_front();
        entries_.erase(oldest);
    }
    // The list points at the key inside the map, whose elements stay put when it rehashes; end()
    // only holds the place until the node exists.
    auto made = entries_.emplace(key, Entry{Value(), now, order_.end()}).first;
    made->second.at = order_.insert(order_.end(), &made->first);
    return made->second.value;
}

template <class Value>
void RecentTable<Value>::erase(const std::string& rawKey) {
    const auto found = entries_.find(keyOf(rawKey));
    if (found != entries_.end()) {
        order_.erase(found->second.at);
        entries_.erase(found);
    }
}

void Admission::reset(const AdmissionLimits& limits) {
    limits_ = limits;
    perAddress_.clear();
    handshaking_.clear();
    for (RecentTable<Failures>* table : {&userFailures_, &addressFailures_}) {
        table->clear();
        table->setLimits(limits.loginForget, limits.mostRemembered);
    }
    tlsRates_.clear();
    // A bucket left alone this long is full again: nothing to remember.
    tlsRates_.setLimits(std::chrono::milliseconds(2000), limits.mostRemembered);
}

Admission::Newcomer Admission::admit(const std::string& host, std::size_t open) const {
    Newcomer result;
    const auto counted = perAddress_.find(host);
    if (counted != perAddress_.end()) {
        const AddressCount& n = counted->second;
        // Checked before the total, so an address at its own cap never causes another's handshake
        // to be shed.
        if ((limits_.maxPerAddress > 0 && n.open >= limits_.maxPerAddress) ||
            (limits_.maxHandshakesPerAddress > 0 &&
             n.handshaking >= limits_.maxHandshakesPerAddress)) {
            result.kind = Newcomer::AddressFull;
            result.open = n.open;
            result.handshaking = n.handshaking;
            return result;
        }
    }
    if (limits_.maxConnections == 0 || open < limits_.maxConnections) {
        return result;
    }
    // Full: whoever has not finished a handshake longest makes room.
    if (handshaking_.empty()) {
        result.kind = Newcomer::Full;
        return result;
    }
    result.kind = Newcomer::Shed;
    // The smallest id, which is the oldest as long as ids rise; the caller must close it, since
    // nothing is removed here.
    result.shed = *handshaking_.begin();
    return result;
}

void Admission::opened(ConnectionId id, const std::string& host) {
    handshaking_.insert(id);
    AddressCount& counted = perAddress_[host];
    ++counted.open;
    ++counted.handshaking;
}

void Admission::handshakeDone(ConnectionId id, const std::string& host) {
    handshaking_.erase(id);
    const auto it = perAddress_.find(host);
    if (it != perAddress_.end() && it->second.handshaking > 0) {
        --it->second.handshaking;
    }
}

// An address leaves the map with its last connection, so the handshake count is settled first,
// while the entry still exists.
void Admission::closed(ConnectionId id, const std::string& host, bool handshaking) {
    if (handshaking) {
        handshakeDone(id, host);
    }
    const auto counted = perAddress_.find(host);
    if (counted != perAddress_.end() && --counted->second.open == 0) {
        perAddress_.erase(counted);
    }
}

Admission::Verdict Admission::loginVerdict(const std::string& user, const std::string& host,
                                           bool refused, Clock::time_point now) {
    Verdict verdict;
    if (limits_.loginDelay.count() <= 0) {
        return verdict;
    }
    if (!refused) {
        userFailures_.erase(user);
        addressFailures_.erase(host);
        return verdict;
    }
    unsigned worst = 0;
    for (RecentTable<Failures>* table : {&userFailures_, &addressFailures_}) {
        Failures& f = table->touch(table == &userFailures_ ? user : host, now);
        if (f.count > 0 && now - f.last > limits_.loginForget) {
            f.count = 0;
        }
        ++f.count;
        f.last = now;
        worst = std::max(worst, f.count);
    }
    verdict.failures = worst;
    if (worst <= limits_.loginFreeFailures) {
        return verdict;
    }
    // With a delay of 500 ms, 3 free refusals and a 10000 ms maximum, the 4th refusal waits 500,
    // the 5th 1000 and the 9th 10000 instead of 16000. The limit of 20 keeps the shift small
    // however high the count goes.
    const unsigned doublings = std::min(worst - limits_.loginFreeFailures - 1, 20u);
    verdict.delay = std::min<std::chrono::milliseconds>(limits_.loginDelay * (1LL << doublings),
                                                        limits_.loginMaxDelay);
    return verdict;
}

bool Admission::tlsHandshake(const std::string& host, Clock::time_point now) {
    const unsigned rate = limits_.tlsHandshakesPerSecond;
    if (rate == 0) {
        return true;
    }
    const double most = 2.0 * rate;
    Bucket& bucket = tlsRates_.touch(host, now);
    // Negative marks a new bucket; later values stay at 0 or above, because a token is taken only
    // when a whole one is there.
    if (bucket.tokens < 0) {
        bucket.tokens = most;
    } else {
        const double seconds = std::chrono::duration<double>(now - bucket.at).count();
        bucket.tokens = std::min(most, bucket.tokens + seconds * rate);
    }
    // Moves even when the handshake is refused, since the time up to now has already been turned
    // into tokens. At a rate of 5, ten handshakes may start at once, and 0.4 seconds later two
    // more.
    bucket.at = now;
    if (bucket.tokens < 1) {
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

}  // namespace ktserver
