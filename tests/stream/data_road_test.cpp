// The data road through the public API against the in-process test server: stream
// creation on the data ports, outbound page messages and file blocks, inbound dispatch.
#include <gtest/gtest.h>

#include <ace/Reactor.h>

#include <string>
#include <thread>

#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "KT_Tuning.h"
#include "TestServer.h"
#include "Wire.h"
#include "conference/KT_Conference.h"
#include "connection/KT_DataConnection.h"
#include "entry/KT_ConferenceFactory.h"
#include "support/LibraryFixture.h"

using ktserver::ConnectionId;
using ktserver::Delivery;
using ktserver::FrameRecord;
using ktserver::PortKind;
using ktserver::Recording;
using ktserver::Response;
using ktserver::TestServer;
namespace frame = ktserver::frame;
using kttest::ConferenceSubscriber;
using kttest::FileSubscriber;
using kttest::LogCapture;
using kttest::TextSubscriber;

namespace {

class DataRoadTest : public kttest::LiveConferenceTest {
  protected:
    // Creates a stream and waits for it to be listed and for its joined data connection.
    IStream* openStream(bool text, size_t index) {
        const char* event = text ? "onCreateTextStream*" : "onCreateFileStream*";
        const size_t before = sub_.log.count(event);
        EXPECT_TRUE(text ? conference_->createTextStream("both")
                         : conference_->createFileStream("send"));
        EXPECT_TRUE(sub_.log.waitFor(event, before + 1));
        EXPECT_TRUE(waitStreamCount(++streams_));
        auto conn = server_.waitForConnection(text ? PortKind::Text : PortKind::File,
                                              TestServer::Stage::Ready, index);
        EXPECT_TRUE(conn.has_value());
        (text ? textConn_ : fileConn_) = conn.value_or(0);
        return text ? static_cast<IStream*>(sub_.textStream()) : sub_.fileStream();
    }
    ITextStream* textStream(size_t index = 0) {
        return static_cast<ITextStream*>(openStream(true, index));
    }
    IFileStream* fileStream(size_t index = 0) {
        return static_cast<IFileStream*>(openStream(false, index));
    }

    // Members, so they outlive the conference that calls them (ended in TearDown).
    TextSubscriber textSub_[2];
    FileSubscriber fileSub_[2];
    ConnectionId textConn_ = 0;
    size_t streams_ = 0;
    ConnectionId fileConn_ = 0;
};

TEST_F(DataRoadTest, TextStreamOpensTheTextPortAndCarriesTheServersRecord) {
    server_.queueResponse(MT_CREATE_STREAM,
                          Response::ok().withStream({"s-42", "text", "recvonly"}));
    ITextStream* stream = textStream();
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ("s-42", stream->getStreamId());
    EXPECT_EQ("recvonly", stream->getDir());
    EXPECT_EQ("text", stream->getType());
    EXPECT_EQ("conf-1", stream->getConfId());

    const Recording rec = server_.recording();
    const FrameRecord* create = rec.lastFrame(MT_CREATE_STREAM);
    ASSERT_NE(nullptr, create);
    Sptr<REDO_CreateStreamReq> req = REDO_CreateStreamReq::create();
    ASSERT_TRUE(req->parse(create->content));
    EXPECT_EQ("alice", req->getPartId());
    EXPECT_EQ("conf-1", req->getConfId());
    ASSERT_TRUE(req->getStream());
    EXPECT_EQ("text", req->getStream()->getType());
    EXPECT_EQ("both", req->getStream()->getDir());

    const ktserver::ConnectionRecord* data = rec.find(textConn_);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ("conf-1", data->joinConfId);
    EXPECT_EQ("organiger", data->login.role);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server_.port() + 1), data->login.serverAddr);
}

// "localhost" resolves to an IPv4 address mapped into IPv6: the login texts still carry
// the dotted address, and the streams' data connections reach the data ports.
using DialByNameTest = kttest::ServerTest;

TEST_F(DialByNameTest, StreamsOpenOnAServerDialledByName) {
    IConference* conference = createConference("localhost:" + std::to_string(server_.port()));
    ASSERT_NE(nullptr, conference);
    ConferenceSubscriber sub;
    conference->registerSubscriber(&sub);
    ASSERT_TRUE(conference->createTextStream("both"));
    ASSERT_TRUE(sub.log.waitFor("onCreateTextStream*"));
    ASSERT_TRUE(server_.waitForConnection(PortKind::Text, TestServer::Stage::Ready).has_value());
    const Recording rec = server_.recording();
    const ktserver::ConnectionRecord* control = rec.nth(PortKind::Control);
    const ktserver::ConnectionRecord* text = rec.nth(PortKind::Text);
    ASSERT_NE(nullptr, control);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server_.port()), control->login.serverAddr);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server_.port() + 1), text->login.serverAddr);
    EXPECT_EQ(0u, sub.log.count("onCommandFailed*"));
    conference->unregisterSubscriber();
}

TEST_F(DataRoadTest, PageMessagesLeaveWithTheAccountAsSenderAndTypingAsTypeOne) {
    ITextStream* stream = textStream();
    ASSERT_NE(nullptr, stream);
    struct Case {
        std::string subType;
        int type;
    };
    const std::vector<Case> cases = {{"", MT_TEXT},
                                     {"session_typing", MT_TYPING},
                                     {"Session_typing", MT_TEXT},
                                     {"session_typing ", MT_TEXT}};
    for (size_t i = 0; i < cases.size(); ++i) {
        Sptr<PageMessage> page = PageMessage::create();
        page->setSender("mallory");
        page->setMessageSubType(cases[i].subType);
        page->setBody("body " + std::to_string(i));
        ASSERT_TRUE(stream->sendTextMessage(page));
        EXPECT_EQ("alice", page->getSender());
    }
    // A message larger than the initial block goes out whole.
    Sptr<PageMessage> big = PageMessage::create();
    big->setBody(std::string(5000, 'x'));
    ASSERT_TRUE(stream->sendTextMessage(big));
    ASSERT_TRUE(server_.waitFor([&](const Recording& r) {
        const auto* c = r.find(textConn_);
        return c != nullptr && c->count(MT_TEXT) + c->count(MT_TYPING) == cases.size() + 1;
    }));
    const Recording rec = server_.recording();
    std::vector<const FrameRecord*> sent;
    for (const auto& f : rec.find(textConn_)->frames) {
        if (f.type == MT_TEXT || f.type == MT_TYPING) {
            sent.push_back(&f);
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].subType);
        EXPECT_EQ(cases[i].type, sent[i]->type);
        Sptr<PageMessage> page = PageMessage::create();
        ASSERT_TRUE(page->parse(sent[i]->content));
        EXPECT_EQ("alice", page->getSender());
        EXPECT_EQ("body " + std::to_string(i), page->getBody());
    }
    Sptr<PageMessage> bigSent = PageMessage::create();
    ASSERT_TRUE(bigSent->parse(sent.back()->content));
    EXPECT_EQ(std::string(5000, 'x'), bigSent->getBody());
}

// A subscriber that registers its stream subscriber from inside onCreateTextStream or
// onCreateFileStream, as an application would.
class RegisteringSubscriber : public ConferenceSubscriber {
  public:
    void onCreateTextStream(ITextStream* stream) override {
        stream->registerSubscriber(&text);
        ConferenceSubscriber::onCreateTextStream(stream);
        holdOff();
    }
    void onCreateFileStream(IFileStream* stream) override {
        stream->registerSubscriber(&file);
        ConferenceSubscriber::onCreateFileStream(stream);
        holdOff();
    }
    TextSubscriber text;
    FileSubscriber file;

  private:
    // Holds the stream out of the list long enough for the reactor to read the traffic
    // first (the result does not depend on this pause, only the path taken).
    static void holdOff() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
};

// The join verdict and the first message in one write: the message is read before the
// stream object is listed, and waits for it, for either kind of stream.
TEST_F(DataRoadTest, TrafficArrivingWithTheJoinIsDelivered) {
    const std::string verdict(
        "\0\0\0\x06"
        "200 OK",
        10);
    for (bool text : {true, false}) {
        RegisteringSubscriber registering;
        conference_->registerSubscriber(&registering);
        server_.queueJoinVerdict(ktserver::Verdict::raw(
            verdict + (text ? frame::text("bob", "first") : frame::fileBlock("first")), true));
        ASSERT_TRUE(text ? conference_->createTextStream("both")
                         : conference_->createFileStream("both"));
        if (text) {
            EXPECT_TRUE(registering.text.log.waitFor("onReceiveTextMessage bob||first"));
        } else {
            EXPECT_TRUE(registering.file.log.waitFor("onReceiveFileBlock 5"));
        }
        conference_->unregisterSubscriber();
        // Unregistered before the subscriber goes: the streams keep no pointer to it.
        if (text) {
            registering.textStream()->unregisterSubscriber();
        } else {
            registering.fileStream()->unregisterSubscriber();
        }
    }
}

TEST_F(DataRoadTest, InboundTextAndTypingReachTheFirstTextStreamOnly) {
    ITextStream* first = textStream(0);
    ASSERT_NE(nullptr, first);
    TextSubscriber& firstSub = textSub_[0];
    first->registerSubscriber(&firstSub);
    ITextStream* second = textStream(1);
    ASSERT_NE(nullptr, second);
    ASSERT_NE(first, second);
    TextSubscriber& secondSub = textSub_[1];
    second->registerSubscriber(&secondSub);

    server_.sendText(textConn_, "bob", "hello");
    server_.sendTyping(textConn_, "bob");
    ASSERT_TRUE(firstSub.log.waitFor("onReceiveTextMessage*", 2));
    EXPECT_EQ((std::vector<std::string>{"onReceiveTextMessage bob||hello",
                                        "onReceiveTextMessage bob|session_typing|"}),
              firstSub.log.events());
    EXPECT_EQ(0u, secondSub.log.events().size());
}

TEST_F(DataRoadTest, NotificationsReachTheConferenceSubscriber) {
    ASSERT_NE(nullptr, textStream());
    LogCapture logs(LM_DEBUG);
    server_.sendNotify(textConn_, 1, "maintenance");
    server_.sendNotify(textConn_, 3, "bob");
    server_.sendNotify(textConn_, 4, "carol");
    server_.sendNotify(textConn_, 5, "dave");
    server_.sendNotify(textConn_, 6, "erin");
    server_.sendNotify(textConn_, 7, "nobody");
    server_.sendNotify(textConn_, 2, "idle");
    ASSERT_TRUE(sub_.log.waitFor("onConnectionTimeout"));
    const std::vector<std::string> events = sub_.log.events();
    EXPECT_EQ((std::vector<std::string>{"onCreateTextStream stream-1",
                                        "onServerShutdown maintenance", "onParticipantAdded bob",
                                        "onParticipantRemoved carol", "onParticipantJoined dave",
                                        "onParticipantLeft erin", "onConnectionTimeout"}),
              events);
    EXPECT_EQ(1u, logs.count("notify = Participant Joined, param = dave]"));
    EXPECT_EQ(1u, logs.count("notify = , param = nobody]"));
    EXPECT_EQ(0u, logs.count("param = idle"));
    KT_Conference* conf = dynamic_cast<KT_Conference*>(conference_);
    ASSERT_NE(nullptr, conf);
    EXPECT_FALSE(conf->getSendLogout());
}

// With no conference subscriber a notification is dropped undecoded: no log line, and a
// timeout leaves the logout owed.
TEST_F(DataRoadTest, WithoutASubscriberANotificationLeavesNoTrace) {
    ITextStream* stream = textStream();
    ASSERT_NE(nullptr, stream);
    stream->registerSubscriber(&textSub_[0]);
    LogCapture logs(LM_DEBUG);
    conference_->unregisterSubscriber();
    server_.sendNotify(textConn_, 1, "maintenance");
    server_.sendNotify(textConn_, 5, "dave");
    server_.sendNotify(textConn_, 2, "idle");
    // What follows on the same session shows that the library has read them.
    server_.sendText(textConn_, "bob", "after");
    ASSERT_TRUE(textSub_[0].log.waitFor("onReceiveTextMessage*"));
    conference_->registerSubscriber(&sub_);
    server_.sendNotify(textConn_, 3, "bob");
    ASSERT_TRUE(sub_.log.waitFor("onParticipantAdded bob"));
    EXPECT_EQ(0u, sub_.log.count("onServerShutdown*"));
    EXPECT_EQ(0u, sub_.log.count("onConnectionTimeout*"));
    EXPECT_EQ(0u, logs.count("maintenance"));
    EXPECT_EQ(0u, logs.count("dave"));
    // Logged once the callback has returned.
    EXPECT_TRUE(logs.waitFor("notify = Participant Added, param = bob]"));
    KT_Conference* conf = dynamic_cast<KT_Conference*>(conference_);
    ASSERT_NE(nullptr, conf);
    EXPECT_TRUE(conf->getSendLogout());
}

TEST_F(DataRoadTest, FileBlocksOfEveryAllowedSizeLeaveInOrderWithConfirmations) {
    IFileStream* stream = fileStream();
    ASSERT_NE(nullptr, stream);
    FileSubscriber& fileSub = fileSub_[0];
    stream->registerSubscriber(&fileSub);
    const std::string big(8192, '\x5a');
    EXPECT_FALSE(stream->sendFileBlock(big.data(), 8193));
    EXPECT_FALSE(stream->sendFileBlock(nullptr, 10));
    ASSERT_TRUE(stream->sendFileBlock("", 0));
    ASSERT_TRUE(stream->sendFileBlock("\x00\x01\xff", 3));
    ASSERT_TRUE(stream->sendFileBlock(big.data(), 8192));
    ASSERT_TRUE(fileSub.log.waitFor("onSendFileBlock*", 3));
    EXPECT_EQ((std::vector<std::string>{"onSendFileBlock 0", "onSendFileBlock 3",
                                        "onSendFileBlock 8192"}),
              fileSub.log.events());
    ASSERT_TRUE(server_.waitFor([&](const Recording& r) {
        const auto* c = r.find(fileConn_);
        return c != nullptr && c->count(MT_FILE_BLOCK) == 3;
    }));
    const Recording rec = server_.recording();
    std::vector<std::string> contents;
    for (const auto& f : rec.find(fileConn_)->frames) {
        if (f.type == MT_FILE_BLOCK) {
            EXPECT_EQ("application", f.major);
            EXPECT_EQ("binary", f.minor);
            contents.push_back(f.content);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"", std::string("\x00\x01\xff", 3), big}), contents);
}

TEST_F(DataRoadTest, AVanishedServerIsReportedOnceAndLaterSendsFailFast) {
    IFileStream* stream = fileStream();
    ASSERT_NE(nullptr, stream);
    FileSubscriber& fileSub = fileSub_[0];
    stream->registerSubscriber(&fileSub);
    const std::string block(8192, 'q');
    ASSERT_TRUE(stream->sendFileBlock(block.data(), block.size()));
    ASSERT_TRUE(fileSub.log.waitFor("onSendFileBlock 8192"));
    // The loss is heard without sending anything: the reactor sees the end of file.
    server_.abort(fileConn_);
    ASSERT_TRUE(sub_.log.waitFor("onCommandFailed 11"));
    // Until a stream reopens the connection, sends fail at once, with no report each
    // (and no SIGPIPE from a write into a reset connection).
    for (int i = 0; i < 1000; ++i) {
        ASSERT_FALSE(stream->sendFileBlock(block.data(), block.size()));
    }
    IFileStream* again = fileStream(1);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->sendFileBlock(block.data(), block.size()));
    EXPECT_EQ(1u, sub_.log.count("onCommandFailed*"));
}

// After the data connection was lost a send fails at once; once the end is queued it is
// accepted and dropped, like every other call, whatever happened to the connection.
TEST_F(DataRoadTest, ASendAfterTheEndIsAcceptedEvenOnALostConnection) {
    // Time-outs from the control connection's open on: a request the server never
    // answers keeps the end waiting behind it, long enough for the send below to come
    // before the end has run (the pointers are only good until then) on a loaded machine.
    factory_->endConference(conference_, false);
    ASSERT_TRUE(waitAllFreed());
    setSocketTimeouts(2000, 2000);
    conference_ = createConference(server_.address());
    ASSERT_NE(nullptr, conference_);
    conference_->registerSubscriber(&sub_);
    streams_ = 0;
    ITextStream* stream = textStream();
    ASSERT_NE(nullptr, stream);
    server_.abort(textConn_);
    ASSERT_TRUE(sub_.log.waitFor("onCommandFailed 11"));
    Sptr<PageMessage> page = PageMessage::create();
    EXPECT_FALSE(stream->sendTextMessage(page));
    server_.setResponse(MT_LIST_PARTICIPANT, Response::stalled());
    conference_->listParticipants();
    ASSERT_TRUE(server_.waitForFrame(MT_LIST_PARTICIPANT).has_value());
    factory_->endConference(conference_, false);
    EXPECT_TRUE(stream->sendTextMessage(page));
    EXPECT_TRUE(waitAllFreed());
    EXPECT_EQ(0u, server_.recording().count(MT_TEXT));
}

// A data connection the reactor cannot take out of its set says so, in the line's own
// words: here it was taken out behind the library's back.
TEST_F(DataRoadTest, AFailedRemovalFromTheReactorIsLogged) {
    ASSERT_NE(nullptr, textStream());
    KT_DataConnection* data = dynamic_cast<KT_Conference*>(conference_)->dataConnection();
    ACE_Reactor* reactor = dynamic_cast<KT_ConferenceFactory*>(factory_)->reactor();
    ASSERT_EQ(0, reactor->remove_handler(
                     data, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL));
    LogCapture logs(LM_ERROR);
    factory_->endConference(conference_, false);
    EXPECT_TRUE(waitAllFreed());
    size_t found = 0;
    for (const std::string& line : logs.lines()) {
        if (line.find("KtSdk, [status = Remove connection handler failed, id = ") == 0) {
            ++found;
            EXPECT_NE(']', line.back()) << line;
        }
    }
    EXPECT_EQ(1u, found);
}

TEST_F(DataRoadTest, InboundFileBlocksReachTheFirstFileStreamAndNotificationsEvery) {
    IFileStream* first = fileStream(0);
    FileSubscriber& firstSub = fileSub_[0];
    first->registerSubscriber(&firstSub);
    IFileStream* second = fileStream(1);
    FileSubscriber& secondSub = fileSub_[1];
    second->registerSubscriber(&secondSub);

    server_.sendFileBlock(fileConn_, "abc");
    server_.sendNotify(fileConn_, 9, "");
    server_.sendNotify(fileConn_, 7, "");
    server_.sendNotify(fileConn_, 9, "");
    server_.sendFileBlock(fileConn_, "def");
    ASSERT_TRUE(firstSub.log.waitFor("onReceiveFileBlock*", 2));
    EXPECT_EQ((std::vector<std::string>{"onReceiveFileBlock 3", "onReceiveFileNotify 9",
                                        "onReceiveFileBlock 3"}),
              firstSub.log.events());
    EXPECT_EQ("abcdef", firstSub.received());
    EXPECT_EQ((std::vector<std::string>{"onReceiveFileNotify 9"}), secondSub.log.events());
}

TEST_F(DataRoadTest, FramingAcrossSegments) {
    ITextStream* stream = textStream();
    TextSubscriber& textSub = textSub_[0];
    stream->registerSubscriber(&textSub);
    // Two frames in one write, one frame a byte per write, one frame above 16 KiB.
    server_.send(textConn_, frame::text("bob", "one") + frame::text("bob", "two"));
    server_.send(textConn_, frame::text("bob", "three"), Delivery::inSegments(1));
    server_.send(textConn_, frame::text("bob", std::string(40000, 'y')));
    // A frame whose content is not a page message is skipped by its length.
    server_.send(textConn_, frame::encode(MT_TEXT, "not json"));
    server_.send(textConn_, frame::text("bob", "after"));
    ASSERT_TRUE(textSub.log.waitFor("onReceiveTextMessage*", 5));
    const std::vector<std::string> events = textSub.log.events();
    EXPECT_EQ("onReceiveTextMessage bob||one", events[0]);
    EXPECT_EQ("onReceiveTextMessage bob||two", events[1]);
    EXPECT_EQ("onReceiveTextMessage bob||three", events[2]);
    EXPECT_EQ("onReceiveTextMessage bob||" + std::string(40000, 'y'), events[3]);
    EXPECT_EQ("onReceiveTextMessage bob||after", events[4]);
}

TEST_F(DataRoadTest, CorruptHeaderClosesTheDataConnection) {
    ITextStream* stream = textStream();
    TextSubscriber& textSub = textSub_[0];
    stream->registerSubscriber(&textSub);
    LogCapture logs(LM_ERROR);
    std::string corrupt = frame::text("bob", "x");
    corrupt[0] = 'X';
    server_.send(textConn_, corrupt + frame::text("bob", "lost"));
    ASSERT_TRUE(server_.waitForClose(textConn_));
    EXPECT_GE(logs.count("Corrupt REDO frame"), 1u);
    EXPECT_EQ(0u, textSub.log.events().size());
    // The conference goes on: a new stream opens a new data connection.
    ASSERT_NE(nullptr, textStream(1));
}

// The conference timer drives the text stream's keep-alive, spaced by the stream itself.
class TextKeepAliveTest : public kttest::LibraryTest {
  protected:
    ConferenceSubscriber sub_;
};

TEST_F(TextKeepAliveTest, ConferenceTimerSendsSpacedNoopsOnTheTextConnection) {
    // Connection timers far away, so every no-op seen is the stream's.
    KT_Tuning::keepAliveMsec = 600000;
    KT_Tuning::conferenceTimerMsec = 20;
    KT_Tuning::textKeepAliveMsec = 150;
    TestServer server;
    ASSERT_TRUE(server.start());
    IConference* conference = createConference(server.address());
    ASSERT_NE(nullptr, conference);
    conference->registerSubscriber(&sub_);
    kttest::ConferenceSubscriber& sub = sub_;
    const auto created = std::chrono::steady_clock::now();
    ASSERT_TRUE(conference->createTextStream("both"));
    ASSERT_TRUE(sub.log.waitFor("onCreateTextStream*"));
    auto text = server.waitForConnection(PortKind::Text);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(server.waitForFrame(MT_NOOP, *text, 2).has_value());
    // The third no-op cannot come before three spacings have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - created, std::chrono::milliseconds(3 * 150));
    endConference(conference, false);
}

}  // namespace
