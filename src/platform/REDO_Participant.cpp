#include "KtSdk/REDO_Participant.h"

#include <new>

#include "KtSdk/BaseData.h"

BaseData::~BaseData() = default;

Sptr<REDO_Participant> REDO_Participant::create() {
    try {
        return std::make_shared<REDO_Participant>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Sptr<REDO_ParticipantList> REDO_ParticipantList::create() {
    try {
        return std::make_shared<REDO_ParticipantList>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void REDO_ParticipantList::addParticipant(const Sptr<REDO_Participant>& participant) {
    // A null entry would make getParticipant() ambiguous for an index in range.
    if (!participant) {
        return;
    }
    try {
        participants_.push_back(participant);
    } catch (const std::bad_alloc&) {
        // The list stays as it was; callers see the count unchanged.
    }
}

Sptr<REDO_Participant> REDO_ParticipantList::getParticipant(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= participants_.size()) {
        return nullptr;
    }
    return participants_[static_cast<size_t>(index)];
}
