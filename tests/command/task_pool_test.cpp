// The worker pool: how conferences are spread over the workers, what init and fini
// guarantee, and how one worker treats the blocks it is given.
#include <dirent.h>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "KtSdk.h"
#include "command/KT_Command.h"
#include "command/KT_ConferencesTask.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "entry/KT_ConferenceFactory.h"
#include "support/EventLog.h"
#include "support/Subscribers.h"

// One process-wide pool: a copy would run a second set of workers nobody stops.
static_assert(!std::is_copy_constructible<KT_ConferenceFacade>::value, "facade is copyable");
static_assert(!std::is_copy_assignable<KT_ConferenceFacade>::value, "facade is assignable");
static_assert(!std::is_move_constructible<KT_ConferenceFacade>::value, "facade is movable");
static_assert(!std::is_move_assignable<KT_ConferenceFacade>::value, "facade is movable");
static_assert(!std::is_default_constructible<KT_ConferenceFacade>::value,
              "facade can be made outside instance()");

namespace {

const char kHost[] = "127.0.0.1";
// Nothing listens there: nothing in these tests should reach a server anyway.
const int kPort = 1;

size_t threadCount() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++n;
            }
        }
        closedir(dir);
    }
    return n;
}

bool allFreed() {
    return kttest::eventually(
        [] { return KT_Conference::liveCount() == 0 && KT_Connection::liveCount() == 0; });
}

// A factory of its own (which starts the reactor that deletes conferences) and no pool
// unless the test starts it.
class WorkerPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, KT_Conference::liveCount());
        factory_ = new KT_ConferenceFactory("alice", "secret");
    }
    void TearDown() override {
        KT_ConferenceFacade::instance()->fini();
        EXPECT_TRUE(allFreed()) << "conferences or connections were not freed";
        delete factory_;
    }

    KT_Conference* newConference() {
        return new KT_Conference(kHost, kPort, "organiger", factory_, "");
    }

    // Through the worker, as an application's endConference would.
    static void endOnWorker(KT_Conference* conference) { conference->end(); }

    KT_ConferenceFactory* factory_ = nullptr;
};

TEST_F(WorkerPoolTest, ConferencesAlternateBetweenTheTwoWorkers) {
    ASSERT_EQ(0, KT_ConferenceFacade::instance()->init());
    std::vector<KT_Conference*> conferences;
    for (int i = 0; i < 4; ++i) {
        conferences.push_back(newConference());
    }
    std::vector<KT_ConferencesTask*> tasks;
    for (KT_Conference* c : conferences) {
        tasks.push_back(c->task());
    }
    ASSERT_NE(nullptr, tasks[0]);
    ASSERT_NE(nullptr, tasks[1]);
    EXPECT_NE(tasks[0], tasks[1]);
    EXPECT_EQ(tasks[0], tasks[2]);
    EXPECT_EQ(tasks[1], tasks[3]);

    for (KT_Conference* c : conferences) {
        endOnWorker(c);
    }
    EXPECT_TRUE(allFreed());

    // The facade's own view follows the same rotation, starting where it left off.
    KT_ConferencesTask* a = KT_ConferenceFacade::instance()->getConferencesTask();
    KT_ConferencesTask* b = KT_ConferenceFacade::instance()->getConferencesTask();
    KT_ConferencesTask* c = KT_ConferenceFacade::instance()->getConferencesTask();
    EXPECT_EQ(tasks[0], a);
    EXPECT_EQ(tasks[1], b);
    EXPECT_EQ(tasks[0], c);
}

TEST_F(WorkerPoolTest, FiniReturnsOnlyAfterBothWorkersEnded) {
    const size_t before = threadCount();
    ASSERT_EQ(0, KT_ConferenceFacade::instance()->init());
    EXPECT_EQ(before + 2, threadCount());

    // The conferences keep their workers allocated past fini, so they can be asked.
    KT_Conference* first = newConference();
    KT_Conference* second = newConference();
    ASSERT_NE(nullptr, first->task());
    ASSERT_NE(nullptr, second->task());
    ASSERT_NE(first->task(), second->task());
    EXPECT_EQ(1u, first->task()->thr_count());
    EXPECT_EQ(1u, second->task()->thr_count());

    KT_ConferenceFacade::instance()->fini();
    EXPECT_EQ(0u, first->task()->thr_count());
    EXPECT_EQ(0u, second->task()->thr_count());
    EXPECT_EQ(nullptr, KT_ConferenceFacade::instance()->getConferencesTask());
    EXPECT_TRUE(kttest::eventually([&] { return threadCount() == before; }));

    // A stopped worker refuses work instead of losing it.
    EXPECT_FALSE(
        first->putCommand(KT_CMD_LIST_PARTICIPANT, new KT_CommandAttr("List Participant")));
    first->destroy();
    second->destroy();
    EXPECT_TRUE(allFreed());

    // The pool can be started again.
    ASSERT_EQ(0, KT_ConferenceFacade::instance()->init());
    EXPECT_NE(nullptr, KT_ConferenceFacade::instance()->getConferencesTask());
    KT_Conference* third = newConference();
    EXPECT_NE(nullptr, third->task());
    endOnWorker(third);
    EXPECT_TRUE(allFreed());
}

TEST_F(WorkerPoolTest, WithoutInitConferencesCannotQueueCommands) {
    EXPECT_EQ(nullptr, KT_ConferenceFacade::instance()->getConferencesTask());

    EXPECT_FALSE(
        factory_->createConference("127.0.0.1:1", "text", "subject", "", "", false, 1, ""));
    EXPECT_FALSE(factory_->joinConference("127.0.0.1:1", "c1", 1, ""));
    EXPECT_EQ(0u, factory_->conferenceCount());
    EXPECT_TRUE(allFreed());

    KT_Conference* conference = newConference();
    EXPECT_EQ(nullptr, conference->task());
    EXPECT_FALSE(conference->putCommand(KT_CMD_LIST_PARTICIPANT, new KT_CommandAttr("List")));
    EXPECT_FALSE(conference->removeParticipant("bob"));
    conference->destroy();
}

// Blocks naming no command or no conference are freed unrun (the sanitizer build would
// report a leak), and the worker carries on with what follows them.
TEST_F(WorkerPoolTest, IncompleteCommandsAreDroppedAndTheWorkerGoesOn) {
    KT_ConferencesTask task;
    ASSERT_EQ(0, task.start());
    kttest::LogCapture logs(LM_DEBUG);

    KT_Conference* conference = newConference();
    using Block = KT_ConferencesTask::ConferenceCommand;
    auto endCommand = [] {
        return new KT_Command(KT_CMD_END_CONFERENCE, new KT_CommandAttr("End Conference"));
    };
    ASSERT_TRUE(task.putCommand(new Block(nullptr, conference)));
    ASSERT_TRUE(task.putCommand(new Block(endCommand(), nullptr)));
    ASSERT_TRUE(task.putCommand(new Block(nullptr, nullptr)));
    EXPECT_EQ(1, KT_Conference::liveCount());
    // Runs only if the worker survived the three before it; it ends and frees the
    // conference.
    ASSERT_TRUE(task.putCommand(new Block(endCommand(), conference)));

    EXPECT_TRUE(allFreed());
    EXPECT_EQ(1u, task.thr_count());
    EXPECT_EQ(0u, logs.count("Invalid ConferenceCommand"));
    task.stop();
    EXPECT_EQ(0u, task.thr_count());
}

TEST(ConferencesTaskTest, StopOnANeverStartedTaskDoesNothing) {
    KT_ConferencesTask task;
    task.stop();
    EXPECT_EQ(0u, task.thr_count());
    // Not running: the caller keeps the block.
    ACE_Message_Block* block = new KT_ConferencesTask::ConferenceCommand(nullptr, nullptr);
    EXPECT_FALSE(task.putCommand(block));
    delete block;
}

TEST(ConferencesTaskTest, StartingTwiceRunsOneThread) {
    KT_ConferencesTask task;
    ASSERT_EQ(0, task.start());
    EXPECT_EQ(0, task.start());
    EXPECT_EQ(1u, task.thr_count());
    task.stop();
    EXPECT_EQ(0u, task.thr_count());
    task.stop();

    ACE_Message_Block* block = new KT_ConferencesTask::ConferenceCommand(nullptr, nullptr);
    EXPECT_FALSE(task.putCommand(block));
    delete block;
}

}  // namespace
