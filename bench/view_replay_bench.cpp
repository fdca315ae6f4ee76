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
#include "support/mixed_op_log.h"
#include "view/apply_op.h"
#include "view/materialized_view.h"
#include "view/op_encode.h"
#include "view/replay.h"
#include "view/signed_payloads.h"

namespace {

using namespace orvel;
using namespace orvel::bench;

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
