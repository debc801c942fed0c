/// \file
/// Participants as the conference server lists them: an id and its role names.
#ifndef KTSDK_REDO_PARTICIPANT_H
#define KTSDK_REDO_PARTICIPANT_H

#include <string>
#include <vector>

#include "KtSdk/Export.h"
#include "KtSdk/Sptr.h"

/// One participant: a user id and the names of its roles. A plain value object with no
/// lock.
class KTSDK_EXPORT REDO_Participant {
  public:
    /// A new participant with no id and no roles; null only when out of memory.
    static Sptr<REDO_Participant> create();

    /// Sets the participant's user id.
    void setPartId(const std::string& partId) { partId_ = partId; }
    /// The participant's user id.
    std::string getPartId() const { return partId_; }
    /// Replaces the role names (the server defines them, e.g. "participator").
    void setRoleList(const std::vector<std::string>& roles) { roles_ = roles; }
    /// A copy of the role names.
    std::vector<std::string> getRoleList() const { return roles_; }

  private:
    std::string partId_;
    std::vector<std::string> roles_;
};

/// An ordered list of participants, as given to IConference::addParticipant and handed
/// to IConferenceSubscriber::onAddParticipant and onListParticipants. No lock: a list
/// the library has handed over is no longer touched by it.
class KTSDK_EXPORT REDO_ParticipantList {
  public:
    /// A new, empty list; null only when out of memory.
    static Sptr<REDO_ParticipantList> create();

    /// Appends a participant; a null one is ignored, and so is the append when memory
    /// runs out (the count stays as it was).
    void addParticipant(const Sptr<REDO_Participant>& participant);
    /// How many participants the list holds.
    int getParticipantCount() const { return static_cast<int>(participants_.size()); }
    /// The participant at index (0 based), shared with the list; null when index is out
    /// of range.
    Sptr<REDO_Participant> getParticipant(int index) const;

  private:
    std::vector<Sptr<REDO_Participant>> participants_;
};

#endif
