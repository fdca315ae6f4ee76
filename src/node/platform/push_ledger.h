// PushLedger: the ref updates the pre-receive hook had sequenced, per push
// through the node's git gateway, until that push has ended.
//
// The gateway gives each receive-pack request a push id (ORVEL_PUSH); the
// hook sends it with every update, and an accepted update is recorded under
// it. When git has finished the push, the gateway takes the push's updates
// and compares them with git (repos/push_settle.h): an update git did not
// apply after the hook had accepted it (a lock git could not take, a write
// that failed) is moved back in the log, so the log never keeps a ref git
// refused. Pushes whose hook sends no push id (orvel-ssh, a local push) are
// not recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "node/platform/hook_callbacks.h"

namespace orvel {

class PushLedger {
 public:
  void record(const RefUpdate& update) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushes_[update.push].push_back(update);
  }
  // The updates recorded under `push`, in the order they were accepted; the
  // push is forgotten.
  std::vector<RefUpdate> take(const std::string& push) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pushes_.find(push);
    if (it == pushes_.end()) return {};
    std::vector<RefUpdate> updates = std::move(it->second);
    pushes_.erase(it);
    return updates;
  }

 private:
  std::mutex mutex_;  // "push ledger lock": guards pushes_; nothing else is done under it
  std::map<std::string, std::vector<RefUpdate>> pushes_;
};

}  // namespace orvel
