/*
 * Chooses surplus reviews and has the sequencer archive them, returning the ids it accepted and
 * the refusals as JSON. One pass runs in two stages: select_reviews copies ids out of the open
 * review queue under the view and queue locks, then archive_lapsed_reviews signs and submits them
 * after both locks are released. The queue supplies order and start times, while the view decides
 * whether a review is still live and complete. Neither is edited here beyond clearing the queue's
 * changed flag.
 */
#include "node/governance/review_retention.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/platform/node_ops.h"
#include "node/platform/refusal.h"
#include "oplog/signatures.h"
#include "sequencer/sequencer_handle.h"
#include "view/op_encode.h"
#include "view/view_queries.h"

namespace orvel {
namespace {

struct Selected {
  std::string id;
  bool lapsed = false;
};

// Steady clock readings can be passed in with the stamp later than now; that counts as zero time
// open, so only a zero lapse is reached.
bool lapse_reached(std::chrono::steady_clock::time_point stamp, std::chrono::steady_clock::time_point now,
                   std::chrono::seconds lapse) {
  if (now < stamp) return lapse.count() == 0;
  return now - stamp >= lapse;
}

bool review_live(const MaterializedView& view, const std::string& id) {
  auto it = view.reviews.find(id);
  return it != view.reviews.end() && !it->second.archived;
}

// The empty case needs its own test, since the loop would otherwise report a review with no
// reviewers as complete.
bool review_complete(const ReviewRecord& review) {
  if (review.reviewers.empty()) return false;
  for (const std::string& reviewer : review.reviewers) {
    if (!review.verdicts.count(reviewer)) return false;
  }
  return true;
}

std::vector<Selected> select_reviews(PlatformState& platform) {
  std::vector<Selected> selected;
  ViewCell::Guard guard = platform.cells.view->lock();
  const MaterializedView& view = guard.view();
  std::lock_guard<std::mutex> hold(platform.cells.open_reviews->mutex);
  OpenReviewQueue& queue = platform.cells.open_reviews->queue;
  const ReviewRetentionConfig& config = queue.config;
  // The queue can hold entries that are archived or absent in the view, so its size is only an
  // upper bound on the live count; this cheap test spares most of the work. It also guarantees
  // that front() below has an element.
  if (queue.reviews.size() <= config.live_limit) return selected;
  std::optional<std::chrono::steady_clock::time_point> now;
  if (config.lapse_after) now = platform.cells.clock->monotonic_now();
  // With nothing changed, only the passing of time can make a review eligible, so testing the
  // front entry's age decides whether a full scan is worthwhile.
  if (queue.changed) {
    queue.changed = false;
  } else if (config.lapse_after && queue.reviews.front().started &&
             lapse_reached(*queue.reviews.front().started, *now, *config.lapse_after)) {
    queue.changed = false;
  } else {
    return selected;
  }

  uint64_t live = 0;
  for (const OpenReview& entry : queue.reviews) live += review_live(view, entry.id) ? 1 : 0;
  if (live <= config.live_limit) return selected;
  // With a limit of 3 and 5 live reviews the excess is 2, and the scan stops after two picks.
  // Ineligible reviews are passed over, so fewer may be picked.
  const uint64_t excess = live - config.live_limit;
  for (const OpenReview& entry : queue.reviews) {
    if (selected.size() >= excess) break;
    auto it = view.reviews.find(entry.id);
    if (it == view.reviews.end() || it->second.archived) continue;
    if (review_complete(it->second)) {
      selected.push_back({entry.id, false});
    } else if (config.lapse_after && entry.started && lapse_reached(*entry.started, *now, *config.lapse_after)) {
      selected.push_back({entry.id, true});
    }
  }
  return selected;
}

}  // namespace

RetentionOutcome archive_lapsed_reviews(PlatformState& platform) {
  RetentionOutcome outcome;
  if (!platform.cells.open_reviews) return outcome;
  // Held through submission, so a second pass cannot choose the same reviews before this one's
  // archivings have been answered.
  std::lock_guard<std::mutex> prune(*platform.review_prune_lock);
  const std::vector<Selected> selected = select_reviews(platform);
  if (selected.empty()) return outcome;

  for (size_t start = 0; start < selected.size(); start += kArchiveBatchLimit) {
    const OpScope scope = current_op_scope(platform);  // one per batch
    const size_t end = std::min(selected.size(), start + kArchiveBatchLimit);
    std::vector<SequencerRequest> requests;
    requests.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      ViewOp op = node_view_op(op::ArchiveReview{selected[i].id, selected[i].lapsed}, scope, std::nullopt);
      std::string payload = encode_view_op(op);
      Witness witness = sign_payload(*platform.node_key, kArchiveChannel, payload);
      requests.push_back(SequencerRequest{std::string(kArchiveChannel), std::move(payload), std::move(witness)});
    }
    std::vector<SequencerReply> replies = submit_batch_to_sequencer(*platform.handle, std::move(requests));
    for (size_t i = start; i < end; ++i) {
      // Replies are matched to requests by position: in a second batch starting at 256, replies[0]
      // answers selected[256].
      const SequencerReply& reply = replies[i - start];
      if (reply.as_accepted()) {
        outcome.archived.push_back(selected[i].id);
      } else {
        nlohmann::json error = refusal_json(refusal_from_text(reply.as_refused()->text));
        error["review"] = selected[i].id;
        outcome.errors.push_back(std::move(error));
      }
    }
  }
  return outcome;
}

}  // namespace orvel
