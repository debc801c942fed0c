// The memory budget on its own: who is shed, in what order, until when, and when the
// allocator is asked for memory back.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryBudget.h"

namespace {

using ktserver::MemoryBudget;

// Holds what it is told; shed, it gives back all, some, or nothing, and says so.
class Holder : public MemoryBudget::Account {
  public:
    Holder(std::string name, std::vector<std::string>& shedOrder)
        : name_(std::move(name)), order_(shedOrder) {}
    std::size_t keepWhenShed = 0;

  protected:
    void shed() override {
        order_.push_back(name_);
        set(std::min(bytes(), keepWhenShed));
    }

  private:
    std::string name_;
    std::vector<std::string>& order_;
};

TEST(MemoryBudget, ShedsTheLargestFirstUntilAnEighthIsFree) {
    struct Case {
        const char* name;
        std::vector<std::size_t> held;  // a, b, c, d in the order they joined
        std::vector<std::string> shed;
        std::size_t after;
    };
    const Case cases[] = {
        {"under the budget nobody goes", {30, 30, 30, 10}, {}, 100},
        {"the largest goes, and that is enough", {30, 20, 50, 10}, {"c"}, 60},
        {"equals go in the order they joined", {40, 40, 40, 0}, {"a"}, 80},
        {"largest first until 7/8 of the budget", {31, 30, 30, 29}, {"a", "b"}, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBudget budget(100);
        std::vector<std::string> order;
        Holder a("a", order), b("b", order), cc("c", order), d("d", order);
        Holder* holders[] = {&a, &b, &cc, &d};
        for (std::size_t i = 0; i < 4; ++i) {
            holders[i]->join(budget);
            holders[i]->set(c.held[i]);
        }
        EXPECT_EQ(budget.exceeded(), !c.shed.empty());
        if (budget.exceeded()) {
            EXPECT_EQ(budget.enforce(), c.shed.size());
        }
        EXPECT_EQ(order, c.shed);
        EXPECT_EQ(budget.held(), c.after);
    }
}

TEST(MemoryBudget, AccountsLeaveOnTheirOwnAndAHolderThatFreesNothingStopsTheShedding) {
    MemoryBudget budget(100);
    std::vector<std::string> order;
    {
        Holder gone("gone", order);
        gone.join(budget);
        gone.set(500);
        EXPECT_TRUE(budget.exceeded());
    }
    EXPECT_EQ(budget.held(), 0u) << "a destroyed account takes its bytes with it";

    Holder stubborn("stubborn", order), small("small", order);
    stubborn.join(budget);
    small.join(budget);
    stubborn.keepWhenShed = SIZE_MAX;
    stubborn.set(150);
    small.set(10);
    EXPECT_EQ(budget.enforce(), 1u);
    EXPECT_EQ(order, std::vector<std::string>{"stubborn"}) << "not asked again and again";

    small.leave();
    EXPECT_EQ(budget.held(), 150u);
    small.set(1000);
    EXPECT_EQ(budget.held(), 150u) << "an account in no budget counts nowhere";

    MemoryBudget other(0);
    stubborn.join(other);
    EXPECT_EQ(budget.held(), 0u) << "joining another budget leaves this one";
    stubborn.set(1u << 30);
    EXPECT_FALSE(other.exceeded()) << "0 counts, never sheds";
    EXPECT_EQ(other.enforce(), 0u);
}

TEST(MemoryBudget, AsksForMemoryBackOnlyAfterALargeDropSinceTheMost) {
    MemoryBudget budget(0);
    std::vector<std::string> order;
    Holder h("h", order);
    h.join(budget);
    h.set(10u << 20);
    EXPECT_FALSE(budget.giveBack());
    h.set(7u << 20);
    EXPECT_FALSE(budget.giveBack()) << "3 MiB below the most";
    h.set(5u << 20);
    EXPECT_TRUE(budget.giveBack());
    EXPECT_FALSE(budget.giveBack()) << "the most is counted again from here";
    h.set(9u << 20);
    h.leave();
    EXPECT_TRUE(budget.giveBack()) << "what left counts as freed";
    // The last of a crowd, once nearly nothing is held.
    h.join(budget);
    h.set(3u << 20);
    EXPECT_FALSE(budget.giveBack());
    h.set(100u << 10);
    EXPECT_TRUE(budget.giveBack());

    // What shedding frees is no reason: a crowd held at the budget is shed and replaced
    // over and over. Its leaving is.
    MemoryBudget full(64u << 20);
    Holder shed("shed", order), crowd("crowd", order);
    shed.join(full);
    crowd.join(full);
    for (int round = 0; round < 10; ++round) {
        shed.set(40u << 20);
        crowd.set(30u << 20);
        ASSERT_TRUE(full.exceeded());
        EXPECT_EQ(full.enforce(), 1u);
        EXPECT_FALSE(full.giveBack()) << round;
    }
    crowd.set(0);
    EXPECT_TRUE(full.giveBack()) << "the crowd left";
}

}  // namespace
