/*
 * Keeps rendered pages and documents by key, all belonging to one stamp. Each lookup and insertion
 * takes the mutex, lets adopt settle the stamp and only then touches a map, so entries of two
 * stamps never mix. A lookup can therefore empty the cache too.
 */
#include "node/pages/status_page_cache.h"

namespace orvel {

namespace {

template <typename Map>
typename Map::mapped_type find_in(const Map& map, const std::string& key) {
  // A hit copies the shared pointer, so the reader's entry outlives a later clear.
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

template <typename Map>
bool insert_into(Map& map, const std::string& key, typename Map::mapped_type value) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::move(value);
    return true;
  }
  // Checked after the replacement branch, so a full map still updates the keys it holds.
  if (map.size() >= kStatusCacheMaxEntries) return false;
  map.emplace(key, std::move(value));
  return true;
}

}  // namespace

// With {12, 3} held, {13, 3} clears both maps, while {12, 2} and {13, 2} are refused and change
// nothing.
bool StatusPageCache::adopt(const Stamp& stamp) {
  if (stamp == stamp_) return true;
  if (stamp.view_seq < stamp_.view_seq || stamp.accounts_generation < stamp_.accounts_generation) return false;
  stamp_ = stamp;
  pages_.clear();
  documents_.clear();
  return true;
}

StatusPageCache::Page StatusPageCache::find_page(const Stamp& stamp, const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!adopt(stamp)) return nullptr;
  return find_in(pages_, key);
}

StatusPageCache::Document StatusPageCache::find_document(const Stamp& stamp, const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!adopt(stamp)) return nullptr;
  return find_in(documents_, key);
}

bool StatusPageCache::install_page(const Stamp& stamp, const std::string& key, Page page) {
  std::lock_guard<std::mutex> hold(mutex_);
  return adopt(stamp) && insert_into(pages_, key, std::move(page));
}

bool StatusPageCache::install_document(const Stamp& stamp, const std::string& key, Document document) {
  std::lock_guard<std::mutex> hold(mutex_);
  return adopt(stamp) && insert_into(documents_, key, std::move(document));
}

std::size_t StatusPageCache::page_count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return pages_.size();
}

std::size_t StatusPageCache::document_count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return documents_.size();
}

}  // namespace orvel
