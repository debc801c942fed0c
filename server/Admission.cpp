#include "Admission.h"

#include <algorithm>

namespace ktserver {

void Admission::reset(const AdmissionLimits& limits) {
    limits_ = limits;
    perAddress_.clear();
    handshaking_.clear();
    userFailures_.clear();
    addressFailures_.clear();
}

Admission::Newcomer Admission::admit(const std::string& host, std::size_t open) const {
    Newcomer result;
    const auto counted = perAddress_.find(host);
    if (counted != perAddress_.end()) {
        const AddressCount& n = counted->second;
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
    // Made-up names must not grow the tables without end: forgotten entries go first.
    for (auto* table : {&userFailures_, &addressFailures_}) {
        if (table->size() > 100000) {
            for (auto it = table->begin(); it != table->end();) {
                it = now - it->second.last > limits_.loginForget ? table->erase(it) : std::next(it);
            }
        }
    }
    unsigned worst = 0;
    for (Failures* f : {&userFailures_[user], &addressFailures_[host]}) {
        if (f->count > 0 && now - f->last > limits_.loginForget) {
            f->count = 0;
        }
        ++f->count;
        f->last = now;
        worst = std::max(worst, f->count);
    }
    verdict.failures = worst;
    if (worst <= limits_.loginFreeFailures) {
        return verdict;
    }
    const unsigned doublings = std::min(worst - limits_.loginFreeFailures - 1, 20u);
    verdict.delay = std::min<std::chrono::milliseconds>(limits_.loginDelay * (1LL << doublings),
                                                        limits_.loginMaxDelay);
    return verdict;
}

}  // namespace ktserver
