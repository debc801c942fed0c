// The work other threads post to the loop: bounded, in order, and never lost while open.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PostedWork.h"

namespace {

using namespace std::chrono_literals;
using ktserver::PostedWork;

template <class Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST(PostedWork, AFullQueueHoldsItsPosterUntilTheLoopTakesWhatWaits) {
    struct Case {
        const char* name;
        std::size_t bytes;  // each item carries
        std::size_t fits;   // items that fit before a poster waits
    };
    const Case cases[] = {
        {"by count", 10, PostedWork::kMaxItems},
        {"by bytes", 1u << 20, PostedWork::kMaxBytes >> 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PostedWork work(std::chrono::hours(1));  // waits as long as the test takes
        std::atomic<int> wakes{0};
        work.open([&] { ++wakes; });
        std::vector<int> ran;
        std::atomic<std::size_t> posted{0};
        const std::size_t total = 3 * c.fits + 7;
        std::thread poster([&] {
            for (std::size_t i = 0; i < total; ++i) {
                ASSERT_TRUE(work.post([&ran, i] { ran.push_back(static_cast<int>(i)); }, c.bytes,
                                      true));
                ++posted;
            }
        });
        // Nothing is taken: the poster fills the queue and waits.
        ASSERT_TRUE(eventually([&] { return work.waitingPosters() == 1; }));
        EXPECT_EQ(posted.load(), c.fits);
        EXPECT_EQ(work.waiting(), c.fits);
        EXPECT_EQ(wakes.load(), 1) << "one wake-up for a batch";
        // The loop takes a batch at a time; the poster goes on each time.
        while (ran.size() < total) {
            ASSERT_TRUE(eventually([&] {
                return work.waitingPosters() == 1 || posted.load() == total;
            }));
            for (auto& fn : work.take()) {
                fn();
            }
            if (posted.load() == total && work.waiting() == 0) {
                break;
            }
            ASSERT_TRUE(eventually([&] { return work.waiting() > 0 || posted.load() == total; }));
        }
        poster.join();
        for (auto& fn : work.take()) {
            fn();
        }
        ASSERT_EQ(ran.size(), total);
        for (std::size_t i = 0; i < total; ++i) {
            ASSERT_EQ(ran[i], static_cast<int>(i)) << "in the order posted";
        }
    }
}

// A poster may hold a lock the loop needs before it can take anything: it waits a while,
// never for good.
TEST(PostedWork, APosterWaitsForRoomOnlySoLong) {
    PostedWork work(std::chrono::milliseconds(1));
    work.open([] {});
    std::thread poster([&] {
        for (std::size_t i = 0; i < PostedWork::kMaxItems + 50; ++i) {
            ASSERT_TRUE(work.post([] {}, 0, true));
        }
    });
    poster.join();  // nothing was taken meanwhile
    EXPECT_EQ(work.take().size(), PostedWork::kMaxItems + 50);
}

TEST(PostedWork, TheLoopNeverWaitsAndClosingLetsWaitingPostersGo) {
    PostedWork work(std::chrono::hours(1));
    work.open([] {});
    for (std::size_t i = 0; i < PostedWork::kMaxItems + 10; ++i) {
        ASSERT_TRUE(work.post([] {}, 0, false)) << "the loop's own posts never wait";
    }
    std::atomic<int> refused{0};
    std::thread late([&] { refused += work.post([] {}, 0, true) ? 0 : 1; });
    ASSERT_TRUE(eventually([&] { return work.waitingPosters() == 1; }));
    EXPECT_EQ(work.close().size(), PostedWork::kMaxItems + 10);
    late.join();
    EXPECT_EQ(refused.load(), 1);
    EXPECT_FALSE(work.post([] {}, 0, true)) << "closed: dropped at once";
    // A single item larger than the bound still goes, alone.
    work.open([] {});
    EXPECT_TRUE(work.post([] {}, PostedWork::kMaxBytes * 2, true));
}

}  // namespace
