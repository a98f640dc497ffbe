#include "web/WebSocketBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace arvane::web {
namespace {

struct Connection {
    std::string address;
    std::size_t cap;  // its own cap; 0 = none
    bool anonymous;
};

// One step on connection `on`: charge (expecting `admitted`), release, or a change of class.
struct Step {
    enum Op { Charge, Release, SignIn, SignOut } op;
    std::size_t on;
    std::size_t bytes = 0;
    bool admitted = true;
};

struct Case {
    const char* name;
    WebSocketBudgetLimits limits;
    std::vector<Connection> connections;
    std::vector<Step> steps;
    // What the pools hold after the steps.
    std::size_t total;
    std::size_t anonymous;
};

WebSocketBudgetLimits limits(std::size_t total, std::size_t perAddress, std::size_t anonymous,
                             std::size_t perAnonymousConnection) {
    return WebSocketBudgetLimits{total, perAddress, anonymous, perAnonymousConnection};
}

TEST(WebSocketBudgetTest, ChargesWithinEachShareAndRefusesBeyondIt) {
    const Case cases[] = {
        {"a connection's own cap, and room again once bytes are written",
         limits(0, 0, 0, 0),
         {{"10.0.0.1", 100, false}},
         {{Step::Charge, 0, 60}, {Step::Charge, 0, 50, false}, {Step::Charge, 0, 40}, {Step::Release, 0, 60},
          {Step::Charge, 0, 50}},
         90, 0},
        {"an anonymous connection has the smaller of its cap and the anonymous one",
         limits(0, 0, 0, 30),
         {{"10.0.0.1", 100, true}, {"10.0.0.1", 20, true}, {"10.0.0.1", 100, false}},
         {{Step::Charge, 0, 31, false}, {Step::Charge, 0, 30}, {Step::Charge, 1, 21, false}, {Step::Charge, 2, 100}},
         130, 30},
        {"a full pool still gives each connection its fair share, never more",
         limits(1000, 0, 0, 0),
         {{"10.0.0.1", 0, false}, {"10.0.0.2", 0, false}, {"10.0.0.3", 0, false}, {"10.0.0.4", 0, false}},
         // The first holds 900 of 1000: the next 200 go over the bound, yet
         // are within a quarter; the first may not grow, the others only to 250.
         {{Step::Charge, 0, 900}, {Step::Charge, 1, 200}, {Step::Charge, 0, 1, false}, {Step::Charge, 2, 250},
          {Step::Charge, 1, 51, false}, {Step::Charge, 1, 50}, {Step::Release, 0, 900}, {Step::Charge, 3, 400}},
         900, 0},
        {"one address's pool leaves the other addresses alone",
         limits(0, 100, 0, 0),
         {{"10.0.0.1", 0, false}, {"10.0.0.1", 0, false}, {"10.0.0.2", 0, false}},
         {{Step::Charge, 0, 100}, {Step::Charge, 1, 50}, {Step::Charge, 0, 1, false}, {Step::Charge, 1, 1, false},
          {Step::Charge, 2, 101, false}, {Step::Charge, 2, 100}},
         250, 0},
        {"the anonymous pool binds anonymous connections only, and follows a sign-in and a sign-out",
         limits(0, 0, 100, 0),
         {{"10.0.0.1", 0, true}, {"10.0.0.2", 0, true}, {"10.0.0.3", 0, false}},
         // Over the pool's bound, each may hold half of it.
         {{Step::Charge, 0, 90}, {Step::Charge, 1, 51, false}, {Step::Charge, 1, 50}, {Step::Charge, 0, 10, false},
          {Step::Charge, 2, 5000},
          // Signed in, the first leaves the pool with what it holds and may grow.
          {Step::SignIn, 0}, {Step::Charge, 0, 500}, {Step::Charge, 1, 40},
          // Signed out, it brings 590 back into a pool of 100: over its share.
          {Step::SignOut, 0}, {Step::Charge, 0, 1, false}},
         5680, 680},
        {"zero turns every bound off",
         limits(0, 0, 0, 0),
         {{"10.0.0.1", 0, true}},
         {{Step::Charge, 0, std::size_t{1} << 40}},
         std::size_t{1} << 40, std::size_t{1} << 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketBudget budget(c.limits);
        std::vector<std::unique_ptr<WebSocketBudget::Account>> accounts;
        for (const auto& conn : c.connections) accounts.push_back(budget.open(conn.address, conn.cap, conn.anonymous));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            auto& account = *accounts.at(s.on);
            const std::size_t before = account.queued();
            switch (s.op) {
                case Step::Charge:
                    EXPECT_EQ(account.tryCharge(s.bytes), s.admitted);
                    EXPECT_EQ(account.queued(), before + (s.admitted ? s.bytes : 0));
                    break;
                case Step::Release: account.release(s.bytes); break;
                case Step::SignIn: account.setAnonymous(false); break;
                case Step::SignOut: account.setAnonymous(true); break;
            }
        }
        EXPECT_EQ(budget.queued(), c.total);
        EXPECT_EQ(budget.queuedAnonymous(), c.anonymous);
    }
}

TEST(WebSocketBudgetTest, AClosedConnectionGivesBackWhatItHeldAndItsShare) {
    WebSocketBudget budget(limits(1000, 0, 0, 0));
    auto holder = budget.open("10.0.0.1", 0, false);
    auto other = budget.open("10.0.0.1", 0, false);
    ASSERT_TRUE(holder->tryCharge(1000));
    EXPECT_FALSE(other->tryCharge(501));  // half of a full pool
    holder->release(5000);                // more than it holds gives back what it holds
    EXPECT_EQ(holder->queued(), 0u);
    ASSERT_TRUE(holder->tryCharge(700));
    holder.reset();
    EXPECT_EQ(budget.queued(), 0u);
    EXPECT_EQ(budget.queuedFor("10.0.0.1"), 0u);
    // Alone in the pool now, the other has all of it.
    EXPECT_TRUE(other->tryCharge(1000));
    EXPECT_EQ(budget.queuedFor("10.0.0.1"), 1000u);
    EXPECT_EQ(budget.queuedFor("10.0.0.2"), 0u);
}

}  // namespace
}  // namespace arvane::web
