#include "node/platform/signed_bytes_index.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "oplog/sodium_init.h"

namespace orvel {

namespace {

using ShortKey = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

const ShortKey& index_key() {
  static const ShortKey key = [] {
    ensure_sodium_initialized();
    ShortKey k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

uint64_t SignedBytesIndex::hash_of(const ContentHash& signed_digest) {
  // The codec is part of the key: a digest of another shape never matches.
  std::string bytes;
  bytes.reserve(signed_digest.digest.size() + 8);
  const uint64_t codec = signed_digest.codec;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((codec >> (8 * i)) & 0xff));
  bytes.append(signed_digest.digest);
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), index_key().data());
  uint64_t h = 0;
  for (size_t i = 0; i < out.size(); ++i) h |= static_cast<uint64_t>(out[i]) << (8 * i);
  return h;
}

void SignedBytesIndex::place(uint32_t home, uint64_t slot_value) {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(home) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = slot_value;
}

void SignedBytesIndex::grow(size_t slots) {
  std::vector<uint64_t> old(slots, 0);
  old.swap(slots_);
  for (uint64_t value : old) {
    if (value == 0) continue;
    const uint64_t seq = (value & kSeqMask) - 1;
    place(low_[static_cast<size_t>(seq)], value);
  }
}

void SignedBytesIndex::reserve(size_t keys) {
  size_t slots = 16;
  while (slots / 4 * 3 < keys) slots *= 2;
  if (slots > slots_.size()) grow(slots);
  low_.reserve(keys);
}

void SignedBytesIndex::insert(const ContentHash& signed_digest, uint64_t seq) {
  if (seq != low_.size() || seq > kMaxSeq) {
    std::fprintf(stderr, "fatal: the signed-bytes index takes entries in seq order (%llu after %llu)\n",
                 static_cast<unsigned long long>(seq), static_cast<unsigned long long>(low_.size()));
    std::abort();
  }
  if (slots_.empty() || (low_.size() + 1) > slots_.size() / 4 * 3) grow(slots_.empty() ? 16 : slots_.size() * 2);
  const uint64_t h = hash_of(signed_digest);
  low_.push_back(static_cast<uint32_t>(h));
  place(static_cast<uint32_t>(h), ((h >> kSeqBits) << kSeqBits) | (seq + 1));
}

std::vector<uint64_t> SignedBytesIndex::candidates(const ContentHash& signed_digest) const {
  std::vector<uint64_t> found;
  if (slots_.empty()) return found;
  const uint64_t h = hash_of(signed_digest);
  const uint64_t tag = h >> kSeqBits;
  const uint32_t low = static_cast<uint32_t>(h);
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(low) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const uint64_t value = slots_[i];
    if ((value >> kSeqBits) != tag) continue;
    const uint64_t seq = (value & kSeqMask) - 1;
    if (low_[static_cast<size_t>(seq)] == low) found.push_back(seq);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace orvel
