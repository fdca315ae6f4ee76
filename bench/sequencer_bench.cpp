// Sequencer throughput and latency against a log file on disk.
//
// 1, 16 and 256 submitters each submit 200-byte ops in a loop through a
// decider that accepts everything; the writer appends each op as a log line
// and makes one fdatasync per batch. Printed per run: ops/s, batches/s (one
// fdatasync each), mean batch size, the decision latency the sequencer
// reports (p50/p99) and the round trip a submitter sees (p50/p99). Beside
// them, measured in the same run on the same directory: the raw fdatasync
// rate of the disk and the ceiling it sets (fdatasync/s x 256 ops a batch).
//
//   bench_sequencer_bench [directory] [seconds-per-run] [submitters,...]
//
// The store is the node's own file op log (FileOpLog), opened afresh for each
// run in the given directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oplog/content_hash.h"
#include "oplog/file_op_log.h"
#include "oplog/op_entry.h"
#include "oplog/op_log_store.h"
#include "sequencer/decider.h"
#include "sequencer/sequencer.h"
#include "sequencer/sequencer_handle.h"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

// The real file log, counting its syncs (one per batch that appended).
class CountingStore final : public OpLogStore {
 public:
  // The count is shared, not owned by the store alone, because the store is moved into the
  // sequencer and run() still has to read the number from outside.
  CountingStore(std::unique_ptr<OpLogStore> inner, std::shared_ptr<std::atomic<uint64_t>> syncs)
      : inner_(std::move(inner)), syncs_(std::move(syncs)) {}
  Result<ContentHash, OpLogError> append_entry(OpEntry entry) override { return inner_->append_entry(std::move(entry)); }
  std::optional<ContentHash> log_head() const override { return inner_->log_head(); }
  uint64_t log_len() const override { return inner_->log_len(); }
  bool log_is_empty() const override { return inner_->log_is_empty(); }
  std::optional<OpEntry> read_entry(uint64_t seq) const override { return inner_->read_entry(seq); }
  Result<OpEntry, OpLogError> read_entry_checked(uint64_t seq) const override {
    return inner_->read_entry_checked(seq);
  }
  const OpEntry* newest_pending_entry() const override { return inner_->newest_pending_entry(); }
  Status<OpLogError> sync_log() override {
    // Counted before the inner call, so a sync that fails is counted too. Relaxed order is enough:
    // the number guards no other data.
    syncs_->fetch_add(1, std::memory_order_relaxed);
    return inner_->sync_log();
  }

 private:
  std::unique_ptr<OpLogStore> inner_;
  std::shared_ptr<std::atomic<uint64_t>> syncs_;
};

// Keeps no state and does no work per op, so the figures show the cost of the sequencer and the
// log rather than of deciding.
class AcceptAll final : public Decider {
 public:
  Status<std::string> check(const SequencerRequest&) override { return Ok{}; }
  void apply(const OpEntry&, const ContentHash&) override {}
  DecisionLagLabels decision_lag_labels() override { return {}; }
};

// Nearest-rank percentile: the smallest sample with at least p percent of the samples at or below
// it. With 250 samples and p = 99, ceil(247.5) - 1 gives index 247. p must be above 0, since the
// rank is counted from 1. The vector is partly reordered in place, which does no harm to a second
// call with another p. An empty vector gives 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t idx = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  idx = std::min(idx, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(idx), v.end());
  return v[idx];
}

// fdatasync calls per second after a small write each, on a file in `dir`.
double raw_fdatasync_rate(const std::string& dir, double seconds) {
  const std::string path = dir + "/fdatasync-probe";
  // Appending makes the file grow with every write, so each fdatasync has to flush the new size as
  // well as the data, as it does for a growing log.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open probe");
    std::exit(1);
  }
  const std::string record(200, 'x');
  uint64_t n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (::write(fd, record.data(), record.size()) < 0 || ::fdatasync(fd) != 0) {
      std::perror("probe");
      std::exit(1);
    }
    ++n;
  }
  // Measured again rather than taken from the argument, because the last write and sync may end
  // after the deadline.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());
  return static_cast<double>(n) / elapsed;
}

struct RunFigures {
  int submitters = 0;
  double ops_per_s = 0;
  double batches_per_s = 0;
  double mean_batch = 0;
  double decision_p50_ms = 0, decision_p99_ms = 0;
  double round_trip_p50_ms = 0, round_trip_p99_ms = 0;
  uint64_t refused = 0;
};

RunFigures run(const std::string& dir, int submitters, double seconds) {
  auto syncs = std::make_shared<std::atomic<uint64_t>>(0);
  const std::string path = dir + "/ops.jsonl";
  SequencerSetup setup;
  setup.decider = std::make_unique<AcceptAll>();
  auto log = open_op_log(path);
  if (!log) {
    std::fprintf(stderr, "open_op_log: %s\n", log.error().debug().c_str());
    std::exit(1);
  }
  setup.store = std::make_unique<CountingStore>(std::move(*log), syncs);
  auto started = spawn_sequencer_thread(std::move(setup));
  // Refers to the object started.handle owns, so it may be used only until that is reset below,
  // after the submitters are joined.
  const SequencerHandle& handle = *started.handle;

  // Submitters spin on this until all threads have been created, which keeps thread creation out
  // of the timed span.
  std::atomic<bool> go{false};
  std::atomic<bool> halt{false};
  struct PerThread {
    std::vector<double> decision_ms;
    std::vector<double> round_trip_ms;
    uint64_t refused = 0;
  };
  // Sized once before any thread starts and never resized, so each thread's reference to its own
  // element stays valid. No lock is needed: a thread writes only its element, and the elements are
  // read after the joins.
  std::vector<PerThread> per(static_cast<size_t>(submitters));
  std::vector<std::thread> threads;
  for (int t = 0; t < submitters; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined in this function.
    threads.emplace_back([&, t] {
      auto& mine = per[static_cast<size_t>(t)];
      // Room for 65,536 samples is set aside before the start signal, so the vectors don't
      // reallocate during the run until a thread passes that many.
      mine.decision_ms.reserve(1 << 16);
      mine.round_trip_ms.reserve(1 << 16);
      const std::string channel = "bench/agent-" + std::to_string(t);
      std::string payload(200, 'p');
      uint64_t i = 0;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!halt.load(std::memory_order_relaxed)) {
        // Distinct bytes per op, as real signed payloads are.
        std::snprintf(payload.data(), 32, "%08d-%016llu", t, static_cast<unsigned long long>(i++));
        // The text above is 8 + 1 + 16 = 25 characters, so snprintf puts its terminating zero at
        // index 25; this restores the filler there. Thread 3's eighth op begins
        // 00000003-0000000000000007.
        payload[25] = 'p';
        auto t0 = Clock::now();
        auto reply = submit_to_sequencer(handle, channel, payload, std::nullopt);
        auto rt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Only accepted ops leave samples, so the number of round trips doubles as the op count
        // for the throughput.
        if (const auto* a = reply.as_accepted()) {
          mine.round_trip_ms.push_back(rt);
          mine.decision_ms.push_back(std::chrono::duration<double, std::milli>(a->decision_latency).count());
        } else {
          ++mine.refused;
        }
      }
    });
  }
  // Syncs made before the start signal are subtracted from the batch count.
  const uint64_t syncs_before = syncs->load();
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Each submitter still finishes the op it is waiting on. The elapsed time is taken after the
  // joins, so it covers those late ops too.
  halt.store(true);
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before the sequencer is shut down, so a sync made while stopping would not count as a
  // batch.
  const uint64_t batches = syncs->load() - syncs_before;
  started.running.reset();
  started.handle.reset();

  RunFigures f;
  f.submitters = submitters;
  std::vector<double> decision, round_trip;
  for (auto& p : per) {
    // Samples are pooled before ranking, since percentiles of single threads can't be averaged
    // into one for the whole run.
    decision.insert(decision.end(), p.decision_ms.begin(), p.decision_ms.end());
    round_trip.insert(round_trip.end(), p.round_trip_ms.begin(), p.round_trip_ms.end());
    f.refused += p.refused;
  }
  const double ops = static_cast<double>(round_trip.size());
  f.ops_per_s = ops / elapsed;
  f.batches_per_s = static_cast<double>(batches) / elapsed;
  // For example, 8,000 accepted ops over 500 syncs is a mean batch of 16.
  f.mean_batch = batches ? ops / static_cast<double>(batches) : 0;
  f.decision_p50_ms = percentile(decision, 50);
  f.decision_p99_ms = percentile(decision, 99);
  f.round_trip_p50_ms = percentile(round_trip, 50);
  f.round_trip_p99_ms = percentile(round_trip, 99);
  // The next run uses the same path and must start from an empty log.
  std::filesystem::remove(path);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : ".";
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  std::string templ = base + "/sequencer-bench-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so templ holds the real directory name
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ;

  const double fsync_rate = raw_fdatasync_rate(dir, 2.0);
  std::printf("disk: %s\n", dir.c_str());
  std::printf("raw fdatasync rate (200-byte write + fdatasync): %.0f/s; ceiling at 256 ops a batch: %.0f ops/s\n\n",
              fsync_rate, fsync_rate * 256);
  std::printf("%10s %12s %11s %10s %12s %12s %12s %12s %10s\n", "submitters", "ops/s", "batches/s", "mean batch",
              "decide p50", "decide p99", "rtt p50", "rtt p99", "syncs/raw");
  std::vector<int> counts{1, 16, 256};
  if (argc > 3) {
    counts.clear();
    // strtol stops at the separator and the next pass starts one past it: "1,16" yields 1, then
    // 16, and ends at the terminating zero.
    for (const char* p = argv[3]; *p;) {
      char* end = nullptr;
      counts.push_back(static_cast<int>(std::strtol(p, &end, 10)));
      p = *end ? end + 1 : end;
    }
  }
  for (int n : counts) {
    auto f = run(dir, n, seconds);
    // The last column sets the run's syncs against the probe's rate: 450 batches/s on a disk
    // probed at 500/s prints 90%.
    std::printf("%10d %12.0f %11.0f %10.1f %10.3fms %10.3fms %10.3fms %10.3fms %9.0f%%\n", f.submitters, f.ops_per_s,
                f.batches_per_s, f.mean_batch, f.decision_p50_ms, f.decision_p99_ms, f.round_trip_p50_ms,
                f.round_trip_p99_ms, 100.0 * f.batches_per_s / fsync_rate);
    if (f.refused) std::printf("  (%llu refused)\n", static_cast<unsigned long long>(f.refused));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
