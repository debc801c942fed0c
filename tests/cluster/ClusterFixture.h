// Three ktserver nodes (in this process) on a NATS server the fixture starts, and raw
// clients on any of them. Users alice, bob, carol and dave, passwords "a-pw" and so on.
// The nodes share the NATS server's cluster key and log in to it as its user ktnode.
#ifndef KTSDK_TESTS_CLUSTERFIXTURE_H
#define KTSDK_TESTS_CLUSTERFIXTURE_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KtServer.h"
#include "ControlRequests.h"
#include "RawClient.h"
#include "support/NatsServerProcess.h"

namespace kttest {

// Files of a test with the content and mode it gives, removed with it.
class TempFiles {
  public:
    TempFiles() = default;
    ~TempFiles();
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    std::string write(const std::string& content, unsigned mode);

  private:
    std::vector<std::string> paths_;
};

class ClusterTest : public ::testing::Test, protected ControlRequests {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts `count` nodes; `tweak` may change each one's options (index, options).
    void startNodes(int count,
                    const std::function<void(int, ktserver::KtServerOptions&)>& tweak = {});
    static void addAccounts(ktserver::KtServerOptions& options);
    // The options of a node of this cluster: accounts, the NATS server, key and credentials.
    ktserver::KtServerOptions nodeOptions() const;
    // The same for a node in a child process (--cluster, --cluster-key, --cluster-auth).
    // --port is one below the ephemeral range.
    std::vector<std::string> nodeArguments() const;
    std::uint16_t port(int node, int offset = 0) const;
    std::string address(int node) const;

    std::unique_ptr<RawClient> control(int node, const std::string& user);
    std::unique_ptr<RawClient> data(int node, const std::string& user, const std::string& confId,
                                    int offset = 1);
    // A conference of alice's with the others added as participants; its id.
    std::string conferenceWith(RawClient& organiser, const std::vector<std::string>& others);
    // alice's conference with bob: her control and text connections on node 0, bob's text
    // connection on node `bobNode`, and the notice to alice that bob joined read.
    struct Pair {
        std::unique_ptr<RawClient> aliceCtl;
        std::unique_ptr<RawClient> alice;
        std::unique_ptr<RawClient> bob;
        std::string confId;
    };
    Pair aliceAndBob(int bobNode = 1);
    static Json note(int code, const std::string& param) {
        return {{"code", code}, {"param", param}};
    }

    NatsServerProcess nats_;
    std::vector<std::unique_ptr<ktserver::KtServer>> nodes_;
    int reqId_ = 0;
};

}  // namespace kttest

#endif
