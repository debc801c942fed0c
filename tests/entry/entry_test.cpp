// The creator and the factory, through the public API: which factory a user id gets,
// how subscribers are filed, and which createConference and joinConference arguments are
// refused before anything is queued.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtSdk.h"
#include "conference/KT_Conference.h"
#include "entry/KT_ConferenceFactory.h"
#include "support/EventLog.h"
#include "support/LibraryFixture.h"
#include "support/Subscribers.h"

namespace {

// Reads the password from the concrete KT_ConferenceFactory. The cast is dereferenced unchecked,
// so the argument must be a live factory of that class; a closed one will do as long as it has not
// been deleted.
std::string passwordOf(IConferenceFactory* factory) {
    return dynamic_cast<KT_ConferenceFactory*>(factory)->password();
}

// Each test starts and ends without a creator; the factories it opened are closed and
// deleted (the library never deletes one).
class FactoryCreatorTest : public ::testing::Test {
  protected:
    // The order matters: the factories are closed through a creator while they still exist, then
    // deleted, and the creator goes last. Opening here also works after a test that closed its
    // creator, since a fresh one is made. That one does not know the old factories, and closing an
    // unknown factory changes nothing.
    void TearDown() override {
        if (IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator()) {
            for (IConferenceFactory*& factory : open_) {
                creator->closeConferenceFactory(factory);
            }
        }
        // Goes by owned_ rather than open_, so a factory the test closed itself is still freed,
        // and freed once.
        for (IConferenceFactory* factory : owned_) {
            delete factory;
        }
        CloseConferenceFactoryCreator();
    }

    // Asks the current creator for a factory and records it for TearDown. A refused user id gives
    // null, which is returned and not recorded.
    IConferenceFactory* open(const std::string& userId, const std::string& password) {
        IConferenceFactory* factory =
            OpenConferenceFactoryCreator()->createConferenceFactory(userId, password);
        if (factory != nullptr) {
            // A second create for a user returns the factory already held. Recording that pointer
            // twice would make TearDown delete it twice, so "alice" opened with "secret" and then
            // "changed" leaves one entry.
            bool known = false;
            for (IConferenceFactory* f : owned_) {
                known = known || f == factory;
            }
            if (!known) {
                owned_.push_back(factory);
                open_.push_back(factory);
            }
        }
        return factory;
    }

    // The distinct factories handed out by open(), kept until TearDown deletes them, whether
    // closed or not.
    std::vector<IConferenceFactory*> owned_;
    // The factories TearDown still has to close. A test that closes its only factory itself clears
    // this list and leaves owned_ alone.
    std::vector<IConferenceFactory*> open_;
};

TEST_F(FactoryCreatorTest, OpenReturnsTheSameCreatorUntilClosed) {
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    ASSERT_NE(nullptr, creator);
    EXPECT_EQ(creator, OpenConferenceFactoryCreator());

    IConferenceFactory* before = open("alice", "secret");
    ASSERT_NE(nullptr, before);
    CloseConferenceFactoryCreator();

    // A fresh creator knows no factory: alice gets a new one (the old one still exists,
    // so the two cannot share an address).
    IConferenceFactoryCreator* fresh = OpenConferenceFactoryCreator();
    ASSERT_NE(nullptr, fresh);
    // Same user id and password as before, so only the change of creator can account for a
    // different factory.
    IConferenceFactory* after = open("alice", "secret");
    ASSERT_NE(nullptr, after);
    EXPECT_NE(before, after);
}

// The first close may meet no creator and the second certainly meets none. The creator opened
// afterwards must still hand out factories.
TEST_F(FactoryCreatorTest, CloseWithoutCreatorDoesNothing) {
    CloseConferenceFactoryCreator();
    CloseConferenceFactoryCreator();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    ASSERT_NE(nullptr, creator);
    EXPECT_NE(nullptr, open("alice", "secret"));
}

TEST_F(FactoryCreatorTest, SecondCreateForAUserReplacesItsPassword) {
    IConferenceFactory* first = open("alice", "secret");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("secret", passwordOf(first));
    IConferenceFactory* second = open("alice", "changed");
    // The pointer is the same, so the new password is read back through the first one; the user id
    // stays what it was.
    EXPECT_EQ(first, second);
    EXPECT_EQ("changed", passwordOf(first));
    EXPECT_EQ("alice", dynamic_cast<KT_ConferenceFactory*>(first)->userId());
}

TEST_F(FactoryCreatorTest, UserIdsAreCaseSensitive) {
    IConferenceFactory* lower = open("alice", "secret");
    IConferenceFactory* upper = open("Alice", "secret");
    ASSERT_NE(nullptr, lower);
    ASSERT_NE(nullptr, upper);
    EXPECT_NE(lower, upper);
}

TEST_F(FactoryCreatorTest, UserIdWithFieldSeparatorIsRefused) {
    // The separator is refused alone, in the middle, at the end and at the start. In "a|||b" it is
    // found at the first bar, with a third bar left over.
    for (const char* userId : {"||", "a||b", "alice||", "||alice", "a|||b"}) {
        EXPECT_EQ(nullptr, open(userId, "secret")) << userId;
    }
    // A single bar separates nothing.
    EXPECT_NE(nullptr, open("a|b", "secret"));
    // An empty user id holds no separator and is accepted.
    EXPECT_NE(nullptr, open("", "secret"));
}

TEST_F(FactoryCreatorTest, ClosingAnUnknownFactoryChangesNothing) {
    IConferenceFactory* alice = open("alice", "secret");
    ASSERT_NE(nullptr, alice);

    // Carries alice's user id and password but did not come from the creator, so a close that
    // matched on the user id alone would drop the real alice. It lives on the stack and bypasses
    // open(), which keeps TearDown from deleting it.
    KT_ConferenceFactory stranger("alice", "secret");
    IConferenceFactory* unknown = &stranger;
    OpenConferenceFactoryCreator()->closeConferenceFactory(unknown);
    EXPECT_EQ(&stranger, unknown);
    IConferenceFactory* none = nullptr;
    OpenConferenceFactoryCreator()->closeConferenceFactory(none);
    // Had either call above removed alice, this would create a new factory at another address. The
    // password is repeated unchanged because a create replaces it, and the check on alice's
    // password below expects "secret".
    EXPECT_EQ(alice, open("alice", "secret"));

    // Closing forgets it without touching the caller's pointer; the user id then gets a
    // new factory.
    IConferenceFactory* closing = alice;
    OpenConferenceFactoryCreator()->closeConferenceFactory(closing);
    EXPECT_EQ(alice, closing);
    // The closed factory stays in owned_, so it is still alive when the next one is created and
    // the two addresses must differ.
    open_.clear();
    IConferenceFactory* renewed = open("alice", "other");
    ASSERT_NE(nullptr, renewed);
    EXPECT_NE(alice, renewed);
    // The create with "other" went to the new factory and did not replace the password in the
    // closed one.
    EXPECT_EQ("secret", passwordOf(alice));
    EXPECT_EQ("other", passwordOf(renewed));
}

TEST_F(FactoryCreatorTest, SubscribersAreFiledByTheirId) {
    IConferenceFactory* factory = open("alice", "secret");
    ASSERT_NE(nullptr, factory);
    // Two subscribers share id 7 so that the later registration has one to replace; id 8 shows
    // that other entries are left alone.
    kttest::FactorySubscriber first(7);
    kttest::FactorySubscriber second(7);
    kttest::FactorySubscriber other(8);

    EXPECT_EQ(nullptr, factory->getSubscriber(7));
    factory->registerSubscriber(&first);
    factory->registerSubscriber(&second);
    factory->registerSubscriber(&other);
    // A null subscriber is ignored, and the entries filed before it stay.
    factory->registerSubscriber(nullptr);
    EXPECT_EQ(&second, factory->getSubscriber(7));
    EXPECT_EQ(&other, factory->getSubscriber(8));
    EXPECT_EQ(nullptr, factory->getSubscriber(9));

    // Unregistering goes by id, so it removes whoever is filed under it.
    factory->unregisterSubscriber(&first);
    EXPECT_EQ(nullptr, factory->getSubscriber(7));
    EXPECT_EQ(&other, factory->getSubscriber(8));
    factory->unregisterSubscriber(nullptr);
    // The subscribers are locals that die before TearDown runs, so the factory must hold none of
    // them by the end of the test.
    factory->unregisterSubscriber(&other);
    EXPECT_EQ(nullptr, factory->getSubscriber(8));
}

// ---------------------------------------------------------------- argument checks

struct CreateCase {
    // Also becomes the suffix of the test name, so it must be unique within the suite and made of
    // letters, digits or underscores.
    const char* label;
    const char* address;
    const char* confType;
    const char* confSubject;
    const char* loginExtra;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CreateCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.label << ": createConference(\"" << c.address << "\", \"" << c.confType << "\", \""
        << c.confSubject << "\", ..., \"" << c.loginExtra << "\")";
}

class CreateConferenceArgsTest : public kttest::LibraryTest,
                                 public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateConferenceArgsTest, IsRefusedBeforeAnythingIsRegistered) {
    const CreateCase& c = GetParam();
    // The capture has to exist before the call, and at debug level, for the count of queued
    // commands below to mean anything.
    kttest::LogCapture logs(LM_DEBUG);
    EXPECT_FALSE(factory_->createConference(c.address, c.confType, c.confSubject, "description",
                                            "alice@example.org", false, 1, c.loginExtra));
    EXPECT_EQ(0u, dynamic_cast<KT_ConferenceFactory*>(factory_)->conferenceCount());
    // The count is static, not per factory, so it also catches a conference that was constructed
    // but never filed with the factory.
    EXPECT_EQ(0, KT_Conference::liveCount());
    EXPECT_EQ(0u, logs.count("PutCommand Success"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateConferenceArgsTest,
    ::testing::Values(CreateCase{"NoColon", "127.0.0.1", "text", "subject", ""},
                      CreateCase{"ColonLast", "127.0.0.1:", "text", "subject", ""},
                      CreateCase{"Empty", "", "text", "subject", ""},
                      CreateCase{"PortTooLarge", "127.0.0.1:65536", "text", "subject", ""},
                      CreateCase{"EmptyType", "127.0.0.1:1", "", "subject", ""},
                      CreateCase{"EmptySubject", "127.0.0.1:1", "text", "", ""},
                      CreateCase{"SeparatorInExtra", "127.0.0.1:1", "text", "subject", "a||b"},
                      CreateCase{"ExtraIsSeparator", "127.0.0.1:1", "text", "subject", "||"}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.label; });

struct JoinCase {
    // Serves as the test name suffix, under the same naming rules as in CreateCase.
    const char* label;
    const char* address;
    const char* confId;
    const char* loginExtra;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.label << ": joinConference(\"" << c.address << "\", \"" << c.confId << "\", 1, \""
        << c.loginExtra << "\")";
}

class JoinConferenceArgsTest : public kttest::LibraryTest,
                               public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinConferenceArgsTest, IsRefusedBeforeAnythingIsRegistered) {
    const JoinCase& c = GetParam();
    kttest::LogCapture logs(LM_DEBUG);
    // The refusal is the return value itself, so the checks that follow need no waiting.
    EXPECT_FALSE(factory_->joinConference(c.address, c.confId, 1, c.loginExtra));
    EXPECT_EQ(0u, dynamic_cast<KT_ConferenceFactory*>(factory_)->conferenceCount());
    EXPECT_EQ(0, KT_Conference::liveCount());
    EXPECT_EQ(0u, logs.count("PutCommand Success"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinConferenceArgsTest,
    ::testing::Values(JoinCase{"EmptyConfId", "127.0.0.1:1", "", ""},
                      JoinCase{"SeparatorInExtra", "127.0.0.1:1", "c1", "x||y"},
                      JoinCase{"NoColon", "127.0.0.1", "c1", ""},
                      JoinCase{"ColonLast", "127.0.0.1:", "c1", ""}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.label; });

// ---------------------------------------------------------------- through the workers

using ConferenceFactoryTest = kttest::LibraryTest;

TEST_F(ConferenceFactoryTest, TerminateWithoutConferencesQueuesNothing) {
    kttest::LogCapture logs(LM_DEBUG);
    factory_->terminateConference(nullptr);
    // A conference this factory does not hold, which would accept the command.
    KT_Conference* stray = new KT_Conference("127.0.0.1", 1, "organiger", factory_, "");
    factory_->terminateConference(stray);
    EXPECT_EQ(0u, logs.count("Terminate Conference"));
    // The test does not delete the conference; ending it is what lets it be freed, and the wait
    // confirms that before the test finishes.
    stray->end();
    EXPECT_TRUE(waitAllFreed());
}

TEST_F(ConferenceFactoryTest, UnreachableServerFailsTheCreateOnce) {
    kttest::LogCapture logs(LM_DEBUG);
    // The address is well formed, so the call returns true and the failure arrives later through
    // the subscriber.
    ASSERT_TRUE(factory_->createConference("127.0.0.1:1", "text", "subject", "description",
                                           "alice@example.org", false, 1, ""));
    ASSERT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed 11"));
    EXPECT_TRUE(logs.waitFor("status = Create Conference Failed"));
    // Waiting for the callback, the log line and the release first lets the counts below catch a
    // second report made along the way.
    EXPECT_TRUE(waitAllFreed());

    EXPECT_EQ(1u, factorySubscriber_.log.count("onConferenceFailed*"));
    EXPECT_EQ(0u, factorySubscriber_.log.count("onCreateConference*"));
    EXPECT_EQ(0u, dynamic_cast<KT_ConferenceFactory*>(factory_)->conferenceCount());
    // Asserted, because the loop below checks nothing when no line matches.
    ASSERT_EQ(1u, logs.count("status = Create Conference Failed"));
    for (const std::string& line : logs.lines()) {
        if (line.find("status = Create Conference Failed") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("userId = alice")) << line;
            EXPECT_NE(std::string::npos, line.find("errorCode = 11")) << line;
            EXPECT_NE(std::string::npos,
                      line.find("errorMsg = CreateConference: Open Connection Error"))
                << line;
        }
    }
    // The password never reaches the log.
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    }
}

}  // namespace
