// A test that uses the library through its public API: the worker pool running, one
// factory for "alice" (password "secret") with a FactorySubscriber filed under id 1.
// TearDown ends what the test left open and waits until every conference and
// connection is really freed, so each test starts from nothing.
#ifndef KTSDK_TESTS_LIBRARYFIXTURE_H
#define KTSDK_TESTS_LIBRARYFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "KtSdk.h"
#include "TestServer.h"
#include "support/Subscribers.h"

namespace kttest {

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Shortens the keep-alive period (and the conference timer) for this test.
    static void setKeepAlive(long msec);
    static void setSocketTimeouts(long sendMsec, long recvMsec);

    // Creates a conference at serverAddress and waits for onCreateConference; null (with
    // a test failure) when it does not come.
    IConference* createConference(const std::string& serverAddress,
                                  const std::string& loginExtra = "");
    IConference* joinConference(const std::string& serverAddress, const std::string& confId,
                                const std::string& loginExtra = "");
    // endConference, then waits until the conference object is gone.
    void endConference(IConference* conference, bool sendLogout);
    // Waits until no conference and no connection object is left.
    static bool waitAllFreed();

    IConferenceFactoryCreator* creator_ = nullptr;
    IConferenceFactory* factory_ = nullptr;
    FactorySubscriber factorySubscriber_{1};
};

// LibraryTest with an in-process TestServer started.
class ServerTest : public LibraryTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    ktserver::TestServer server_;
};

// ServerTest with one live conference created on it, with a ConferenceSubscriber
// registered.
class LiveConferenceTest : public ServerTest {
  protected:
    void SetUp() override;
    // Waits until the conference lists n streams: a new stream joins the list right
    // after the application has heard of it.
    bool waitStreamCount(size_t n);

    IConference* conference_ = nullptr;
    ConferenceSubscriber sub_;
};

}  // namespace kttest

#endif
