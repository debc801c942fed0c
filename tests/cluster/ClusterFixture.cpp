/*
 * Runs a cluster inside the test process: SetUp starts NATS, the test then calls startNodes, and
 * the helpers log raw clients in to a node picked by its index in nodes_. NATS has to be up first,
 * because each node's options carry its URL, key and credentials.
 */
#include "ClusterFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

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

TempFiles::~TempFiles() {
    for (const std::string& path : paths_) {
        std::remove(path.c_str());
    }
}

// The pid keeps test processes apart and the running count the files of one object: the third name
// ends in "_2".
std::string TempFiles::write(const std::string& content, unsigned mode) {
    const std::string path = ::testing::TempDir() + "kt_file_" + std::to_string(::getpid()) + "_" +
                             std::to_string(paths_.size());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // chmod, which may take away the right to write.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    paths_.push_back(path);
    return path;
}

std::string ClusterTest::conferenceWith(RawClient& organiser,
                                        const std::vector<std::string>& others) {
    const std::string confId = create(organiser);
    for (const std::string& who : others) {
        EXPECT_EQ(add(organiser, confId, who).value("returnValue", -1), 0) << who;
    }
    return confId;
}

// alice's text connection opens before bob's so that she gets the notice of his joining. It is
// read here, which leaves her next frame to the test.
ClusterTest::Pair ClusterTest::aliceAndBob(int bobNode) {
    Pair pair;
    pair.aliceCtl = control(0, "alice");
    pair.confId = conferenceWith(*pair.aliceCtl, {"bob"});
    pair.alice = data(0, "alice", pair.confId);
    pair.bob = data(bobNode, "bob", pair.confId);
    EXPECT_EQ(notice(pair.alice->recvFrame()), note(5, "bob"));
    return pair;
}

std::vector<std::string> ClusterTest::nodeArguments() const {
    std::vector<std::string> args = nats_.nodeArguments();
    args.insert(args.end(), {"--port", std::to_string(freeLoopbackPorts(3))});
    return args;
}

// The password is the first letter plus "-pw", "a-pw" for alice; control and data build it by the
// same rule.
void ClusterTest::addAccounts(ktserver::KtServerOptions& options) {
    for (const char* user : {"alice", "bob", "carol", "dave"}) {
        options.accounts[user] = std::string(1, user[0]) + "-pw";
    }
}

// tweak runs once per node and before the port is chosen, so a port it sets is overwritten. A
// second call appends nodes, while the index given to tweak starts again at 0.
void ClusterTest::startNodes(int count,
                             const std::function<void(int, ktserver::KtServerOptions&)>& tweak) {
    for (int i = 0; i < count; ++i) {
        ktserver::KtServerOptions options = nodeOptions();
        if (tweak) {
            tweak(i, options);
        }
        // Ports below the ephemeral range, so that no client's socket holds one; another
        // test may take one between the choice and the bind, so a few tries.
        std::string why;
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            options.port = static_cast<std::uint16_t>(freeLoopbackPorts(3));
            nodes_.emplace_back(new ktserver::KtServer(options));
            started = nodes_.back()->start(&why);
            if (!started) {
                // A server that failed to start is dropped, so that indices in nodes_ count
                // running nodes without gaps.
                nodes_.pop_back();
            }
        }
        // Ends this function but not the test that called it.
        ASSERT_TRUE(started) << why;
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
    // EXPECT, since ASSERT cannot be used in a function that returns a value: after a failed login
    // the client is still handed back.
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
