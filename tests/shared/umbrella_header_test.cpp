// The umbrella header first and alone: it must bring everything an application uses,
// with nothing but ACE's headers besides ours.
#include <KtSdk.h>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// A minimal application subscriber compiles against the public types alone.
class Subscriber : public IConferenceFactorySubscriber {
  public:
    void onCreateConference(IConference*, const std::string&) override {}
    void onJoinConference(IConference*) override {}
    void onConferenceFailed(int) override {}
    int getSubscriberId() override { return 7; }
};

TEST(UmbrellaHeaderTest, GivesThePublicTypes) {
    Subscriber subscriber;
    EXPECT_EQ(7, subscriber.getSubscriberId());
    EXPECT_EQ(8192, static_cast<int>(MAX_FILE_BLOCK));
    Sptr<REDO_ParticipantList>* unused = nullptr;
    EXPECT_EQ(nullptr, unused);
}

// Declared with the expected types (this program does not link the library: it loads it
// itself elsewhere).
static_assert(
    std::is_same<decltype(&OpenConferenceFactoryCreator), IConferenceFactoryCreator* (*)()>::value,
    "entry point");
static_assert(std::is_same<decltype(&KtSdk_SetLogLevel), void (*)(ACE_Log_Priority)>::value,
              "log level control");
static_assert(std::is_same<decltype(&KtSdk_SetTls),
                           int (*)(IConferenceFactory*, const KtSdk_TlsSettings*)>::value,
              "TLS settings");
static_assert(!std::is_copy_constructible<KT_ConferenceFacade>::value, "facade is not copyable");

}  // namespace
