// The mixed op log of the replay and start-up benchmarks: mostly SetRef and
// PostVerdict on a few hundred refs and reviews, with comments, receipts,
// checks, provenance, change checkpoints, review turnover and an occasional
// ref-state attestation. Every op is valid when applied in order; the
// generator proves it by applying each op to a scratch view as it goes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "view/apply_op.h"
#include "view/materialized_view.h"
#include "view/view_op.h"

namespace orvel::bench {

inline ContentHash commit_id(uint64_t n) {
  std::string d(20, '\0');
  for (size_t i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  for (size_t i = 8; i < 20; ++i) d[i] = static_cast<char>((n * 131 + i) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

inline ContentHash key_id(uint64_t n) {
  std::string d(32, '\0');
  for (size_t i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return ContentHash{kCodecBlake3, d};
}

constexpr int kOperators = 40;
constexpr int kRefs = 300;
constexpr int kReviews = 300;
constexpr int kReviewersPerReview = 3;

struct Generator {
  std::mt19937_64 rng{7};
  MaterializedView view;  // the state the next op must fit
  uint64_t next_commit = 1;
  uint64_t next_review = 0;
  uint64_t next_comment = 0;
  std::vector<std::string> live_reviews;  // ids of reviews currently open

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

  std::string channel(uint64_t op, int sub) { return "op" + std::to_string(op) + "/agent" + std::to_string(sub); }

  op::RequestReview new_review() {
    std::string id = "review-" + std::to_string(next_review++);
    std::vector<std::string> reviewers;
    uint64_t first = pick(kOperators);
    for (int i = 0; i < kReviewersPerReview; ++i) reviewers.push_back(channel((first + i) % kOperators, i % 2));
    return op::RequestReview{id, commit_id(next_commit++), reviewers,
                             "acme/repo" + std::to_string(pick(10)) + ":refs/heads/b" + std::to_string(pick(kRefs))};
  }

  OpKind next() {
    uint64_t pos = view.position;
    if (pos < 2 * kOperators) {
      uint64_t op = pos / 2;
      return op::BindKey{"op" + std::to_string(op), key_id(pos), channel(op, static_cast<int>(pos % 2))};
    }
    if (live_reviews.size() < kReviews) return new_review();
    if (view.changes.empty()) return op::CreateChange{"change-0", "op0/agent0", "ws-0", commit_id(next_commit++),
                                                      "idem-0", std::nullopt, {"src/"}};
    uint64_t roll = pick(1000);
    if (roll < 440) {  // SetRef, compare-and-swap on the current head
      std::string name = "acme/repo" + std::to_string(pick(10)) + ":refs/heads/b" + std::to_string(pick(kRefs / 10));
      auto it = view.refs.find(name);
      std::optional<ContentHash> prev;
      if (it != view.refs.end()) prev = it->second;
      return op::SetRef{name, commit_id(next_commit++), prev};
    }
    const std::string& id = live_reviews[pick(live_reviews.size())];
    const ReviewRecord& r = view.reviews.at(id);
    if (roll < 880) {
      const std::string& reviewer = r.reviewers[pick(r.reviewers.size())];
      return op::PostVerdict{id, reviewer, pick(4) ? Verdict::Approve : Verdict::RequestChanges, "lgtm"};
    }
    if (roll < 910) return op::PostComment{id, "c" + std::to_string(next_comment++), "op1/agent1", "a comment body"};
    if (roll < 930) {
      std::string viewer = "viewer" + std::to_string(next_comment++);
      return op::ViewedReview{id, viewer};
    }
    if (roll < 950)
      return op::RecordCheck{commit_id(pick(next_commit)), "ci/build", CheckStatus::Passed, "ok", "node/queue",
                             std::nullopt};
    if (roll < 960) return op::RecordProvenance{"subject" + std::to_string(pick(500)), "origin", "agent run"};
    if (roll < 975) {
      const ChangeRecord& c = view.changes.begin()->second;
      return op::CheckpointChange{view.changes.begin()->first, c.workspace, commit_id(next_commit++), c.revision};
    }
    if (roll < 999) {  // review turnover: archive one, a new one replaces it
      bool complete = true;
      for (const std::string& rv : r.reviewers) complete = complete && r.verdicts.count(rv);
      return op::ArchiveReview{id, !complete};
    }
    RefSnapshot s;
    s.refs = view.refs;
    s.at_seq = view.position;
    s.prev_snapshot = view.latest_snapshot_digest();
    return op::RecordRefSnapshot{std::move(s)};
  }

  // Applies the op to the scratch view (proving it valid) and tracks live reviews.
  void accept(const ViewOp& op) {
    Status<ViewError> s = apply_op(view, op);
    if (!s) {
      std::fprintf(stderr, "generator made an invalid op at %llu: %s\n",
                   static_cast<unsigned long long>(view.position), s.error().debug().c_str());
      std::exit(1);
    }
    if (auto* rr = std::get_if<op::RequestReview>(&op.kind)) live_reviews.push_back(rr->id);
    if (auto* ar = std::get_if<op::ArchiveReview>(&op.kind)) {
      for (size_t i = 0; i < live_reviews.size(); ++i)
        if (live_reviews[i] == ar->id) {
          live_reviews[i] = live_reviews.back();
          live_reviews.pop_back();
          break;
        }
    }
  }
};

// Writes entries as the sequencer does: seq from 0, each chained to the
// previous one's hash, one canonical line each.
class ChainedLogFile {
 public:
  explicit ChainedLogFile(const std::string& path) : out_(std::fopen(path.c_str(), "wb")) {
    if (!out_) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~ChainedLogFile() { close(); }
  ChainedLogFile(const ChainedLogFile&) = delete;
  ChainedLogFile& operator=(const ChainedLogFile&) = delete;

  void append(OpEntry entry) {
    entry.seq = records_++;
    entry.parent = head_;
    line_.clear();
    encode_op_entry_into(entry, line_);
    head_ = blake3_content_hash(line_);
    line_.push_back('\n');
    std::fwrite(line_.data(), 1, line_.size(), out_);
  }
  void close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  uint64_t records() const { return records_; }

 private:
  std::FILE* out_;
  uint64_t records_ = 0;
  std::optional<ContentHash> head_;
  std::string line_;
};

}  // namespace orvel::bench
