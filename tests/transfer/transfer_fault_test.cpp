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
    const char* whose;  // the member whose file connection is cut
    FaultRelay::Direction direction;
};

class TransferCutTest : public TransferFaultTest, public ::testing::WithParamInterface<CutCase> {};

// The library opens a new file connection and the transfer goes on after the last block the
// receiver confirmed: far fewer blocks are sent again than the whole file.
TEST_P(TransferCutTest, ATransferGoesOnAfterItsFileConnectionIsCut) {
    const CutCase& c = GetParam();
    KT_TransferTuning::ackBytes = 64 * 1024;
    KT_TransferTuning::creditBytes = 256 * 1024;
    ASSERT_TRUE(startRelayed({"alice", "bob"}));
    takeEverything("bob");
    const std::size_t blocks = 500;
    const std::string bytes = randomBytes(blocks * MAX_BLOCK_DATA, 21);
    relay_->cutAfterBlocks(c.whose, c.direction, 200);
    const std::string id = member("alice").transfers->sendBuffer(
        "cut.bin", std::make_shared<const std::string>(bytes));
    ASSERT_EQ(KTSDK_TRANSFER_OK, member("bob").recorder.waitFinished(id));
    ASSERT_EQ(KTSDK_TRANSFER_OK, member("alice").recorder.waitFinished(id));
    MemorySink& sink = sinkOf("bob", id);
    EXPECT_TRUE(sink.bytes() == bytes);
    EXPECT_TRUE(sink.inOrder());
    // What alice sent in all: the file once, and what was in flight or unconfirmed when
    // the connection went (the credit and the window), not the file again.
    const std::size_t sent = relay_->blocks("alice", FaultRelay::ToServer);
    EXPECT_GE(sent, blocks);
    EXPECT_LT(sent, blocks + 256 * 1024 / MAX_BLOCK_DATA + 64 + 16) << sent << " blocks sent";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TransferCutTest,
    ::testing::Values(CutCase{"UnderTheReceiver", "bob", FaultRelay::ToClient},
                      CutCase{"UnderTheSender", "alice", FaultRelay::ToServer}),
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
// transfer ends when her file connection stays away.
TEST_F(TransferFaultTest, AMemberThatVanishesIsGivenUpAfterItsSilence) {
    KT_TransferTuning::silenceMsec = 1000;
    KT_TransferTuning::reconnectMsec = 1500;
    KT_TransferTuning::creditBytes = 512 * 1024;
    ASSERT_TRUE(startRelayed({"alice", "bob", "carol"}));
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
