// Transfers between members of one conference through the real conference logic: every
// way of sending and of taking the bytes, sizes at the block boundaries, two and three
// members, several transfers at once both ways, declines and cancels from either side, a
// sink that refuses, and TLS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "transfer/KT_TransferTuning.h"
#include "transfer/KT_TransferWire.h"
#include "transfer/TransferFixture.h"

namespace kttest {
namespace {

using KT_TransferWire::MAX_BLOCK_DATA;

// Each test calls start itself, with its own members and options, then sets the recorders'
// policies before anything is sent, since an offer is answered by the policy in place when it
// arrives.
class TransferRoadTest : public TransferTest {
  protected:
    // A directory of the scratch one, made now.
    std::string directory(const std::string& name) {
        const std::string path = scratch() + "/" + name;
        // EXPECT and not ASSERT: googletest's fatal assertions return without a value, so they do
        // not compile in a function that returns a string.
        EXPECT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
        return path;
    }
    // The receiver's files beside what it was given at the start: only finished ones.
    static std::vector<std::string> leftovers(const std::string& dir) { return listDir(dir); }
};

// Which call makes the offer: sendFile with a scratch file's path, or sendBuffer with a name and
// the bytes in memory.
enum class Source { File, Buffer };
// Which call takes the offer: accept with a full path, acceptInto with a directory, or acceptTo
// with a MemorySink.
enum class Taker { Path, Directory, Sink };

struct RoadCase {
    const char* name;
    // Also the seed of the random bytes, so cases of different sizes carry different contents
    // while a rerun of one case gets the same.
    std::size_t size;
    Source source;
    Taker taker;
};

// WithParamInterface is added beside the fixture because TransferRoadTest already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class TransferSizesTest : public TransferRoadTest,
                          public ::testing::WithParamInterface<RoadCase> {};

// One member sends, the other takes every byte, once and in order; both hear the end only
// after the SHA-256 matched, progress ends at the size on both sides, and nothing but the
// file is left in the receiver's directory.
TEST_P(TransferSizesTest, TheFileArrivesWholeAndVerified) {
    const RoadCase& c = GetParam();
    ASSERT_TRUE(start({"alice", "bob"}));
    const std::string bytes = randomBytes(c.size, static_cast<unsigned>(c.size));
    const std::string into = directory("bob");
    // Declared before the policy that captures it by reference. The transfer writes into it, so it
    // has to outlive the transfer, which the two waits for the end below see to.
    MemorySink sink;
    Member& bob = member("bob");
    bob.recorder.setPolicy([&](const FileTransferInfo& offer) {
        EXPECT_EQ("alice", offer.sender);
        EXPECT_EQ("figures.bin", offer.name);
        EXPECT_EQ(c.size, offer.size);
        switch (c.taker) {
            case Taker::Path:
                // The receiver picks the name here, so the file ends as saved.bin although it was
                // offered as figures.bin. With acceptInto below, the offered name is kept.
                EXPECT_TRUE(bob.transfers->accept(offer.id, into + "/saved.bin"));
                break;
            case Taker::Directory:
                EXPECT_TRUE(bob.transfers->acceptInto(offer.id, into));
                break;
            case Taker::Sink:
                EXPECT_TRUE(bob.transfers->acceptTo(offer.id, &sink));
                break;
        }
        // An offer takes one answer.
        EXPECT_FALSE(bob.transfers->decline(offer.id));
    });
    // Both ways must lead to the same offer name: sendBuffer is told it, while sendFile has only
    // the path and takes its last part. That is why the scratch file is called figures.bin as
    // well.
    const std::string id = c.source == Source::File
                               ? member("alice").transfers->sendFile(makeFile("figures.bin", bytes))
                               : member("alice").transfers->sendBuffer(
                                     "figures.bin", std::make_shared<const std::string>(bytes));
    // A refused request returns an empty id, so this also stops the test before it waits for a
    // transfer that was never offered.
    ASSERT_EQ(16u, id.size());
    // Both ends are waited for before anything is counted or read. A wait that runs out gives -1,
    // which fails here and not as a confusing mismatch further down.
    ASSERT_EQ(KTSDK_TRANSFER_OK, bob.recorder.waitFinished(id));
    ASSERT_EQ(KTSDK_TRANSFER_OK, member("alice").recorder.waitFinished(id));
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerAnswer " + id + " bob accepted"));
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerResult " + id + " bob 0"));

    const FileTransferInfo got = bob.recorder.finished(id);
    // The digest is worked out again from the original bytes, so the one reported is checked
    // against the content and not merely against what the sender claimed.
    EXPECT_EQ(sha256Hex(bytes), got.sha256);
    switch (c.taker) {
        case Taker::Path:
            EXPECT_EQ(into + "/saved.bin", got.path);
            break;
        case Taker::Directory:
            EXPECT_EQ(into + "/figures.bin", got.path);
            break;
        case Taker::Sink:
            EXPECT_EQ("", got.path);
            EXPECT_EQ(1, sink.closed());
            EXPECT_TRUE(sink.inOrder());
            // Compared inside EXPECT_TRUE so that a failure prints the short message and not
            // megabytes of random bytes, as EXPECT_EQ would.
            EXPECT_TRUE(sink.bytes() == bytes) << "the sink's bytes differ";
            break;
    }
    if (c.taker != Taker::Sink) {
        EXPECT_TRUE(slurp(got.path) == bytes) << "the saved file differs";
        // Exactly one entry: a temporary file left beside the finished one would make it two.
        EXPECT_EQ(1u, leftovers(into).size()) << "more than the file in " << into;
    }
    for (const char* side : {"alice", "bob"}) {
        const std::vector<std::uint64_t> seen = member(side).recorder.progress(id);
        // With an empty file there may be no progress to report at the sender, so alice is excused
        // when the size is 0. bob must report even then, and his last figure is 0.
        if (c.size > 0 || std::string(side) == "bob") {
            ASSERT_FALSE(seen.empty()) << side;
            EXPECT_EQ(c.size, seen.back()) << side;
            // is_sorted lets equal neighbours pass: a figure may be repeated but may never go
            // back.
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << side;
        }
    }
}

// The sizes lie around the block edges: no byte at all, one byte, exactly one and exactly three
// blocks, and 2 * MAX_BLOCK_DATA + 1, whose last block carries a single byte. SeveralMiB is 5 *
// 1048576 + 17 = 5242897 bytes. The case names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferSizesTest,
    ::testing::Values(
        RoadCase{"Empty", 0, Source::File, Taker::Directory},
        RoadCase{"OneByte", 1, Source::Buffer, Taker::Sink},
        RoadCase{"OneFullBlock", MAX_BLOCK_DATA, Source::File, Taker::Path},
        RoadCase{"ThreeFullBlocks", 3 * MAX_BLOCK_DATA, Source::Buffer, Taker::Directory},
        RoadCase{"FourTimes8192", 4 * MAX_FILE_BLOCK, Source::File, Taker::Sink},
        RoadCase{"OneByteIntoTheNextBlock", 2 * MAX_BLOCK_DATA + 1, Source::File, Taker::Path},
        RoadCase{"SeveralMiB", (5u << 20) + 17, Source::Buffer, Taker::Path}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

// One offer serves both receivers: the single id that sendFile returns is waited for at bob, at
// carol and at alice.
TEST_F(TransferRoadTest, ThreeMembersEachGetTheFileAndTheSenderHearsBoth) {
    ASSERT_TRUE(start({"alice", "bob", "carol"}));
    const std::string bytes = randomBytes((2u << 20) + 5, 3);
    const std::string bobDir = directory("bob");
    const std::string carolDir = directory("carol");
    member("bob").recorder.setPolicy([&](const FileTransferInfo& offer) {
        member("bob").transfers->acceptInto(offer.id, bobDir);
    });
    member("carol").recorder.setPolicy([&](const FileTransferInfo& offer) {
        member("carol").transfers->acceptInto(offer.id, carolDir);
    });
    const std::string id = member("alice").transfers->sendFile(makeFile("plan.txt", bytes));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("carol").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("alice").recorder.waitFinished(id));
    EXPECT_TRUE(slurp(bobDir + "/plan.txt") == bytes);
    EXPECT_TRUE(slurp(carolDir + "/plan.txt") == bytes);
    // The sender's end comes after both members' ends.
    const std::vector<std::string> events = member("alice").recorder.log.events();
    // The position of an event in alice's log. An event that is missing gets events.size(), so a
    // lost onPeerResult fails the comparisons below and does not slip through.
    const auto at = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(at("onPeerResult " + id + " bob 0"), at("onFinished " + id + " 0"));
    EXPECT_LT(at("onPeerResult " + id + " carol 0"), at("onFinished " + id + " 0"));
}

TEST_F(TransferRoadTest, SeveralTransfersAtOnceInBothDirections) {
    ASSERT_TRUE(start({"alice", "bob", "carol"}));
    // What is needed to check a transfer after the fact: who sent it, so that the sender is not
    // searched for a sink, its id, and the bytes each receiver must hold.
    struct Sent {
        std::string from;
        std::string id;
        std::string bytes;
    };
    std::vector<Sent> sent;
    std::map<std::string, std::unique_ptr<MemorySink>> sinks;  // by member and id
    std::mutex sinksLock;
    // The loop variable is a std::string made from each literal, and the policy captures it by
    // value because the policy is used long after this iteration has ended.
    for (const std::string name : {"alice", "bob", "carol"}) {
        member(name).recorder.setPolicy([&, name](const FileTransferInfo& offer) {
            // The map is shared by the policies of three members and by the checks at the end of
            // the test, hence one lock for every use of it.
            std::lock_guard<std::mutex> lock(sinksLock);
            MemorySink* sink = new MemorySink;
            // The map owns the sink before acceptTo is given the bare pointer, and keeps it until
            // the test ends. The key joins member and id because one offer reaches two members,
            // and each needs a sink of its own.
            sinks[name + offer.id].reset(sink);
            member(name).transfers->acceptTo(offer.id, sink);
        });
    }
    // alice sends three at once, bob two, carol one, all while the others' are under way.
    unsigned seed = 10;
    // The seed is raised before each use, so the six transfers get seeds 11 to 16 and the names
    // part11 to part16: alice's 700000 bytes are part11, bob's empty one is part16. No two share a
    // name or a seed, so bytes that ended up in the wrong transfer would show.
    for (const auto& plan : std::vector<std::pair<std::string, std::size_t>>{{"alice", 700000},
                                                                             {"bob", 300001},
                                                                             {"alice", 1},
                                                                             {"carol", 900000},
                                                                             {"alice", 123456},
                                                                             {"bob", 0}}) {
        Sent s{plan.first, "", randomBytes(plan.second, ++seed)};
        s.id = member(plan.first)
                   .transfers->sendBuffer("part" + std::to_string(seed),
                                          std::make_shared<const std::string>(s.bytes));
        ASSERT_FALSE(s.id.empty());
        sent.push_back(s);
    }
    for (const Sent& s : sent) {
        for (const std::string name : {"alice", "bob", "carol"}) {
            ASSERT_EQ(KTSDK_TRANSFER_OK, member(name).recorder.waitFinished(s.id))
                << name << " for " << s.from << "'s " << s.bytes.size() << " bytes";
            // The sender's own end is waited for as well, but it has no sink for its own file, and
            // at() would throw for the missing key.
            if (name == s.from) {
                continue;
            }
            // Still needed here: while an early transfer is checked, policies may be adding sinks
            // for later ones. The reference stays good through such insertions, since the map
            // holds pointers to the sinks.
            std::lock_guard<std::mutex> lock(sinksLock);
            MemorySink& sink = *sinks.at(name + s.id);
            EXPECT_TRUE(sink.bytes() == s.bytes) << name << " got other bytes of " << s.from;
            EXPECT_TRUE(sink.inOrder());
        }
    }
}

TEST_F(TransferRoadTest, ADeclineIsHeardAndEndsTheOffer) {
    ASSERT_TRUE(start({"alice", "bob"}));
    member("bob").recorder.setPolicy([&](const FileTransferInfo& offer) {
        EXPECT_TRUE(member("bob").transfers->decline(offer.id));
        // The decline used up the only answer the offer takes, so a change of mind is refused even
        // from within the same callback.
        EXPECT_FALSE(member("bob").transfers->accept(offer.id, scratch() + "/x"));
    });
    const std::string id = member("alice").transfers->sendBuffer(
        "no.bin", std::make_shared<const std::string>(randomBytes(50000, 4)));
    EXPECT_EQ(KTSDK_TRANSFER_DECLINED, member("bob").recorder.waitFinished(id));
    // The only other participant declined: the offer closes at once, not when it expires.
    EXPECT_EQ(KTSDK_TRANSFER_DECLINED, member("alice").recorder.waitFinished(id));
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerAnswer " + id + " bob declined"));
    // A member that declined shows up as an onPeerAnswer only; a result is reported for members
    // that took the offer.
    EXPECT_EQ(0u, member("alice").recorder.log.count("onPeerResult *"));
}

// A decline does not spoil the transfer for the rest: alice ends with OK because carol got the
// file, whereas in the test above, where the only receiver declined, she ends with DECLINED.
TEST_F(TransferRoadTest, OneDeclinesAndTheOtherGetsIt) {
    ASSERT_TRUE(start({"alice", "bob", "carol"}));
    MemorySink sink;
    member("bob").recorder.setPolicy(
        [&](const FileTransferInfo& offer) { member("bob").transfers->decline(offer.id); });
    member("carol").recorder.setPolicy([&](const FileTransferInfo& offer) {
        member("carol").transfers->acceptTo(offer.id, &sink);
    });
    const std::string bytes = randomBytes(400000, 5);
    const std::string id = member("alice").transfers->sendBuffer(
        "half.bin", std::make_shared<const std::string>(bytes));
    EXPECT_EQ(KTSDK_TRANSFER_DECLINED, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("carol").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("alice").recorder.waitFinished(id));
    EXPECT_TRUE(sink.bytes() == bytes);
}

// Either side cancels while the bytes come: both hear it, the receiver keeps nothing, and
// the sink is told to discard what it had.
TEST_F(TransferRoadTest, EitherSideCancelsMidWay) {
    for (const bool receiverCancels : {false, true}) {
        SCOPED_TRACE(receiverCancels ? "the receiver cancels" : "the sender cancels");
        // Only the first round starts the server and the members. The second runs in the same
        // conference, so it also shows that a cancelled transfer does not get in the way of the
        // next one.
        if (members_.empty()) {
            ASSERT_TRUE(start({"alice", "bob"}));
        }
        const std::string into = scratch() + (receiverCancels ? "/by-bob" : "/by-alice");
        ASSERT_EQ(0, ::mkdir(into.c_str(), 0700));
        // onWrite runs for every block, but only the first call may cancel: exchange returns false
        // once and true from then on.
        std::atomic<bool> cancelled{false};
        std::string id;
        // Guards id, which the test's thread assigns while the receiver's thread may already want
        // it. The first bytes can arrive before sendBuffer has returned.
        std::mutex idLock;
        MemorySink sink;
        // At the first bytes, from the receiver's own thread: the transfer is under way.
        sink.onWrite = [&](std::uint64_t) {
            if (cancelled.exchange(true)) {
                return;
            }
            // Waits until the sending block below has stored the id and let go of the lock;
            // without it, cancel could be called with an empty id.
            std::lock_guard<std::mutex> lock(idLock);
            Member& who = member(receiverCancels ? "bob" : "alice");
            EXPECT_TRUE(who.transfers->cancel(id));
        };
        member("bob").recorder.setPolicy([&](const FileTransferInfo& offer) {
            member("bob").transfers->acceptTo(offer.id, &sink);
        });
        {
            std::lock_guard<std::mutex> lock(idLock);
            // 8 MiB, so that plenty is still to come when the first block triggers the cancel.
            id = member("alice").transfers->sendBuffer(
                "big.bin", std::make_shared<const std::string>(randomBytes(8u << 20, 6)));
        }
        const int bobSees = member("bob").recorder.waitFinished(id);
        const int aliceSees = member("alice").recorder.waitFinished(id);
        // The side that cancels ends with CANCELLED and the other with CANCELLED_BY_PEER. When bob
        // cancels, alice's whole transfer ends that way too, as he was its only receiver.
        if (receiverCancels) {
            EXPECT_EQ(KTSDK_TRANSFER_CANCELLED, bobSees);
            EXPECT_EQ(KTSDK_TRANSFER_CANCELLED_BY_PEER, aliceSees);
            EXPECT_EQ(1u, member("alice").recorder.log.count(
                              "onPeerResult " + id + " bob " +
                              std::to_string(KTSDK_TRANSFER_CANCELLED_BY_PEER)));
        } else {
            EXPECT_EQ(KTSDK_TRANSFER_CANCELLED_BY_PEER, bobSees);
            EXPECT_EQ(KTSDK_TRANSFER_CANCELLED, aliceSees);
        }
        EXPECT_EQ(0, sink.closed());
        EXPECT_LT(sink.bytes().size(), std::size_t(8u << 20));
        // Once ended, a transfer takes no cancel.
        EXPECT_FALSE(member("alice").transfers->cancel(id));
        EXPECT_FALSE(member("bob").transfers->cancel(id));
        // The policy refers to this round's sink, which is about to go out of scope, so it is
        // removed before the next round.
        member("bob").recorder.setPolicy(nullptr);
    }
}

TEST_F(TransferRoadTest, ACancelledFileLeavesNothingBehind) {
    ASSERT_TRUE(start({"alice", "bob"}));
    const std::string into = directory("bob");
    std::string id;
    member("bob").recorder.setPolicy([&](const FileTransferInfo& offer) {
        member("bob").transfers->acceptInto(offer.id, into);
    });
    // Cancelled as soon as bob reports bytes: the temporary file exists by then.
    member("bob").recorder.log.clear();
    // No lock around the id this time: it is used on the test's thread alone, which cancels after
    // the wait below and not from within a callback.
    id = member("alice").transfers->sendBuffer(
        "gone.bin", std::make_shared<const std::string>(randomBytes(16u << 20, 7)));
    ASSERT_TRUE(member("bob").recorder.log.waitFor("onProgress " + id + " *"));
    EXPECT_TRUE(member("bob").transfers->cancel(id));
    EXPECT_EQ(KTSDK_TRANSFER_CANCELLED, member("bob").recorder.waitFinished(id));
    // Looked at right after the end was reported, so the temporary file has to be gone by the time
    // onFinished is called, not some time later.
    EXPECT_EQ(std::vector<std::string>(), listDir(into));
}

TEST_F(TransferRoadTest, ASinkThatRefusesFailsTheTransferAtBothEnds) {
    ASSERT_TRUE(start({"alice", "bob"}));
    MemorySink sink(3 * MAX_BLOCK_DATA);  // the fourth block's write is refused
    member("bob").recorder.setPolicy(
        [&](const FileTransferInfo& offer) { member("bob").transfers->acceptTo(offer.id, &sink); });
    const std::string id = member("alice").transfers->sendBuffer(
        "full.bin", std::make_shared<const std::string>(randomBytes(1u << 20, 8)));
    // The sink takes the writes at 0, 1 and 2 times MAX_BLOCK_DATA and refuses the one at 3 times.
    // The error is found at bob's end and has to travel to alice, who ends with the same result.
    EXPECT_EQ(KTSDK_TRANSFER_WRITE_FAILED, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_WRITE_FAILED, member("alice").recorder.waitFinished(id));
    EXPECT_EQ(1u, member("alice").recorder.log.count("onPeerResult " + id + " bob " +
                                                     std::to_string(KTSDK_TRANSFER_WRITE_FAILED)));
    EXPECT_EQ(0, sink.closed());
    // What was taken before the refusal stays in this sink, and nothing of the refused block is
    // added; close(false) is what tells its owner to throw it away.
    EXPECT_EQ(3 * MAX_BLOCK_DATA, sink.bytes().size());
}

TEST_F(TransferRoadTest, AFileThatCannotBeCreatedIsADecline) {
    ASSERT_TRUE(start({"alice", "bob"}));
    member("bob").recorder.setPolicy([&](const FileTransferInfo& offer) {
        // accept returns true although the directory does not exist: the answer itself is taken,
        // and the failure comes through onFinished. bob learns the real cause, while alice only
        // hears a decline, as no bytes were under way yet.
        EXPECT_TRUE(member("bob").transfers->accept(offer.id, scratch() + "/no/such/dir/f"));
    });
    const std::string id =
        member("alice").transfers->sendBuffer("f", std::make_shared<const std::string>("x"));
    EXPECT_EQ(KTSDK_TRANSFER_WRITE_FAILED, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_DECLINED, member("alice").recorder.waitFinished(id));
}

TEST_F(TransferRoadTest, RequestsThatCannotBeTakenAreRefusedAtOnce) {
    ASSERT_TRUE(start({"alice", "bob"}));
    IFileTransfers& t = *member("alice").transfers;
    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    // Each request fails for a different reason, and errno tells them apart. The last name has 256
    // characters, one more than the usual limit of 255 for a file name.
    const Case files[] = {
        {"a missing file", scratch() + "/missing", ENOENT},
        {"a directory", scratch(), EISDIR},
        {"a name that is too long", scratch() + "/" + std::string(256, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : files) {
        // Cleared first, because a call that does not set errno leaves the old value, and the
        // error of the case before could then pass for this one's.
        errno = 0;
        EXPECT_EQ("", t.sendFile(c.path)) << c.what;
        EXPECT_EQ(c.error, errno) << c.what;
    }
    errno = 0;
    EXPECT_EQ("", t.sendBuffer("", std::make_shared<const std::string>("x")));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("", t.sendBuffer("a", nullptr));
    // errno was EINVAL after the empty name, so finding ENAMETOOLONG next shows that this call set
    // it.
    EXPECT_EQ("", t.sendBuffer(std::string(256, 'n'), std::make_shared<const std::string>("x")));
    EXPECT_EQ(ENAMETOOLONG, errno);
    // One id has the right form but belongs to no offer, the other is not an id at all. Both are
    // simply answered with false.
    for (const std::string& id : {std::string("0123456789abcdef"), std::string("nonsense")}) {
        EXPECT_FALSE(t.accept(id, scratch() + "/x")) << id;
        EXPECT_FALSE(t.acceptInto(id, scratch())) << id;
        EXPECT_FALSE(t.acceptTo(id, nullptr)) << id;
        EXPECT_FALSE(t.decline(id)) << id;
        EXPECT_FALSE(t.cancel(id)) << id;
    }
    EXPECT_EQ(nullptr, KtSdk_OpenFileTransfers(nullptr, member("alice").conference,
                                               member("alice").text, &member("alice").recorder));
    // bob's text stream is not alice's conference's.
    EXPECT_EQ(nullptr, KtSdk_OpenFileTransfers(member("alice").factory, member("bob").conference,
                                               member("bob").text, &member("alice").recorder));
    EXPECT_EQ(nullptr, KtSdk_OpenFileTransfers(member("alice").factory, member("alice").conference,
                                               member("alice").text, nullptr));
    // One set of transfers per text stream: a second would take the first one's messages.
    EXPECT_EQ(nullptr, KtSdk_OpenFileTransfers(member("alice").factory, member("alice").conference,
                                               member("alice").text, &member("alice").recorder));
    EXPECT_STREQ("SHA-256 does not match",
                 KtSdk_TransferResultText(KTSDK_TRANSFER_DIGEST_MISMATCH));
    // A number that is no known result still gets a text, so callers can print whatever they
    // receive.
    EXPECT_STREQ("unknown transfer result", KtSdk_TransferResultText(99));
}

// The application's text subscriber never sees the transfers' messages, and a member
// without transfers sees them as page messages of a subtype of their own, which it may
// ignore; its own messages still come through.
TEST_F(TransferRoadTest, TransferMessagesStayOffTheApplicationsTextStream) {
    ASSERT_TRUE(start({"alice", "bob", "carol"}));
    KtSdk_CloseFileTransfers(member("carol").transfers);  // carol has no transfers
    // Cleared together with the close, so that nothing can reach the closed transfers through the
    // member any more.
    member("carol").transfers = nullptr;
    member("bob").recorder.setPolicy(
        [&](const FileTransferInfo& offer) { member("bob").transfers->decline(offer.id); });
    const std::string id =
        member("alice").transfers->sendBuffer("a", std::make_shared<const std::string>("abc"));
    // By now the offer and bob's answer have both crossed the text connections. The hello sent
    // next comes after them, so once it has arrived, a transfer message that leaked to bob's
    // subscriber would already be in his log.
    ASSERT_TRUE(member("alice").recorder.log.waitFor("onPeerAnswer " + id + " bob declined"));
    Sptr<PageMessage> hello = PageMessage::create();
    hello->setBody("hello");
    ASSERT_TRUE(member("alice").text->sendTextMessage(hello));
    ASSERT_TRUE(member("bob").textSub.log.waitFor("onReceiveTextMessage alice||hello"));
    ASSERT_TRUE(member("carol").textSub.log.waitFor("onReceiveTextMessage alice||hello"));
    EXPECT_EQ(1u, member("bob").textSub.log.count("onReceiveTextMessage *"));
    // At least one and not exactly one: carol gets the offer, and may see other transfer messages
    // too. The subtype macro is a string literal, pasted into the pattern by the compiler.
    EXPECT_LE(1u, member("carol").textSub.log.count(
                      "onReceiveTextMessage alice|" KTSDK_FILE_TRANSFER_SUBTYPE "|*"));
}

TEST_F(TransferRoadTest, ATransferOverTls) {
    Options options;
    options.tls = true;
    ASSERT_TRUE(start({"alice", "bob"}, options));
    MemorySink sink;
    member("bob").recorder.setPolicy(
        [&](const FileTransferInfo& offer) { member("bob").transfers->acceptTo(offer.id, &sink); });
    const std::string bytes = randomBytes(3u << 20, 9);
    const std::string id = member("alice").transfers->sendBuffer(
        "sealed.bin", std::make_shared<const std::string>(bytes));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("bob").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_OK, member("alice").recorder.waitFinished(id));
    EXPECT_TRUE(sink.bytes() == bytes);
}

// Closing the transfers of a member with transfers under way ends each of them at both
// ends, cancels nothing of the others and leaves no file behind.
TEST_F(TransferRoadTest, ClosingEndsWhatIsUnderWay) {
    ASSERT_TRUE(start({"alice", "bob"}));
    const std::string into = directory("bob");
    // One offer bob takes, one he leaves unanswered.
    member("bob").recorder.setPolicy([&](const FileTransferInfo& offer) {
        // later.bin falls through without an answer, which leaves it pending at bob when his
        // transfers are closed.
        if (offer.name == "big.bin") {
            member("bob").transfers->acceptInto(offer.id, into);
        }
    });
    // 32 MiB, so that the transfer is still running when bob closes, even after the second offer
    // has been made and has reached him.
    const std::string big = member("alice").transfers->sendBuffer(
        "big.bin", std::make_shared<const std::string>(randomBytes(32u << 20, 10)));
    ASSERT_TRUE(member("bob").recorder.log.waitFor("onProgress " + big + " *"));
    const std::string pending = member("alice").transfers->sendBuffer(
        "later.bin", std::make_shared<const std::string>("later"));
    // The second offer must have arrived before the close; otherwise bob would have nothing
    // pending to end, and the wait for its CLOSED would run out.
    ASSERT_FALSE(member("bob").recorder.waitOffer(2).empty());
    KtSdk_CloseFileTransfers(member("bob").transfers);
    member("bob").transfers = nullptr;
    // The recorder belongs to the member and not to the transfers, so it can still be asked after
    // they are closed.
    EXPECT_EQ(KTSDK_TRANSFER_CLOSED, member("bob").recorder.waitFinished(big));
    EXPECT_EQ(KTSDK_TRANSFER_CLOSED, member("bob").recorder.waitFinished(pending));
    // alice sees the two differently: the transfer bob had taken ends as PEER_LEFT, while the
    // offer he never answered counts as declined, which closes it at once because he was the only
    // one asked.
    EXPECT_EQ(KTSDK_TRANSFER_PEER_LEFT, member("alice").recorder.waitFinished(big));
    EXPECT_EQ(KTSDK_TRANSFER_DECLINED, member("alice").recorder.waitFinished(pending));
    EXPECT_TRUE(listDir(into).empty());
}

// Nobody answers: the offer closes when it expires, at the sender and at the member that
// left it unanswered.
TEST_F(TransferRoadTest, AnOfferNobodyAnswersExpires) {
    // Shortened to 300 ms before the members start, so that the test need not sit through the
    // normal waiting time of an offer.
    KT_TransferTuning::offerMsec = 300;
    ASSERT_TRUE(start({"alice", "bob"}));
    const std::string id = member("alice").transfers->sendBuffer(
        "unread.txt", std::make_shared<const std::string>("unread"));
    // Makes sure that bob holds the offer, since only then is there something at his end to
    // expire.
    ASSERT_FALSE(member("bob").recorder.waitOffer().empty());
    EXPECT_EQ(KTSDK_TRANSFER_NOT_ACCEPTED, member("alice").recorder.waitFinished(id));
    EXPECT_EQ(KTSDK_TRANSFER_NOT_ACCEPTED, member("bob").recorder.waitFinished(id));
    // An offer that has expired is over for the receiver too: a late answer is refused on the
    // spot.
    EXPECT_FALSE(member("bob").transfers->acceptInto(id, scratch()));
}

}  // namespace
}  // namespace kttest
