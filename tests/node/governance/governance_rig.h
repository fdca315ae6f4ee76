// A running platform for the governance tests: start_sequencer over a real
// op log in a scratch directory (node key of seed byte 1, an empty
// trusted-keys file), with optional review retention and a clock the test
// moves, the governance services installed, and helpers that land the ops a
// scenario needs through the node's own push path.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/governance/governance_install.h"
#include "node/governance/review_retention.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_rig.h"
#include "view/op_decode.h"

namespace orvel::testing {

class SteppedClock final : public SequencerClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(offset_.load()) + std::chrono::hours(1));
  }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void advance(std::chrono::seconds s) { offset_ += s.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

class GovernanceRig {
 public:
  explicit GovernanceRig(std::optional<ReviewRetentionConfig> retention = std::nullopt) : node(1) {
    keys_file = dir.file("keys");
    write_file(keys_file, "");
    log_path = dir.file("ops.jsonl");
    start(retention);
  }

  // Stops the node and starts it again over the same log (a restart).
  void restart(std::optional<ReviewRetentionConfig> retention) {
    platform.reset();
    start(retention);
  }

  // Every entry of the log, decoded, oldest first.
  std::vector<LandedRecord> landed() const {
    std::vector<LandedRecord> out;
    std::lock_guard<std::mutex> hold(platform->cells.window->mutex);
    const RecentEntriesWindow& w = platform->cells.window->window;
    for (size_t i = 0; i < w.size(); ++i) {
      const OpEntry& e = w.at(i);
      Result<ViewOp, ViewError> op = decode_view_op(e.payload);
      EXPECT_TRUE(op);
      out.push_back({e.seq, e.workspace, op ? *op : ViewOp{}, e});
    }
    return out;
  }

  // Lands `kind` signed by the node on `channel`; the refusal text otherwise.
  std::string land(const std::string& channel, OpKind kind) {
    Result<LandedOp, std::string> r =
        sequence_node_op(*platform, channel, node_view_op(std::move(kind), current_op_scope(*platform), std::nullopt));
    return r ? std::string("ok") : r.error();
  }
  // Opens review `id` with the reviewers given (none: unassigned).
  void open_review(const std::string& id, std::vector<std::string> reviewers = {}) {
    ASSERT_EQ(land("ops9/author", op::RequestReview{id, commit_id(7), std::move(reviewers), std::nullopt}), "ok");
  }
  void verdict(const std::string& id, const std::string& reviewer) {
    ASSERT_EQ(land(reviewer, op::PostVerdict{id, reviewer, Verdict::Approve, ""}), "ok");
  }
  const ReviewRecord review(const std::string& id) const {
    ViewCell::Guard g = platform->cells.view->lock();
    return g.view().reviews.at(id);
  }

  ScratchDir dir;
  Signer node;
  std::string keys_file;
  std::string log_path;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  std::unique_ptr<PlatformState> platform;

 private:
  void start(std::optional<ReviewRetentionConfig> retention) {
    auto log = open_op_log(log_path);
    if (!log) std::abort();
    SequencerStartOptions options;
    options.clock = clock;
    options.archive_lapsed_reviews = archive_lapsed_reviews;
    auto started = start_sequencer(KeyRing{}, std::move(*log), node.keys(), keys_file, retention, options);
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    platform = std::make_unique<PlatformState>(std::move(*started));
    install_governance(*platform);
    platform->op_log_path = log_path;
  }
};

}  // namespace orvel::testing
