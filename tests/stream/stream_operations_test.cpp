// Stream creation and removal on the server: ports, re-aiming of the data connection,
// refusals, and what the conference does with the server's stream records.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "TestServer.h"
#include "conference/KT_Conference.h"
#include "stream/KT_Stream.h"
#include "support/LibraryFixture.h"

using ktserver::ConnectionId;
using ktserver::PortKind;
using ktserver::Recording;
using ktserver::Response;
using ktserver::TestServer;
using ktserver::Verdict;
using kttest::ConferenceSubscriber;
using kttest::LogCapture;
using kttest::TextSubscriber;

namespace {

// Runs stream requests against the live conference of the base fixture and checks three views of
// the outcome: the events logged by `sub_`, the traffic recorded by `server_`, and the library's
// own stream count. Requests are asynchronous, so a test waits for an event, a frame or a
// connection before it reads a pointer or a counter. The conference has one data connection shared
// by its streams, which is why tests look up a connection by port kind and index after a creation.
class StreamOperationsTest : public kttest::LiveConferenceTest {
  protected:
    KT_Conference* conf() { return dynamic_cast<KT_Conference*>(conference_); }

    // Waits for the index-th data connection of `kind` to be joined.
    ConnectionId joined(PortKind kind, size_t index) {
        // The check is an EXPECT because gtest's fatal assertions cannot be used in a function
        // that returns a value; on a timeout the test goes on with id 0.
        auto id = server_.waitForConnection(kind, TestServer::Stage::Ready, index);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    // A member rather than a local, so that it outlives the conference that calls it, which is
    // ended in TearDown.
    TextSubscriber textSub_;
};

TEST_F(StreamOperationsTest, EachStreamKindMovesTheDataConnectionToItsPort) {
    ASSERT_TRUE(conference_->createTextStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCreateTextStream*"));
    const ConnectionId text = joined(PortKind::Text, 0);

    // The open text connection closes as soon as the file stream is asked for, and the
    // file connection opens once the server has accepted it.
    ASSERT_TRUE(conference_->createFileStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCreateFileStream*"));
    ASSERT_TRUE(server_.waitForClose(text));
    const ConnectionId file = joined(PortKind::File, 0);
    const Recording rec = server_.recording();
    // The file port is the control port plus two: with control on 5000, text would be on 5001 and
    // file on 5002.
    EXPECT_EQ("127.0.0.1:" + std::to_string(server_.port() + 2), rec.find(file)->login.serverAddr);
    EXPECT_EQ(1u, rec.countConnections(PortKind::Text));
    // Both streams stay listed although only the file connection is still open.
    EXPECT_TRUE(waitStreamCount(2));
}

TEST_F(StreamOperationsTest, ARefusedStreamLeavesTheDataConnectionClosed) {
    ASSERT_TRUE(conference_->createTextStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCreateTextStream*"));
    const ConnectionId text = joined(PortKind::Text, 0);
    // Queued only after the first stream exists, so that the refusal answers the second request
    // and not the first.
    server_.queueResponse(MT_CREATE_STREAM, Response::error(4));
    // True means only that the request was accepted for sending; the server's refusal arrives
    // later through onCommandFailed.
    ASSERT_TRUE(conference_->createTextStream("both"));
    ASSERT_TRUE(server_.waitForClose(text));
    ASSERT_TRUE(sub_.log.waitFor("onCommandFailed 4"));
    // A later request shows nothing else happened meanwhile.
    conference_->listParticipants();
    ASSERT_TRUE(sub_.log.waitFor("onListParticipants*"));
    // The recording still counts closed connections, so one means that the refusal did not lead to
    // a second dial. The first stream also stays listed without a connection.
    EXPECT_EQ(1u, server_.recording().countConnections(PortKind::Text));
    EXPECT_EQ(1u, conf()->streamCount());
}

// `code` is what the subscriber must hear, not always what the server sent: an accepting answer
// with no stream record, or a bare "{}", is reported as 12.
struct RefusalCase {
    const char* name;
    bool text;
    Response response;
    int code;
    const char* errorMsg;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RefusalCase;
// otherwise a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name << ": " << (c.text ? "text" : "file") << " stream refused with " << c.code;
}

class StreamRefusalTest : public StreamOperationsTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StreamRefusalTest, ReportsTheCodeAndMakesNoStream) {
    const RefusalCase& c = GetParam();
    LogCapture logs(LM_ERROR);
    server_.queueResponse(MT_CREATE_STREAM, c.response);
    ASSERT_TRUE(c.text ? conference_->createTextStream("both")
                       : conference_->createFileStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCommandFailed*"));
    // Comparing the whole list also rules out a creation callback and a second failure report.
    EXPECT_EQ((std::vector<std::string>{"onCommandFailed " + std::to_string(c.code)}),
              sub_.log.events());
    EXPECT_EQ(1u, logs.count(std::string("errorMsg = ") + c.errorMsg)) << c.errorMsg;
    EXPECT_EQ(0u, conf()->streamCount());
    // The data connection is dialled only after an accepted creation, so a refused one leaves no
    // connection on that port.
    EXPECT_EQ(0u, server_.recording().countConnections(c.text ? PortKind::Text : PortKind::File));
}

// The lambda makes `name` the suffix of each test's name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamRefusalTest,
    ::testing::Values(RefusalCase{"TextNoPermission", true, Response::error(4), 4,
                                  "CreateTextStream: No Permission to create stream"},
                      RefusalCase{"TextParticipantNotFound", true, Response::error(6), 6,
                                  "CreateTextStream: Participant not found"},
                      RefusalCase{"TextBadParam", true, Response::error(2), 2,
                                  "CreateTextStream: Bad or Missing param"},
                      RefusalCase{"TextNoResources", true, Response::error(3), 3,
                                  "CreateTextStream: No Resources to create stream"},
                      RefusalCase{"TextOther", true, Response::error(5), 5,
                                  "CreateTextStream: Server refused request"},
                      RefusalCase{"TextNoRecord", true, Response::ok().withoutStream(), 12,
                                  "CreateTextStream: Invalid response from server"},
                      RefusalCase{"TextInvalid", true, Response::raw("{}"), 12,
                                  "CreateTextStream: Invalid response from server"},
                      RefusalCase{"FileNoPermission", false, Response::error(4), 4,
                                  "CreateFileStream: No Permission to create stream"},
                      RefusalCase{"FileNoResources", false, Response::error(3), 3,
                                  "CreateFileStream: No Resources to create stream"},
                      RefusalCase{"FileNoRecord", false, Response::ok().withoutStream(), 12,
                                  "CreateFileStream: Invalid response from server"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Here the server accepts the stream and the failure comes afterwards, when the data connection
// joins: the subscriber gets 11 with the join reason, no stream is listed, and the creation
// request is not repeated.
TEST_F(StreamOperationsTest, DataConnectionThatCannotJoinReportsSocketFailure) {
    LogCapture logs(LM_ERROR);
    server_.setJoinVerdict(Verdict::refuse());
    ASSERT_TRUE(conference_->createTextStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCommandFailed 11"));
    EXPECT_EQ(std::vector<int>{KTSDK_REASON_JOIN_REFUSED}, sub_.failureReasons());
    EXPECT_EQ(1u, logs.count("KtSdk, [status = CreateTextStream: Data conn open error]"));
    EXPECT_EQ(0u, conf()->streamCount());
    EXPECT_EQ(1u, server_.recording().count(MT_CREATE_STREAM));
}

TEST_F(StreamOperationsTest, RemoveStreamRemovesTheFirstMatchOnly) {
    // Both streams get the id "same", so a removal by id has two candidates.
    server_.setResponse(MT_CREATE_STREAM, Response::ok().withStream({"same", "text", "both"}));
    ASSERT_TRUE(conference_->createTextStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCreateTextStream*"));
    ITextStream* first = sub_.textStream();
    ASSERT_TRUE(conference_->createTextStream("both"));
    // The log keeps earlier events, so the count of 2 is needed; without it the first creation
    // would satisfy the wait at once.
    ASSERT_TRUE(sub_.log.waitFor("onCreateTextStream*", 2));
    ITextStream* second = sub_.textStream();
    ASSERT_NE(first, second);
    TextSubscriber& secondSub = textSub_;
    second->registerSubscriber(&secondSub);
    // Index 1, because the second creation replaced the first text connection with a new one.
    const ConnectionId text = joined(PortKind::Text, 1);

    conference_->removeStream(first);
    ASSERT_TRUE(server_.waitForFrame(MT_REMOVE_STREAM).has_value());
    // Polled, because the server sees the request before the conference has handled the answer and
    // dropped the stream.
    ASSERT_TRUE(kttest::eventually([&] { return conf()->streamCount() == 1; }));
    Sptr<REDO_RemoveStreamReq> req = REDO_RemoveStreamReq::create();
    ASSERT_TRUE(req->parse(server_.recording().lastFrame(MT_REMOVE_STREAM)->content));
    EXPECT_EQ("same", req->getStreamId());
    EXPECT_EQ("alice", req->getPartId());
    // The stream left is now the first text stream.
    server_.sendText(text, "bob", "still here");
    // Inbound text goes to the first listed text stream and only `second` has a subscriber, so
    // this delivery shows which of the two was removed.
    ASSERT_TRUE(secondSub.log.waitFor("onReceiveTextMessage bob||still here"));
}

// A long conference that churns streams keeps only the ones it has: a removed stream is
// freed, not kept until the conference ends.
TEST_F(StreamOperationsTest, RemovedStreamsAreFreedWhileTheConferenceGoesOn) {
    // The counter is not tied to this conference, so the test compares with a starting value
    // instead of zero.
    const int before = KT_Stream::liveCount();
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(i % 2 == 0 ? conference_->createFileStream("both")
                               : conference_->createTextStream("both"));
        // Odd rounds make text streams and even rounds file streams, so the expected count per
        // kind is (i + 1) / 2: rounds 1 and 2 wait for 1, round 3 for 2, round 20 for 10.
        ASSERT_TRUE(sub_.log.waitFor(i % 2 == 0 ? "onCreateFileStream*" : "onCreateTextStream*",
                                     static_cast<size_t>((i + 1) / 2)));
        IStream* stream = i % 2 == 0 ? static_cast<IStream*>(sub_.fileStream())
                                     : static_cast<IStream*>(sub_.textStream());
        conference_->removeStream(stream);
        ASSERT_TRUE(kttest::eventually([&] { return conf()->streamCount() == 0; }));
    }
    // Waited for separately, since leaving the conference's list and being freed need not happen
    // at the same moment.
    EXPECT_TRUE(kttest::eventually([&] { return KT_Stream::liveCount() == before; }))
        << KT_Stream::liveCount() - before << " removed streams still allocated";
    EXPECT_EQ(0u, sub_.log.count("onCommandFailed*"));
}

TEST_F(StreamOperationsTest, RemoveStreamRefusals) {
    ASSERT_TRUE(conference_->createTextStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCreateTextStream*"));
    ITextStream* stream = sub_.textStream();
    // The codes all differ, so no wait can be satisfied by an earlier round's event. A refused
    // removal keeps the stream listed, which lets each round reuse the same pointer.
    for (int code : {4, 6, 8, 9}) {
        server_.queueResponse(MT_REMOVE_STREAM, Response::error(code));
        conference_->removeStream(stream);
        ASSERT_TRUE(sub_.log.waitFor("onCommandFailed " + std::to_string(code)));
    }
    EXPECT_EQ(1u, conf()->streamCount());
}

}  // namespace
