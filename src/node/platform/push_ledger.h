// PushLedger: the ref updates of each push through the node's git gateway
// (or over ssh), from the moment the pre-receive hook hands them to the node
// until that push has ended.
//
// The gateway gives each receive-pack request a push id (ORVEL_PUSH) and
// begins it here before git starts; the hook sends the id with its updates,
// and they are opened under it before the first op is sequenced. A push the
// gateway has not begun, or whose git has already ended (taken), cannot be
// opened: its hook's request came too late for git to apply anything, and
// the node refuses it before sequencing. When git has finished the push, the
// gateway takes the push's updates and compares them with git
// (repos/push_settle.h): an update this push landed in the log (its own
// entry, at the seq noted by landed()) that git did not apply (a lock git
// could not take, a write that failed, a receive-pack killed) is moved back
// in the log, so the log never keeps a ref git refused. A push over ssh (no
// push id) is opened under its journal's id once the node holds its
// receive-pack (a pidfd), and settled the same way once it sees that
// receive-pack end; a push whose hook sends neither (a local push) is not
// recorded.
//
// While a push is open its refs are held: an op landed through the API on
// such a ref finds git still at the value before the push (the view already
// shows the push's), so git cannot follow it then (repos/landing_follow.h).
// Such a ref is deferred under the push that holds it, and the settling of
// that push brings git to the log's value once git has ended. A push taken
// for settling holds its refs until release(), so an op that lands while the
// settling runs is deferred to it too, never lost between the two. Two
// pushes may hold one ref at once (both sent the same update); each is
// remembered.
#pragma once

#include <algorithm>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "node/platform/hook_callbacks.h"
#include "node/platform/landings_in_flight.h"

namespace orvel {

class PushLedger {
 public:
  // `landings`, when given, holds every ref an open push holds, from open()
  // (or record()) to release(): the view has the push's value before git
  // applies it.
  explicit PushLedger(std::shared_ptr<LandingsInFlight> landings = nullptr) : landings_(std::move(landings)) {}

  // The gateway's push `push`: its git is about to start. Only a begun push
  // can be opened, until it is taken.
  void begin(const std::string& push) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushes_[push];
  }
  // Opens `push` with its updates (all of one push form) before any is
  // sequenced; `begun`: only when the gateway began it and has not taken
  // it yet. False, and nothing is opened, when it was not.
  // The push is being decided until decided(push) is called: take() waits
  // for that, so that a push whose git ended early (the hook gave up
  // waiting for the answer) is not settled while its ops are still being
  // sequenced, and then left half done.
  bool open(const std::string& push, const std::vector<RefUpdate>& updates, bool begun = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pushes_.find(push);
    if (begun && (it == pushes_.end() || it->second.settling)) return false;
    if (it == pushes_.end()) it = pushes_.emplace(push, Open{}).first;
    Open& open = it->second;
    open.deciding = true;
    if (open.opened.tv_sec == 0) ::clock_gettime(CLOCK_REALTIME_COARSE, &open.opened);
    for (const RefUpdate& update : updates) add(push, open, update, std::nullopt);
    return true;
  }
  // The push's ops landed, every one of them (the push is accepted): `seqs`
  // are their entries, one for each update opened, in order.
  void landed(const std::string& push, const std::vector<uint64_t>& seqs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pushes_.find(push);
    if (it == pushes_.end()) return;
    std::vector<std::optional<uint64_t>>& own = it->second.landed;
    for (size_t i = 0; i < own.size() && i < seqs.size(); ++i) own[i] = seqs[i];
  }
  // The hook's request for `push` has its answer.
  void decided(const std::string& push) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pushes_.find(push);
      if (it != pushes_.end()) it->second.deciding = false;
    }
    decided_.notify_all();
  }
  // One update of the older, one-update-per-request form, once it landed
  // (its entry unknown: kLandedSomewhere).
  void record(const RefUpdate& update) {
    std::lock_guard<std::mutex> lock(mutex_);
    Open& open = pushes_[update.push];
    if (open.opened.tv_sec == 0) ::clock_gettime(CLOCK_REALTIME_COARSE, &open.opened);
    add(update.push, open, update, kLandedSomewhere);
  }
  // The seq of an update of the older form, which landed at an entry the
  // ledger was not told.
  static constexpr uint64_t kLandedSomewhere = UINT64_MAX;
  // When an open push holds `key` ("repo:ref"), remembers it for that push's
  // settling and gives true; false when no push holds it (any more).
  bool defer_if_held(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(key);
    if (held == held_.end() || held->second.empty()) return false;
    // Under every push that holds it: each brings git to the log's value
    // once it ends, and the last to end does so for good.
    for (const std::string& push : held->second) pushes_[push].deferred.push_back(key);
    return true;
  }

  struct Taken {
    std::vector<RefUpdate> updates;     // in the order they were opened
    // For each of `updates`, the seq of the entry by which this push landed
    // it, or nothing when it landed none (refused, or moved back at once).
    std::vector<std::optional<uint64_t>> landed;
    std::vector<std::string> deferred;  // keys whose API landing waits for git
    // When the push was opened, on the coarse wall clock (never after a
    // file time the kernel takes later): git locks none of its refs before.
    timespec opened{};
  };
  // What was opened under `push`, and the keys deferred under it so far; the
  // push can be opened no more, and holds its refs until release(push).
  // Waits while the push is being decided.
  Taken take(const std::string& push) {
    std::unique_lock<std::mutex> lock(mutex_);
    decided_.wait(lock, [&] {
      auto it = pushes_.find(push);
      return it == pushes_.end() || !it->second.deciding;
    });
    auto it = pushes_.find(push);
    if (it == pushes_.end()) return {};
    Open& open = it->second;
    open.settling = true;
    for (const RefUpdate& update : open.updates) open.held_keys.push_back(update.repo + ":" + update.refname);
    Taken taken{std::move(open.updates), std::move(open.landed), std::move(open.deferred), open.opened};
    open.updates.clear();
    open.landed.clear();
    open.deferred.clear();
    return taken;
  }
  // The push is forgotten and holds its refs no more; gives the keys
  // deferred under it since take().
  std::vector<std::string> release(const std::string& push) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pushes_.find(push);
    if (it == pushes_.end()) return {};
    std::vector<std::string> deferred = std::move(it->second.deferred);
    for (const std::string& key : it->second.held_keys) {
      auto held = held_.find(key);
      if (held == held_.end()) continue;
      if (held->second.erase(push) > 0 && landings_) landings_->end(key);
      if (held->second.empty()) held_.erase(held);
    }
    pushes_.erase(it);
    return deferred;
  }
  // Whether an open push other than `push` holds `key` ("repo:ref").
  bool held_by_another(const std::string& key, const std::string& push) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(key);
    if (held == held_.end()) return false;
    return std::any_of(held->second.begin(), held->second.end(), [&](const std::string& p) { return p != push; });
  }
  // Whether an open push other than `push` holds a ref of `repo`.
  bool repo_held_by_another(const std::string& repo, const std::string& push) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string prefix = repo + ":";
    for (auto it = held_.lower_bound(prefix); it != held_.end() && it->first.starts_with(prefix); ++it) {
      for (const std::string& p : it->second) {
        if (p != push) return true;
      }
    }
    return false;
  }

 private:
  struct Open {
    std::vector<RefUpdate> updates;
    std::vector<std::optional<uint64_t>> landed;  // one for each of updates
    std::vector<std::string> deferred;
    std::vector<std::string> held_keys;  // from take() on: the keys it holds until release()
    bool deciding = false;
    bool settling = false;  // taken: git has ended the push
    timespec opened{};
  };
  void add(const std::string& push, Open& open, const RefUpdate& update, std::optional<uint64_t> seq) {
    open.updates.push_back(update);
    open.landed.push_back(seq);
    const std::string key = update.repo + ":" + update.refname;
    if (held_[key].insert(push).second && landings_) landings_->begin(key);
  }

  const std::shared_ptr<LandingsInFlight> landings_;
  std::mutex mutex_;  // "push ledger lock": guards pushes_ and held_; only "landings lock" is taken under it
  std::condition_variable decided_;  // a push's decision, for take()
  std::map<std::string, Open> pushes_;
  std::map<std::string, std::set<std::string>> held_;  // "repo:ref" -> the open pushes that hold it
};

}  // namespace orvel
