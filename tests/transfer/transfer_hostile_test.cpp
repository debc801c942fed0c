// A hostile conference: the test server plays the other members and sends alice's
// transfers whatever it likes on her text and file connections. Nothing it sends may
// crash, hang or reach the application as a completed file; what the rules refuse is
// logged, and a receiver tells the sender what went wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "REDO_Message.h"
#include "TestServer.h"
#include "Wire.h"
#include "support/LibraryFixture.h"
#include "transfer/KT_FileTransfers.h"
#include "transfer/KT_TransferStore.h"
#include "transfer/KT_TransferWire.h"
#include "transfer/TransferFixture.h"

namespace kttest {
namespace {

using KT_TransferWire::Message;
using KT_TransferWire::Op;
using ktserver::ConnectionId;
using ktserver::PortKind;

const std::uint64_t kBobTag = 0xb0b0b0b0b0b0b0b0ULL;

class TransferHostileTest : public LiveConferenceTest {
  protected:
    void SetUp() override {
        LiveConferenceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(conference_->createTextStream("both"));
        ASSERT_TRUE(sub_.log.waitFor("onCreateTextStream*"));
        sub_.textStream()->registerSubscriber(&text_);
        const std::optional<ConnectionId> text = server_.waitForConnection(PortKind::Text);
        ASSERT_TRUE(text.has_value());
        text_id_ = *text;
        transfers_ = KtSdk_OpenFileTransfers(factory_, conference_, sub_.textStream(), &recorder_);
        ASSERT_NE(nullptr, transfers_);
        // Its file connection is up once the server has seen it join.
        const std::optional<ConnectionId> file = server_.waitForConnection(PortKind::File);
        ASSERT_TRUE(file.has_value());
        file_id_ = *file;
    }
    void TearDown() override {
        if (transfers_ != nullptr) {
            KtSdk_CloseFileTransfers(transfers_);
        }
        LiveConferenceTest::TearDown();
    }

    void say(const std::string& sender, const std::string& body) {
        server_.send(text_id_,
                     ktserver::frame::pageMessage(MT_TEXT, sender, body, KT_TransferWire::SUBTYPE,
                                                  KT_TransferWire::CONTENT_TYPE));
    }
    // bob offers bytes; the id.
    std::uint64_t offer(const std::string& bytes, std::uint64_t id = 0x0b0b000000000001ULL) {
        Message m;
        m.op = Op::Offer;
        m.id = id;
        m.tag = kBobTag;
        m.name = "from-bob.bin";
        m.size = bytes.size();
        KT_Sha256 sha;
        sha.update(bytes.data(), bytes.size());
        m.sha256 = sha.finishHex();
        say("bob", KT_TransferWire::encode(m));
        return id;
    }
    void block(std::uint64_t id, std::uint64_t offset, const std::string& data) {
        std::string bytes(KT_TransferWire::BLOCK_HEADER, '\0');
        KT_TransferWire::encodeBlockHeader(&bytes[0], id, offset);
        server_.sendFileBlock(file_id_, bytes + data);
    }
    // What alice's transfers said on her text connection, in order.
    std::vector<Message> said() {
        std::vector<Message> out;
        const ktserver::Recording r = server_.recording();
        for (const ktserver::FrameRecord& f : r.frames) {
            if (f.connection != text_id_ || f.type != MT_TEXT) {
                continue;
            }
            Sptr<PageMessage> page = PageMessage::create();
            Message m;
            if (page->parse(f.content) && page->getMessageSubType() == KT_TransferWire::SUBTYPE &&
                KT_TransferWire::decode(page->getBody(), m, nullptr) ==
                    KT_TransferWire::Parsed::Ok) {
                out.push_back(m);
            }
        }
        return out;
    }
    bool waitSaid(Op op, std::size_t n = 1) {
        return eventually([&] {
            std::size_t count = 0;
            for (const Message& m : said()) {
                count += m.op == op ? 1 : 0;
            }
            return count >= n;
        });
    }
    Message last(Op op) {
        Message found;
        for (const Message& m : said()) {
            if (m.op == op) {
                found = m;
            }
        }
        return found;
    }

    IFileTransfers* transfers_ = nullptr;
    TransferRecorder recorder_;
    TextSubscriber text_;
    ConnectionId text_id_ = 0;
    ConnectionId file_id_ = 0;
};

TEST_F(TransferHostileTest, OffersThatBreakTheRulesAreLoggedAndDropped) {
    LogCapture logs(LM_ERROR);
    say("bob", "not json");
    say("bob", R"({"op":"offer","id":"0123456789abcdef","tag":"b0b0b0b0b0b0b0b0","size":1})");
    say("bob", R"({"op":"offer","id":"0123456789abcdef","tag":"b0b0b0b0b0b0b0b0","size":1,)"
               R"("name":"a","sha256":"nothex"})");
    ASSERT_TRUE(logs.waitFor("Transfer message refused", 3));
    EXPECT_EQ(1u, logs.count("reason = not a JSON object"));
    // A valid one after them is heard; none of them reached the application's subscriber.
    const std::uint64_t id = offer("abc");
    ASSERT_EQ(KT_TransferWire::hex16(id), recorder_.waitOffer());
    EXPECT_EQ(1u, recorder_.log.count("onOffer *"));
    EXPECT_EQ(0u, text_.log.count("onReceiveTextMessage *"));
    // Heard twice, it is one offer.
    offer("abc");
    server_.sendText(text_id_, "bob", "and a plain message");
    ASSERT_TRUE(text_.log.waitFor("onReceiveTextMessage bob||and a plain message"));
    EXPECT_EQ(1u, recorder_.log.count("onOffer *"));
}

TEST_F(TransferHostileTest, BlocksThatBreakTheRulesDoNotBecomeAFile) {
    const std::string bytes(3 * KT_TransferWire::MAX_BLOCK_DATA, 'b');
    const std::uint64_t id = offer(bytes);
    ASSERT_FALSE(recorder_.waitOffer().empty());
    MemorySink sink;
    ASSERT_TRUE(transfers_->acceptTo(KT_TransferWire::hex16(id), &sink));
    ASSERT_TRUE(waitSaid(Op::Accept));
    EXPECT_EQ(kBobTag, last(Op::Accept).to);
    EXPECT_EQ(0u, last(Op::Accept).position);
    const std::string first = bytes.substr(0, KT_TransferWire::MAX_BLOCK_DATA);
    // Blocks of another transfer, and bytes that are no transfer's at all, are not taken.
    block(id + 1, 0, first);
    server_.sendFileBlock(file_id_, "raw bytes of another application");
    // A gap: what came before it is asked for again, once for that place.
    block(id, KT_TransferWire::MAX_BLOCK_DATA, first);
    block(id, 2 * KT_TransferWire::MAX_BLOCK_DATA, first);
    ASSERT_TRUE(waitSaid(Op::Resume));
    EXPECT_EQ(0u, last(Op::Resume).position);
    // In order, and again (a block sent twice is taken once).
    block(id, 0, first);
    block(id, 0, first);
    ASSERT_TRUE(recorder_.log.waitFor("onProgress " + KT_TransferWire::hex16(id) + " " +
                                      std::to_string(first.size())));
    // Past the offered size: the transfer fails and the sender is told.
    block(id, 2 * KT_TransferWire::MAX_BLOCK_DATA, first + "x");
    EXPECT_EQ(KTSDK_TRANSFER_INVALID, recorder_.waitFinished(KT_TransferWire::hex16(id)));
    ASSERT_TRUE(waitSaid(Op::Cancel));
    EXPECT_EQ(KTSDK_TRANSFER_INVALID, last(Op::Cancel).result);
    EXPECT_EQ(0, sink.closed());
    EXPECT_EQ(first, sink.bytes());
    const std::vector<Message> all = said();
    EXPECT_EQ(1, std::count_if(all.begin(), all.end(),
                               [](const Message& m) { return m.op == Op::Resume; }));
}

TEST_F(TransferHostileTest, OnlyTheSenderMayCancelAnOffer) {
    const std::uint64_t id = offer("secret plans");
    ASSERT_FALSE(recorder_.waitOffer().empty());
    Message cancel;
    cancel.op = Op::Cancel;
    cancel.id = id;
    cancel.tag = kBobTag;
    say("mallory", KT_TransferWire::encode(cancel));  // bob's tag, not bob
    cancel.tag = kBobTag + 1;
    say("bob", KT_TransferWire::encode(cancel));  // bob, not his transfers
    MemorySink sink;
    ASSERT_TRUE(transfers_->acceptTo(KT_TransferWire::hex16(id), &sink));
    ASSERT_TRUE(waitSaid(Op::Accept));
    block(id, 0, "secret plans");
    EXPECT_EQ(KTSDK_TRANSFER_OK, recorder_.waitFinished(KT_TransferWire::hex16(id)));
    EXPECT_EQ("secret plans", sink.bytes());
    ASSERT_TRUE(waitSaid(Op::Done));
    EXPECT_EQ(0, last(Op::Done).result);
}

TEST_F(TransferHostileTest, AFloodOfOffersIsCutOff) {
    LogCapture logs(LM_ERROR);
    for (std::uint64_t i = 1; i <= 300; ++i) {
        offer("x", 0x0f00000000000000ULL + i);
    }
    ASSERT_TRUE(logs.waitFor("too many offers waiting", 300 - 256));
    EXPECT_EQ(256u, recorder_.log.count("onOffer *"));
}

// Every ending of the sender's offer reaches a receiver that has not answered yet.
TEST_F(TransferHostileTest, AnOfferTheSenderWithdrawsEndsHere) {
    struct Case {
        int theirs;
        int ours;
    };
    const Case cases[] = {{KTSDK_TRANSFER_CANCELLED, KTSDK_TRANSFER_CANCELLED_BY_PEER},
                          {KTSDK_TRANSFER_CLOSED, KTSDK_TRANSFER_PEER_LEFT},
                          {KTSDK_TRANSFER_NOT_ACCEPTED, KTSDK_TRANSFER_NOT_ACCEPTED},
                          {KTSDK_TRANSFER_READ_FAILED, KTSDK_TRANSFER_READ_FAILED}};
    std::uint64_t id = 0x0c00000000000000ULL;
    for (const Case& c : cases) {
        offer("y", ++id);
        Message cancel;
        cancel.op = Op::Cancel;
        cancel.id = id;
        cancel.tag = kBobTag;
        cancel.result = c.theirs;
        say("bob", KT_TransferWire::encode(cancel));
        EXPECT_EQ(c.ours, recorder_.waitFinished(KT_TransferWire::hex16(id))) << c.theirs;
        EXPECT_FALSE(transfers_->acceptInto(KT_TransferWire::hex16(id), "/tmp"));
    }
}

// An accept that comes after the offer closed (or for an offer never made) is turned
// down, to that member alone.
TEST_F(TransferHostileTest, AnAnswerToAClosedOfferIsTurnedDown) {
    KT_FileTransfers* own = dynamic_cast<KT_FileTransfers*>(transfers_);
    ASSERT_NE(nullptr, own);
    Message accept;
    accept.op = Op::Accept;
    accept.id = 0x0d0d0d0d0d0d0d0dULL;
    accept.tag = kBobTag;
    accept.to = own->tag();
    say("bob", KT_TransferWire::encode(accept));
    ASSERT_TRUE(waitSaid(Op::Cancel));
    const Message reply = last(Op::Cancel);
    EXPECT_EQ(accept.id, reply.id);
    EXPECT_EQ(kBobTag, reply.to);
    EXPECT_EQ(KTSDK_TRANSFER_NOT_ACCEPTED, reply.result);
    EXPECT_EQ(0u, recorder_.log.count("*"));
}

}  // namespace
}  // namespace kttest
