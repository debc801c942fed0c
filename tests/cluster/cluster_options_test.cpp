// A node's secrets on its way in: without a key it does not start, a key or credentials
// file that is missing, short or readable by others stops it with one line and exit 2,
// credentials in the URL are refused, the NATS server refuses a node without its
// credentials, and a tls:// NATS server is verified against the authorities given. No
// secret is ever printed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "CertMaker.h"
#include "ClusterFixture.h"
#include "support/KtServerProcess.h"
#include "support/TlsFiles.h"

using namespace kttest;

namespace {

class ClusterOptions : public ClusterTest {
  protected:
    TempFiles files_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ktserver info", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(ClusterOptions, ANodeStartsOnlyWithItsSecretsInOrder) {
    const std::string key = nats_.clusterKey();
    const std::string password = nats_.nodeCredentials().substr(7);
    const std::string goodKey = files_.write(key + "\n", 0600);
    const std::string goodAuth = files_.write(nats_.nodeCredentials() + "\n", 0600);
    const std::string url = nats_.url();
    const std::string withPassword =
        "nats://ktnode:" + password + "@" + url.substr(std::string("nats://").size());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
        bool oneLine;
    } cases[] = {
        {"no key", {"--cluster", url, "--cluster-auth", goodAuth}, 2, "needs --cluster-key", false},
        {"a key file that is not there",
         {"--cluster", url, "--cluster-key", "/nonexistent/kt.key", "--cluster-auth", goodAuth},
         2,
         "/nonexistent/kt.key",
         true},
        {"a short key",
         {"--cluster", url, "--cluster-key", files_.write(std::string(31, 'k'), 0600),
          "--cluster-auth", goodAuth},
         2,
         "at least 32",
         true},
        {"a key others may read",
         {"--cluster", url, "--cluster-key", files_.write(key, 0644), "--cluster-auth", goodAuth},
         2,
         "chmod 600",
         true},
        {"credentials others may read",
         {"--cluster", url, "--cluster-key", goodKey, "--cluster-auth",
          files_.write(nats_.nodeCredentials(), 0640)},
         2,
         "chmod 600",
         true},
        {"credentials in the URL",
         {"--cluster", withPassword, "--cluster-key", goodKey},
         2,
         "--cluster-auth FILE",
         false},
        {"authorities for a plain URL",
         {"--cluster", url, "--cluster-key", goodKey, "--cluster-ca", goodKey},
         2,
         "tls://",
         false},
        {"no credentials",
         {"--cluster", url, "--cluster-key", goodKey},
         1,
         "refuses this node's credentials",
         true},
        {"wrong credentials",
         {"--cluster", url, "--cluster-key", goodKey, "--cluster-auth",
          files_.write("ktnode:not-" + password, 0600)},
         1,
         "refuses this node's credentials",
         true},
    };
    for (const Case& c : cases) {
        KtServerProcess node;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--user", "bob:b-pw", "--log-level", "warning"});
        std::string why;
        EXPECT_FALSE(node.start(args, "", &why)) << c.what;
        int status = 0;
        node.stop(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode)
            << c.what << ": " << describeStatus(status);
        const std::string said = node.stderrText();
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
        if (c.oneLine) {
            EXPECT_EQ(linesOf(said).size(), 1u) << c.what << ": " << said;
        }
        EXPECT_EQ(said.find(key), std::string::npos) << c.what << ": the key was printed";
        EXPECT_EQ(said.find(password), std::string::npos) << c.what << ": the password was printed";
    }
    // With all of them in order it runs.
    KtServerProcess node;
    std::string why;
    EXPECT_TRUE(node.start({"--cluster", url, "--cluster-key", goodKey, "--cluster-auth", goodAuth,
                            "--user", "bob:b-pw", "--port", std::to_string(freeLoopbackPorts(3))},
                           "", &why))
        << why;
    EXPECT_TRUE(node.stopCleanly(&why)) << why;
    EXPECT_EQ(node.stderrText().find(password), std::string::npos);
}

// A NATS server that serves TLS: a node trusting its authority joins, one trusting another
// authority does not, and the conference works across nodes over it.
TEST(ClusterTls, ANodeVerifiesTheNatsServer) {
#if defined(__SANITIZE_THREAD__)
    // The NATS client of Debian 12 (libnats 3.4) reads and writes a TLS connection's one
    // SSL object from two threads without a lock, which ThreadSanitizer rightly reports;
    // the plain and AddressSanitizer runs cover this test.
    GTEST_SKIP() << "libnats 3.4 shares an SSL object between its reader and writer";
#endif
    TlsFiles tls;
    ASSERT_TRUE(tls.ok());
    NatsServerProcess nats;
    nats.useTls(tls.certFile, tls.keyFile);
    std::string why;
    ASSERT_TRUE(nats.start(&why)) << why;
    ASSERT_EQ(nats.url().rfind("tls://", 0), 0u);
    auto options = [&](const std::string& caFile) {
        ktserver::KtServerOptions o;
        o.accounts = {{"alice", "a-pw"}, {"bob", "b-pw"}};
        o.cluster = nats.url();
        o.clusterKey = nats.clusterKey();
        o.clusterCredentials = nats.nodeCredentials();
        o.clusterCaFile = caFile;
        o.port = static_cast<std::uint16_t>(freeLoopbackPorts(3));
        return o;
    };
    ktserver::CertSpec spec;
    spec.commonName = "another authority";
    spec.authority = true;
    const ktserver::Pem stranger = ktserver::CertMaker::selfSigned(spec);
    const std::string strangerFile = tls.path("stranger.pem");
    ASSERT_TRUE(ktserver::CertMaker::writeFile(strangerFile, stranger.cert, false));
    ktserver::KtServer doubting(options(strangerFile));
    EXPECT_FALSE(doubting.start(&why));
    EXPECT_NE(why.find("cannot reach the cluster"), std::string::npos) << why;

    ktserver::KtServer one(options(tls.caFile));
    ktserver::KtServer two(options(tls.caFile));
    ASSERT_TRUE(one.start(&why)) << why;
    ASSERT_TRUE(two.start(&why)) << why;
    RawClient aliceCtl;
    ASSERT_TRUE(aliceCtl.logIn(one.port(), "alice", "a-pw"));
    ControlRequests requests;
    const std::string confId = requests.create(aliceCtl);
    ASSERT_EQ(requests.add(aliceCtl, confId, "bob").value("returnValue", -1), 0);
    RawClient alice;
    RawClient bob;
    ASSERT_TRUE(alice.logIn(static_cast<std::uint16_t>(one.port() + 1), "alice", "a-pw", confId));
    ASSERT_TRUE(bob.logIn(static_cast<std::uint16_t>(two.port() + 1), "bob", "b-pw", confId));
    EXPECT_EQ(ControlRequests::notice(alice.recvFrame()),
              nlohmann::json({{"code", 5}, {"param", "bob"}}));
}

}  // namespace
