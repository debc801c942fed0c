// Participants as the conference server lists them: an id and its role names.
#ifndef KTSDK_REDO_PARTICIPANT_H
#define KTSDK_REDO_PARTICIPANT_H

#include <string>
#include <vector>

#include "KtSdk/Export.h"
#include "KtSdk/Sptr.h"

class KTSDK_EXPORT REDO_Participant {
  public:
    static Sptr<REDO_Participant> create();

    void setPartId(const std::string& partId) { partId_ = partId; }
    std::string getPartId() const { return partId_; }
    void setRoleList(const std::vector<std::string>& roles) { roles_ = roles; }
    std::vector<std::string> getRoleList() const { return roles_; }

  private:
    std::string partId_;
    std::vector<std::string> roles_;
};

class KTSDK_EXPORT REDO_ParticipantList {
  public:
    static Sptr<REDO_ParticipantList> create();

    void addParticipant(const Sptr<REDO_Participant>& participant);
    int getParticipantCount() const { return static_cast<int>(participants_.size()); }
    // Null when index is out of range.
    Sptr<REDO_Participant> getParticipant(int index) const;

  private:
    std::vector<Sptr<REDO_Participant>> participants_;
};

#endif
