// What the server holds for its clients, against one budget. Each holder has an Account
// saying how many bytes it holds now: every connection has one for its buffers, and a
// hook set may open more for what it keeps on behalf of clients (through
// ServerEngine::memoryBudget()). Past the budget the largest account is shed, then the
// next largest, until an eighth of the budget is free again; what shedding means is the
// holder's own (the engine closes a connection). Once much of what was held is gone, the
// allocator is asked to give it back to the system. Loop thread only, accounts included.
//
//   class Replay : public MemoryBudget::Account {
//       void shed() override { buffer.clear(); set(0); }
//   };
//   replay.join(engine.memoryBudget());
//   replay.set(buffer.size());  // after each change; the loop sheds once the hook returns
#ifndef KTSERVER_MEMORYBUDGET_H
#define KTSERVER_MEMORYBUDGET_H

#include <cstddef>

namespace ktserver {

class MemoryBudget {
  public:
    class Account {
      public:
        Account() = default;
        virtual ~Account();  // leaves its budget
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // Counts in `budget` from now on (leaving any other), holding nothing yet.
        void join(MemoryBudget& budget);
        // Holds nothing any more and is no candidate for shedding.
        void leave();
        // What it holds now; ignored while in no budget.
        void set(std::size_t bytes);
        std::size_t bytes() const { return bytes_; }
        bool joined() const { return budget_ != nullptr; }
        MemoryBudget* budget() const { return budget_; }

      protected:
        // This holds the most while the budget is exceeded: give back what it holds,
        // and say so with set() or leave(). One that frees nothing stops the shedding.
        virtual void shed() = 0;

      private:
        friend class MemoryBudget;
        MemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
        Account* prev_ = nullptr;  // in the order the accounts joined
        Account* next_ = nullptr;
    };

    explicit MemoryBudget(std::size_t limit = 0) : limit_(limit) {}
    virtual ~MemoryBudget();  // its accounts are left in none
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    void setLimit(std::size_t limit) { limit_ = limit; }  // 0: no budget, only counting
    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_; }
    bool exceeded() const { return limit_ > 0 && held_ > limit_; }

    // Sheds the largest accounts (the earliest joined of equals) until an eighth of the
    // budget is free; called once exceeded() and what can leave has left. How many were shed.
    std::size_t enforce();
    // Once holders that left (not shed) took some MiB away since the most held, asks the
    // allocator to return its free memory to the system, and counts the most held from
    // here. Whether it asked.
    bool giveBack();

  private:
    void add(Account& account);
    void remove(Account& account);

    std::size_t limit_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;  // the most held since memory was last given back
    Account* first_ = nullptr;
    Account* last_ = nullptr;
    Account* shedding_ = nullptr;  // the account being shed, in enforce()
    std::size_t left_ = 0;         // accounts that left other than by being shed
};

}  // namespace ktserver

#endif
