// The back-off of READMEs whose render ended for a reason of the moment,
// on a clock the test moves.
#include "node/browse/readme_retries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvel {
namespace {

using namespace std::chrono_literals;

class ReadmeRetriesTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{};
  ReadmeRetries retries_{[this] { return now_; }};
};

TEST_F(ReadmeRetriesTest, EachTimeOutInARowDoublesTheBackOffUpToItsLongest) {
  EXPECT_FALSE(retries_.backing_off("b").has_value());
  std::chrono::milliseconds expected = kReadmeRetryFirst;
  for (int i = 0; i < 12; ++i) {
    retries_.ended("b", ReadmeRenderEnd::OverTime);
    now_ += expected - 1ms;
    EXPECT_EQ(retries_.backing_off("b"), ReadmeRenderEnd::OverTime) << i;
    now_ += 1ms;
    EXPECT_FALSE(retries_.backing_off("b").has_value()) << i;
    expected = std::min(expected * 2, kReadmeRetryLongest);
  }
  EXPECT_EQ(expected, kReadmeRetryLongest);
  // Other blobs are not held back, and an end of the bytes forgets this one.
  EXPECT_FALSE(retries_.backing_off("c").has_value());
  retries_.forget("b");
  retries_.ended("b", ReadmeRenderEnd::Stopped);
  now_ += kReadmeRetryFirst - 1ms;
  EXPECT_EQ(retries_.backing_off("b"), ReadmeRenderEnd::Stopped);
  now_ += 1ms;
  EXPECT_FALSE(retries_.backing_off("b").has_value());
}

TEST_F(ReadmeRetriesTest, ItRemembersABoundedNumberAndMakesRoomByTheSoonestToEnd) {
  retries_.ended("first", ReadmeRenderEnd::OverTime);  // ends soonest
  now_ += 1ms;
  for (size_t i = 1; i < kReadmeRetryEntries; ++i) retries_.ended("b" + std::to_string(i), ReadmeRenderEnd::OverTime);
  EXPECT_EQ(retries_.size(), kReadmeRetryEntries);
  retries_.ended("new", ReadmeRenderEnd::OverTime);
  EXPECT_EQ(retries_.size(), kReadmeRetryEntries);
  EXPECT_FALSE(retries_.backing_off("first").has_value());
  EXPECT_TRUE(retries_.backing_off("new").has_value());
  EXPECT_TRUE(retries_.backing_off("b1").has_value());
}

}  // namespace
}  // namespace orvel
