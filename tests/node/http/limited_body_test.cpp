// read_limited_body: the body under a limit, oversized bodies drained and
// counted, read errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "node/http/limited_body.h"

namespace orvel::http {
namespace {

// Serves a body in pieces of at most `piece` bytes; the reads numbered in
// `interrupted` (from 1) fail with EINTR first, the read numbered `fail_at`
// fails with ECONNRESET.
class ScriptedBody final : public BodyReader {
 public:
  ScriptedBody(std::string body, size_t piece = 1000) : body_(std::move(body)), piece_(piece) {}

  std::set<int> interrupted;
  int fail_at = 0;
  // The largest length asked for, not the bytes handed over, so it shows the caller's buffer use
  // even when the piece size cuts a read short.
  size_t largest_request = 0;

  // Failed calls are numbered too, so a retry after EINTR is the next call. A number in both
  // `interrupted` and `fail_at` gives EINTR only, since the count has moved on by the retry.
  Result<size_t, IoError> read(char* buf, size_t len) override {
    ++calls_;
    largest_request = std::max(largest_request, len);
    if (interrupted.erase(calls_)) return Err(IoError::from_errno(EINTR));
    if (calls_ == fail_at) return Err(IoError::from_errno(ECONNRESET));
    // The remainder can't underflow because at_ grows by at most that much; at the end of the body
    // it makes n 0, which is how the end is signalled.
    size_t n = std::min({len, piece_, body_.size() - at_});
    std::memcpy(buf, body_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t piece_;
  size_t at_ = 0;
  int calls_ = 0;
};

TEST(ReadLimitedBody, BodyUpToTheLimitOversizedCountedToTheEnd) {
  struct Case {
    size_t size;
    uint64_t limit;
    bool body;
    uint64_t actual;  // for TooLarge
  };
  const Case cases[] = {
      {10, 10, true, 0},
      {0, 10, true, 0},
      {11, 10, false, 11},
      {100000, 10, false, 100000},
      {300000, 0, true, 0},  // 0 = no limit
      {1048576, 1048576, true, 0},
      {2000000, 1048576, false, 2000000},
  };
  for (const Case& c : cases) {
    std::string sent(c.size, 'x');
    // A repeating alphabet rather than one letter, so that pieces joined in the wrong order show:
    // 7000 leaves 6 when divided by 26, so each full piece starts six letters after the one
    // before.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    ScriptedBody reader(sent, 7000);
    LimitedBody got = read_limited_body(reader, c.limit);
    if (c.body) {
      ASSERT_TRUE(got.body()) << c.size << " under " << c.limit;
      EXPECT_EQ(got.body()->bytes, sent);
    } else {
      ASSERT_TRUE(got.too_large()) << c.size << " under " << c.limit;
      EXPECT_EQ(got.too_large()->limit, c.limit);
      EXPECT_EQ(got.too_large()->actual, c.actual);
    }
  }
}

TEST(ReadLimitedBody, InterruptedReadsAreRetried) {
  ScriptedBody reader(std::string(5000, 'z'), 700);
  // Calls 3 and 4 fail back to back, so a retry must itself be retried.
  reader.interrupted = {1, 3, 4};
  LimitedBody got = read_limited_body(reader, 10000);
  ASSERT_TRUE(got.body());
  EXPECT_EQ(got.body()->bytes, std::string(5000, 'z'));

  ScriptedBody draining(std::string(50000, 'z'), 700);
  // At 700 bytes a read the body takes at least 72 reads, so calls 20 and 40 both come before its
  // end.
  draining.interrupted = {20, 40};
  LimitedBody over = read_limited_body(draining, 100);
  ASSERT_TRUE(over.too_large());
  EXPECT_EQ(over.too_large()->actual, 50000u);
}

TEST(ReadLimitedBody, ReadErrorBeforeTheLimitIsAnError) {
  ScriptedBody reader(std::string(5000, 'z'), 1000);
  // At most 2000 bytes arrive before the failure, well under the limit, and the partial body must
  // not pass as a whole one.
  reader.fail_at = 3;
  LimitedBody got = read_limited_body(reader, 10000);
  ASSERT_TRUE(got.read_error());
  EXPECT_EQ(got.read_error()->error.os_code, ECONNRESET);
}

TEST(ReadLimitedBody, ReadErrorWhileDrainingCountsLimitPlusOne) {
  ScriptedBody reader(std::string(100000, 'z'), 1000);
  // Up to 4000 bytes may have been handed over by then, but the true total is unknown, so the
  // count stays at 10 + 1.
  reader.fail_at = 5;  // after the first 11 bytes were read
  LimitedBody got = read_limited_body(reader, 10);
  ASSERT_TRUE(got.too_large());
  EXPECT_EQ(got.too_large()->actual, 11u);
}

TEST(ReadLimitedBody, DrainsThroughOneSmallBuffer) {
  // The piece is as large as the body, so the reader's own buffer alone bounds each read.
  ScriptedBody reader(std::string(1 << 20, 'z'), 1 << 20);
  LimitedBody got = read_limited_body(reader, 10);
  ASSERT_TRUE(got.too_large());
  EXPECT_EQ(got.too_large()->actual, uint64_t{1} << 20);
  EXPECT_LE(reader.largest_request, 8192u);  // never more than limit + 1 or one drain buffer at a time
}

}  // namespace
}  // namespace orvel::http
