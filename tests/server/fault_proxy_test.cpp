// The fault-injecting proxy the resume tests and the demo put between a client and a
// server: it forwards every port, and cuts, refuses and blackholes as a network would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FaultProxy.h"
#include "TestServer.h"
#include "Wire.h"
#include "support/EventLog.h"

namespace {

using ktserver::FaultProxy;
using ktserver::PortKind;
using ktserver::TestServer;
using namespace std::chrono_literals;

// A blocking loopback connection; -1 when refused.
int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until a login reply's marker has arrived; false on a close, a reset or the deadline.
bool readsChallenge(int fd) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kttest::kWait;
    while (got.find("CHALLENGE:") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 100) < 0) {
            return false;
        }
        if (p.revents == 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool sendLogin(int fd) {
    const std::string login = ktserver::textMessage("alice||participator||127.0.0.1:1");
    return ::send(fd, login.data(), login.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(login.size());
}

// Whether the peer has reset or closed the connection (within the deadline).
bool endsSoon(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kttest::kWait.count())) <= 0) {
        return false;
    }
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Whether connections to port are refused (within the deadline).
bool refusesSoon(std::uint16_t port) {
    return kttest::eventually([&] {
        const int fd = dial(port);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd < 0 && errno == ECONNREFUSED;
    });
}

// Whether a connection to port is accepted and carries a login to the server and its
// challenge back (within the deadline).
bool passesSoon(std::uint16_t port) {
    int fd = -1;
    if (!kttest::eventually([&] { return (fd = dial(port)) >= 0; })) {
        return false;
    }
    const bool passed = sendLogin(fd) && readsChallenge(fd);
    ::close(fd);
    return passed;
}

class FaultProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        std::string why;
        ASSERT_TRUE(proxy_.start("127.0.0.1", server_.port(), &why)) << why;
    }
    TestServer server_;
    FaultProxy proxy_;
};

TEST_F(FaultProxyTest, ForwardsEachPortToItsCounterpart) {
    for (int offset = 0; offset < 3; ++offset) {
        const int fd = dial(static_cast<std::uint16_t>(proxy_.port() + offset));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendLogin(fd));
        EXPECT_TRUE(readsChallenge(fd)) << "port + " << offset;
        ::close(fd);
    }
    const ktserver::Recording r = server_.recording();
    EXPECT_EQ(1u, r.countConnections(PortKind::Control));
    EXPECT_EQ(1u, r.countConnections(PortKind::Text));
    EXPECT_EQ(1u, r.countConnections(PortKind::File));
}

TEST_F(FaultProxyTest, ACutResetsBothSidesAndNewConnectionsPassAgain) {
    const int fd = dial(proxy_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendLogin(fd));
    ASSERT_TRUE(readsChallenge(fd));
    const auto id = server_.waitForConnection(PortKind::Control, TestServer::Stage::LoggedIn);
    ASSERT_TRUE(id);
    proxy_.cut();
    EXPECT_TRUE(endsSoon(fd));
    EXPECT_TRUE(server_.waitForClose(*id));
    ::close(fd);
    const int again = dial(proxy_.port());
    ASSERT_GE(again, 0);
    ASSERT_TRUE(sendLogin(again));
    EXPECT_TRUE(readsChallenge(again));
    ::close(again);
}

// True when a socket that asks to reuse the address can bind the port now.
bool canBind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// While refusing, the proxy keeps its ports: a server started meanwhile (by another test)
// must not take one, or the clients would come back to the wrong server.
TEST_F(FaultProxyTest, ARefusalRefusesUntilItEndsAndKeepsItsPorts) {
    proxy_.refuse(kttest::kWait);
    EXPECT_TRUE(refusesSoon(proxy_.port()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(canBind(static_cast<std::uint16_t>(proxy_.port() + i))) << "port +" << i;
    }
    proxy_.heal();
    EXPECT_TRUE(passesSoon(proxy_.port()));
}

// What is sent into a blackhole waits, on a connection that stays open, and arrives once
// the hole ends; a connection made during the hole carries its bytes then too.
TEST_F(FaultProxyTest, ABlackholeHoldsBytesUntilItEnds) {
    const int before = dial(proxy_.port());
    ASSERT_GE(before, 0);
    proxy_.blackhole(kttest::kWait);
    ASSERT_TRUE(sendLogin(before));
    const int during = dial(proxy_.port());
    ASSERT_GE(during, 0);
    ASSERT_TRUE(sendLogin(during));
    proxy_.heal();
    EXPECT_TRUE(readsChallenge(before));
    EXPECT_TRUE(readsChallenge(during));
    ::close(before);
    ::close(during);
}

// The next data logins are cut after the bytes asked for (the server sees that many and
// no more), the control port is left alone, and the ones after them pass.
TEST_F(FaultProxyTest, TheNextDataLoginsAreCutMidway) {
    proxy_.cutNextData(2, 5);
    const int control = dial(proxy_.port());
    ASSERT_GE(control, 0);
    ASSERT_TRUE(sendLogin(control));
    EXPECT_TRUE(readsChallenge(control));
    ::close(control);
    for (int i = 0; i < 2; ++i) {
        const int fd = dial(static_cast<std::uint16_t>(proxy_.port() + 1));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendLogin(fd));
        EXPECT_TRUE(endsSoon(fd)) << "login " << i;
        ::close(fd);
    }
    const int fd = dial(static_cast<std::uint16_t>(proxy_.port() + 2));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendLogin(fd));
    EXPECT_TRUE(readsChallenge(fd));
    ::close(fd);
}

// A cut after some bytes lets that many through, counting every connection's together,
// then resets them all; connections made after it pass, or are refused for the time asked.
TEST_F(FaultProxyTest, ACutAfterSomeBytesResetsEveryConnectionOnceTheyPassed) {
    const size_t login = ktserver::textMessage("alice||participator||127.0.0.1:1").size();
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "then refused" : "then open");
        const int control = dial(proxy_.port());
        const int text = dial(static_cast<std::uint16_t>(proxy_.port() + 1));
        ASSERT_GE(control, 0);
        ASSERT_GE(text, 0);
        proxy_.cutAfter(login + 5, refusing ? kttest::kWait : 0ms);
        ASSERT_TRUE(sendLogin(control));
        EXPECT_TRUE(readsChallenge(control)) << "cut before its bytes were spent";
        ASSERT_TRUE(sendLogin(text));
        EXPECT_TRUE(endsSoon(text));
        EXPECT_TRUE(endsSoon(control));
        ::close(control);
        ::close(text);
        if (refusing) {
            EXPECT_TRUE(refusesSoon(proxy_.port()));
            proxy_.heal();
        }
        EXPECT_TRUE(passesSoon(proxy_.port()));
    }
}

}  // namespace
