/*
 * Brings the library up and down around each test, in layers: the library and a factory, then a
 * server, then one live conference. Each SetUp() runs its base first. Helpers call the
 * asynchronous API and turn its callbacks into blocking steps by waiting on the subscriber's log,
 * while object lifetimes are polled through live counters.
 */
#include "support/LibraryFixture.h"

#include <vector>

#include "KT_Tuning.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "entry/KT_ConferenceFactory.h"

namespace kttest {

void LibraryTest::SetUp() {
    ASSERT_EQ(0, KT_ConferenceFacade::instance()->init());
    creator_ = OpenConferenceFactoryCreator();
    ASSERT_NE(nullptr, creator_);
    factory_ = creator_->createConferenceFactory("alice", "secret");
    ASSERT_NE(nullptr, factory_);
    factory_->registerSubscriber(&factorySubscriber_);
}

void LibraryTest::TearDown() {
    if (factory_ != nullptr) {
        KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(factory_);
        // Kept in a local vector, so the loop does not depend on the factory's own list while
        // conferences are being ended.
        const std::vector<IConference*> open = factory->conferences();
        for (IConference* conference : open) {
            factory_->endConference(conference, false);
        }
        // EXPECT rather than ASSERT, so the remaining teardown still runs after a failure.
        EXPECT_TRUE(waitAllFreed()) << "conferences or connections were not freed";
        factory_->unregisterSubscriber(&factorySubscriber_);
    }
    KT_ConferenceFacade::instance()->fini();
    if (factory_ != nullptr) {
        creator_->closeConferenceFactory(factory_);
        delete factory_;
        factory_ = nullptr;
    }
    CloseConferenceFactoryCreator();
    // The tuning values are static; without the reset, one test's timeouts would carry over into
    // the next.
    KT_Tuning::reset();
}

void LibraryTest::setKeepAlive(long msec) {
    KT_Tuning::keepAliveMsec = msec;
    KT_Tuning::conferenceTimerMsec = msec;
    KT_Tuning::textKeepAliveMsec = msec;
}

void LibraryTest::setSocketTimeouts(long sendMsec, long recvMsec) {
    KT_Tuning::sendTimeoutMsec = sendMsec;
    KT_Tuning::recvTimeoutMsec = recvMsec;
}

IConference* LibraryTest::createConference(const std::string& serverAddress,
                                           const std::string& loginExtra) {
    // Counted before the call, so that earlier creations do not satisfy the wait: with 2 already
    // logged, it waits for the third.
    const size_t before = factorySubscriber_.log.count("onCreateConference*");
    EXPECT_TRUE(factory_->createConference(serverAddress, "text", "subject", "description",
                                           "alice@example.org", false, 1, loginExtra));
    EXPECT_TRUE(factorySubscriber_.log.waitFor("onCreateConference*", before + 1));
    // EXPECT_TRUE does not leave the function, so the count is checked again and a timeout gives
    // null.
    return factorySubscriber_.log.count("onCreateConference*") > before
               ? factorySubscriber_.conference()
               : nullptr;
}

IConference* LibraryTest::joinConference(const std::string& serverAddress,
                                         const std::string& confId, const std::string& loginExtra) {
    const size_t before = factorySubscriber_.log.count("onJoinConference");
    EXPECT_TRUE(factory_->joinConference(serverAddress, confId, 1, loginExtra));
    EXPECT_TRUE(factorySubscriber_.log.waitFor("onJoinConference", before + 1));
    return factorySubscriber_.log.count("onJoinConference") > before
               ? factorySubscriber_.conference()
               : nullptr;
}

void LibraryTest::endConference(IConference* conference, bool sendLogout) {
    factory_->endConference(conference, sendLogout);
    EXPECT_TRUE(waitAllFreed());
}

bool LibraryTest::waitAllFreed() {
    return eventually(
        [] { return KT_Conference::liveCount() == 0 && KT_Connection::liveCount() == 0; });
}

void ServerTest::SetUp() {
    LibraryTest::SetUp();
    ASSERT_TRUE(server_.start());
}

void ServerTest::TearDown() {
    // The library goes first, so conferences are ended while their server still runs.
    LibraryTest::TearDown();
    server_.stop();
}

void LiveConferenceTest::SetUp() {
    ServerTest::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone, so without this check
    // the code would go on with no factory or server.
    if (HasFatalFailure()) {
        return;
    }
    conference_ = createConference(server_.address());
    ASSERT_NE(nullptr, conference_);
    conference_->registerSubscriber(&sub_);
}

bool LiveConferenceTest::waitStreamCount(size_t n) {
    KT_Conference* conference = dynamic_cast<KT_Conference*>(conference_);
    // Waits for exactly n, so a count that stays above n fails too.
    return eventually([&] { return conference->streamCount() == n; });
}

}  // namespace kttest
