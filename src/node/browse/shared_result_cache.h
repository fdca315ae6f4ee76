// A cache of values that are pure functions of their key (a commit id and a
// path, say), bounded by bytes, whose missing values are computed once however
// many request threads ask at the same time.
//
//   SharedResultCache<Cells> cache(64 << 20, [](const Cells& c) { return bytes_of(c); });
//   auto cells = cache.get_or_compute(key, [&] { return Computed<Cells>{walk(), true}; });
//
// The first caller of a missing key computes it on its own thread while the
// others wait for that one computation and share its value. A value marked
// not cacheable (cut short by a time limit) is handed to the waiting callers
// and then forgotten, so a later view tries again. Values that do not fit the
// byte bound are evicted least recently used first; one value larger than the
// whole bound is handed out but never kept. Nothing invalidates a value:
// callers key by what never changes (a commit id, never a branch name).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvel {

template <class V>
struct Computed {
  V value;
  bool cacheable = true;
};

struct SharedResultCacheStats {
  uint64_t hits = 0;          // answered from a kept value
  uint64_t shared = 0;        // waited for another caller's computation
  uint64_t computations = 0;  // computed by the caller
  size_t bytes = 0;           // what the kept values cost
  size_t values = 0;
};

template <class V>
class SharedResultCache {
 public:
  using Cost = std::function<size_t(const V&)>;

  SharedResultCache(size_t max_bytes, Cost cost) : max_bytes_(max_bytes), cost_(std::move(cost)) {}
  SharedResultCache(const SharedResultCache&) = delete;
  SharedResultCache& operator=(const SharedResultCache&) = delete;

  // The kept value of `key`, or null; counts as a use for eviction.
  std::shared_ptr<const V> find(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(std::string(key));
    if (it == kept_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second.at);
    ++stats_.hits;
    return it->second.value;
  }

  // The value of `key`: kept, being computed by another caller (waited for),
  // or computed now by `compute`.
  std::shared_ptr<const V> get_or_compute(const std::string& key, const std::function<Computed<V>()>& compute) {
    std::shared_ptr<Flight> flight;
    {
      std::unique_lock lock(mu_);
      while (true) {
        if (auto it = kept_.find(key); it != kept_.end()) {
          lru_.splice(lru_.begin(), lru_, it->second.at);
          ++stats_.hits;
          return it->second.value;
        }
        auto it = flights_.find(key);
        if (it == flights_.end()) break;
        std::shared_ptr<Flight> other = it->second;
        ++stats_.shared;
        other->done_cv.wait(lock, [&] { return other->value != nullptr || other->abandoned; });
        if (other->value) return other->value;
        // Its computation threw: look again, and compute it here if need be.
      }
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      ++stats_.computations;
    }
    std::optional<Computed<V>> computed;
    try {
      computed.emplace(compute());
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        flight->abandoned = true;
        flights_.erase(key);
      }
      flight->done_cv.notify_all();
      throw;
    }
    Computed<V>& got = *computed;
    auto value = std::make_shared<const V>(std::move(got.value));
    const size_t cost = got.cacheable ? cost_(*value) + key.size() + kEntryOverhead : 0;
    {
      std::lock_guard lock(mu_);
      flight->value = value;
      flights_.erase(key);
      if (got.cacheable && cost <= max_bytes_) keep(key, value, cost);
    }
    flight->done_cv.notify_all();
    return value;
  }

  // A smaller bound evicts at once.
  void set_max_bytes(size_t max_bytes) {
    std::lock_guard lock(mu_);
    max_bytes_ = max_bytes;
    evict_to(max_bytes_);
  }

  SharedResultCacheStats stats() const {
    std::lock_guard lock(mu_);
    SharedResultCacheStats s = stats_;
    s.bytes = bytes_;
    s.values = kept_.size();
    return s;
  }

 private:
  // What one kept value costs beyond its own bytes and its key (the map
  // node, the list node, the shared_ptr's control block).
  static constexpr size_t kEntryOverhead = 160;

  struct Flight {
    std::shared_ptr<const V> value;  // set once, under mu_
    bool abandoned = false;          // the computation threw; under mu_
    std::condition_variable done_cv;
  };
  struct Kept {
    std::shared_ptr<const V> value;
    size_t cost = 0;
    std::list<std::string>::iterator at;  // in lru_
  };

  // Called with mu_ held.
  void keep(const std::string& key, std::shared_ptr<const V> value, size_t cost) {
    evict_to(max_bytes_ - cost);
    lru_.push_front(key);
    kept_.emplace(key, Kept{std::move(value), cost, lru_.begin()});
    bytes_ += cost;
  }
  void evict_to(size_t limit) {
    while (bytes_ > limit && !lru_.empty()) {
      auto it = kept_.find(lru_.back());
      bytes_ -= it->second.cost;
      kept_.erase(it);
      lru_.pop_back();
    }
  }

  // mu_ guards everything below it; no other lock is taken while it is held,
  // and compute() runs without it.
  mutable std::mutex mu_;
  size_t max_bytes_;
  Cost cost_;
  size_t bytes_ = 0;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, Kept> kept_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  SharedResultCacheStats stats_;
};

}  // namespace orvel
