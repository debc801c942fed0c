#include "MemoryBudget.h"

#include <algorithm>
#include <vector>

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
    if (&account != shedding_) {
        ++left_;
    }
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
    const std::size_t target = limit_ - limit_ / 8;
    std::size_t shed = 0;
    // One walk orders the holders, largest first, earliest joined of equals: a crowd is
    // shed without a walk per holder. Walked again only when a holder other than the one
    // shed left meanwhile, which its shedding may have done.
    std::vector<Account*> order;
    std::size_t next = 0;
    bool stale = true;
    while (held_ > target) {
        if (stale) {
            order.clear();
            for (Account* a = first_; a != nullptr; a = a->next_) {
                if (a->bytes_ > 0) {
                    order.push_back(a);
                }
            }
            std::stable_sort(order.begin(), order.end(),
                             [](const Account* a, const Account* b) { return a->bytes_ > b->bytes_; });
            next = 0;
            stale = false;
        }
        if (next == order.size()) {
            break;
        }
        Account* largest = order[next++];
        if (largest->bytes_ == 0) {
            continue;
        }
        const std::size_t before = held_;
        const std::size_t leftBefore = left_;
        shedding_ = largest;
        largest->shed();
        shedding_ = nullptr;
        ++shed;
        if (held_ >= before) {
            break;  // a holder that cannot give anything back
        }
        stale = left_ != leftBefore;
    }
    // What shedding frees is no crowd gone: a crowd held at the budget is shed and replaced
    // over and over, and the allocator keeps what it reuses. A crowd's leaving counts.
    peak_ = held_;
    return shed;
}

bool MemoryBudget::giveBack() {
    // The last of a crowd is worth asking for too, once nearly nothing is held.
    const bool drop = peak_ > held_ + kGiveBackStep;
    const bool emptied = held_ < kGiveBackStep / 4 && peak_ > held_ + kGiveBackStep / 4;
    if (!drop && !emptied) {
        return false;
    }
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    peak_ = held_;
    return true;
}

}  // namespace ktserver
