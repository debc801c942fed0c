/*
 * Keeps the participant list free of repeated ids by scanning it before each append, and gives
 * back what a send command holds when it is destroyed.
 */
#include "command/KT_Command.h"

#include <ace/Message_Block.h>

KT_CommandAttr::~KT_CommandAttr() {}

void KT_AddParticipantCommandAttr::addParticipant(const Participant& participant) {
    const std::string id = participant.getId();
    for (const Participant& existing : participants_) {
        if (existing.getId() == id) {
            return;
        }
    }
    participants_.push_back(participant);
}

void KT_AddParticipantCommandAttr::getParticipant(int index, Participant& out) const {
    if (index < 0 || index >= static_cast<int>(participants_.size())) {
        return;
    }
    out = participants_[index];
}

// Either pointer may be null; the stream release balances the constructor's addRef.
KT_SendStreamCommandAttr::~KT_SendStreamCommandAttr() {
    if (block_ != nullptr) {
        block_->release();
    }
    if (stream_ != nullptr) {
        stream_->release();
    }
}
