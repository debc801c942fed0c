// A reference server in this process for the tests that drive it with raw clients: its
// users' passwords are their first letters and "-pw" (alice: "a-pw"), and guest logs in
// as a temporary user. Test thread only.
#ifndef KTSERVER_TESTS_REFERENCESERVER_H
#define KTSERVER_TESTS_REFERENCESERVER_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ControlRequests.h"
#include "KtServer.h"
#include "RawClient.h"

namespace kttest {

class ReferenceServerTest : public ::testing::Test, protected ControlRequests {
  protected:
    // A server with these users' accounts (any running one is stopped first).
    void start(ktserver::KtServerOptions options, const std::vector<std::string>& users);
    std::uint16_t port(int offset = 0) const {
        return static_cast<std::uint16_t>(server->port() + offset);
    }
    static std::string password(const std::string& user) { return user.substr(0, 1) + "-pw"; }

    // A control connection of `user`, logged in.
    std::unique_ptr<RawClient> control(const std::string& user);
    // A data connection of `user` on port P + offset, joined to the conference.
    std::unique_ptr<RawClient> data(const std::string& user, const std::string& confId,
                                    int offset = 1);

    std::unique_ptr<ktserver::KtServer> server;
};

}  // namespace kttest

#endif
