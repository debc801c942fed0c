// Log level, the application's sink, and the default path through ACE_Log_Msg.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KtSdk/KtLog.h"
#include "OV_Log.h"

namespace {

// Works as the C-style sink callback and its store in one: the object's own address travels as the
// opaque context pointer, and the static function casts it back.
struct Captured {
    // Guards records, since a sink may be called from whichever thread writes a log record.
    std::mutex mutex;
    std::vector<std::pair<ACE_Log_Priority, std::string>> records;

    static void sink(ACE_Log_Priority priority, const char* line, void* context) {
        Captured* self = static_cast<Captured*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The pair builds a std::string from the line, so a record stays readable after the
        // logger's buffer is gone.
        self->records.emplace_back(priority, line);
    }
};

// Level and sink are process-wide: every test leaves them as it found them.
class LogTest : public ::testing::Test {
  protected:
    // Saves the level before the test body can change it; TearDown puts the saved value back.
    void SetUp() override {
        saved_ = KtSdk_GetLogLevel();
        KtSdk_SetLogSink(&Captured::sink, &captured_);
    }
    void TearDown() override {
        // The sink goes first because its context points into this fixture, which is destroyed
        // right after TearDown.
        KtSdk_SetLogSink(nullptr, nullptr);
        KtSdk_SetLogLevel(saved_);
    }

    ACE_Log_Priority saved_ = LM_ERROR;
    Captured captured_;
};

// Counts how often the log macro evaluated its argument; each case resets it to 0 before logging.
int evaluated = 0;
const char* countEvaluation() {
    ++evaluated;
    return "x";
}

// Each test restores the level, so the starting level is visible to any of them.
TEST(LogLevelTest, DefaultIsError) {
    EXPECT_EQ(LM_ERROR, KtSdk_GetLogLevel());
}

TEST_F(LogTest, LevelAdmitsItsPriorityAndAbove) {
    struct Case {
        ACE_Log_Priority level;
        ACE_Log_Priority priority;
        bool written;
    };
    // Pairs sit on both sides of the threshold: at LM_DEBUG an LM_TRACE record is dropped, at
    // LM_TRACE it is written, and even LM_ALERT falls below LM_EMERGENCY.
    const Case cases[] = {
        {LM_ERROR, LM_ERROR, true},  {LM_ERROR, LM_CRITICAL, true},   {LM_ERROR, LM_WARNING, false},
        {LM_ERROR, LM_DEBUG, false}, {LM_TRACE, LM_TRACE, true},      {LM_DEBUG, LM_TRACE, false},
        {LM_INFO, LM_INFO, true},    {LM_EMERGENCY, LM_ALERT, false},
    };
    for (const Case& c : cases) {
        KtSdk_SetLogLevel(c.level);
        EXPECT_EQ(c.level, KtSdk_GetLogLevel());
        // The fixture lives for the whole loop, so records and the counter are cleared for each
        // case; otherwise the counts below would add up.
        captured_.records.clear();
        evaluated = 0;
        KT_LOG(c.priority, "KtSdk, [status = test, arg = %s]", countEvaluation());
        EXPECT_EQ(c.written ? 1u : 0u, captured_.records.size())
            << "level " << c.level << " priority " << c.priority;
        // A refused record costs the level test only: its arguments are not even evaluated.
        EXPECT_EQ(c.written ? 1 : 0, evaluated);
        // EXPECT_EQ does not stop the test, so the emptiness check keeps records[0] from being
        // read when an expected record never came.
        if (c.written && !captured_.records.empty()) {
            EXPECT_EQ(c.priority, captured_.records[0].first);
        }
    }
}

TEST_F(LogTest, SinkGetsTheFormattedLineWithoutNewline) {
    // An id of 3000 characters shows that long lines reach the sink whole, not cut at some buffer
    // size.
    const std::string longId(3000, 'q');
    KT_LOG(LM_ERROR, "KtSdk, [status = failed, id = %s, code = %d]", "c-1", -42);
    KT_LOG(LM_ERROR, "KtSdk, [status = long, id = %s]", longId.c_str());
    // The format ends in a newline here, and the sink must still receive the line without it.
    KT_LOG(LM_ERROR, "KtSdk, [status = newline]\n");
    ASSERT_EQ(3u, captured_.records.size());
    EXPECT_EQ("KtSdk, [status = failed, id = c-1, code = -42]", captured_.records[0].second);
    EXPECT_EQ("KtSdk, [status = long, id = " + longId + "]", captured_.records[1].second);
    EXPECT_EQ("KtSdk, [status = newline]", captured_.records[2].second);
}

TEST_F(LogTest, TraceWritesEnterAndLeaveWithTheExitLine) {
    KtSdk_SetLogLevel(LM_TRACE);
    int exitLine = 0;
    {
        KT_TRACE("KT_Thing::open");
        KT_TRACE_LINE();
        // Yields the line number of KT_TRACE_LINE() just above, so these two statements must stay
        // on adjacent lines.
        exitLine = __LINE__ - 1;
    }
    ASSERT_EQ(2u, captured_.records.size());
    EXPECT_EQ(LM_TRACE, captured_.records[0].first);
    // A find result of 0 means the record starts with this text; the number after "line = " is
    // left unchecked.
    EXPECT_EQ(0u, captured_.records[0].second.find(
                      "KtSdk, [status = Enter, function = KT_Thing::open, line = "));
    EXPECT_EQ("KtSdk, [status = Leave, function = KT_Thing::open, line = " +
                  std::to_string(exitLine) + "]",
              captured_.records[1].second);

    // One level above LM_TRACE is enough to silence both the Enter and the Leave record.
    KtSdk_SetLogLevel(LM_DEBUG);
    captured_.records.clear();
    { KT_TRACE("KT_Thing::close"); }
    EXPECT_TRUE(captured_.records.empty());
}

TEST_F(LogTest, WithoutSinkRecordsGoThroughAceLogMsg) {
    // Removes the sink that SetUp installed, so the record takes the default route.
    KtSdk_SetLogSink(nullptr, nullptr);
    std::ostringstream out;
    ACE_Log_Msg* ace = ACE_Log_Msg::instance();
    std::ostream* oldStream = ace->msg_ostream();
    // The ACE_Log_Msg instance outlives this test, so its flags and stream are saved and put back.
    const unsigned long oldFlags = ace->flags();
    ace->msg_ostream(&out, 0);
    ace->clr_flags(ACE_Log_Msg::STDERR);
    ace->set_flags(ACE_Log_Msg::OSTREAM);

    KT_LOG(LM_ERROR, "KtSdk, [status = failed, id = %s, code = %d]", "c-1", 7);

    // set_flags only adds bits, so OSTREAM is cleared first; it returns only if the old flags
    // contained it.
    ace->clr_flags(ACE_Log_Msg::OSTREAM);
    ace->set_flags(oldFlags);
    // The string stream is a local variable, so ACE must stop pointing at it before the test
    // returns.
    ace->msg_ostream(oldStream, 0);
    // The default route ends the line with a newline, unlike the text handed to a sink.
    EXPECT_EQ("KtSdk, [status = failed, id = c-1, code = 7]\n", out.str());
    EXPECT_TRUE(captured_.records.empty());
}

TEST_F(LogTest, ConcurrentRecordsAllReachTheSink) {
    std::atomic<int> count{0};
    KtSdk_SetLogSink([](ACE_Log_Priority, const char*,
                        void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); },
                     &count);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captures t by value, because the loop variable moves on while the thread still runs.
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                KT_LOG(LM_ERROR, "KtSdk, [status = busy, thread = %d, i = %d]", t, i);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    // Four threads with 500 records each give 2000; a lost or doubled record changes the sum.
    EXPECT_EQ(2000, count.load());
}

// Once the sink is replaced, its context may be freed: replacing waits for calls in flight.
TEST_F(LogTest, ReplacingTheSinkWaitsForCallsInFlight) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool release = false;
    } gate;
    KtSdk_SetLogSink(
        [](ACE_Log_Priority, const char*, void* context) {
            Gate* g = static_cast<Gate*>(context);
            std::unique_lock<std::mutex> lock(g->mutex);
            g->entered = true;
            g->cv.notify_all();
            // Waiting releases the mutex, which lets the test thread lock it and set release while
            // the sink call is still in progress.
            g->cv.wait(lock, [g] { return g->release; });
        },
        &gate);

    std::thread logger([] { KT_LOG(LM_ERROR, "KtSdk, [status = slow]"); });
    {
        // Makes sure the sink has been entered before the replacement starts; otherwise there
        // might be no call in flight to wait for.
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.entered; }));
    }
    // launch::async forces a separate thread; a deferred task would not run until waited on and
    // would report deferred, not timeout.
    std::future<void> replaced =
        std::async(std::launch::async, [] { KtSdk_SetLogSink(nullptr, nullptr); });
    // While the sink runs, replacing it cannot finish.
    EXPECT_EQ(std::future_status::timeout, replaced.wait_for(std::chrono::milliseconds(200)));
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.release = true;
    }
    gate.cv.notify_all();
    logger.join();
    // Once the gate opens, the replacement has to finish; the bound turns a hang into a failed
    // check.
    EXPECT_EQ(std::future_status::ready, replaced.wait_for(std::chrono::seconds(30)));
}

}  // namespace
