// The engine's admission on its own, on a made-up clock: the caps per address and in all,
// who is shed when the server is full, and how long refused logins wait for their verdict.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Admission.h"

namespace {

using namespace std::chrono_literals;
using ktserver::Admission;
using ktserver::AdmissionLimits;
using Kind = Admission::Newcomer::Kind;

TEST(Admission, EachAddressHasItsOwnCapsOnOpenConnectionsAndHandshakes) {
    AdmissionLimits limits;
    limits.maxPerAddress = 3;
    limits.maxHandshakesPerAddress = 2;
    Admission admission;
    admission.reset(limits);
    const std::string a = "10.0.0.1";
    const std::string b = "10.0.0.2";

    // Only opened() counts a connection; admit() just asks. The Admit given to b below is never
    // followed by opened(), and the table still ends empty.
    admission.opened(1, a);
    admission.opened(2, a);
    // Two are open, below the cap of three, but both are still in their handshake, so it is the
    // cap of two on handshakes that refuses here.
    Admission::Newcomer third = admission.admit(a, 2);
    EXPECT_EQ(third.kind, Kind::AddressFull);
    EXPECT_EQ(third.open, 2u);
    EXPECT_EQ(third.handshaking, 2u);
    EXPECT_EQ(admission.admit(b, 2).kind, Kind::Admit) << "another address is not counted";

    // With connection 1 done, address a has two open and one handshaking, one short of each cap,
    // so exactly one more fits.
    admission.handshakeDone(1, a);
    ASSERT_EQ(admission.admit(a, 2).kind, Kind::Admit);
    admission.opened(3, a);
    admission.handshakeDone(3, a);
    // Now only connection 2 is handshaking, so the refusal comes from the other cap: three open of
    // three.
    third = admission.admit(a, 3);
    EXPECT_EQ(third.kind, Kind::AddressFull) << "three are open";
    EXPECT_EQ(third.handshaking, 1u);

    // The last argument says whether the connection was still in its handshake: 2 never finished,
    // while 1 and 3 did. It has to match, since both counts of the address are kept from it.
    admission.closed(2, a, true);
    EXPECT_EQ(admission.admit(a, 2).kind, Kind::Admit);
    admission.closed(1, a, false);
    admission.closed(3, a, false);
    EXPECT_EQ(admission.addressesCounted(), 0u) << "an address with nobody left is forgotten";
}

TEST(Admission, AFullServerShedsTheOldestUnfinishedHandshakeAndNobodyElse) {
    AdmissionLimits limits;
    limits.maxConnections = 3;
    Admission admission;
    admission.reset(limits);
    // The ids are opened out of numerical order, so the test tells the lowest id (5) from the one
    // opened first (7).
    admission.opened(7, "a");
    admission.opened(5, "b");
    admission.opened(9, "a");
    EXPECT_EQ(admission.admit("c", 2).kind, Kind::Admit);

    // The second argument is the number of connections open in all; at three of three the newcomer
    // gets in only at the cost of an unfinished handshake.
    Admission::Newcomer newcomer = admission.admit("c", 3);
    EXPECT_EQ(newcomer.kind, Kind::Shed);
    EXPECT_EQ(newcomer.shed, 5u) << "the lowest id is the oldest connection";
    // Once 5 has finished and 7 has closed, 9 is the only handshake left to shed. The total passed
    // in stays 3, so the server still counts as full.
    admission.handshakeDone(5, "b");
    admission.closed(7, "a", true);
    newcomer = admission.admit("c", 3);
    EXPECT_EQ(newcomer.kind, Kind::Shed);
    EXPECT_EQ(newcomer.shed, 9u);
    admission.handshakeDone(9, "a");
    EXPECT_EQ(admission.admit("c", 3).kind, Kind::Full) << "everybody is past the handshake";

    limits.maxConnections = 0;
    admission.reset(limits);
    EXPECT_EQ(admission.admit("c", 100000).kind, Kind::Admit) << "0: no cap";
}

TEST(Admission, RefusedLoginsPastTheFreeOnesWaitLongerEachTime) {
    AdmissionLimits limits;
    limits.loginDelay = 100ms;
    limits.loginMaxDelay = 1000ms;
    limits.loginFreeFailures = 3;
    limits.loginForget = 60s;
    // An hour past the clock's epoch, so no step falls on a default-constructed time point.
    const auto t0 = Admission::Clock::time_point() + 1h;

    // One step of a sequence: who tries from where, refused or not, when, and the wait.
    struct Step {
        const char* user;
        const char* host;
        bool refused;
        std::chrono::seconds at;
        std::chrono::milliseconds delay;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // With three free refusals the fourth waits 100 ms and each later one twice as long: 200, 400,
    // 800, then 1000 where doubling would give 1600. User and address are counted apart and their
    // waits are not added up, or the fourth refusal of u from h would wait 200 ms. In the
    // forgiving case the refusal at 2s is a first one again; had either count survived at four, it
    // would wait 200 ms.
    const Case cases[] = {
        {"doubling up to the most",
         {{"u", "h", true, 0s, 0ms},
          {"u", "h", true, 1s, 0ms},
          {"u", "h", true, 2s, 0ms},
          {"u", "h", true, 3s, 100ms},
          {"u", "h", true, 4s, 200ms},
          {"u", "h", true, 5s, 400ms},
          {"u", "h", true, 6s, 800ms},
          {"u", "h", true, 7s, 1000ms},
          {"u", "h", true, 8s, 1000ms}}},
        {"the address counts whatever user it tries",
         {{"a", "h", true, 0s, 0ms},
          {"b", "h", true, 0s, 0ms},
          {"c", "h", true, 0s, 0ms},
          {"d", "h", true, 0s, 100ms}}},
        {"the user counts from whatever address",
         {{"u", "h1", true, 0s, 0ms},
          {"u", "h2", true, 0s, 0ms},
          {"u", "h3", true, 0s, 0ms},
          {"u", "h4", true, 0s, 100ms}}},
        {"an admission forgives the user and the address",
         {{"u", "h", true, 0s, 0ms},
          {"u", "h", true, 0s, 0ms},
          {"u", "h", true, 0s, 0ms},
          {"u", "h", true, 0s, 100ms},
          {"u", "h", false, 1s, 0ms},
          {"u", "h", true, 2s, 0ms}}},
        {"a count is forgotten after a quiet while",
         {{"u", "h", true, 0s, 0ms},
          {"u", "h", true, 0s, 0ms},
          {"u", "h", true, 0s, 0ms},
          {"u", "h", true, 0s, 100ms},
          {"u", "h", true, 61s, 0ms}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each case, because the cases reuse the same users and addresses and
        // their counts would carry over.
        Admission admission;
        admission.reset(limits);
        int index = 0;
        for (const Step& step : c.steps) {
            // The wait returned already includes the refusal being reported, which is why the
            // fourth step, not the fifth, is the first to wait.
            const Admission::Verdict verdict =
                admission.loginVerdict(step.user, step.host, step.refused, t0 + step.at);
            EXPECT_EQ(verdict.delay, step.delay) << "step " << index;
            ++index;
        }
    }

    // Ten refusals are well past the three free ones, so only the zero delay can explain that none
    // waits.
    limits.loginDelay = 0ms;
    Admission off;
    off.reset(limits);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(off.loginVerdict("u", "h", true, t0).delay, 0ms);
    }
    EXPECT_EQ(off.failuresCounted(), 0u) << "no throttle keeps no table";
}

TEST(Admission, EachAddressBeginsTlsHandshakesAtItsOwnRate) {
    AdmissionLimits limits;
    limits.tlsHandshakesPerSecond = 2;  // in bursts of 4
    Admission admission;
    admission.reset(limits);
    const auto t0 = Admission::Clock::time_point() + 1h;
    // The burst is twice the rate, so four handshakes at one instant use up all that address a
    // has.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(admission.tlsHandshake("a", t0)) << i;
    }
    EXPECT_FALSE(admission.tlsHandshake("a", t0)) << "the burst is spent";
    EXPECT_TRUE(admission.tlsHandshake("b", t0)) << "another address has its own";
    // At two a second one handshake is regained every 500 ms: 400 ms earns 0.8 of one, 500 ms a
    // whole one, and the 100 ms after that only 0.2.
    EXPECT_FALSE(admission.tlsHandshake("a", t0 + 400ms)) << "not yet a whole one";
    EXPECT_TRUE(admission.tlsHandshake("a", t0 + 500ms)) << "one regained";
    EXPECT_FALSE(admission.tlsHandshake("a", t0 + 600ms));
    // An hour would earn 7200 handshakes, but the balance stops at the burst of four.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(admission.tlsHandshake("a", t0 + 1h)) << "full again, no more: " << i;
    }
    EXPECT_FALSE(admission.tlsHandshake("a", t0 + 1h));
    // A refused attempt takes nothing: waiting earns the next one as ever.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(admission.tlsHandshake("a", t0 + 1h + 100ms));
    }
    EXPECT_TRUE(admission.tlsHandshake("a", t0 + 1h + 500ms));

    limits.tlsHandshakesPerSecond = 0;
    // The entries of a and b from the first part must go with the reset, or the count checked
    // below would not be zero.
    admission.reset(limits);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(admission.tlsHandshake("a", t0));
    }
    EXPECT_EQ(admission.ratesCounted(), 0u) << "no limit keeps no table";
}

TEST(Admission, WhatItRemembersOfUsersAndAddressesIsBounded) {
    AdmissionLimits limits;
    limits.loginDelay = 100ms;
    limits.loginFreeFailures = 1;
    limits.loginForget = 60s;
    limits.tlsHandshakesPerSecond = 1;
    limits.mostRemembered = 50;
    Admission admission;
    admission.reset(limits);
    const auto t0 = Admission::Clock::time_point() + 1h;
    // A flood of made-up users from made-up addresses, with names of every length.
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i);
        // Each name ends in its own number, so these are 10000 different users, the longest over
        // 5000 characters, each from its own address.
        admission.loginVerdict(std::string(i % 5000, 'u') + n, "10.0." + n, true, t0);
        admission.tlsHandshake("10.1." + n, t0);
    }
    // A refusal counts for a user and for an address, and each side may hold 50, hence twice the
    // bound; the handshake rates are kept per address only.
    EXPECT_LE(admission.failuresCounted(), 2 * limits.mostRemembered);
    EXPECT_LE(admission.ratesCounted(), limits.mostRemembered);

    // The user attacked now and again stays remembered while the flood goes on, by
    // the start of a long name and its digest alike.
    const std::string victim = "v" + std::string(300, 'x');
    // Both names are 301 characters long and differ in the last one alone, so a key cut from the
    // start of the name would confuse them.
    const std::string twin = "v" + std::string(299, 'x') + "y";  // the same start
    for (int round = 0; round < 20; ++round) {
        const auto at = t0 + std::chrono::seconds(round);
        const std::chrono::milliseconds delay =
            admission.loginVerdict(victim, "10.9.9." + std::to_string(round), true, at).delay;
        EXPECT_EQ(delay.count() > 0, round > 0) << round;
        // Over the rounds this makes 400 new users, eight times the bound, but only 20 between two
        // tries of the victim.
        for (int i = 0; i < 20; ++i) {
            admission.loginVerdict("flood" + std::to_string(round * 100 + i), "10.8.0.1", true,
                                   at);
        }
        EXPECT_LE(admission.failuresCounted(), 2 * limits.mostRemembered);
    }
    // The victim last failed at 19s, so at 30s its count is still within the 60s; the zero comes
    // from the different name and not from forgetting.
    EXPECT_EQ(admission.loginVerdict(twin, "10.7.0.1", true, t0 + 30s).delay.count(), 0)
        << "another long name is another user";
    // Forgotten after a quiet while, even below the bound.
    EXPECT_EQ(admission.loginVerdict(victim, "10.6.0.1", true, t0 + 30min).delay.count(), 0);
}

}  // namespace
