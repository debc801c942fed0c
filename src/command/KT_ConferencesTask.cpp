#include "command/KT_ConferencesTask.h"

#include <cerrno>
#include <new>

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>

#include "OV_Log.h"
#include "command/KT_Command.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "connection/KT_Listener.h"
#include "connection/KT_SocketIO.h"

KT_ConferencesTask::ConferenceCommand::~ConferenceCommand() {
    delete command_;
}

KT_ConferencesTask::KT_ConferencesTask()
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      started_(false),
      stopping_(false),
      workerThread_(ACE_thread_t()),
      logStream_(nullptr),
      stopMarker_(new (std::nothrow) ACE_Message_Block()),
      stopDeadline_(KT_Deadline::Clock::time_point::max().time_since_epoch().count()) {
    OV_LogManager::instance();
    logStream_ = ACE_Log_Msg::instance()->msg_ostream();
    KT_Listener::instance();
    ACE_Message_Queue<ACE_MT_SYNCH>* queue =
        new (std::nothrow) ACE_Message_Queue<ACE_MT_SYNCH>(QUEUE_WATER_MARK, QUEUE_WATER_MARK);
    if (queue == nullptr) {
        errno = ENOMEM;
    } else {
        msg_queue(queue);
        delete_msg_queue_ = true;
    }
    KT_LOG(LM_INFO, "%s", "KtSdk, [status = Conferences Task Created]");
}

KT_ConferencesTask::~KT_ConferencesTask() {
    if (stopMarker_ != nullptr) {
        stopMarker_->release();
    }
    KT_LOG(LM_INFO, "%s", "KtSdk, [status = Conferences Task Destroyed]");
}

int KT_ConferencesTask::open(void*) {
    KT_TRACE("KT_ConferencesTask::open");
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1, 0) == -1) {
        KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Conferences Task Start failed]");
        KT_TRACE_LINE();
        return -1;
    }
    KT_LOG(LM_INFO, "%s", "KtSdk, [status = Conferences Task Started]");
    return 0;
}

int KT_ConferencesTask::close(u_long) {
    KT_TRACE("KT_ConferencesTask::close");
    KT_LOG(LM_INFO, "%s", "KtSdk, [status = Conferences Task Shutdowned]");
    return 0;
}

int KT_ConferencesTask::start() {
    KT_Guard guard(lock_);
    if (stopMarker_ == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!started_) {
        if (open(nullptr) == -1) {
            return -1;
        }
        started_ = true;
    }
    return 0;
}

void KT_ConferencesTask::stop() {
    beginStop(KT_Deadline::Clock::now() + KT_Deadline::commandBudget());
    finishStop();
}

void KT_ConferencesTask::beginStop(KT_Deadline::Clock::time_point deadline) {
    KT_Guard guard(lock_);
    if (!started_) {
        return;
    }
    // From here on putCommand refuses; the marker is the last block the worker takes.
    started_ = false;
    stopping_ = true;
    // What is queued still runs, but all of it by the deadline, so fini returns in
    // bounded time whatever the servers do.
    stopDeadline_ = deadline.time_since_epoch().count();
    putq(stopMarker_);
}

void KT_ConferencesTask::finishStop() {
    ACE_Message_Block* const stopMarker = stopMarker_;
    {
        KT_Guard guard(lock_);
        if (!stopping_) {
            return;
        }
    }
    // Not under lock_: a command still running may queue another one.
    wait();
    // Free what was never run (and the marker, should the worker have ended early):
    // the queue would otherwise release the shared marker when it is destroyed.
    ACE_Message_Block* block = nullptr;
    ACE_Time_Value now = ACE_OS::gettimeofday();
    while (getq(block, &now) != -1) {
        if (block != stopMarker) {
            ConferenceCommand* command = dynamic_cast<ConferenceCommand*>(block);
            if (command != nullptr) {
                delete command;
            } else {
                block->release();
            }
        }
        now = ACE_OS::gettimeofday();
    }
    KT_Guard guard(lock_);
    stopping_ = false;
}

bool KT_ConferencesTask::onWorker() const {
    return ACE_OS::thr_equal(workerThread_.load(), ACE_Thread::self()) != 0;
}

bool KT_ConferencesTask::putCommand(ACE_Message_Block* block) {
    // Held across the put so that stop() cannot slip in between: a stopped worker would
    // never run the command, so it is refused instead of lost.
    KT_Guard guard(lock_);
    if (!started_) {
        // A create or join that fails while the pool stops ends its conference on the
        // worker, or nothing would ever free it. It runs after the marker, by which time
        // every command queued before it has run.
        ConferenceCommand* command = dynamic_cast<ConferenceCommand*>(block);
        if (!stopping_ || command == nullptr || command->command_ == nullptr ||
            command->command_->getType() != KT_CMD_END_CONFERENCE || !onWorker() ||
            putq(block) == -1) {
            return false;
        }
        return true;
    }
    if (msg_queue()->is_full()) {
        KT_LOG(LM_EMERGENCY, "%s", "KtSdk, [status = Conferences Task Command Queue Fulled]");
        return false;
    }
    if (putq(block) == -1) {
        KT_LOG(LM_EMERGENCY, "%s", "KtSdk, [status = Conferences Task Put Command Failed]");
        return false;
    }
    return true;
}

KT_Deadline::Clock::time_point KT_ConferencesTask::commandDeadline() const {
    const KT_Deadline::Clock::time_point own =
        KT_Deadline::Clock::now() + KT_Deadline::commandBudget();
    const KT_Deadline::Clock::time_point stop{KT_Deadline::Clock::duration(stopDeadline_.load())};
    return stop < own ? stop : own;
}

int KT_ConferencesTask::svc() {
    KT_TRACE("KT_ConferencesTask::svc");
    ACE_Log_Msg::instance()->msg_ostream(logStream_);
    workerThread_ = ACE_Thread::self();
    ACE_Message_Block* const stopMarker = stopMarker_;
    ACE_Message_Block* next = nullptr;
    for (;;) {
        ACE_Message_Block* block = next;
        next = nullptr;
        if (block == nullptr) {
            // Nothing queued: block until something is. (A worker that spun briefly
            // here kept a core busy for every idle conference's keep-alive.)
            if (getq(block) == -1) {
                KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Conferences Task Get Command Failed]");
                return 0;
            }
        }
        if (block == stopMarker) {
            // Only this thread queues behind the marker (End Conference of a create or
            // join that failed while stopping): those run first.
            if (msg_queue()->is_empty() || putq(stopMarker) == -1) {
                return 0;
            }
            continue;
        }
        ConferenceCommand* command = dynamic_cast<ConferenceCommand*>(block);
        if (command == nullptr) {
            KT_LOG(LM_ERROR, "%s",
                   "KtSdk, [status = Conferences Task Got Invalid ConferenceCommand]");
            return 0;
        }
        if (command->command_ == nullptr || command->conference_ == nullptr) {
            delete command;
            continue;
        }
        KT_Conference* conference = command->conference_;
        if (KT_Conference::isSendCommand(command->command_)) {
            // Sends already queued behind this one for the same conference go out in
            // one write; the first other command is run next, in its turn.
            ConferenceCommand* batch[KT_Connection::IOV_MAX_BATCH];
            KT_Command* commands[KT_Connection::IOV_MAX_BATCH];
            size_t count = 0;
            batch[count] = command;
            commands[count++] = command->command_;
            while (count < KT_Connection::IOV_MAX_BATCH) {
                // Only what is already queued: a timed wait whose deadline has passed
                // still sleeps until the kernel's timer fires.
                ACE_Message_Block* more = nullptr;
                if (msg_queue()->is_empty() ||
                    getq(more, const_cast<ACE_Time_Value*>(&ACE_Time_Value::zero)) == -1) {
                    break;
                }
                ConferenceCommand* queued = dynamic_cast<ConferenceCommand*>(more);
                if (queued == nullptr || queued->conference_ != conference ||
                    queued->command_ == nullptr ||
                    !KT_Conference::isSendCommand(queued->command_)) {
                    next = more;
                    break;
                }
                batch[count] = queued;
                commands[count++] = queued->command_;
            }
            {
                KT_Deadline deadline(commandDeadline());
                conference->execSendCommands(commands, count);
            }
            for (size_t i = 0; i < count; ++i) {
                delete batch[i];
            }
            continue;
        }
        const bool end = command->command_->getType() == KT_CMD_END_CONFERENCE;
        {
            KT_Deadline deadline(commandDeadline());
            conference->execCommand(command->command_);
        }
        // Only End Conference itself tears down: the conference is gone after destroy.
        if (end && conference->isEnded()) {
            conference->destroy();
        }
        delete command;
    }
}
