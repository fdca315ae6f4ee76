// RecentEntriesWindow: the newest log entries, at most 100000, with an index
// by signed bytes (the signed digest of the entry's channel and payload) and
// one by entry hash; of those entries, the newest are held in full, at most
// a byte budget of them (64 MiB by default).
//
// The admission check finds duplicate submissions in the first index and the
// head an op's scope names in the second; node-authored ops take their scope
// head from the newest entry; GET /api/log pages through the entries held in
// full and reads older ones from the log file.
//
//   log of 100001 entries -> window indexes seqs 1 .. 100000, base 1; seq 0
//   is in neither index. With the newest 3 of them 30 MB each and a budget
//   of 64 MiB: entries_base 100000, only seq 100000 and 99999 held in full.
//
// The window holds consecutive seqs, oldest first. `base` is the seq of the
// oldest entry indexed (the number of older log entries), the log's length
// when the window is empty; it only grows. `entries_base` is the seq of the
// oldest entry held in full: at least `base`, at most the log's length. Both
// limits are kept by the same call that remembers an entry, so the indexes
// answer for a count of entries whatever their size (an op's duplicate and
// its scope head are found as long as with small entries), while the
// entries' own bytes, which the indexes do not need, are bounded by the
// budget. Nothing is hashed again on eviction: an entry's hash is the parent
// its successor names, and its signed digest is kept beside it from the
// moment it was remembered.
//
// Memory. Once the window is full every landed op evicts one entry, so a
// slot of the ring keeps the buffers of the entry it last held when they are
// small (at most kReusedEntryBytes): an entry remembered by copy is copied
// into them, and a running node's window of small entries allocates nothing
// per op. Larger buffers are freed with the entry, and an entry dropped to
// keep the budget frees its buffers at once. The index tables are flat and
// sized once. So the window's memory is its slots and tables (fixed by the
// count), the budget, and at most kReusedEntryBytes per slot past the count.
//
// Not thread safe: the node keeps the window behind "entries lock"; after
// start-up its one writer is the sequencer thread's apply step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/huge_page_allocator.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

inline constexpr uint64_t kRecentEntriesCapacity = 100000;
// The bytes of the entries held in full (their buffers, as allocated). A
// window of 100000 ordinary ops (a few hundred bytes each) stays under it;
// ref-state attestations of a repository with many refs (megabytes each)
// leave the oldest of them to the log file.
inline constexpr size_t kRecentEntriesByteBudget = size_t{64} << 20;
// The buffers an evicted entry leaves in its slot for the next one.
inline constexpr size_t kReusedEntryBytes = 4096;

class RecentEntriesWindow {
 public:
  // An empty window whose oldest entry will be `base`, with room reserved for
  // `reserve` entries (never more than `capacity`).
  explicit RecentEntriesWindow(uint64_t base = 0, uint64_t capacity = kRecentEntriesCapacity,
                               size_t reserve = 0, size_t byte_budget = kRecentEntriesByteBudget);

  // Sizes both look-up tables for a full window at once, so that the
  // sequencer never rehashes them while the window fills (about 20 MiB at
  // the default capacity, which a full window holds anyway).
  void reserve_full_indexes();

  RecentEntriesWindow(RecentEntriesWindow&&) = default;
  RecentEntriesWindow& operator=(RecentEntriesWindow&&) = default;
  RecentEntriesWindow(const RecentEntriesWindow&) = delete;
  RecentEntriesWindow& operator=(const RecentEntriesWindow&) = delete;

  uint64_t base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  // The entries indexed.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The seq of the oldest entry held in full; base() + size() when none is.
  uint64_t entries_base() const { return entries_base_; }
  size_t byte_budget() const { return byte_budget_; }
  // The bytes of the entries held in full (never above byte_budget()).
  size_t entry_bytes() const { return entry_bytes_; }

  // The i-th entry indexed, 0 the oldest (seq base() + i); only an entry
  // held in full (seq at least entries_base()) has its fields.
  const OpEntry& at(size_t i) const { return slot((head_ + i) % slot_count_).entry; }
  // The entry with this seq, or null when the window does not hold it in full.
  const OpEntry* find_seq(uint64_t seq) const;
  // The newest entry, or null when it is not held in full.
  const OpEntry* newest() const { return find_seq(base_ + size_ - 1); }
  // The hash of an indexed entry, held in full or not (the parent its
  // successor names, or the newest hash); absent when not indexed, or when
  // its successor names a parent of another shape than the index's keys.
  std::optional<ContentHash> hash_of_seq(uint64_t seq) const;
  // The hash of the newest entry, as it was remembered.
  const std::optional<ContentHash>& newest_hash() const { return newest_hash_; }

  // The seq of the entry that landed these signed bytes, when held.
  std::optional<uint64_t> seq_of_signed_digest(const ContentHash& signed_digest) const;
  // The seq of the entry with this hash, when held.
  std::optional<uint64_t> seq_of_entry_hash(const ContentHash& hash) const;
  bool has_entry_hashes() const { return !by_entry_hash_.empty(); }
  size_t signed_digest_count() const { return by_signed_digest_.size(); }
  size_t entry_hash_count() const { return by_entry_hash_.size(); }

  // Hints to the CPU, changing nothing: the table slots that remembering an
  // entry with this hash and signed digest will touch, and everything the
  // next eviction will read and write. The window spans tens of megabytes,
  // so each of these is a cache miss when it is finally touched; a caller
  // that knows them ahead of time (the apply step, before the view's own
  // work) lets the loads overlap that work instead. They only read the
  // window, so its one writer may call them without "entries lock": readers
  // on other threads never write.
  void prefetch_for(const ContentHash& hash, const ContentHash& signed_digest) const;
  void prefetch_next_eviction() const;
  // The table slot a look-up of these signed bytes reads.
  void prefetch_signed_digest(const ContentHash& signed_digest) const;

 private:
  // Keys of both indexes: BLAKE3 digests (codec 30, 32 bytes). A hash of any
  // other shape is never an index key, so looking it up finds nothing.
  using Key = std::array<uint8_t, 32>;
  // Entry hashes and signed digests depend on what clients submit, so the
  // table's hash is keyed with 128 random bits drawn once per process: both
  // 64-bit halves of the digest's first 16 bytes are mixed with secret words
  // through a 128-bit multiply, so choosing keys that collide means knowing
  // the secret or finding digests equal in 128 bits.
  struct KeyHasher {
    size_t operator()(const Key& key) const noexcept;
  };
  // Key -> seq in one flat table (open addressing, linear probing, at most
  // half full, deletion by shifting back), so an op that lands allocates and
  // frees no index nodes.
  class Index {
   public:
    std::optional<uint64_t> find(const Key& key) const;
    void assign(const Key& key, uint64_t seq);
    // Removes the key only while it still maps to `seq`.
    void erase_if_seq(const Key& key, uint64_t seq);
    void clear();
    void reserve(size_t keys);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void prefetch(const Key& key) const;

   private:
    static constexpr uint64_t kEmpty = UINT64_MAX;
    struct Slot {
      Key key{};
      uint64_t seq = kEmpty;
    };
    size_t home(const Key& key) const { return KeyHasher{}(key) & (slots_.size() - 1); }
    // The slot holding `key`, or the empty slot where it would go.
    size_t probe(const Key& key) const;
    void rehash(size_t slots);

    // A full window's table spans megabytes that every op probes at random.
    std::vector<Slot, HugePageAllocator<Slot>> slots_;  // a power of two in size, or empty
    size_t count_ = 0;
  };

  static std::optional<Key> key_of(const ContentHash& hash);

  template <class Entry>
  friend void remember_entry(RecentEntriesWindow& window, Entry&& entry, const ContentHash& hash,
                             const ContentHash& signed_digest);

  // What an eviction reads comes first, inline, so it needs no pointer
  // chasing into the entry's strings.
  struct Held {
    std::optional<Key> digest;      // the entry's signed digest, kept for its eviction
    std::optional<Key> parent_key;  // key_of(*entry.parent), when it has that shape
    bool has_parent = false;        // entry.parent is present
    size_t bytes = 0;               // entry_bytes of the entry while held in full, else 0
    OpEntry entry;
  };
  // The slot for the entry after the newest, with the ring grown when full.
  // It may still hold an evicted entry, whose buffers the new one reuses.
  Held& next_slot();
  // After an entry was put into next_slot(): evicts while over capacity.
  void pushed();
  void evict_oldest();
  // Frees the oldest entry held in full, keeping it indexed.
  void drop_oldest_entry();
  // The ring's storage, a chunk at a time, so growing it moves nothing.
  static constexpr size_t kChunk = 1024;
  Held& slot(size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const Held& slot(size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void add_chunk();

  std::vector<std::unique_ptr<Held[]>> chunks_;
  size_t slot_count_ = 0;       // chunks_.size() * kChunk
  size_t head_ = 0;             // slot of the oldest entry
  size_t size_ = 0;
  Index by_signed_digest_;
  Index by_entry_hash_;
  std::optional<ContentHash> newest_hash_;
  uint64_t base_ = 0;
  uint64_t capacity_ = kRecentEntriesCapacity;
  uint64_t entries_base_ = 0;
  size_t entry_bytes_ = 0;
  size_t byte_budget_ = kRecentEntriesByteBudget;
};

// Remembers an entry that just landed, with its hash, then evicts the oldest
// entries while the window holds more than its capacity, and frees the oldest
// entries held in full while their bytes are above the budget (the new one
// too, when it alone is larger). The caller holds
// "entries lock"; entries must come in seq order. An entry passed by
// reference is copied into the buffers of the slot it takes; one passed as an
// rvalue is moved in.
void remember_window_entry(RecentEntriesWindow& window, OpEntry&& entry, const ContentHash& hash);
void remember_window_entry(RecentEntriesWindow& window, const OpEntry& entry, const ContentHash& hash);
// The same with the entry's signed digest already computed (by the admission
// check of the same op).
void remember_window_entry(RecentEntriesWindow& window, OpEntry&& entry, const ContentHash& hash,
                           const ContentHash& signed_digest);
void remember_window_entry(RecentEntriesWindow& window, const OpEntry& entry, const ContentHash& hash,
                           const ContentHash& signed_digest);

}  // namespace orvel
