// Replay of a 1,000,000-op log of mixed kinds into a fresh view: ops per
// second on one core, at three log lengths to show it stays linear, and
// memory (peak RSS, and the heap the finished view holds).
//
// The log is mostly SetRef and PostVerdict on a few hundred refs and reviews,
// with comments, receipts, checks, provenance, change checkpoints, review
// turnover and an occasional ref-state attestation. Every op is valid when
// applied in order; the generator proves it by applying each op to a
// scratch view as it builds the log. Ops are encoded into an in-memory store
// and the timed part is the whole replay: read, decode, validate, apply.
//
//   bench_view_replay_bench [ops]     (default 1000000)
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "oplog/op_log_store.h"
#include "view/apply_op.h"
#include "view/materialized_view.h"
#include "view/op_encode.h"
#include "view/replay.h"
#include "view/signed_payloads.h"

namespace {

using namespace orvel;

ContentHash commit_id(uint64_t n) {
  std::string d(20, '\0');
  for (size_t i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  for (size_t i = 8; i < 20; ++i) d[i] = static_cast<char>((n * 131 + i) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

ContentHash key_id(uint64_t n) {
  std::string d(32, '\0');
  for (size_t i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return ContentHash{kCodecBlake3, d};
}

// An in-memory log: entries as they would be read back from the file.
class MemoryLog final : public OpLogStore {
 public:
  Result<ContentHash, OpLogError> append_entry(OpEntry entry) override {
    entries_.push_back(std::move(entry));
    return ContentHash{};
  }
  std::optional<ContentHash> log_head() const override { return std::nullopt; }
  uint64_t log_len() const override { return len_ ? len_ : entries_.size(); }
  bool log_is_empty() const override { return log_len() == 0; }
  std::optional<OpEntry> read_entry(uint64_t seq) const override {
    if (seq >= log_len()) return std::nullopt;
    return entries_[seq];
  }
  Result<OpEntry, OpLogError> read_entry_checked(uint64_t seq) const override {
    if (seq >= log_len()) return Err(OpLogError::corrupt("past the end"));
    return entries_[seq];
  }
  const OpEntry* newest_pending_entry() const override { return nullptr; }
  Status<OpLogError> sync_log() override { return Ok{}; }

  // Shows only the first `len` records (0: all).
  void truncate_view(uint64_t len) { len_ = len; }

 private:
  std::vector<OpEntry> entries_;
  uint64_t len_ = 0;
};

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

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;

  MemoryLog log;
  {
    Generator gen;
    std::vector<size_t> kind_counts(kOpKindCount, 0);
    for (uint64_t seq = 0; seq < total; ++seq) {
      ViewOp op;
      op.kind = gen.next();
      gen.accept(op);
      kind_counts[op.kind.index()]++;
      OpEntry e;
      e.seq = seq;
      e.workspace = "op0/agent0";
      e.payload = encode_view_op(op);
      (void)log.append_entry(std::move(e));
    }
    std::printf("log: %llu ops;", static_cast<unsigned long long>(total));
    for (size_t k = 0; k < kOpKindCount; ++k)
      if (kind_counts[k])
        std::printf(" %s %.1f%%", std::string(kOpKindNames[k]).c_str(), 100.0 * kind_counts[k] / total);
    std::printf("\n");
  }
  long rss_before = peak_rss_kib();

  for (uint64_t len : {total / 4, total / 2, total}) {
    log.truncate_view(len);
    size_t heap_before = heap_in_use();
    auto start = std::chrono::steady_clock::now();
    Result<MaterializedView, ReplayError> view = replay_op_log(log);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!view) {
      std::fprintf(stderr, "replay failed: %s\n", view.error().text().c_str());
      return 1;
    }
    size_t heap_after = heap_in_use();
    std::printf("replay %8llu ops: %.3f s, %.0f ops/s (read + decode + validate + apply), view heap %.1f MiB, "
                "refs %zu, reviews %zu\n",
                static_cast<unsigned long long>(len), elapsed, static_cast<double>(len) / elapsed,
                static_cast<double>(heap_after - heap_before) / (1024.0 * 1024.0), view->refs.size(),
                view->reviews.size());
  }
  std::printf("peak RSS: %.1f MiB (%.1f MiB of it the encoded log and the generator's view)\n",
              peak_rss_kib() / 1024.0, rss_before / 1024.0);
  std::printf("target: at least 200000 ops/s on one core\n");
  return 0;
}
