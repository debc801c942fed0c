// Hears the joins of the transfers' file connections for every factory: one factory
// subscriber, filed under KTSDK_TRANSFER_SUBSCRIBER_ID, which hands each joined conference
// object to the transfers that asked for it, or ends it when they have closed meanwhile.
// It lives as long as the process, since a factory may call it whenever a join runs.
//
// Thread rules: expect and forget on the transfers' thread and the closing one; the
// callbacks on the workers, with the factory's subscriber lock held. Its mutex is taken
// before an inbox's and never held while calling the library.
#ifndef KTSDK_KT_TRANSFERDESK_H
#define KTSDK_KT_TRANSFERDESK_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KtSdk.h"

class KT_TransferInbox;

class KT_TransferDesk : public IConferenceFactorySubscriber {
  public:
    static KT_TransferDesk& instance();

    // Files the desk with factory (again: the same entry).
    void serve(IConferenceFactory* factory);
    // The next join of confId by userId is for inbox, as the file connection `generation`.
    void expect(const std::string& confId, const std::string& userId,
                const std::shared_ptr<KT_TransferInbox>& inbox, int generation);
    // Takes back what expect filed for inbox of that generation (the join was refused).
    void unexpect(const std::shared_ptr<KT_TransferInbox>& inbox, int generation);
    // inbox closes: its joins still to come are ended when they arrive.
    void forget(const std::shared_ptr<KT_TransferInbox>& inbox);

    void onCreateConference(IConference* conference, const std::string& serverAddr) override;
    void onJoinConference(IConference* conference) override;
    void onConferenceFailed(int errorCode) override;
    int getSubscriberId() override;

  private:
    KT_TransferDesk() = default;
    // Ends a conference object nobody waits for, without a logout.
    static void endUnwanted(IConference* conference);

    struct Waiter {
        std::string confId;
        std::string userId;
        std::shared_ptr<KT_TransferInbox> inbox;
        int generation;
    };
    std::mutex mutex_;
    std::vector<Waiter> waiters_;
};

#endif
