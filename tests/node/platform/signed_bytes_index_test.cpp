#include "node/platform/signed_bytes_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oplog/signatures.h"

namespace orvel {
namespace {

ContentHash digest_of(uint64_t n) { return signed_digest("ops/bob", "payload " + std::to_string(n)); }

// Every inserted key is found, through every doubling of the table, and a
// key never inserted finds nothing.
TEST(SignedBytesIndex, FindsEveryEntryAcrossDoublingsAndNothingElse) {
  SignedBytesIndex index;
  constexpr uint64_t kKeys = 20000;
  for (uint64_t seq = 0; seq < kKeys; ++seq) index.insert(digest_of(seq), seq);
  EXPECT_EQ(index.size(), kKeys);
  for (uint64_t seq = 0; seq < kKeys; ++seq) {
    EXPECT_EQ(index.candidates(digest_of(seq)), std::vector<uint64_t>{seq}) << seq;
  }
  for (uint64_t n = kKeys; n < 2 * kKeys; ++n) EXPECT_TRUE(index.candidates(digest_of(n)).empty()) << n;
  // Memory stays within the stated bound of 25.3 bytes per op.
  EXPECT_LE(index.memory_bytes(), kKeys * 26);
}

// A log that landed the same bytes twice (written before they were refused)
// gives both places, the first first.
TEST(SignedBytesIndex, BytesLoggedTwiceGiveBothPlacesLowestFirst) {
  SignedBytesIndex index;
  for (uint64_t seq = 0; seq < 100; ++seq) index.insert(digest_of(seq == 70 ? 3 : seq), seq);
  EXPECT_EQ(index.candidates(digest_of(3)), (std::vector<uint64_t>{3, 70}));
  // A digest of another codec is another key.
  ContentHash other = digest_of(5);
  other.codec = kCodecGitSha1;
  EXPECT_TRUE(index.candidates(other).empty());
}

TEST(SignedBytesIndexDeathTest, EntriesOutOfSeqOrderAreFatal) {
  SignedBytesIndex index;
  index.insert(digest_of(0), 0);
  EXPECT_DEATH(index.insert(digest_of(2), 2), "seq order");
}

}  // namespace
}  // namespace orvel
