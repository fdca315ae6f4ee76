/*
 * Finds chunk boundaries from the content itself, with a rolling gear hash tested against two bit
 * masks. The gear table is derived once, on first use, and then shared by all chunkers. A FastCdc
 * picks its masks at construction and is not changed by cutting; chunks calls cut repeatedly on
 * what is left of the data.
 */
#include "store/fastcdc.h"

#include <array>
#include <cmath>
#include <string>

#include "common/blake3.h"
#include "common/result.h"

namespace orvel {

namespace {

struct GearTables {
  std::array<uint64_t, 256> gear;
  std::array<uint64_t, 256> gear_ls;  // gear shifted left by one
};

const GearTables& gear_tables() {
  static const GearTables tables = [] {
    GearTables t{};
    for (int i = 0; i < 256; ++i) {
      std::string seed = "orvel fastcdc gear " + std::to_string(i);
      std::array<uint8_t, 32> d = blake3_digest(seed);
      uint64_t v = 0;
      // Going from byte 7 down leaves d[0] in the lowest eight bits, whatever the byte order of
      // the host.
      for (int k = 7; k >= 0; --k) v = (v << 8) | d[static_cast<size_t>(k)];
      t.gear[static_cast<size_t>(i)] = v;
      t.gear_ls[static_cast<size_t>(i)] = v << 1;
    }
    return t;
  }();
  return tables;
}

uint32_t rounded_log2(uint32_t v) { return static_cast<uint32_t>(std::lround(std::log2(static_cast<double>(v)))); }

}  // namespace

const uint64_t* fastcdc_gear() { return gear_tables().gear.data(); }

bool chunk_params_accepted(ChunkParams p) {
  return p.min >= kFastCdcMinimumMin && p.min <= kFastCdcMinimumMax && p.avg >= kFastCdcAverageMin &&
         p.avg <= kFastCdcAverageMax && p.max >= kFastCdcMaximumMin && p.max <= kFastCdcMaximumMax &&
         p.min <= p.avg && p.avg <= p.max;
}

FastCdc::FastCdc(ChunkParams params) : p_(params) {
  if (!chunk_params_accepted(params)) fatal("FastCDC chunk parameters out of range");
  // The accepted averages, 256 to 4194304, give 8 to 22 bits, so both mask look-ups stay inside
  // the table. An average of 16384 gives 14, hence masks 15 and 13.
  bits_ = rounded_log2(p_.avg);
  // Normalization level 1: one bit harder before the average, one easier after.
  mask_s_ = kFastCdcMasks[bits_ + 1];
  mask_l_ = kFastCdcMasks[bits_ - 1];
  mask_s_ls_ = mask_s_ << 1;
  mask_l_ls_ = mask_l_ << 1;
}

size_t FastCdc::cut(std::string_view data) const {
  size_t remaining = data.size();
  if (remaining <= p_.min) return remaining;
  size_t center = p_.avg;
  if (remaining > p_.max) remaining = p_.max;
  else if (remaining < center) center = remaining;

  const GearTables& t = gear_tables();
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  uint64_t hash = 0;
  // Two bytes per step: the first is added shifted (hash << 2 + gear[a] << 1)
  // and tested against the shifted mask, which is the same test as one
  // single-byte step; the second completes the step.
  size_t index = p_.min / 2;
  for (; index < center / 2; ++index) {
    size_t a = index * 2;
    hash = (hash << 2) + t.gear_ls[src[a]];
    // With a minimum of 4096 the first byte hashed is number 4096 counted from 0, so the earliest
    // cut found here is 4097 bytes long.
    if ((hash & mask_s_ls_) == 0) return a + 1;
    hash += t.gear[src[a + 1]];
    if ((hash & mask_s_) == 0) return a + 2;
  }
  for (; index < remaining / 2; ++index) {
    size_t a = index * 2;
    hash = (hash << 2) + t.gear_ls[src[a]];
    if ((hash & mask_l_ls_) == 0) return a + 1;
    hash += t.gear[src[a + 1]];
    if ((hash & mask_l_) == 0) return a + 2;
  }
  // No hash cleared its mask. This also takes in the last byte of an odd length, which the
  // two-byte steps do not read.
  return remaining;
}

std::vector<std::string_view> FastCdc::chunks(std::string_view data) const {
  std::vector<std::string_view> out;
  while (!data.empty()) {
    size_t n = cut(data);
    out.push_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

}  // namespace orvel
