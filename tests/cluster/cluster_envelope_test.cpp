// The envelope between nodes: what one node encodes the others decode unchanged, and
// bytes that do not add up are refused, whatever they are. (Who sent it, and when, is the
// seal's: cluster_seal_test.)
#include <gtest/gtest.h>

#include "ClusterEnvelope.h"

using ktserver::ClusterEnvelope;

namespace {

ClusterEnvelope sample() {
    ClusterEnvelope e;
    e.op = ClusterEnvelope::Presence;
    e.kind = 2;
    e.code = 6;
    e.user = std::string("a\0b||c", 6);
    e.text = "left";
    e.raw = std::string("RD\x01\x00\xff", 5);
    e.users = {"alice", "", "bob"};
    return e;
}

TEST(ClusterEnvelope, DecodesWhatWasEncoded) {
    const ClusterEnvelope e = sample();
    ClusterEnvelope back;
    ASSERT_TRUE(ClusterEnvelope::decode(e.encode(), &back));
    EXPECT_EQ(back.op, e.op);
    EXPECT_EQ(back.kind, e.kind);
    EXPECT_EQ(back.code, e.code);
    EXPECT_EQ(back.user, e.user);
    EXPECT_EQ(back.text, e.text);
    EXPECT_EQ(back.raw, e.raw);
    EXPECT_EQ(back.users, e.users);
}

TEST(ClusterEnvelope, RefusesBytesThatDoNotAddUp) {
    const std::string good = sample().encode();
    ClusterEnvelope out;
    // Every proper prefix, and one byte more.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(ClusterEnvelope::decode(good.substr(0, n), &out)) << n;
    }
    EXPECT_FALSE(ClusterEnvelope::decode(good + "x", &out));
    struct Case {
        const char* what;
        std::size_t at;
        char byte;
    } cases[] = {
        {"unknown kind of envelope", 0, 'Z'},
        {"port kind past file", 1 + 3, '\x03'},
        {"user longer than the rest", 1 + 4 + 4, '\x7f'},
        // The count comes before the three users' fields of 4 + 5, 4 + 0 and 4 + 3 bytes.
        {"user count past the bound", good.size() - 20 - 4, '\x7f'},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        bad[c.at] = c.byte;
        EXPECT_FALSE(ClusterEnvelope::decode(bad, &out)) << c.what;
    }
}

}  // namespace
