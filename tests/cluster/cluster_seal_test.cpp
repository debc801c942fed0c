// The seal on everything a node writes: what one node seals the others open unchanged,
// and nothing else opens: a changed byte, another key, another channel or kind, a seal
// without a MAC. Replays are refused by their sequence numbers and times, and the key
// and credential files are read only when only their owner can read them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ClusterFixture.h"
#include "ClusterSeal.h"

using ktserver::ClusterFreshness;
using ktserver::ClusterSeal;
using ktserver::Sealed;

namespace {

const std::string kKey(40, 'k');

Sealed sample() {
    Sealed s;
    s.origin = "node-1A2B3C";
    s.seq = 7;
    s.timeMs = 1700000000123ull;
    s.body = std::string("R\0\x01\xff body", 10);
    return s;
}

TEST(ClusterSeal, OpensWhatItSealedAndNothingElse) {
    const ClusterSeal seal(kKey);
    const std::string bytes = seal.seal(ClusterSeal::Envelope, "conf-1", sample());
    Sealed back;
    ASSERT_TRUE(seal.open(ClusterSeal::Envelope, "conf-1", bytes, &back));
    EXPECT_EQ(back.origin, sample().origin);
    EXPECT_EQ(back.seq, sample().seq);
    EXPECT_EQ(back.timeMs, sample().timeMs);
    EXPECT_EQ(back.body, sample().body);
    EXPECT_EQ(ClusterSeal::claimedOrigin(bytes), sample().origin);

    // Any byte changed, wherever it is: version, kind, origin, numbers, body or MAC.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string bad = bytes;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        EXPECT_FALSE(seal.open(ClusterSeal::Envelope, "conf-1", bad, &back)) << "byte " << i;
    }
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(seal.open(ClusterSeal::Envelope, "conf-1", bytes.substr(0, n), &back)) << n;
    }
    const ClusterSeal otherKey(std::string(40, 'K'));
    const ClusterSeal none{std::string()};
    struct Case {
        const char* what;
        const ClusterSeal& opener;
        ClusterSeal::Domain domain;
        std::string channel;
        std::string bytes;
    } cases[] = {
        {"one byte more", seal, ClusterSeal::Envelope, "conf-1", bytes + "x"},
        {"another key", otherKey, ClusterSeal::Envelope, "conf-1", bytes},
        {"another conference", seal, ClusterSeal::Envelope, "conf-2", bytes},
        {"another kind", seal, ClusterSeal::Record, "conf-1", bytes},
        {"a node that has no key", none, ClusterSeal::Envelope, "conf-1", bytes},
        {"a seal made without a key", seal, ClusterSeal::Envelope, "conf-1",
         none.seal(ClusterSeal::Envelope, "conf-1", sample())},
        {"empty", seal, ClusterSeal::Envelope, "conf-1", std::string()},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.opener.open(c.domain, c.channel, c.bytes, &back)) << c.what;
    }
    // Without a key (for measurements only) the same holds the other way round.
    EXPECT_TRUE(none.open(ClusterSeal::Envelope, "conf-1",
                          none.seal(ClusterSeal::Envelope, "conf-1", sample()), &back));
}

TEST(ClusterFreshness, RefusesWhatWasHeardBeforeOrIsOutOfTime) {
    const std::uint64_t now = 1700000000000ull;
    ClusterFreshness fresh(60000);
    auto message = [](const char* origin, std::uint64_t seq, std::uint64_t timeMs) {
        Sealed s;
        s.origin = origin;
        s.seq = seq;
        s.timeMs = timeMs;
        return s;
    };
    EXPECT_TRUE(fresh.accept(message("a", 5, now), now));
    EXPECT_FALSE(fresh.accept(message("a", 5, now), now)) << "the same again";
    EXPECT_FALSE(fresh.accept(message("a", 4, now), now)) << "an older one";
    EXPECT_TRUE(fresh.accept(message("a", 9, now), now)) << "numbers may skip";
    EXPECT_TRUE(fresh.accept(message("b", 1, now), now)) << "each origin counts alone";
    EXPECT_FALSE(fresh.accept(message("c", 1, now - 60001), now)) << "older than the window";
    EXPECT_FALSE(fresh.accept(message("c", 1, now + 60001), now)) << "too far ahead";
    // Forgotten a window after it was last heard: whatever it sent is out of time by then.
    fresh.prune(now + 60001);
    EXPECT_FALSE(fresh.accept(message("a", 9, now), now + 60001));
    EXPECT_TRUE(fresh.accept(message("a", 1, now + 60001), now + 60001));
}

class SecretFile : public ::testing::Test {
  protected:
    std::string write(const std::string& content, unsigned mode) {
        return files_.write(content, mode);
    }
    kttest::TempFiles files_;
};

TEST_F(SecretFile, IsReadOnlyWhenOnlyItsOwnerMayAndLongEnough) {
    const std::string key(32, 's');
    struct Case {
        const char* what;
        std::string path;
        bool read;
        std::string secret;
        const char* reason;
    } cases[] = {
        {"owner only, with a line break", write(key + "\n", 0600), true, key, ""},
        {"owner only, CRLF", write(key + "\r\n", 0400), true, key, ""},
        {"binary, no line break", write(std::string(33, '\0'), 0600), true, std::string(33, '\0'),
         ""},
        {"readable by the group", write(key, 0640), false, "", "others"},
        {"readable by anyone", write(key, 0604), false, "", "others"},
        {"too short", write(std::string(31, 's') + "\n", 0600), false, "", "at least 32"},
        {"missing", "/nonexistent/kt/key", false, "", "/nonexistent/kt/key"},
    };
    for (const Case& c : cases) {
        std::string secret;
        std::string error;
        EXPECT_EQ(ClusterSeal::readSecretFile(c.path, 32, &secret, &error), c.read) << c.what;
        EXPECT_EQ(secret, c.secret) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find(key), std::string::npos) << c.what << ": the reason shows the key";
    }
}

}  // namespace
