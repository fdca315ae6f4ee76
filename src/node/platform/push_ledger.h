// PushLedger: the ref updates of each push through the node's git gateway
// (or over ssh), from the moment the pre-receive hook hands them to the node
// until that push has ended.
//
// The gateway gives each receive-pack request a push id (ORVEL_PUSH); the
// hook sends it with its updates, and they are opened here under it before
// the first op is sequenced. When git has finished the push, the gateway
// takes the push's updates and compares them with git (repos/push_settle.h):
// an update git did not apply after the hook had accepted it (a lock git
// could not take, a write that failed) is moved back in the log, so the log
// never keeps a ref git refused. A push over ssh (no push id) is opened
// under its journal's id when its hook names the receive-pack running it,
// and settled the same way once the node sees that receive-pack end; a
// push whose hook sends neither (a local push) is not recorded.
//
// While a push is open its refs are held: an op landed through the API on
// such a ref finds git still at the value before the push (the view already
// shows the push's), so git cannot follow it then (repos/landing_follow.h).
// Such a ref is deferred under the push that holds it, and the settling of
// that push brings git to the log's value once git has ended.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "node/platform/hook_callbacks.h"

namespace orvel {

class PushLedger {
 public:
  // Opens `push` with its updates (all of one push form) before any is sequenced.
  // The push is being decided until decided(push) is called: take() waits
  // for that, so that a push whose git ended early (the hook gave up
  // waiting for the answer) is not settled while its ops are still being
  // sequenced, and then left half done.
  void open(const std::string& push, const std::vector<RefUpdate>& updates) {
    std::lock_guard<std::mutex> lock(mutex_);
    Open& open = pushes_[push];
    open.deciding = true;
    for (const RefUpdate& update : updates) add(push, open, update);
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
  // One update of the older, one-update-per-request form, once it landed.
  void record(const RefUpdate& update) {
    std::lock_guard<std::mutex> lock(mutex_);
    add(update.push, pushes_[update.push], update);
  }
  // When an open push holds `key` ("repo:ref"), remembers it for that push's
  // settling and gives true; false when no push holds it (any more).
  bool defer_if_held(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(key);
    if (held == held_.end()) return false;
    pushes_[held->second].deferred.push_back(key);
    return true;
  }

  struct Taken {
    std::vector<RefUpdate> updates;     // in the order they were opened
    std::vector<std::string> deferred;  // keys whose API landing waits for git
  };
  // What was opened under `push`, and the keys deferred under it; the push
  // is forgotten and holds its refs no more.
  // Waits while the push is being decided.
  Taken take(const std::string& push) {
    std::unique_lock<std::mutex> lock(mutex_);
    decided_.wait(lock, [&] {
      auto it = pushes_.find(push);
      return it == pushes_.end() || !it->second.deciding;
    });
    auto it = pushes_.find(push);
    if (it == pushes_.end()) return {};
    Taken taken{std::move(it->second.updates), std::move(it->second.deferred)};
    pushes_.erase(it);
    for (const RefUpdate& update : taken.updates) {
      auto held = held_.find(update.repo + ":" + update.refname);
      if (held != held_.end() && held->second == push) held_.erase(held);
    }
    return taken;
  }

 private:
  struct Open {
    std::vector<RefUpdate> updates;
    std::vector<std::string> deferred;
    bool deciding = false;
  };
  void add(const std::string& push, Open& open, const RefUpdate& update) {
    open.updates.push_back(update);
    held_[update.repo + ":" + update.refname] = push;
  }

  std::mutex mutex_;  // "push ledger lock": guards pushes_ and held_; nothing else is done under it
  std::condition_variable decided_;  // a push's decision, for take()
  std::map<std::string, Open> pushes_;
  std::map<std::string, std::string> held_;  // "repo:ref" -> the open push that holds it
};

}  // namespace orvel
