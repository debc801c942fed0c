// The data connection's framing of what it has buffered, fed directly: what waits, what
// is dropped, what is skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "REDO_Message.h"
#include "TestServer.h"
#include "Wire.h"
#include "conference/KT_Conference.h"
#include "connection/KT_DataConnection.h"
#include "support/LibraryFixture.h"

using kttest::ConferenceSubscriber;
using kttest::TextSubscriber;

namespace {

// A page message from bob, framed as a data connection carries it.
std::string pageFrame(const std::string& body) {
    return ktserver::frame::text("bob", body);
}

// A data connection of its own, never opened or registered with the reactor, so the
// test thread may feed it: bytes go straight into its buffer, as handle_input would
// put them.
class DataConnectionFramingTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override {
        if (data_ != nullptr) {
            data_->setConference(nullptr);
            data_->close(std::string(), false, true);
        }
        LibraryTest::TearDown();
        server_.stop();
    }
    void attach(IConference* conference) {
        data_ = new KT_DataConnection("127.0.0.1", 1, "organiger", factory_);
        data_->setConference(dynamic_cast<KT_Conference*>(conference));
    }
    void feed(const std::string& bytes) { data_->feedInput(bytes.data(), bytes.size()); }
    size_t buffered() { return data_->inBlock().length(); }
    // A live conference with one text stream whose subscriber is text_.
    IConference* withTextStream() {
        IConference* conference = createConference(server_.address());
        if (conference == nullptr) {
            return nullptr;
        }
        conference->registerSubscriber(&sub_);
        EXPECT_TRUE(conference->createTextStream("both"));
        EXPECT_TRUE(sub_.log.waitFor("onCreateTextStream*"));
        // The stream joins the conference's list right after the application heard of it.
        KT_Conference* conf = dynamic_cast<KT_Conference*>(conference);
        EXPECT_TRUE(kttest::eventually([&] { return conf->streamCount() == 1; }));
        sub_.textStream()->registerSubscriber(&text_);
        return conference;
    }

    ktserver::TestServer server_;
    KT_DataConnection* data_ = nullptr;
    ConferenceSubscriber sub_;
    TextSubscriber text_;
};

TEST_F(DataConnectionFramingTest, TextWaitsForATextStreamAndMoreInput) {
    IConference* conference = createConference(server_.address());
    ASSERT_NE(nullptr, conference);
    ConferenceSubscriber& sub = sub_;
    conference->registerSubscriber(&sub);
    attach(conference);

    const std::string early = pageFrame("early");
    feed(early);
    EXPECT_EQ(early.size(), buffered());

    ASSERT_TRUE(conference->createTextStream("both"));
    ASSERT_TRUE(sub.log.waitFor("onCreateTextStream*"));
    // The stream joins the conference's list right after the application has heard of it.
    KT_Conference* conf = dynamic_cast<KT_Conference*>(conference);
    ASSERT_TRUE(kttest::eventually([&] { return conf->streamCount() == 1; }));
    TextSubscriber& text = text_;
    sub.textStream()->registerSubscriber(&text);
    feed(pageFrame("late"));
    ASSERT_TRUE(text.log.waitFor("onReceiveTextMessage*", 2));
    EXPECT_EQ((std::vector<std::string>{"onReceiveTextMessage bob||early",
                                        "onReceiveTextMessage bob||late"}),
              text.log.events());
    EXPECT_EQ(0u, buffered());
}

TEST_F(DataConnectionFramingTest, WithoutMediaTypeInputAccumulatesAndAfterUnlinkIsDropped) {
    // A joined conference has no media type until its first stream.
    IConference* conference = joinConference(server_.address(), "conf-7");
    ASSERT_NE(nullptr, conference);
    attach(conference);
    const std::string frame = pageFrame("kept");
    feed(frame);
    feed(frame.substr(0, 5));
    EXPECT_EQ(frame.size() + 5, buffered());

    data_->setConference(nullptr);
    feed(frame);
    EXPECT_EQ(0u, buffered());
}

TEST_F(DataConnectionFramingTest, PartialFrameMovesToTheFrontOfTheBuffer) {
    IConference* conference = withTextStream();
    ASSERT_NE(nullptr, conference);
    TextSubscriber& text = text_;
    attach(conference);

    const std::string second = pageFrame("second");
    feed(pageFrame("first") + second.substr(0, 10));
    EXPECT_EQ(10u, buffered());
    EXPECT_EQ(data_->inBlock().base(), data_->inBlock().rd_ptr());
    feed(second.substr(10));
    ASSERT_TRUE(text.log.waitFor("onReceiveTextMessage*", 2));
    EXPECT_EQ(0u, buffered());
}

}  // namespace
