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
// Layout. Each key is one SipHash-2-4 of the signed digest (key_of), keyed
// with 128 random bits drawn once per process, so no submitter can choose
// digests that crowd one run of slots. Two arrays:
//   - the low words, one 32-bit word per seq (dense: entries are inserted in
//     seq order from 0): the key's low 32 bits, which name the home slot.
//     They are kept in blocks of kLowBlock words, so the array grows a block
//     at a time, never copies itself and never holds more than one block
//     unused;
//   - `slots_`, one flat table of 64-bit slots, open addressing with linear
//     probing, kept between 3/8 and 3/4 full (it doubles when a key would
//     pass 3/4). A slot packs the key's top 24 bits above seq + 1 in 40 bits
//     (0 is an empty slot), so seqs up to 2^40 - 2 are indexed.
// A candidate matches in 56 key bits, so a look-up of new bytes reads the
// log about once in 2^56. A doubling places each key again from its home
// in the low words, reading nothing else. Memory per logged op: 4 bytes of
// low word and 8 bytes per slot, that is between 14.7 and 25.3 bytes (20.8
// for a million ops, in 2^21 slots), plus at most one block of low words;
// a doubling holds the old table beside the new one for its duration, which
// a caller that knows the count ahead (start-up's replay) avoids with
// reserve.
//
// The key is separate from the insert so that a caller with many entries
// (start-up's replay) takes the keys on other threads and keeps only the
// inserts, in seq order, on its own: key_of on any thread, then
// prefetch(key) a few entries ahead of insert_key(key, seq).
//
// Not thread safe: built by start-up's replay, then owned by the sequencer
// thread's decider, which both inserts and looks up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/huge_page_allocator.h"
#include "oplog/content_hash.h"

namespace orvel {

class SignedBytesIndex {
 public:
  // The largest seq the index holds.
  static constexpr uint64_t kMaxSeq = (uint64_t{1} << 40) - 2;
  // Low words per block.
  static constexpr size_t kLowBlock = size_t{1} << 16;

  SignedBytesIndex() = default;
  SignedBytesIndex(SignedBytesIndex&&) = default;
  SignedBytesIndex& operator=(SignedBytesIndex&&) = default;
  SignedBytesIndex(const SignedBytesIndex&) = delete;
  SignedBytesIndex& operator=(const SignedBytesIndex&) = delete;

  // The key of a signed digest (the same on every thread of the process).
  static uint64_t key_of(const ContentHash& signed_digest) { return key_of(signed_digest.codec, signed_digest.digest); }
  static uint64_t key_of(uint8_t codec, std::string_view digest);

  // Notes that the entry at `seq` landed the signed bytes of `signed_digest`.
  // Entries come in seq order, each once, from size(); any other seq is a
  // fault of the caller's (fatal).
  void insert(const ContentHash& signed_digest, uint64_t seq) { insert_key(key_of(signed_digest), seq); }
  // The same with the digest's key_of already taken.
  void insert_key(uint64_t key, uint64_t seq);
  // Asks the CPU for the slot an insert or look-up of `key` reads first;
  // changes nothing.
  void prefetch(uint64_t key) const;
  // The seqs whose tag matches, lowest first: every entry that landed these
  // bytes is among them, and any other is a tag collision to be ruled out.
  std::vector<uint64_t> candidates(const ContentHash& signed_digest) const;

  // Sizes the table for `keys` keys at once (start-up knows the log's length).
  void reserve(size_t keys);
  // The keys the table holds before it doubles.
  size_t room() const { return slots_.size() / 4 * 3; }
  // The entries noted: the next seq to insert.
  uint64_t size() const { return size_; }
  // The bytes both arrays take, as allocated.
  size_t memory_bytes() const {
    return slots_.capacity() * sizeof(uint64_t) + low_blocks_.size() * kLowBlock * sizeof(uint32_t) +
           low_blocks_.capacity() * sizeof(std::unique_ptr<uint32_t[]>);
  }

 private:
  static constexpr unsigned kSeqBits = 40;
  static constexpr uint64_t kSeqMask = (uint64_t{1} << kSeqBits) - 1;

  uint32_t low(uint64_t seq) const { return low_blocks_[seq / kLowBlock][seq % kLowBlock]; }
  void place(uint32_t home, uint64_t slot_value);
  void grow(size_t slots);

  // Every insert and look-up probes the table at random (on 4 KiB pages the
  // page walk was most of an insert's time in a replay).
  std::vector<uint64_t, HugePageAllocator<uint64_t>> slots_;  // a power of two in size, or empty
  std::vector<std::unique_ptr<uint32_t[]>> low_blocks_;  // per seq: the low 32 bits of its key
  uint64_t size_ = 0;
};

}  // namespace orvel
