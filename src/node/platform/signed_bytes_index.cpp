/*
 * Turns signed digests into 64-bit keys and keeps each key in two parts: its low half in the
 * per-seq blocks, its top 24 bits beside seq + 1 in a probed slot. insert_key checks the order,
 * grows the table when needed, writes the low word and then places the slot; candidates walks the
 * same probe path and compares both parts. grow finds each home again through the low words. No
 * entry is ever removed, so an empty slot ends a probe run.
 */
#include "node/platform/signed_bytes_index.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "oplog/sodium_init.h"

namespace orvel {

namespace {

using ShortKey = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

const ShortKey& index_key() {
  static const ShortKey key = [] {
    // libsodium must be initialized before its random generator is used. The static initializer
    // runs once even when several threads take keys at the same time.
    ensure_sodium_initialized();
    ShortKey k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

// The codec (8 bytes, little-endian) and then the digest: a digest of
// another codec is another key.
constexpr size_t kCodecBytes = 8;
// Digests up to this size are keyed from a buffer on the stack.
constexpr size_t kInlineDigest = 64;

}  // namespace

uint64_t SignedBytesIndex::key_of(uint8_t codec, std::string_view digest) {
  std::array<unsigned char, kCodecBytes + kInlineDigest> inline_bytes{};
  std::string long_bytes;
  unsigned char* bytes = inline_bytes.data();
  // A 64-byte digest still fits the stack buffer (72 bytes with the codec); one of 65 bytes goes
  // to the string.
  if (digest.size() > kInlineDigest) {
    long_bytes.resize(kCodecBytes + digest.size());
    bytes = reinterpret_cast<unsigned char*>(long_bytes.data());
  }
  bytes[0] = codec;
  std::memset(bytes + 1, 0, kCodecBytes - 1);
  std::memcpy(bytes + kCodecBytes, digest.data(), digest.size());
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), bytes, kCodecBytes + digest.size(), index_key().data());
  uint64_t h = 0;
  for (size_t i = 0; i < out.size(); ++i) h |= static_cast<uint64_t>(out[i]) << (8 * i);
  return h;
}

// Wrapping by mask needs a power-of-two table, and the probe ends only because callers leave at
// least a quarter of the slots empty.
void SignedBytesIndex::place(uint32_t home, uint64_t slot_value) {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(home) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = slot_value;
}

void SignedBytesIndex::grow(size_t slots) {
  std::vector<uint64_t, HugePageAllocator<uint64_t>> old(slots, 0);
  old.swap(slots_);
  for (uint64_t value : old) {
    if (value == 0) continue;
    const uint64_t seq = (value & kSeqMask) - 1;
    place(low(seq), value);
  }
}

void SignedBytesIndex::reserve(size_t keys) {
  // Sixteen slots hold 12 keys, so reserve(13) doubles once to 32 slots, with room for 24.
  size_t slots = 16;
  while (slots / 4 * 3 < keys) slots *= 2;
  if (slots > slots_.size()) grow(slots);
  low_blocks_.reserve((keys + kLowBlock - 1) / kLowBlock);
}

void SignedBytesIndex::prefetch(uint64_t key) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[static_cast<size_t>(static_cast<uint32_t>(key)) & (slots_.size() - 1)], 1);
}

void SignedBytesIndex::insert_key(uint64_t key, uint64_t seq) {
  if (seq != size_ || seq > kMaxSeq) {
    std::fprintf(stderr, "fatal: the signed-bytes index takes entries in seq order (%llu after %llu)\n",
                 static_cast<unsigned long long>(seq), static_cast<unsigned long long>(size_));
    std::abort();
  }
  if (slots_.empty() || (size_ + 1) > slots_.size() / 4 * 3) grow(slots_.empty() ? 16 : slots_.size() * 2);
  if (seq % kLowBlock == 0) low_blocks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(kLowBlock));
  low_blocks_.back()[seq % kLowBlock] = static_cast<uint32_t>(key);
  ++size_;
  // Storing seq + 1 keeps seq 0 distinct from an empty slot, and kMaxSeq + 1 still fits in the 40
  // bits.
  place(static_cast<uint32_t>(key), ((key >> kSeqBits) << kSeqBits) | (seq + 1));
}

std::vector<uint64_t> SignedBytesIndex::candidates(const ContentHash& signed_digest) const {
  std::vector<uint64_t> found;
  if (slots_.empty()) return found;
  const uint64_t h = key_of(signed_digest);
  const uint64_t tag = h >> kSeqBits;
  const uint32_t home = static_cast<uint32_t>(h);
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(home) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const uint64_t value = slots_[i];
    if ((value >> kSeqBits) != tag) continue;
    const uint64_t seq = (value & kSeqMask) - 1;
    if (low(seq) == home) found.push_back(seq);
  }
  // The probe meets matches in slot order, which need not be seq order once a run wraps around the
  // table's end.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace orvel
