#include "node/platform/platform_cells.h"

#include "view/apply_op.h"

namespace orvel {

void ViewCell::note_applied(const OpEntry& entry, const ViewOp& op) {
  if (const std::string* name = moved_ref_name(op.kind)) {
    if (!watched_refs_.empty()) {
      auto watched = watched_refs_.find(*name);
      if (watched != watched_refs_.end()) watched->second.last_seq = entry.seq;
    }
    // A key without ':' names no repository.
    if (const size_t colon = name->find(':'); colon != std::string::npos) {
      const std::string_view repo = std::string_view(*name).substr(0, colon);
      ++ref_changes_;
      auto changed = repo_ref_changes_.find(repo);
      if (changed == repo_ref_changes_.end()) {
        repo_ref_changes_.emplace(std::string(repo), ref_changes_);
      } else {
        changed->second = ref_changes_;
      }
    }
  }
  if (!tracking_) return;
  const size_t bytes = sizeof(Applied) + 2 * entry.payload.size();
  if (pending_.size() >= max_shadow_lag_ || pending_bytes_ + bytes > max_shadow_bytes_) {
    // No one has copied the view for a long time: stop keeping entries, and
    // let the next copy start over from the view itself.
    tracking_ = false;
    std::vector<Applied>().swap(pending_);
    pending_bytes_ = 0;
    return;
  }
  pending_.push_back(Applied{entry, op});
  pending_bytes_ += bytes;
}

void ViewCell::restart_shadow(ConcentrationCell& concentration, const std::function<void()>& at_same_moment) {
  std::lock_guard<std::mutex> tally_hold(concentration.mutex);
  if (at_same_moment) at_same_moment();
  shadow_.emplace(ViewAndTally{view_, concentration.tally});
  pending_.clear();
  pending_bytes_ = 0;
  tracking_ = true;
}

ViewAndTally ViewCell::copy(ConcentrationCell& concentration, const std::function<void()>& at_same_moment) {
  std::lock_guard<std::mutex> copying(copy_mutex_);
  std::vector<Applied> applied;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!tracking_ || !shadow_) {
      restart_shadow(concentration, at_same_moment);
    } else {
      std::lock_guard<std::mutex> tally_hold(concentration.mutex);
      if (at_same_moment) at_same_moment();
      applied.swap(pending_);
      pending_bytes_ = 0;
    }
  }
  for (const Applied& a : applied) {
    if (!apply_op(shadow_->view, a.op)) {
      // The shadow no longer follows the view (it cannot, unless the view was
      // changed without a note): start over from the view itself.
      std::lock_guard<std::mutex> hold(mutex_);
      restart_shadow(concentration, at_same_moment);
      break;
    }
    fold_concentration(shadow_->tally, a.entry, a.op, shadow_->view);
  }
  return *shadow_;
}

}  // namespace orvel
