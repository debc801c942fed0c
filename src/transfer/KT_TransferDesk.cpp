#include "transfer/KT_TransferDesk.h"

#include <algorithm>

#include "OV_Log.h"
#include "conference/KT_Conference.h"
#include "transfer/KT_TransferInbox.h"
#include "transfer/KT_TransferWire.h"

KT_TransferDesk& KT_TransferDesk::instance() {
    // Never destroyed: a worker may run a join while the process exits.
    static KT_TransferDesk* desk = new KT_TransferDesk;
    return *desk;
}

void KT_TransferDesk::serve(IConferenceFactory* factory) {
    factory->registerSubscriber(this);
}

void KT_TransferDesk::expect(const std::string& confId, const std::string& userId,
                             const std::shared_ptr<KT_TransferInbox>& inbox, int generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(Waiter{confId, userId, inbox, generation});
}

void KT_TransferDesk::unexpect(const std::shared_ptr<KT_TransferInbox>& inbox, int generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) {
                                      return w.inbox == inbox && w.generation == generation;
                                  }),
                   waiters_.end());
}

void KT_TransferDesk::forget(const std::shared_ptr<KT_TransferInbox>& inbox) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) { return w.inbox == inbox; }),
                   waiters_.end());
}

void KT_TransferDesk::endUnwanted(IConference* conference) {
    KT_Conference* own = dynamic_cast<KT_Conference*>(conference);
    if (own != nullptr) {
        // No logout: from the organiser it would end the conference for everyone.
        own->setSendLogout(false);
        own->end();
    }
}

void KT_TransferDesk::onJoinConference(IConference* conference) {
    KT_Conference* own = dynamic_cast<KT_Conference*>(conference);
    if (own == nullptr) {
        return;
    }
    const std::string confId = own->getConfId();
    const std::string userId = own->getUserId();
    bool handed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->confId == confId && it->userId == userId) {
                KT_TransferEvent event;
                event.kind = KT_TransferEvent::Kind::Joined;
                event.generation = it->generation;
                event.conference = conference;
                handed = it->inbox->post(std::move(event));
                waiters_.erase(it);
                break;
            }
        }
    }
    if (!handed) {
        KT_LOG(LM_DEBUG, "KtSdk, [status = Transfer connection unwanted, confId = %s]",
               KT_TransferWire::logText(confId).c_str());
        endUnwanted(conference);
    }
}

void KT_TransferDesk::onCreateConference(IConference* conference, const std::string&) {
    // The desk creates nothing; a create filed under its id by mistake is not kept either.
    endUnwanted(conference);
}

void KT_TransferDesk::onConferenceFailed(int errorCode) {
    // A join fails only when the library is out of memory; the transfers waiting for it
    // join again once their wait is over.
    KT_LOG(LM_ERROR, "KtSdk, [status = Transfer connection join failed, errorCode = %d]",
           errorCode);
}

int KT_TransferDesk::getSubscriberId() {
    return KTSDK_TRANSFER_SUBSCRIBER_ID;
}
