#include "node/platform/recent_entries_window.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/memory_return.h"
#include "oplog/signatures.h"
#include "oplog/sodium_init.h"

namespace orvel {

namespace {

struct IndexSecret {
  uint64_t a = 0;
  uint64_t b = 0;
};

const IndexSecret& index_secret() {
  static const IndexSecret secret = [] {
    ensure_sodium_initialized();
    IndexSecret s;
    randombytes_buf(&s, sizeof s);
    return s;
  }();
  return secret;
}

}  // namespace

size_t RecentEntriesWindow::KeyHasher::operator()(const Key& key) const noexcept {
  const IndexSecret& secret = index_secret();
  uint64_t lo;
  uint64_t hi;
  std::memcpy(&lo, key.data(), sizeof lo);
  std::memcpy(&hi, key.data() + sizeof lo, sizeof hi);
  const unsigned __int128 product = static_cast<unsigned __int128>(lo ^ secret.a) * (hi ^ secret.b);
  return static_cast<size_t>(static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64));
}

size_t RecentEntriesWindow::Index::probe(const Key& key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = home(key);
  while (slots_[i].seq != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

std::optional<uint64_t> RecentEntriesWindow::Index::find(const Key& key) const {
  if (count_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(key)];
  if (slot.seq == kEmpty) return std::nullopt;
  return slot.seq;
}

void RecentEntriesWindow::Index::rehash(size_t slots) {
  std::vector<Slot, HugePageAllocator<Slot>> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  for (const Slot& slot : old) {
    if (slot.seq != kEmpty) slots_[probe(slot.key)] = slot;
  }
}

void RecentEntriesWindow::Index::reserve(size_t keys) {
  size_t slots = 16;
  while (slots < keys * 2) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void RecentEntriesWindow::Index::assign(const Key& key, uint64_t seq) {
  if ((count_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
  Slot& slot = slots_[probe(key)];
  if (slot.seq == kEmpty) {
    slot.key = key;
    ++count_;
  }
  slot.seq = seq;
}

void RecentEntriesWindow::Index::erase_if_seq(const Key& key, uint64_t seq) {
  if (count_ == 0) return;
  size_t hole = probe(key);
  if (slots_[hole].seq != seq) return;
  // Shift back every later key of the run that may no longer be reached
  // past the hole: one whose home lies cyclically outside (hole, j].
  const size_t mask = slots_.size() - 1;
  for (size_t j = (hole + 1) & mask; slots_[j].seq != kEmpty; j = (j + 1) & mask) {
    const size_t k = home(slots_[j].key);
    const bool reachable = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (reachable) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --count_;
}

void RecentEntriesWindow::Index::prefetch(const Key& key) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[home(key)], 1);
}

void RecentEntriesWindow::Index::clear() {
  if (count_ == 0) return;
  for (Slot& slot : slots_) slot = Slot{};
  count_ = 0;
}

RecentEntriesWindow::RecentEntriesWindow(uint64_t base, uint64_t capacity, size_t reserve, size_t byte_budget)
    : base_(base), capacity_(capacity), entries_base_(base), byte_budget_(byte_budget) {
  const size_t room = static_cast<size_t>(std::min<uint64_t>(reserve, capacity));
  if (room > 0) {
    while (slot_count_ < room) add_chunk();
    by_signed_digest_.reserve(room);
    by_entry_hash_.reserve(room);
  }
}

void RecentEntriesWindow::reserve_full_indexes() {
  by_signed_digest_.reserve(static_cast<size_t>(capacity_));
  by_entry_hash_.reserve(static_cast<size_t>(capacity_));
}

void RecentEntriesWindow::add_chunk() {
  chunks_.push_back(std::make_unique<Held[]>(kChunk));
  slot_count_ += kChunk;
}

std::optional<RecentEntriesWindow::Key> RecentEntriesWindow::key_of(const ContentHash& hash) {
  if (hash.codec != kCodecBlake3 || hash.digest.size() != 32) return std::nullopt;
  Key key;
  std::memcpy(key.data(), hash.digest.data(), key.size());
  return key;
}

const OpEntry* RecentEntriesWindow::find_seq(uint64_t seq) const {
  if (seq < entries_base_ || seq - base_ >= size_) return nullptr;
  return &at(static_cast<size_t>(seq - base_));
}

std::optional<ContentHash> RecentEntriesWindow::hash_of_seq(uint64_t seq) const {
  if (seq < base_ || seq - base_ >= size_) return std::nullopt;
  if (seq - base_ + 1 == size_) return newest_hash_;
  const Held& successor = slot((head_ + static_cast<size_t>(seq - base_) + 1) % slot_count_);
  if (!successor.parent_key) return std::nullopt;
  return ContentHash{kCodecBlake3, std::string(successor.parent_key->begin(), successor.parent_key->end())};
}

std::optional<uint64_t> RecentEntriesWindow::seq_of_signed_digest(const ContentHash& signed_digest) const {
  auto key = key_of(signed_digest);
  if (!key) return std::nullopt;
  return by_signed_digest_.find(*key);
}

std::optional<uint64_t> RecentEntriesWindow::seq_of_entry_hash(const ContentHash& hash) const {
  auto key = key_of(hash);
  if (!key) return std::nullopt;
  return by_entry_hash_.find(*key);
}

namespace {

// Every cache line of an object, for writing.
template <class T>
void prefetch_lines(const T& object) {
  const char* p = reinterpret_cast<const char*>(&object);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(p + at, 1);
}

// The lines of a slot that hold its inline keys (under 128 bytes, so at
// most two lines: the first key's and the flag's).
template <class Slot>
void prefetch_keys(const Slot& held) {
  __builtin_prefetch(&held.digest, 1);
  __builtin_prefetch(&held.has_parent, 1);
}

}  // namespace

void RecentEntriesWindow::prefetch_for(const ContentHash& hash, const ContentHash& signed_digest) const {
  prefetch_signed_digest(signed_digest);
  if (auto key = key_of(hash)) by_entry_hash_.prefetch(*key);
  if (size_ < slot_count_) {
    // The slot itself was fetched when the previous entry was pushed; the
    // buffers it keeps from the entry it held are what the copy writes.
    const OpEntry& old = slot((head_ + size_) % slot_count_).entry;
    __builtin_prefetch(old.payload.data(), 1);
    __builtin_prefetch(old.payload.data() + 64, 1);
    if (old.author_sig) {
      __builtin_prefetch(old.author_sig->key_id.data(), 1);
      __builtin_prefetch(old.author_sig->signature.data(), 1);
    }
    if (old.parent) __builtin_prefetch(old.parent->digest.data(), 1);
  }
}

void RecentEntriesWindow::prefetch_signed_digest(const ContentHash& signed_digest) const {
  if (auto key = key_of(signed_digest)) by_signed_digest_.prefetch(*key);
}

void RecentEntriesWindow::prefetch_next_eviction() const {
  if (size_ < capacity_ || size_ < 2) return;
  const Held& oldest = slot(head_);
  if (oldest.digest) by_signed_digest_.prefetch(*oldest.digest);
  const Held& next = slot((head_ + 1) % slot_count_);
  if (next.parent_key) by_entry_hash_.prefetch(*next.parent_key);
}

RecentEntriesWindow::Held& RecentEntriesWindow::next_slot() {
  if (size_ == slot_count_) {
    // Full ring. It fills only while nothing was evicted yet (it holds one
    // more slot than the capacity once eviction starts), so the oldest entry
    // is in slot 0 and the new chunk extends the ring at its end; should it
    // be elsewhere, the entries are first moved into order.
    if (head_ != 0) {
      std::vector<Held> ordered;
      ordered.reserve(size_);
      for (size_t i = 0; i < size_; ++i) ordered.push_back(std::move(slot((head_ + i) % slot_count_)));
      for (size_t i = 0; i < size_; ++i) slot(i) = std::move(ordered[i]);
      head_ = 0;
    }
    add_chunk();
  }
  return slot((head_ + size_) % slot_count_);
}

void RecentEntriesWindow::pushed() {
  ++size_;
  while (size_ > capacity_) evict_oldest();
  while (entry_bytes_ > byte_budget_) drop_oldest_entry();
  // The keys the next eviction reads, so that prefetch_next_eviction finds
  // them at hand, and the slot the next entry takes.
  if (size_ >= capacity_ && size_ >= 2) {
    prefetch_keys(slot(head_));
    prefetch_keys(slot((head_ + 1) % slot_count_));
  }
  if (size_ < slot_count_) prefetch_lines(slot((head_ + size_) % slot_count_));
}

void RecentEntriesWindow::evict_oldest() {
  const uint64_t evicted_seq = base_;
  // A key is dropped only while it still names the evicted entry: a newer
  // entry with the same key has already taken it over.
  auto drop = [evicted_seq](Index& index, const std::optional<Key>& key) {
    if (key) index.erase_if_seq(*key, evicted_seq);
  };
  Held& oldest = slot(head_);
  drop(by_signed_digest_, oldest.digest);
  oldest.digest.reset();
  if (entries_base_ == base_) {
    // Held in full until now: small buffers stay in the slot for a later
    // entry to reuse, larger ones go.
    entry_bytes_ -= oldest.bytes;
    if (oldest.bytes > kReusedEntryBytes) free_buffers(oldest.entry);
    oldest.bytes = 0;
    ++entries_base_;
  }
  head_ = (head_ + 1) % slot_count_;
  --size_;
  ++base_;
  // The evicted entry's hash is the parent its successor names.
  const Held& next = slot(head_);
  if (size_ > 0 && next.has_parent) {
    drop(by_entry_hash_, next.parent_key);
  } else {
    by_entry_hash_.clear();
  }
}

void RecentEntriesWindow::drop_oldest_entry() {
  Held& oldest = slot((head_ + static_cast<size_t>(entries_base_ - base_)) % slot_count_);
  entry_bytes_ -= oldest.bytes;
  oldest.bytes = 0;
  free_buffers(oldest.entry);
  ++entries_base_;
}

namespace {

// What a string keeps on the heap: its buffer once it outgrows the inline one.
size_t heap_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

size_t heap_bytes(const std::optional<std::string>& text) { return text ? heap_bytes(*text) : 0; }

size_t heap_bytes(const Witness& w) {
  return heap_bytes(w.key_id) + heap_bytes(w.signature) + heap_bytes(w.authenticator_data) +
         heap_bytes(w.client_data_json) + heap_bytes(w.credential_key);
}

// The bytes an entry held in full keeps on the heap, as allocated.
size_t entry_heap_bytes(const OpEntry& e) {
  size_t bytes = heap_bytes(e.workspace) + heap_bytes(e.payload);
  if (e.parent) bytes += heap_bytes(e.parent->digest);
  if (e.author_sig) bytes += heap_bytes(*e.author_sig);
  bytes += e.witnesses.capacity() * sizeof(Witness);
  for (const Witness& w : e.witnesses) bytes += heap_bytes(w);
  return bytes;
}

}  // namespace

template <class Entry>
void remember_entry(RecentEntriesWindow& window, Entry&& entry, const ContentHash& hash,
                    const ContentHash& signed_digest) {
  if (window.size_ == 0) window.base_ = window.entries_base_ = entry.seq;
  const uint64_t seq = entry.seq;
  std::optional<RecentEntriesWindow::Key> digest_key = RecentEntriesWindow::key_of(signed_digest);
  if (digest_key) window.by_signed_digest_.assign(*digest_key, seq);
  if (auto key = RecentEntriesWindow::key_of(hash)) window.by_entry_hash_.assign(*key, seq);
  if (window.newest_hash_) {
    window.newest_hash_->codec = hash.codec;
    window.newest_hash_->digest.assign(hash.digest);  // keeps its buffer
  } else {
    window.newest_hash_ = hash;
  }
  RecentEntriesWindow::Held& held = window.next_slot();
  held.digest = digest_key;
  held.has_parent = entry.parent.has_value();
  held.parent_key = entry.parent ? RecentEntriesWindow::key_of(*entry.parent) : std::nullopt;
  held.entry = std::forward<Entry>(entry);
  held.bytes = entry_heap_bytes(held.entry);
  window.entry_bytes_ += held.bytes;
  window.pushed();
}

void remember_window_entry(RecentEntriesWindow& window, OpEntry&& entry, const ContentHash& hash,
                           const ContentHash& signed_digest) {
  remember_entry(window, std::move(entry), hash, signed_digest);
}

void remember_window_entry(RecentEntriesWindow& window, const OpEntry& entry, const ContentHash& hash,
                           const ContentHash& signed_digest) {
  remember_entry(window, entry, hash, signed_digest);
}

void remember_window_entry(RecentEntriesWindow& window, OpEntry&& entry, const ContentHash& hash) {
  const ContentHash digest = signed_digest(entry.workspace, entry.payload);
  remember_entry(window, std::move(entry), hash, digest);
}

void remember_window_entry(RecentEntriesWindow& window, const OpEntry& entry, const ContentHash& hash) {
  const ContentHash digest = signed_digest(entry.workspace, entry.payload);
  remember_entry(window, entry, hash, digest);
}

}  // namespace orvel
