#include "ClusterFixture.h"

#include "REDO_Message.h"
#include "Wire.h"

namespace kttest {

using ktserver::frame::encode;

void ClusterTest::SetUp() {
    std::string why;
    ASSERT_TRUE(nats_.start(&why)) << why;
}

void ClusterTest::TearDown() {
    nodes_.clear();  // before NATS goes, so that each node leaves in order
}

ktserver::KtServerOptions ClusterTest::nodeOptions() const {
    ktserver::KtServerOptions options;
    addAccounts(options);
    options.cluster = nats_.url();
    options.clusterKey = nats_.clusterKey();
    options.clusterCredentials = nats_.nodeCredentials();
    return options;
}

void ClusterTest::addAccounts(ktserver::KtServerOptions& options) {
    for (const char* user : {"alice", "bob", "carol", "dave"}) {
        options.accounts[user] = std::string(1, user[0]) + "-pw";
    }
}

void ClusterTest::startNodes(int count,
                             const std::function<void(int, ktserver::KtServerOptions&)>& tweak) {
    for (int i = 0; i < count; ++i) {
        ktserver::KtServerOptions options = nodeOptions();
        if (tweak) {
            tweak(i, options);
        }
        nodes_.emplace_back(new ktserver::KtServer(options));
        std::string why;
        ASSERT_TRUE(nodes_.back()->start(&why)) << why;
    }
}

std::uint16_t ClusterTest::port(int node, int offset) const {
    return static_cast<std::uint16_t>(nodes_.at(static_cast<std::size_t>(node))->port() + offset);
}

std::string ClusterTest::address(int node) const {
    return "127.0.0.1:" + std::to_string(port(node));
}

std::unique_ptr<RawClient> ClusterTest::control(int node, const std::string& user) {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->logIn(port(node), user, user.substr(0, 1) + "-pw")) << user << "@" << node;
    return c;
}

std::unique_ptr<RawClient> ClusterTest::data(int node, const std::string& user,
                                             const std::string& confId, int offset) {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->logIn(port(node, offset), user, user.substr(0, 1) + "-pw", confId))
        << user << "@" << node;
    return c;
}

}  // namespace kttest
