// StatusPageCache: the node's rendered status pages and the grant-filtered
// view documents that the status page and the actor profiles are made from.
// One per node, made empty at start-up and shared by every request thread.
//
// Entries hold for one stamp: the view's sequence number and the account
// store's generation they were made at. Counters only grow, so a stamp that
// is at least as large in both is newer; the first request that brings a newer
// stamp empties both maps. Nothing is fetched or rendered under the lock: a
// request that misses renders on its own thread and offers the result with
// the stamp it read, and the offer is kept only while that stamp is still the
// current one (a page of an older view never replaces a newer one).
//
//   StatusPageCache cache;
//   auto page = cache.find_page({12, 3}, key);   // null: render, then
//   cache.install_page({12, 3}, key, rendered);   // kept unless the view moved on
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace orvel {

// Bound on each map between two moves of the stamp: a node with more distinct
// readers than this serves the rest uncached rather than growing.
inline constexpr std::size_t kStatusCacheMaxEntries = 4096;

class StatusPageCache {
 public:
  struct Stamp {
    uint64_t view_seq = 0;
    uint64_t accounts_generation = 0;
    bool operator==(const Stamp&) const = default;
  };
  using Page = std::shared_ptr<const std::string>;
  using Document = std::shared_ptr<const nlohmann::json>;

  StatusPageCache() = default;
  StatusPageCache(const StatusPageCache&) = delete;
  StatusPageCache& operator=(const StatusPageCache&) = delete;

  // The entry under `key` made at `stamp`; null on a miss. A newer stamp
  // empties the cache first.
  Page find_page(const Stamp& stamp, const std::string& key);
  Document find_document(const Stamp& stamp, const std::string& key);

  // Keeps the entry when `stamp` is the current one (or newer: the cache
  // then moves to it); an entry made at an older stamp is dropped. Returns
  // whether it was kept.
  bool install_page(const Stamp& stamp, const std::string& key, Page page);
  bool install_document(const Stamp& stamp, const std::string& key, Document document);

  // Entries held now, for tests.
  std::size_t page_count();
  std::size_t document_count();

 private:
  // Whether the entries are (now) those of `stamp`: moves to a newer stamp,
  // refuses an older or incomparable one. Caller holds mutex_.
  bool adopt(const Stamp& stamp);

  // "status cache lock": guards stamp_, pages_ and documents_. Taken alone and
  // held only for one lookup or one insertion; never while the view lock or
  // the accounts locks are held.
  std::mutex mutex_;
  Stamp stamp_;
  std::unordered_map<std::string, Page> pages_;
  std::unordered_map<std::string, Document> documents_;
};

}  // namespace orvel
