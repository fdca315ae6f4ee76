// SignedBytesIndex: every entry of the op log, found by its signed bytes.
//
// The admission check refuses signed bytes that already landed, at any age:
// the recent-entries window answers for its newest entries exactly, and this
// index for the rest of the log. It keeps no digest, only a short tag, so a
// tag that matches is a candidate that the caller confirms against the log
// entry itself (its signed digest compared whole):
//
//   insert(digest of entry 7, 7); insert(digest of entry 9, 9)
//   candidates(digest of entry 9)  -> [9]          (confirm: entry 9 matches)
//   candidates(digest of another)  -> [] almost always; a rare [7] or [9]
//                                     fails its confirmation
//
// Layout. Each key's hash is one SipHash-2-4 of the signed digest, keyed
// with 128 random bits drawn once per process, so no submitter can choose
// digests that crowd one run of slots. Two arrays:
//   - `low_`, one 32-bit word per seq (dense: entries are inserted in seq
//     order from 0): the hash's low 32 bits, which name the home slot;
//   - `slots_`, one flat table of 64-bit slots, open addressing with linear
//     probing, kept between 3/8 and 3/4 full (it doubles when a key would
//     pass 3/4). A slot packs the hash's top 24 bits above seq + 1 in 40 bits
//     (0 is an empty slot), so seqs up to 2^40 - 2 are indexed.
// A candidate matches in 56 hash bits, so a look-up of new bytes reads the
// log about once in 2^56. A doubling places each key again from its home
// in `low_`, reading nothing else. Memory per logged op: 4 bytes in `low_`
// and 8 bytes per slot, that is between 14.7 and 25.3 bytes (20.8 for a
// million ops, in 2^21 slots); a doubling holds the old table beside the new
// one for its duration. Nothing is ever removed: the log only grows.
//
// Not thread safe: built by start-up's replay, then owned by the sequencer
// thread's decider, which both inserts and looks up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oplog/content_hash.h"

namespace orvel {

class SignedBytesIndex {
 public:
  // The largest seq the index holds.
  static constexpr uint64_t kMaxSeq = (uint64_t{1} << 40) - 2;

  SignedBytesIndex() = default;
  SignedBytesIndex(SignedBytesIndex&&) = default;
  SignedBytesIndex& operator=(SignedBytesIndex&&) = default;
  SignedBytesIndex(const SignedBytesIndex&) = delete;
  SignedBytesIndex& operator=(const SignedBytesIndex&) = delete;

  // Notes that the entry at `seq` landed the signed bytes of `signed_digest`.
  // Entries come in seq order, each once, from size(); any other seq is a
  // fault of the caller's (fatal).
  void insert(const ContentHash& signed_digest, uint64_t seq);
  // The seqs whose tag matches, lowest first: every entry that landed these
  // bytes is among them, and any other is a tag collision to be ruled out.
  std::vector<uint64_t> candidates(const ContentHash& signed_digest) const;

  // Sizes the table for `keys` keys at once (start-up knows the log's length).
  void reserve(size_t keys);
  // The entries noted: the next seq to insert.
  uint64_t size() const { return low_.size(); }
  // The bytes both arrays take, as allocated.
  size_t memory_bytes() const { return slots_.capacity() * sizeof(uint64_t) + low_.capacity() * sizeof(uint32_t); }

 private:
  static constexpr unsigned kSeqBits = 40;
  static constexpr uint64_t kSeqMask = (uint64_t{1} << kSeqBits) - 1;

  static uint64_t hash_of(const ContentHash& signed_digest);
  void place(uint32_t home, uint64_t slot_value);
  void grow(size_t slots);

  std::vector<uint64_t> slots_;  // a power of two in size, or empty
  std::vector<uint32_t> low_;    // per seq: the low 32 bits of its key's hash
};

}  // namespace orvel
