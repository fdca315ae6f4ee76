// One pool's budget and each client's share of it: a claim's own part never
// counts against it, so one claim alone always fits; beside others' claims it
// fits only within the budget and its address's and account's shares.
#include <gtest/gtest.h>

#include "node/http/client_shares.h"

namespace orvel::http {
namespace {

TEST(SharedPool, AClaimFitsBesideOthersOnlyWithinTheBudgetAndItsShares) {
  const ShareOwner alice_here{"192.0.2.1", "alice"};
  const ShareOwner alice_there{"192.0.2.2", "alice"};
  const ShareOwner bob_here{"192.0.2.1", "bob"};
  const ShareOwner stranger{"198.51.100.7", ""};
  struct Case {
    const char* name;
    ShareOwner holder;      // holds `held` first
    uint64_t held;
    ShareOwner asker;       // then asks for `amount` beside `own`
    uint64_t own;
    uint64_t amount;
    SharedPool::Fit want;
  };
  // Budget 1,000: a share is 250.
  const Case cases[] = {
      {"a lone claim larger than the budget", stranger, 0, alice_here, 0, 5000, SharedPool::Fit::Yes},
      {"a growing claim past its share, alone", alice_here, 200, alice_here, 200, 600, SharedPool::Fit::Yes},
      {"a growing claim past the budget, alone", alice_here, 900, alice_here, 900, 900, SharedPool::Fit::Yes},
      {"the same account from another address", alice_here, 200, alice_there, 0, 100, SharedPool::Fit::ShareFull},
      {"the same address as another account", alice_here, 200, bob_here, 0, 100, SharedPool::Fit::ShareFull},
      {"the same address within the share", alice_here, 100, bob_here, 0, 150, SharedPool::Fit::Yes},
      {"a stranger beside a share-sized claim", alice_here, 250, stranger, 0, 250, SharedPool::Fit::Yes},
      {"a stranger past the budget", alice_here, 900, stranger, 0, 200, SharedPool::Fit::PoolFull},
  };
  for (const Case& c : cases) {
    SharedPool pool(1000);
    EXPECT_EQ(pool.share(), 250u);
    pool.add(c.holder, c.held);
    EXPECT_EQ(pool.check(c.asker, c.amount, c.own), c.want) << c.name;
  }
}

TEST(SharedPool, WhatIsGivenBackFitsAgain) {
  SharedPool pool(8, 4);  // two a share
  const ShareOwner a{"192.0.2.1", ""};
  const ShareOwner nobody{"", ""};  // counts under no share
  ASSERT_EQ(pool.take(a, 1), SharedPool::Fit::Yes);
  ASSERT_EQ(pool.take(a, 1), SharedPool::Fit::Yes);
  EXPECT_EQ(pool.take(a, 1), SharedPool::Fit::ShareFull);
  EXPECT_EQ(pool.held_by(a), 2u);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(pool.take(nobody, 1), SharedPool::Fit::Yes) << i;
  EXPECT_EQ(pool.take(nobody, 1), SharedPool::Fit::PoolFull);
  pool.give(a, 1);
  EXPECT_EQ(pool.take(a, 1), SharedPool::Fit::Yes);
  pool.give(a, 2);
  EXPECT_EQ(pool.held_by(a), 0u);
  EXPECT_EQ(pool.held(), 6u);
}

}  // namespace
}  // namespace orvel::http
