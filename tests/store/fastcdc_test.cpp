#include "store/fastcdc.h"

#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// A fixed pseudo-random byte stream (xorshift64*), the same on every machine.
std::string random_bytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    out[i] = static_cast<char>((x * 0x2545F4914F6CDD1DULL) >> 56);
  }
  return out;
}

// The chunker read literally from its definition: one byte per step, the
// harder mask before the (even) centre, the easier one after it, the cut
// after the byte whose hash clears the mask.
size_t reference_cut(std::string_view data, ChunkParams p, uint64_t mask_s, uint64_t mask_l) {
  size_t remaining = data.size();
  if (remaining <= p.min) return remaining;
  size_t center = p.avg;
  if (remaining > p.max) remaining = p.max;
  else if (remaining < center) center = remaining;
  const uint64_t* gear = fastcdc_gear();
  uint64_t hash = 0;
  size_t start = p.min / 2 * 2, center_even = center / 2 * 2, end_even = remaining / 2 * 2;
  for (size_t i = start; i < end_even; ++i) {
    hash = (hash << 1) + gear[static_cast<unsigned char>(data[i])];
    if ((hash & (i < center_even ? mask_s : mask_l)) == 0) return i + 1;
  }
  return remaining;
}

std::vector<size_t> lengths(const std::vector<std::string_view>& chunks) {
  std::vector<size_t> out;
  for (auto c : chunks) out.push_back(c.size());
  return out;
}

TEST(FastCdc, AcceptsOnlyParametersWithinTheBoundsAndInOrder) {
  struct Case {
    ChunkParams p;
    bool accepted;
  };
  const Case cases[] = {
      {{4096, 16384, 65536}, true},
      {{64, 256, 1024}, true},
      {{1048576, 4194304, 16777216}, true},
      {{63, 256, 1024}, false},
      {{64, 255, 1024}, false},
      {{64, 256, 1023}, false},
      {{1048577, 4194304, 16777216}, false},
      {{64, 4194305, 16777216}, false},
      {{64, 256, 16777217}, false},
      {{8192, 4096, 65536}, false},   // min above avg
      {{1024, 65536, 16384}, false},  // avg above max
  };
  for (const Case& c : cases)
    EXPECT_EQ(chunk_params_accepted(c.p), c.accepted) << c.p.min << " " << c.p.avg << " " << c.p.max;
}

TEST(FastCdcDeathTest, RefusedParametersStopTheProcess) {
  EXPECT_DEATH(FastCdc(ChunkParams{8192, 4096, 65536}), "FastCDC chunk parameters out of range");
}

TEST(FastCdc, NormalizationLevelOneTakesOneBitMoreBeforeTheAverageAndOneLessAfter) {
  FastCdc q(kQueueChunkParams);
  EXPECT_EQ(q.bits(), 14u);
  EXPECT_EQ(std::popcount(q.mask_small()), 15);
  EXPECT_EQ(std::popcount(q.mask_large()), 13);
  // Every mask of the table has as many bits as its index, none at bit 63, so
  // the shifted form used for the first byte of a step loses no bit.
  for (int n = 5; n < 26; ++n) {
    EXPECT_EQ(std::popcount(kFastCdcMasks[n]), n);
    EXPECT_EQ(kFastCdcMasks[n] >> 48, 0u);
  }
}

TEST(FastCdc, TwoBytesPerStepCutsWhereOneBytePerStepDoes) {
  const ChunkParams params[] = {
      kQueueChunkParams, {64, 256, 1024}, {65, 257, 1025}, {100, 300, 999 + 100}, {4096, 4096, 4096},
      {2048, 8192, 8193},
  };
  std::string data = random_bytes(300000, 7);
  for (ChunkParams p : params) {
    FastCdc cdc(p);
    std::string_view rest = data;
    // Also the short tails: every length from 0 to a little past max.
    for (size_t n = 0; n < p.max + 3; n += 37)
      ASSERT_EQ(cdc.cut(rest.substr(0, n)), reference_cut(rest.substr(0, n), p, cdc.mask_small(), cdc.mask_large()))
          << p.min << "/" << p.avg << "/" << p.max << " length " << n;
    while (!rest.empty()) {
      size_t n = cdc.cut(rest);
      ASSERT_EQ(n, reference_cut(rest, p, cdc.mask_small(), cdc.mask_large())) << p.min << "/" << p.avg;
      rest.remove_prefix(n);
    }
  }
}

TEST(FastCdc, ChunksCoverTheDataWithinTheSizeBounds) {
  FastCdc cdc(kQueueChunkParams);
  std::string data = random_bytes(1 << 22, 11);
  std::vector<std::string_view> chunks = cdc.chunks(data);
  ASSERT_GT(chunks.size(), 20u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    joined.append(chunks[i]);
    EXPECT_LE(chunks[i].size(), 65536u);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), 4096u);
    }
  }
  EXPECT_EQ(joined, data);
  // Normalized chunking keeps the mean near the average size.
  double mean = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(mean, 12000.0);
  EXPECT_LT(mean, 24000.0);
}

TEST(FastCdc, ShortAndEmptyData) {
  FastCdc cdc(kQueueChunkParams);
  EXPECT_TRUE(cdc.chunks("").empty());
  EXPECT_EQ(cdc.cut(""), 0u);
  std::string data = random_bytes(4097, 3);
  for (size_t n : {size_t{1}, size_t{5}, size_t{4095}, size_t{4096}}) {
    std::vector<std::string_view> chunks = cdc.chunks(std::string_view(data).substr(0, n));
    ASSERT_EQ(chunks.size(), 1u) << n;
    EXPECT_EQ(chunks[0].size(), n);
  }
}

TEST(FastCdc, ARunOfOneByteIsCutIntoEqualChunks) {
  // Constant input never changes the hash after 64 bytes, so the cut falls at
  // the same offset in every chunk: content, not position, decides.
  FastCdc cdc(kQueueChunkParams);
  std::string zeros(600000, '\0');
  std::vector<size_t> sizes = lengths(cdc.chunks(zeros));
  ASSERT_GT(sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], sizes[0]);
}

TEST(FastCdc, AnEditNearTheStartLeavesLaterChunksUnchanged) {
  FastCdc cdc(kQueueChunkParams);
  std::string data = random_bytes(1 << 21, 5);
  std::string edited = random_bytes(100, 99) + data;
  edited[50000] ^= 0x5a;
  std::set<std::string_view> before;
  for (auto c : cdc.chunks(data)) before.insert(c);
  std::vector<std::string_view> after = cdc.chunks(edited);
  size_t shared = 0;
  for (auto c : after) shared += before.count(c);
  // Only the chunks around the two edits differ.
  EXPECT_GE(shared + 5, after.size());
  EXPECT_GE(shared + 5, before.size());
}

// Fixed outputs of this project's chunker (its gear table and masks are
// defined in fastcdc.h): they change only if the definition changes, which
// would rename every stored blob.
TEST(FastCdc, GoldenCutsOfAFixedStream) {
  const uint64_t* gear = fastcdc_gear();
  EXPECT_EQ(gear[0], 17921798467187791546ull);
  EXPECT_EQ(gear[255], 9112733387537534150ull);
  FastCdc cdc(kQueueChunkParams);
  std::string data = random_bytes(200000, 42);
  EXPECT_EQ(lengths(cdc.chunks(data)),
            (std::vector<size_t>{6271, 20514, 45709, 20619, 20351, 39463, 9203, 9296, 18992, 9582}));
  FastCdc small(ChunkParams{64, 256, 1024});
  EXPECT_EQ(lengths(small.chunks(std::string_view(data).substr(0, 4000))),
            (std::vector<size_t>{164, 146, 269, 93, 218, 508, 176, 342, 261, 526, 67, 413, 97, 568, 112, 40}));
}

}  // namespace
}  // namespace orvel
