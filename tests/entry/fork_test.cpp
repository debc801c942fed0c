// A host that forks while the library runs: the child has none of the library's threads,
// so it must neither hang at exit nor seem to be served, and the parent must not notice.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "REDO_Message.h"
#include "TestServer.h"
#include "support/LibraryFixture.h"

namespace {

using namespace std::chrono_literals;

// Set in a child: the leak checker's look at the end of a child of a threaded process sees
// only the forking thread, so what the parent's other threads hold would read as leaks.
volatile int g_child = 0;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() {
    return g_child;
}
#endif

namespace {

// What a child does; its exit status is what it found wrong (0: nothing).
struct ChildCase {
    const char* name;
    std::function<int(IConference*, ITextStream*, IConferenceFactory*)> run;
};

class ForkTest : public kttest::LiveConferenceTest {
  protected:
    // Runs the case in a child and returns its exit status, or -1 when it did not end
    // within the deadline (then it is killed).
    int inChild(const ChildCase& c, ITextStream* text) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            g_child = 1;
            // exit(), not _exit(): the library's clean-up at exit is part of the case.
            std::exit(c.run(conference_, text, factory_));
        }
        EXPECT_GT(pid, 0);
        int status = 0;
        pid_t done = 0;
        const bool ended = kttest::eventually([&] {
            done = ::waitpid(pid, &status, WNOHANG);
            return done == pid;
        });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
};

// Each refused call sets one bit of the child's exit status when it was not refused.
[[maybe_unused]] int callEverything(IConference* conference, ITextStream* text,
                                    IConferenceFactory* factory) {
    kttest::LogCapture log(LM_ERROR);
    int wrong = 0;
    Sptr<PageMessage> page = PageMessage::create();
    page->setBody("from the child");
    if (text->sendTextMessage(page)) {
        wrong |= 1;
    }
    if (conference->addParticipant("bob", "participator") || conference->createFileStream("both")) {
        wrong |= 2;
    }
    conference->listParticipants();
    conference->registerSubscriber(nullptr);
    factory->endConference(conference, true);
    if (factory->createConference("127.0.0.1:1", "text", "s", "", "", false, 1, "")) {
        wrong |= 4;
    }
    if (KT_ConferenceFacade::instance()->init() != -1) {
        wrong |= 8;
    }
    KT_ConferenceFacade::instance()->fini();
    if (OpenConferenceFactoryCreator() != nullptr) {
        wrong |= 16;
    }
    // One line for the whole child, not one a call.
    if (log.count("Refused in a forked child") != 1) {
        wrong |= 32;
    }
    return wrong;
}

TEST_F(ForkTest, AChildIsRefusedExitsAtOnceAndTheParentGoesOn) {
    ASSERT_TRUE(conference_->createTextStream("both"));
    ASSERT_TRUE(sub_.log.waitFor("onCreateTextStream*"));
    ITextStream* text = sub_.textStream();
    // Something queued on each worker as the child is made: a child that waited for the
    // workers or the reactor would hang at exit.
    IConference* other = createConference(server_.address());
    ASSERT_NE(nullptr, other);

    std::vector<ChildCase> cases = {
        {"exits", [](IConference*, ITextStream*, IConferenceFactory*) { return 0; }},
        {"execs",
         [](IConference*, ITextStream*, IConferenceFactory*) {
             ::execl("/bin/true", "true", static_cast<char*>(nullptr));
             return 99;
         }},
    };
#if !defined(__SANITIZE_ADDRESS__)
    // A child that allocates may find AddressSanitizer's allocator locked by a thread of
    // the parent at the fork (this toolchain's sanitizer does not hold its locks across a
    // fork, as the C library's allocator does) and hang there: the plain and
    // ThreadSanitizer builds run this case.
    cases.push_back({"calls the library", &callEverything});
#endif
    size_t lists = 0;
    for (const ChildCase& c : cases) {
        conference_->listParticipants();
        other->listParticipants();
        EXPECT_EQ(0, inChild(c, text)) << c.name;
        // The parent's conferences still work, and the child wrote nothing to them.
        lists += 2;
        ASSERT_TRUE(sub_.log.waitFor("onListParticipants*", lists / 2)) << c.name;
        Sptr<PageMessage> page = PageMessage::create();
        page->setBody(std::string("after ") + c.name);
        ASSERT_TRUE(text->sendTextMessage(page));
        ASSERT_TRUE(server_.waitFor([&](const ktserver::Recording& r) {
            const ktserver::FrameRecord* last = r.lastFrame(MT_TEXT);
            return last != nullptr &&
                   last->content.find(std::string("after ") + c.name) != std::string::npos;
        })) << c.name;
    }
    const ktserver::Recording recording = server_.recording();
    EXPECT_EQ(0u, recording.count(MT_LOGOUT));
    for (const ktserver::FrameRecord& frame : recording.frames) {
        EXPECT_EQ(std::string::npos, frame.content.find("from the child"));
    }
    EXPECT_EQ(lists, recording.count(MT_LIST_PARTICIPANT));
    factory_->endConference(other, false);
}

}  // namespace
