#include "common/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvel {
namespace {

// A nice value kept per test thread, with a switch that refuses raising it.
thread_local int fake_nice = 0;
thread_local bool refuse_raise = false;

NiceControl fake_control() {
  return NiceControl{[] { return fake_nice; },
                     [](int value) {
                       if (value < fake_nice && refuse_raise) return false;
                       fake_nice = value;
                       return true;
                     }};
}

struct Seen {
  int inside = -100;
  int after = -100;
  bool retire = false;
};

// Runs one BackgroundPriority scope on a fresh thread (the retire mark is
// per thread) starting from `start`.
Seen run_scope(int start, bool refuse) {
  Seen seen;
  std::thread([&] {
    fake_nice = start;
    refuse_raise = refuse;
    {
      BackgroundPriority background(fake_control());
      seen.inside = fake_nice;
    }
    seen.after = fake_nice;
    seen.retire = thread_should_retire();
  }).join();
  return seen;
}

TEST(BackgroundPriority, LowersForTheScopeAndRestoresOrRetiresTheThread) {
  struct Case {
    const char* name;
    int start;
    bool refuse;
    int inside, after;
    bool retire;
  } cases[] = {
      {"restored", 0, false, 10, 0, false},
      {"capped at 19", 15, false, 19, 15, false},
      {"already lowest: untouched", 19, true, 19, 19, false},
      {"restore refused: the thread retires", 0, true, 10, 10, true},
  };
  for (const Case& c : cases) {
    const Seen seen = run_scope(c.start, c.refuse);
    EXPECT_EQ(seen.inside, c.inside) << c.name;
    EXPECT_EQ(seen.after, c.after) << c.name;
    EXPECT_EQ(seen.retire, c.retire) << c.name;
  }
}

TEST(BackgroundPriority, TheSystemControlChangesOnlyTheCallingThread) {
  const NiceControl system = system_nice_control();
  const int here = system.get();
  int inside = -100, after = -100;
  bool retire = false;
  std::thread([&] {
    const int before = system.get();
    {
      BackgroundPriority background;
      inside = system.get() - before;
    }
    after = system.get() - before;
    retire = thread_should_retire();
  }).join();
  EXPECT_EQ(system.get(), here) << "the test's own thread keeps its priority";
  if (here < 19) {
    EXPECT_GT(inside, 0);
  }
  // Without the privilege to raise it again the thread is marked instead.
  EXPECT_TRUE(after == 0 || retire) << after;
}

}  // namespace
}  // namespace orvel
