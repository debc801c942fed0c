/*
 * Starts an in-process server whose accounts follow one password rule, then opens logged-in raw
 * clients against it; start() must come before control() or data(), which take their port from the
 * running server.
 */
#include "ReferenceServer.h"

namespace kttest {

void ReferenceServerTest::start(ktserver::KtServerOptions options,
                                const std::vector<std::string>& users) {
    server.reset();
    for (const std::string& user : users) {
        options.accounts[user] = password(user);
    }
    options.temporaryUsers.insert("guest");
    server.reset(new ktserver::KtServer(options));
    ASSERT_TRUE(server->start());
}

std::unique_ptr<RawClient> ReferenceServerTest::control(const std::string& user) {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->logIn(port(), user, password(user))) << user;
    // A failed login is recorded, but the client is still returned, never null.
    return c;
}

std::unique_ptr<RawClient> ReferenceServerTest::data(const std::string& user,
                                                     const std::string& confId, int offset) {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->logIn(port(offset), user, password(user), confId)) << user;
    return c;
}

}  // namespace kttest
