#include "node/platform/signed_bytes_index.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "oplog/signatures.h"

namespace orvel {
namespace {

ContentHash digest_of(uint64_t n) { return signed_digest("ops/bob", "payload " + std::to_string(n)); }

// Every inserted key is found, through every doubling of the table and
// across blocks of low words, and a key never inserted finds nothing.
TEST(SignedBytesIndex, FindsEveryEntryAcrossDoublingsAndNothingElse) {
  SignedBytesIndex index;
  constexpr uint64_t kKeys = 2 * SignedBytesIndex::kLowBlock + 5000;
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

// Start-up's replay keys each entry on its decoding thread from the digest
// built in one reused buffer, and inserts the keys in order: what it inserts
// is found by the digest an admission check takes, whatever the entries
// before it left in the buffer. A table sized once holds what it was sized
// for without growing.
TEST(SignedBytesIndex, KeysTakenFromAReusedBufferFindTheAdmissionChecksDigest) {
  const std::pair<std::string, std::string> entries[] = {
      {"ops/bob", std::string(3000, 'x')},  // a long pair first: the buffer keeps its bytes
      {"ops/bob", "p"},
      {"ops/\"quoted\"", "payload"},
      {"a", std::string(1, '\0')},
      {"ops/bob", ""},
      {"ops/bob", "payload"},
  };
  SignedBytesIndex index;
  index.reserve(std::size(entries));
  const size_t room = index.room();
  std::string scratch;
  uint64_t seq = 0;
  for (const auto& [channel, payload] : entries) {
    const std::array<uint8_t, 32> bytes = signed_digest_bytes(scratch, channel, payload);
    const uint64_t key =
        SignedBytesIndex::key_of(kCodecBlake3, std::string_view(reinterpret_cast<const char*>(bytes.data()), 32));
    index.prefetch(key);
    index.insert_key(key, seq++);
  }
  EXPECT_EQ(index.room(), room);
  for (uint64_t i = 0; i < std::size(entries); ++i) {
    EXPECT_EQ(index.candidates(signed_digest(entries[i].first, entries[i].second)), std::vector<uint64_t>{i}) << i;
  }
}

TEST(SignedBytesIndexDeathTest, EntriesOutOfSeqOrderAreFatal) {
  SignedBytesIndex index;
  index.insert(digest_of(0), 0);
  EXPECT_DEATH(index.insert(digest_of(2), 2), "seq order");
}

}  // namespace
}  // namespace orvel
