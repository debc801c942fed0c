// Transfers through a relay that misbehaves towards one member: a byte of a block changed
// on the way, a file connection cut under the sender or a receiver, a receiver that stops
// taking bytes and then leaves, and one that vanishes without a word.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "transfer/KT_TransferTuning.h"
#include "transfer/KT_TransferWire.h"
#include "transfer/TransferFixture.h"

namespace kttest {
namespace {

using KT_TransferWire::MAX_BLOCK_DATA;

class TransferFaultTest : public TransferTest {
  protected:
    bool startRelayed(const std::vector<std::string>& names) {
        Options options;
        options.relay = true;
        return start(names, options);
    }
    // name takes every offer into a sink of its own; the sink of transfer id.
    MemorySink& sinkOf(const std::string& name, const std::string& id) {
        std::lock_guard<std::mutex> lock(sinksLock_);
        std::unique_ptr<MemorySink>& sink = sinks_[name + "/" + id];
        if (!sink) {
            sink.reset(new MemorySink);
        }
        return *sink;
    }
    void takeEverything(const std::string& name) {
        member(name).recorder.setPolicy([this, name](const FileTransferInfo& offer) {
            member(name).transfers->acceptTo(offer.id, &sinkOf(name, offer.id));
        });
    }

    std::mutex sinksLock_;
    std::map<std::string, std::unique_ptr<MemorySink>> sinks_;
};

// A changed byte arrives as a complete file of the right size: only the SHA-256 tells.
TEST_F(TransferFaultTest, ACorruptedBlockFailsTheTransferAndKeepsNothing) {
    ASSERT_TRUE(startRelayed({"alice", "bob"}));
    const std::string into = scratch() + "/bob";
    ASSERT_EQ(0, ::mkdir(into.c_str(), 0700));
    member("bob").recorder.setPolicy([&](const FileTransferInfo& offer) {
        member("bob").transfers->acceptInto(offer.id, into);
    });
    relay_->corruptNextBlock("bob", KT_TransferWire::BLOCK_HEADER + 100);
    const std::string bytes = randomBytes(10 * MAX_BLOCK_DATA, 20);
    const std::string id = member("alice").transfers->sendBuffer(
        "tampered.bin", std::make_shared<const std::string>(bytes));
    EXPECT_EQ(KTSDK_TRANSFER_DIGEST_MISMATCH, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_DIGEST_MISMATCH, member("alice").recorder.waitFinished(id));
    EXPECT_EQ(1u,
              member("alice").recorder.log.count("onPeerResult " + id + " bob " +
                                                 std::to_string(KTSDK_TRANSFER_DIGEST_MISMATCH)));
    EXPECT_EQ(std::vector<std::string>(), listDir(into));
    // Every byte did arrive.
    EXPECT_EQ(bytes.size(), member("bob").recorder.progress(id).back());
}

struct CutCase {
    const char* name;
    const char* whose;  // the member whose connections are cut: the sender or the receiver
    FaultRelay::Direction direction;
    bool everything;  // its text and control connections too, not only its file connection
    bool resume;
    int receiverResult;  // how bob's end ends
    int senderResult;    // how alice's ends, and what she hears of bob's
};

class TransferCutTest : public TransferFaultTest, public ::testing::WithParamInterface<CutCase> {};

// A cut file connection is mended underneath by resume, or replaced by the transfers without
// it, and the transfer goes on after the last block the receiver confirmed: far fewer blocks
// are sent again than the whole file. Resume mends a cut of every connection as well;
// without it, the member whose conference lost its connection fails at once and the other
// gives it up after its silence, each end once.
TEST_P(TransferCutTest, ATransferCutMidWayGoesOnOrFailsOnce) {
    const CutCase& c = GetParam();
    const bool completes = c.receiverResult == KTSDK_TRANSFER_OK;
    KT_TransferTuning::ackBytes = 64 * 1024;
    KT_TransferTuning::creditBytes = 256 * 1024;
    if (!completes) {
        KT_TransferTuning::silenceMsec = 2000;
    }
    Options options;
    options.relay = true;
    options.resumeWindow = c.resume ? -1 : 0;
    ASSERT_TRUE(start({"alice", "bob"}, options));
    takeEverything("bob");
    const std::size_t blocks = 500;
    const std::string bytes = randomBytes(blocks * MAX_BLOCK_DATA, 21);
    relay_->cutAfterBlocks(c.whose, c.direction, 200, c.everything);
    const std::string id = member("alice").transfers->sendBuffer(
        "cut.bin", std::make_shared<const std::string>(bytes));
    ASSERT_EQ(c.receiverResult, member("bob").recorder.waitFinished(id));
    ASSERT_EQ(c.senderResult, member("alice").recorder.waitFinished(id));
    leave("bob");
    leave("alice");
    for (const char* name : {"alice", "bob"}) {
        EXPECT_EQ(1u, member(name).recorder.log.count("onFinished " + id + " *")) << name;
    }
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerResult " + id + " bob *"));
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerResult " + id + " bob " +
                                                     std::to_string(c.senderResult)));
    MemorySink& sink = sinkOf("bob", id);
    EXPECT_TRUE(sink.inOrder());
    if (!completes) {
        EXPECT_EQ(0, sink.closed());
        return;
    }
    EXPECT_EQ(1, sink.closed());
    EXPECT_TRUE(sink.bytes() == bytes);
    // What alice sent in all: the file once, and what was in flight or unconfirmed when
    // the connection went (the credit and the window), not the file again.
    const std::size_t sent = relay_->blocks("alice", FaultRelay::ToServer);
    EXPECT_GE(sent, blocks);
    EXPECT_LT(sent, blocks + 256 * 1024 / MAX_BLOCK_DATA + 64 + 16) << sent << " blocks sent";
}

const int kOk = KTSDK_TRANSFER_OK;
const int kLost = KTSDK_TRANSFER_CONNECTION_LOST;
const int kSilent = KTSDK_TRANSFER_PEER_SILENT;

INSTANTIATE_TEST_SUITE_P(
    Cuts, TransferCutTest,
    ::testing::Values(
        CutCase{"FileUnderTheReceiver", "bob", FaultRelay::ToClient, false, true, kOk, kOk},
        CutCase{"FileUnderTheSender", "alice", FaultRelay::ToServer, false, true, kOk, kOk},
        CutCase{"FileUnderTheReceiverWithoutResume", "bob", FaultRelay::ToClient, false, false, kOk,
                kOk},
        CutCase{"FileUnderTheSenderWithoutResume", "alice", FaultRelay::ToServer, false, false, kOk,
                kOk},
        CutCase{"EverythingUnderTheReceiver", "bob", FaultRelay::ToClient, true, true, kOk, kOk},
        CutCase{"EverythingUnderTheSender", "alice", FaultRelay::ToServer, true, true, kOk, kOk},
        CutCase{"EverythingUnderTheReceiverWithoutResume", "bob", FaultRelay::ToClient, true, false,
                kLost, kSilent},
        CutCase{"EverythingUnderTheSenderWithoutResume", "alice", FaultRelay::ToServer, true, false,
                kSilent, kLost}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// carol stops taking bytes half-way and then closes her transfers: alice hears that she
// left, and bob, slowed down meanwhile by her, still gets the file.
TEST_F(TransferFaultTest, AMemberLeavingMidTransferLeavesTheOthersTheirs) {
    ASSERT_TRUE(startRelayed({"alice", "bob", "carol"}));
    takeEverything("bob");
    takeEverything("carol");
    relay_->holdAfterBlocks("carol", 40);
    const std::string bytes = randomBytes(12u << 20, 22);
    const std::string id = member("alice").transfers->sendBuffer(
        "shared.bin", std::make_shared<const std::string>(bytes));
    ASSERT_TRUE(relay_->waitBlocks("carol", FaultRelay::ToClient, 41));
    ASSERT_TRUE(member("carol").recorder.log.waitFor("onProgress " + id + " *"));
    leave("carol");
    EXPECT_EQ(KTSDK_TRANSFER_CLOSED, member("carol").recorder.waitFinished(id));
    relay_->release("carol");
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("alice").recorder.waitFinished(id));
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerResult " + id + " carol " +
                                                     std::to_string(KTSDK_TRANSFER_PEER_LEFT)));
    EXPECT_TRUE(sinkOf("bob", id).bytes() == bytes);
    EXPECT_EQ(0, sinkOf("carol", id).closed());
}

// carol vanishes: her connections are cut and she cannot come back. alice gives up on her
// once she has been silent for the silence limit; bob still gets the file; carol's own
// transfer ends once resume gives her connections up.
TEST_F(TransferFaultTest, AMemberThatVanishesIsGivenUpAfterItsSilence) {
    KT_TransferTuning::silenceMsec = 1000;
    KT_TransferTuning::reconnectMsec = 1500;
    KT_TransferTuning::creditBytes = 512 * 1024;
    Options options;
    options.relay = true;
    options.resumeWindow = 1;
    ASSERT_TRUE(start({"alice", "bob", "carol"}, options));
    takeEverything("bob");
    takeEverything("carol");
    relay_->holdAfterBlocks("carol", 20);
    const std::string bytes = randomBytes(8u << 20, 23);
    const std::string id = member("alice").transfers->sendBuffer(
        "lost.bin", std::make_shared<const std::string>(bytes));
    ASSERT_TRUE(relay_->waitBlocks("carol", FaultRelay::ToClient, 21));
    relay_->banish("carol");
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("alice").recorder.waitFinished(id));
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerResult " + id + " carol " +
                                                     std::to_string(KTSDK_TRANSFER_PEER_SILENT)));
    EXPECT_EQ(KTSDK_TRANSFER_CONNECTION_LOST, member("carol").recorder.waitFinished(id));
    EXPECT_EQ(0, sinkOf("carol", id).closed());
    EXPECT_TRUE(sinkOf("bob", id).bytes() == bytes);
}

}  // namespace
}  // namespace kttest
