// A seeded, bounded torture run of the transfers: three members send each other files and
// buffers of random sizes, several at once; each receiver takes every offer its own way
// (into a sink, into a directory, declines it, cancels it half-way, or leaves it to expire)
// while the relay cuts file connections under senders and receivers (with resume, which
// mends them underneath, every connection of a member too; without it, the transfers
// replace the file connection themselves), holds a receiver's bytes back for a while (a
// blackhole) and changes bytes of blocks. It prints its seed ("transfer torture seed: N");
// KTSDK_TRANSFER_TORTURE_SEED=N replays a run.
//
// What it asserts: every transfer ends exactly once at its sender and at every member that
// heard its offer; a receiver that completed holds exactly the bytes sent, in order, and a
// sender that completed has a member that completed; no temporary file is left; and at
// the end everything is freed (the fixture).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "transfer/KT_TransferTuning.h"
#include "transfer/KT_TransferWire.h"
#include "transfer/TransferFixture.h"

namespace kttest {
namespace {

class TransferTortureTest : public TransferTest, public ::testing::WithParamInterface<bool> {};

enum class Way { Sink, Directory, Decline, CancelHalfWay, Ignore };

struct Taken {
    Way way = Way::Ignore;
    std::unique_ptr<MemorySink> sink;
};

struct Plan {
    std::string from;
    std::string id;
    std::string bytes;
};

TEST_P(TransferTortureTest, SeededRun) {
    const bool resume = GetParam();
    unsigned seed = std::random_device{}();
    if (const char* fixed = std::getenv("KTSDK_TRANSFER_TORTURE_SEED")) {
        seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    }
    std::printf("transfer torture seed: %u\n", seed);
    SCOPED_TRACE("transfer torture seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::mutex randomLock;
    const auto pick = [&](int n) {
        std::lock_guard<std::mutex> lock(randomLock);
        return static_cast<int>(random() % static_cast<unsigned>(n));
    };

    KT_TransferTuning::silenceMsec = 1500;
    KT_TransferTuning::reconnectMsec = 4000;
    KT_TransferTuning::offerMsec = 2500;
    KT_TransferTuning::ackBytes = 32 * 1024;
    KT_TransferTuning::creditBytes = 256 * 1024;
    Options options;
    options.relay = true;
    options.resumeWindow = resume ? -1 : 0;
    const std::vector<std::string> names = {"alice", "bob", "carol"};
    ASSERT_TRUE(start(names, options));

    std::mutex takenLock;
    std::map<std::string, Taken> taken;  // by member and id
    for (const std::string& name : names) {
        const std::string dir = scratch() + "/" + name;
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        member(name).recorder.setPolicy([&, name, dir](const FileTransferInfo& offer) {
            IFileTransfers* transfers = member(name).transfers;
            std::lock_guard<std::mutex> lock(takenLock);
            Taken& t = taken[name + "/" + offer.id];
            const int roll = pick(100);
            t.way = roll < 45   ? Way::Sink
                    : roll < 70 ? Way::Directory
                    : roll < 82 ? Way::Decline
                    : roll < 94 ? Way::CancelHalfWay
                                : Way::Ignore;
            switch (t.way) {
                case Way::Sink:
                case Way::CancelHalfWay: {
                    t.sink.reset(new MemorySink);
                    if (t.way == Way::CancelHalfWay) {
                        const std::string id = offer.id;
                        const std::uint64_t at = offer.size / 2;
                        t.sink->onWrite = [transfers, id, at](std::uint64_t offset) {
                            if (offset >= at) {
                                transfers->cancel(id);
                            }
                        };
                    }
                    EXPECT_TRUE(transfers->acceptTo(offer.id, t.sink.get()));
                    break;
                }
                case Way::Directory:
                    EXPECT_TRUE(transfers->acceptInto(offer.id, dir));
                    break;
                case Way::Decline:
                    EXPECT_TRUE(transfers->decline(offer.id));
                    break;
                case Way::Ignore:
                    break;
            }
        });
    }

    // The transfers, started a few at a time, with a fault now and then between them.
    const std::size_t sizes[] = {0,
                                 1,
                                 KT_TransferWire::MAX_BLOCK_DATA,
                                 KT_TransferWire::MAX_BLOCK_DATA + 1,
                                 4 * MAX_FILE_BLOCK,
                                 100000,
                                 700000,
                                 1500000};
    std::vector<Plan> plans;
    std::vector<std::pair<int, std::string>> held;  // released at that turn
    for (int i = 0; i < 24; ++i) {
        for (auto it = held.begin(); it != held.end();) {
            if (it->first <= i) {
                relay_->release(it->second);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        Plan p;
        p.from = names[static_cast<std::size_t>(pick(3))];
        p.bytes = randomBytes(sizes[pick(8)], seed + static_cast<unsigned>(i));
        if (pick(2) == 0) {
            p.id = member(p.from).transfers->sendBuffer(
                "buffer" + std::to_string(i), std::make_shared<const std::string>(p.bytes));
        } else {
            p.id = member(p.from).transfers->sendFile(
                makeFile("file" + std::to_string(i) + ".bin", p.bytes));
        }
        ASSERT_FALSE(p.id.empty());
        plans.push_back(p);
        const std::string& victim = names[static_cast<std::size_t>(pick(3))];
        switch (pick(6)) {
            case 0:
                relay_->cutAfterBlocks(victim, FaultRelay::ToClient,
                                       static_cast<std::size_t>(pick(60)));
                break;
            case 1:
                relay_->cutAfterBlocks(victim, FaultRelay::ToServer,
                                       static_cast<std::size_t>(pick(60)));
                break;
            case 2:
                // A blackhole for the next few transfers: shorter or longer than the silence.
                relay_->holdAfterBlocks(victim, static_cast<std::size_t>(pick(40)));
                held.emplace_back(i + 1 + pick(3), victim);
                break;
            case 3:
                relay_->corruptNextBlock(
                    victim, static_cast<std::size_t>(KT_TransferWire::BLOCK_HEADER + pick(100)));
                break;
            case 4:
                if (resume) {
                    relay_->cutAfterBlocks(
                        victim, pick(2) == 0 ? FaultRelay::ToClient : FaultRelay::ToServer,
                        static_cast<std::size_t>(pick(60)), true);
                }
                break;
            default:
                break;
        }
        if (pick(3) == 0) {
            // Answered before the next starts; the others overlap.
            EventLog& log = member(p.from).recorder.log;
            eventually([&] {
                return log.count("onPeerAnswer " + p.id + " *") +
                           log.count("onFinished " + p.id + " *") >
                       0;
            });
        }
    }
    for (const auto& h : held) {
        relay_->release(h.second);
    }

    // Every transfer ends once at its sender, and once at every member that heard it.
    for (const Plan& p : plans) {
        const int result = member(p.from).recorder.waitFinished(p.id);
        ASSERT_NE(-1, result) << p.from << "'s " << p.id << " never ended";
        EXPECT_EQ(1u, member(p.from).recorder.log.count("onFinished " + p.id + " *"));
        bool someoneGotIt = false;
        for (const std::string& name : names) {
            if (name == p.from) {
                continue;
            }
            Member& m = member(name);
            if (m.recorder.log.count("onOffer " + p.id + " *") == 0) {
                continue;  // the offer was lost with a connection
            }
            const int theirs = m.recorder.waitFinished(p.id);
            ASSERT_NE(-1, theirs) << name << " never ended " << p.id;
            EXPECT_EQ(1u, m.recorder.log.count("onFinished " + p.id + " *"));
            if (theirs != KTSDK_TRANSFER_OK) {
                continue;
            }
            someoneGotIt = true;
            std::lock_guard<std::mutex> lock(takenLock);
            Taken& t = taken[name + "/" + p.id];
            if (t.sink) {
                EXPECT_EQ(1, t.sink->closed());
                EXPECT_TRUE(t.sink->inOrder());
                EXPECT_TRUE(t.sink->bytes() == p.bytes) << name << " holds other bytes";
            } else {
                const FileTransferInfo info = m.recorder.finished(p.id);
                EXPECT_TRUE(slurp(info.path) == p.bytes) << info.path;
            }
        }
        if (result == KTSDK_TRANSFER_OK) {
            EXPECT_TRUE(someoneGotIt) << p.from << "'s " << p.id << " completed for nobody";
        }
    }
    for (const std::string& name : names) {
        for (const std::string& file : listDir(scratch() + "/" + name)) {
            EXPECT_EQ(std::string::npos, file.find(".part")) << name << " kept " << file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Resume, TransferTortureTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "On" : "Off");
                         });

}  // namespace
}  // namespace kttest
