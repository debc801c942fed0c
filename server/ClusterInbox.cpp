/*
 * Puts each origin's envelopes into sequence, per conference. take() files an accepted envelope
 * under its origin, and drain() moves the unbroken run starting at next to the caller's list; what
 * lies beyond a gap stays in held until the gap fills or is given up. A conference must be opened
 * before take() accepts anything for it. Two clocks are in use: the steady one times gaps and
 * closings, while wall-clock milliseconds are compared with the envelopes' own times.
 */
#include "ClusterInbox.h"

namespace ktserver {

void ClusterInbox::open(const std::string& confId, std::uint64_t wallMs) {
    Conference& conf = conferences_[confId];
    // Opening twice keeps the first opening time, which take() uses to judge the backlog.
    if (conf.open) {
        return;
    }
    conf.open = true;
    conf.openedMs = wallMs;
    // Gives backlogSince() a starting point before anything is delivered.
    conf.deliveredMs = wallMs;
}

void ClusterInbox::close(const std::string& confId, Clock::time_point now) {
    const auto it = conferences_.find(confId);
    if (it == conferences_.end() || !it->second.open) {
        return;
    }
    // What was taken stays known for the window, so that it cannot be played again when
    // the conference is opened anew; the rest starts over then.
    Conference& conf = it->second;
    conf.open = false;
    conf.closedAt = now;
    for (auto& entry : conf.origins) {
        // floor stays, so old numbers are still refused, while 0 lets the next accepted envelope
        // start the sequence at its own number.
        entry.second.next = 0;
        entry.second.held.clear();
    }
}

bool ClusterInbox::isOpen(const std::string& confId) const {
    const auto it = conferences_.find(confId);
    return it != conferences_.end() && it->second.open;
}

bool ClusterInbox::take(const std::string& confId, ClusterEnvelope envelope, From from,
                        Clock::time_point now, std::uint64_t wallMs, std::vector<Delivery>* due) {
    const auto it = conferences_.find(confId);
    // Sequence number 0 is refused because next uses 0 for "not started". The window applies both
    // ways: with 120000 and a wall clock of 500000, times from 380000 to 620000 pass.
    if (it == conferences_.end() || !it->second.open || envelope.seq == 0 ||
        envelope.timeMs + options_.windowMs < wallMs ||
        envelope.timeMs > wallMs + options_.windowMs) {
        return false;
    }
    Conference& conf = it->second;
    Origin& origin = conf.origins[envelope.origin];
    const std::uint64_t seq = envelope.seq;
    if (seq <= origin.floor || origin.held.count(seq) != 0) {
        return false;
    }
    origin.heardMs = wallMs;
    if (origin.next == 0) {
        // With openedMs 500000 and skewMs 1000, a backlog envelope written before 499000 cannot
        // start the sequence. floor does not move for it.
        if (from == From::Backlog && envelope.timeMs + options_.skewMs < conf.openedMs) {
            return false;  // said before this node listened
        }
        origin.next = seq;
    }
    // Once a sequence has started, next is floor + 1, so a number that differs here lies ahead of
    // it.
    if (seq != origin.next) {
        // The gap's age counts from the first envelope held, and later ones do not restart it.
        if (origin.held.empty()) {
            origin.gapSince = now;
        }
        origin.held.emplace(seq, std::move(envelope));
        if (origin.held.size() > options_.maxHeld) {
            // No backlog fills a gap this long in time: what is held goes on.
            origin.next = origin.held.begin()->first;
            drain(confId, conf, origin, wallMs, due);
        }
        return true;
    }
    // Goes through held even when it is due, so that drain() also releases what waited behind it:
    // with next at 5 and 6, 7 and 9 held, taking 5 delivers 5, 6 and 7 and leaves 9.
    origin.held.emplace(seq, std::move(envelope));
    drain(confId, conf, origin, wallMs, due);
    return true;
}

void ClusterInbox::drain(const std::string& confId, Conference& conf, Origin& origin,
                         std::uint64_t wallMs, std::vector<Delivery>* due) {
    while (!origin.held.empty() && origin.held.begin()->first == origin.next) {
        auto first = origin.held.begin();
        // floor rises with each delivery, which is what makes take() refuse the same number later.
        origin.floor = first->first;
        ++origin.next;
        due->push_back(Delivery{confId, std::move(first->second)});
        origin.held.erase(first);
        conf.deliveredMs = wallMs;
    }
}

std::vector<std::string> ClusterInbox::gapped() const {
    std::vector<std::string> confs;
    for (const auto& entry : conferences_) {
        if (!entry.second.open) {
            continue;
        }
        for (const auto& origin : entry.second.origins) {
            // take() drains whatever is contiguous before returning, so anything still held has a
            // missing number before it.
            if (!origin.second.held.empty()) {
                confs.push_back(entry.first);
                break;
            }
        }
    }
    return confs;
}

bool ClusterInbox::hasGap(const std::string& confId) const {
    const auto it = conferences_.find(confId);
    if (it == conferences_.end() || !it->second.open) {
        return false;
    }
    for (const auto& origin : it->second.origins) {
        if (!origin.second.held.empty()) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> ClusterInbox::opened() const {
    std::vector<std::string> confs;
    for (const auto& entry : conferences_) {
        if (entry.second.open) {
            confs.push_back(entry.first);
        }
    }
    return confs;
}

std::uint64_t ClusterInbox::backlogSince(const std::string& confId, std::uint64_t marginMs) const {
    const auto it = conferences_.find(confId);
    if (it == conferences_.end() || !it->second.open) {
        return 0;
    }
    const std::uint64_t from = it->second.deliveredMs;
    // Stops at 1 instead of wrapping below zero, since 0 tells the caller that the conference is
    // not open.
    return from > marginMs ? from - marginMs : 1;
}

void ClusterInbox::expire(Clock::time_point now, std::uint64_t wallMs, std::vector<Delivery>* due,
                          std::vector<Loss>* lost) {
    const auto window = std::chrono::milliseconds(options_.windowMs);
    for (auto conf = conferences_.begin(); conf != conferences_.end();) {
        Conference& c = conf->second;
        // Erasing a conference also drops its origins' floors, so it waits a full window after
        // closing.
        if (!c.open && now - c.closedAt > window) {
            conf = conferences_.erase(conf);
            continue;
        }
        for (auto origin = c.origins.begin(); origin != c.origins.end();) {
            Origin& o = origin->second;
            if (!o.held.empty() && now - o.gapSince > options_.gapTimeout) {
                const std::uint64_t first = o.held.begin()->first;
                // The loss is the distance skipped: with next at 5 and 8 the lowest held, 5, 6 and
                // 7 are lost, a count of 3.
                lost->push_back(Loss{conf->first, origin->first, first - o.next});
                o.next = first;
                drain(conf->first, c, o, wallMs, due);
                // drain() may stop at a further gap, which gets a whole timeout of its own.
                o.gapSince = now;
            }
            // An origin with envelopes still held is kept however long it has been silent.
            if (o.held.empty() && o.heardMs + options_.windowMs < wallMs) {
                origin = c.origins.erase(origin);
            } else {
                ++origin;
            }
        }
        ++conf;
    }
}

}  // namespace ktserver
