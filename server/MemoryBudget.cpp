#include "MemoryBudget.h"

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ktserver {

namespace {

// Freed buffers stay with the allocator, counted in the process's size, until it is asked
// to return them; asking costs a walk of its free lists, so only after a drop this large.
constexpr std::size_t kGiveBackStep = 4u << 20;

}  // namespace

MemoryBudget::Account::~Account() {
    leave();
}

void MemoryBudget::Account::join(MemoryBudget& budget) {
    leave();
    budget.add(*this);
}

void MemoryBudget::Account::leave() {
    if (budget_ != nullptr) {
        budget_->remove(*this);
    }
}

void MemoryBudget::Account::set(std::size_t bytes) {
    if (budget_ == nullptr) {
        return;
    }
    budget_->held_ = budget_->held_ - bytes_ + bytes;
    bytes_ = bytes;
    budget_->peak_ = std::max(budget_->peak_, budget_->held_);
}

MemoryBudget::~MemoryBudget() {
    while (first_ != nullptr) {
        remove(*first_);
    }
}

void MemoryBudget::add(Account& account) {
    account.budget_ = this;
    account.bytes_ = 0;
    account.prev_ = last_;
    account.next_ = nullptr;
    (last_ != nullptr ? last_->next_ : first_) = &account;
    last_ = &account;
}

void MemoryBudget::remove(Account& account) {
    held_ -= account.bytes_;
    account.bytes_ = 0;
    (account.prev_ != nullptr ? account.prev_->next_ : first_) = account.next_;
    (account.next_ != nullptr ? account.next_->prev_ : last_) = account.prev_;
    account.prev_ = account.next_ = nullptr;
    account.budget_ = nullptr;
}

std::size_t MemoryBudget::enforce() {
    if (limit_ == 0) {
        return 0;
    }
    std::size_t shed = 0;
    while (held_ > limit_ - limit_ / 8) {
        Account* largest = nullptr;
        for (Account* a = first_; a != nullptr; a = a->next_) {
            if (largest == nullptr || a->bytes_ > largest->bytes_) {
                largest = a;
            }
        }
        if (largest == nullptr || largest->bytes_ == 0) {
            break;
        }
        const std::size_t before = held_;
        largest->shed();
        ++shed;
        if (held_ >= before) {
            break;  // a holder that cannot give anything back
        }
    }
    return shed;
}

bool MemoryBudget::giveBack() {
    if (peak_ <= held_ + kGiveBackStep) {
        return false;
    }
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    peak_ = held_;
    return true;
}

}  // namespace ktserver
