// Connection lifetimes against the reactor: a keep-alive timer that the reactor has taken
// for dispatch must find its connection alive, whatever the worker tears down meanwhile.
//
// The reactor takes a recurring timer out of its queue under the queue's lock and only
// takes its own reference for the call once that lock is released; a cancel in between
// finds the timer (it has been rescheduled) and drops the timer's reference. The test
// holds the reactor in exactly that window (the listener's timer hook) while a worker
// ends the conference, then checks that nothing of it was freed before the call ran.
#include <gtest/gtest.h>

#include <atomic>

#include "REDO_Message.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "connection/KT_CtrlConnection.h"
#include "connection/KT_Listener.h"
#include "support/LibraryFixture.h"

namespace {

using namespace std::chrono_literals;

// Holds the reactor thread in the window for one timer of one handler.
class TimerWindow {
  public:
    static TimerWindow& instance() {
        static TimerWindow window;
        return window;
    }
    void arm(ACE_Event_Handler* target) {
        hold.arm();
        target_ = target;
    }
    void release() {
        target_ = nullptr;
        hold.release();
    }
    static void hook(ACE_Event_Handler* handler) {
        TimerWindow& window = instance();
        ACE_Event_Handler* target = handler;
        // Once: the first timer of the target taken disarms the window.
        if (target != nullptr && window.target_.compare_exchange_strong(target, nullptr)) {
            window.hold.hold();
        }
    }

    kttest::Hold hold;

  private:
    std::atomic<ACE_Event_Handler*> target_{nullptr};
};

class ConnectionLifetimeTest : public kttest::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        KT_Listener::setTimerTakenHook(&TimerWindow::hook);
    }
    void TearDown() override {
        TimerWindow::instance().release();
        KT_Listener::setTimerTakenHook(nullptr);
        ServerTest::TearDown();
    }
};

TEST_F(ConnectionLifetimeTest, AKeepAliveTakenForDispatchOutlivesTheEndOfItsConference) {
    setKeepAlive(20);
    // Two conferences on the same worker: the second one's request is answered only once
    // the worker has torn the first one down.
    std::vector<IConference*> conferences;
    KT_Conference* ending = nullptr;
    KT_Conference* witness = nullptr;
    while (witness == nullptr) {
        IConference* conference = createConference(server_.address());
        ASSERT_NE(nullptr, conference);
        conferences.push_back(conference);
        KT_Conference* own = dynamic_cast<KT_Conference*>(conference);
        if (ending == nullptr) {
            ending = own;
        } else if (own->task() == ending->task()) {
            witness = own;
        }
        ASSERT_LT(conferences.size(), 4u);
    }

    TimerWindow& window = TimerWindow::instance();
    window.arm(ending->ctrlConnection());
    ASSERT_TRUE(window.hold.waitHeld()) << "the control connection's keep-alive never fired";

    const int connections = KT_Connection::liveCount();
    factory_->endConference(ending, true);
    witness->listParticipants();
    ASSERT_TRUE(server_.waitFor([](const ktserver::Recording& r) {
        return r.count(MT_LIST_PARTICIPANT) >= 1;
    })) << "the worker did not get past the teardown";
    EXPECT_EQ(connections, KT_Connection::liveCount())
        << "a connection was freed while the reactor was dispatching its timer";
    window.release();
    for (IConference* conference : conferences) {
        if (conference != ending) {
            factory_->endConference(conference, false);
        }
    }
    EXPECT_TRUE(waitAllFreed());
}

}  // namespace
