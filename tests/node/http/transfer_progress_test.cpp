// The floor a client is held to while the node waits for it: judged by the
// bytes it moved over the last window of waiting, and only of waiting.
#include <gtest/gtest.h>

#include <vector>

#include "node/http/transfer_progress.h"

namespace orvel::http {
namespace {

using namespace std::chrono_literals;

struct Step {
  int waited_ms;
  std::uint64_t moved;
  bool keeps;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// A floor of 40 KiB over 10 s of waiting, fed one sample at a time.
TEST(TransferProgress, JudgesTheBytesMovedOverTheLastWindowOfWaiting) {
  const std::vector<Case> cases = {
      {"a client that never moves is kept a whole window, then cut",
       {{0, 0, true}, {5000, 0, true}, {4999, 0, true}, {1, 0, false}}},
      {"a steady reader at 100 KB/s is never cut",
       {{0, 0, true}, {1000, 100'000, true}, {10'000, 1'100'000, true}, {10'000, 2'100'000, true},
        {30'000, 5'100'000, true}}},
      {"a reader of a few bytes at a time is cut once a window holds too few",
       {{0, 0, true}, {2000, 1024, true}, {2000, 2048, true}, {2000, 3072, true}, {2000, 4096, true},
        {2000, 5120, false}}},
      {"a burst long ago does not cover a window without progress",
       {{0, 0, true}, {1000, 10'000'000, true}, {9000, 10'000'000, true}, {1000, 10'000'000, false}}},
      {"bytes moved while the node did not wait count for the client",
       {{0, 0, true}, {9000, 0, true}, {0, 50'000, true}, {1000, 50'000, true}, {8999, 50'000, true},
        {1, 50'000, false}}},
      {"exactly the floor keeps the client", {{0, 0, true}, {10'000, 40 * 1024, true}, {10'000, 80 * 1024, true}}},
  };
  for (const Case& c : cases) {
    TransferProgress meter;
    meter.reset({10s, 40 * 1024});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(meter.note(std::chrono::milliseconds(s.waited_ms), s.moved), s.keeps) << c.name << ", step " << i;
    }
  }
}

TEST(TransferProgress, AResetStartsTheWindowAfresh) {
  TransferProgress meter;
  meter.reset({1s, 100});
  EXPECT_TRUE(meter.note(0ms, 0));
  EXPECT_FALSE(meter.note(1000ms, 50));
  meter.reset({1s, 100});
  EXPECT_TRUE(meter.note(0ms, 50));
  EXPECT_TRUE(meter.note(999ms, 50));
  EXPECT_TRUE(meter.note(1ms, 150));
}

}  // namespace
}  // namespace orvel::http
