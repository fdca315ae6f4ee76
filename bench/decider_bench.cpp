// Signed ops per second through the node's real decider and the real file
// log: each op's Ed25519 signature is checked, its payload decoded, the
// admission rules and the view's rules run, it is appended to ops.jsonl,
// applied to the view, the tallies and the window, and made durable by the
// batch's one fdatasync before its submitter hears back.
//
// 1, 16 and 256 submitters, each with its own trusted key, channel and ref,
// submit pre-signed SetRef ops that move their ref one commit at a time (so
// every op passes the view's compare-and-swap). Signing is the clients' work
// and is done before the clock starts. Printed per run: ops/s, syncs/s and
// mean batch, and the ops/s expressed in cores' worth of Ed25519 checks.
// Beside them, measured in the same run: one core's Ed25519 verification
// rate (verify_signature against the ring, single thread) and the raw
// fdatasync rate of the directory. On a machine shared with other work the
// CPU time per op (the whole process's while the clock runs; the sequencer
// thread's own in its solo run) is the steadier figure.
//
//   bench_decider_bench [directory] [submitters,...]
//
// A submitter list of "0" runs the sequencer thread alone and nothing else
// (for a profiler: no verify-rate or fdatasync probe, no submitter runs);
// DECIDER_BENCH_RUNS_ONLY=1 runs the submitter runs alone. The "0" list also
// runs the thread with the window full and each sync's wait on a sync thread,
// as the node's sequencer has it. Beside each
// sequencer-thread figure is its floor, measured after it on the same thread
// over the very lines the run wrote: hashing each line once, and writing them
// out through an 8 KiB buffer with a sync per 256.
//
// DECIDER_BENCH_EARLY_CHECKS=n caps the signature checks running at once on
// the submitting threads (default: one fewer than the cores).
//
// The log is written into a fresh directory under `directory` (the system's
// temporary directory by default) for each run and removed afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/blake3.h"
#include "node/platform/early_check.h"
#include "node/platform/node_decider.h"
#include "node/platform/platform_state.h"
#include "node/platform/recent_entries_window.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"
#include "oplog/trusted_keys.h"
#include "sequencer/sequencer_handle.h"
#include "sequencer/sync_worker.h"
#include "view/op_encode.h"
#include "view/view_op.h"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

// CPU seconds used so far by the whole process (every thread), and by the
// calling thread alone: on a machine shared with other work these say what an
// op costs better than the wall clock does.
double process_cpu_seconds() {
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Minor page faults of the calling thread so far: each one is the kernel
// handing the allocator a fresh page.
long thread_minor_faults() {
  struct rusage u;
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}
double thread_cpu_seconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

ContentHash commit(uint64_t submitter, uint64_t n) {
  std::string d(20, '\0');
  for (int i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<char>((submitter >> (8 * i)) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

NodeKeyPair key_of(uint64_t i) {
  std::string seed(32, '\0');
  for (int b = 0; b < 8; ++b) seed[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  seed[31] = 0x5a;
  return node_signing_key(seed);
}

struct Submitter {
  std::string channel;
  std::vector<std::string> payloads;
  std::vector<Witness> signatures;
};

// Every submitter's ops, signed on all cores.
std::vector<Submitter> sign_ops(int submitters, uint64_t ops_each) {
  std::vector<Submitter> out(static_cast<size_t>(submitters));
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned w = 0; w < cores; ++w) {
    workers.emplace_back([&] {
      for (int t = next.fetch_add(1); t < submitters; t = next.fetch_add(1)) {
        Submitter& s = out[static_cast<size_t>(t)];
        NodeKeyPair keys = key_of(static_cast<uint64_t>(t) + 1);
        s.channel = "bench/agent-" + std::to_string(t);
        const std::string ref = "bench/repo:refs/heads/agent-" + std::to_string(t);
        for (uint64_t i = 0; i < ops_each; ++i) {
          ViewOp op;
          std::optional<ContentHash> prev;
          if (i > 0) prev = commit(static_cast<uint64_t>(t), i - 1);
          op.kind = op::SetRef{ref, commit(static_cast<uint64_t>(t), i), prev};
          std::string payload = encode_view_op(op);
          s.signatures.push_back(sign_payload(keys, s.channel, payload));
          s.payloads.push_back(std::move(payload));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return out;
}

// One core's verify_signature rate over a ring holding `keys` keys.
double ed25519_verify_rate(double seconds) {
  KeyRing ring;
  NodeKeyPair keys = key_of(1);
  (void)register_key(ring, keys.public_key());
  const std::string payload(200, 'p');
  Witness w = sign_payload(keys, "bench/agent", payload);
  const ContentHash digest = signed_digest("bench/agent", payload);
  uint64_t n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i) {
      if (!verify_signature(ring, digest, w)) {
        std::fprintf(stderr, "verification failed\n");
        std::exit(1);
      }
    }
    n += 64;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

double raw_fdatasync_rate(const std::string& dir, double seconds) {
  const std::string path = dir + "/fdatasync-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open probe");
    std::exit(1);
  }
  const std::string record(300, 'x');
  uint64_t n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (::write(fd, record.data(), record.size()) < 0 || ::fdatasync(fd) != 0) {
      std::perror("probe");
      std::exit(1);
    }
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());
  return static_cast<double>(n) / elapsed;
}

// Counts the batches' syncs of the real file log.
class CountingStore final : public OpLogStore {
 public:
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
    syncs_->fetch_add(1, std::memory_order_relaxed);
    return inner_->sync_log();
  }
  // Handed on, so the sequencer waits for the disk on its sync thread as it
  // does over the node's own log.
  Result<DetachedSync, OpLogError> start_sync() override {
    syncs_->fetch_add(1, std::memory_order_relaxed);
    return inner_->start_sync();
  }
  Status<OpLogError> finish_sync(Status<OpLogError> outcome) override {
    return inner_->finish_sync(std::move(outcome));
  }

 private:
  std::unique_ptr<OpLogStore> inner_;
  std::shared_ptr<std::atomic<uint64_t>> syncs_;
};

// The sequencer thread's own share of the work, alone on one thread: the
// decider's check and apply of ops whose signatures were checked early, and
// the append to the file log with one fdatasync per 256 ops.
struct ThreadFigures {
  double ops_per_s = 0;
  double cpu_us_per_op = 0;  // the one thread's CPU time per op
  double faults_per_op = 0;  // the one thread's minor page faults per op
  // The floor beside them, measured on the same thread over the log lines the
  // run wrote: what no decision can avoid with this log format.
  double line_bytes = 0;     // mean log line length
  double hash_us = 0;        // BLAKE3 of one line (the entry hash)
  double write_us = 0;       // one line's share of 8 KiB writes and a sync per 256
};

// Hashes every line of `log` again, then writes the lines to a new file in
// `dir` through an 8192-byte buffer with an fdatasync per 256 lines, timing
// each pass on this thread's CPU clock.
void measure_floor(const std::string& log, const std::string& dir, size_t skip_lines, bool sync_here,
                   ThreadFigures& f) {
  std::ifstream in(log, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;
    if (skip_lines > 0) {
      --skip_lines;
    } else {
      lines.push_back(std::string_view(bytes).substr(at, end + 1 - at));
    }
    at = end + 1;
  }
  if (lines.empty()) return;
  double total = 0;
  for (std::string_view line : lines) total += static_cast<double>(line.size());
  const double n = static_cast<double>(lines.size());
  f.line_bytes = total / n;

  unsigned sink = 0;
  double cpu0 = thread_cpu_seconds();
  for (std::string_view line : lines) sink += blake3_digest(line.substr(0, line.size() - 1))[0];
  f.hash_us = (thread_cpu_seconds() - cpu0) * 1e6 / n;
  if (sink == ~0u) std::printf(" ");  // keeps the hashing

  const std::string path = dir + "/floor-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(1);
  std::vector<char> buf(8192);
  size_t len = 0;
  auto flush = [&] {
    if (len > 0 && ::write(fd, buf.data(), len) != static_cast<ssize_t>(len)) std::exit(1);
    len = 0;
  };
  cpu0 = thread_cpu_seconds();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() > buf.size() - len) flush();
    std::memcpy(buf.data() + len, line.data(), line.size());
    len += line.size();
    if (i % 256 == 255) {
      flush();
      if (sync_here && ::fdatasync(fd) != 0) std::exit(1);
    }
  }
  flush();
  f.write_us = (thread_cpu_seconds() - cpu0) * 1e6 / n;
  if (::fdatasync(fd) != 0) std::exit(1);
  ::close(fd);
  ::unlink(path.c_str());
}

// With `window_full`, as many ops as the recent-entries window holds are
// decided first, untimed: the timed ops then find the window full, evicting
// one entry per op as a long-running node does, instead of growing it.
// With `sync_thread`, each sync is started here (the batch is written out)
// and waited for on a SyncWorker, as the node's sequencer does, so the
// fdatasync itself is not this thread's work.
ThreadFigures sequencer_thread_rate(const std::string& base_dir, bool window_full = false, bool sync_thread = false) {
  const int submitters = 16;
  const uint64_t warm_each = window_full ? (kRecentEntriesCapacity + submitters - 1) / submitters : 0;
  const uint64_t ops_each = 8000 + warm_each;
  std::vector<Submitter> work = sign_ops(submitters, ops_each);
  std::string templ = base_dir + "/decider-bench-XXXXXX";
  if (!::mkdtemp(templ.data())) std::exit(1);
  const std::string dir = templ;

  KeyRing ring;
  NodeKeyPair node = key_of(0);
  (void)register_key(ring, node.public_key());
  for (int t = 0; t < submitters; ++t) (void)register_key(ring, key_of(static_cast<uint64_t>(t) + 1).public_key());
  PlatformCells cells;
  cells.view = std::make_shared<ViewCell>(MaterializedView{});
  cells.window = std::make_shared<WindowCell>(RecentEntriesWindow(0, kRecentEntriesCapacity));
  cells.key_registry = std::make_shared<SharedKeyRegistry>(KeyRegistry::not_configured());
  cells.key_ring = std::make_shared<KeyRingCell>(nullptr);
  NodeDecider decider(std::string(node.public_key()), std::nullopt, std::nullopt,
                      std::make_shared<const KeyRing>(std::move(ring)), cells);
  EarlyChecker checker(cells.key_ring, cells.passkey_store, std::max(1u, std::thread::hardware_concurrency()));

  // Requests in round-robin order, their early checks made on all cores.
  std::vector<SequencerRequest> requests;
  for (uint64_t i = 0; i < ops_each; ++i) {
    for (int t = 0; t < submitters; ++t) {
      Submitter& s = work[static_cast<size_t>(t)];
      requests.push_back(SequencerRequest{s.channel, std::move(s.payloads[i]), std::move(s.signatures[i])});
    }
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(1u, std::thread::hardware_concurrency()); ++w) {
    workers.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < requests.size(); i = next.fetch_add(1))
        requests[i].precheck = checker.prepare(requests[i]);
    });
  }
  for (auto& w : workers) w.join();

  auto log = open_op_log(dir + "/ops.jsonl");
  if (!log) std::exit(1);
  OpLogStore& store = **log;
  SyncWorker worker;
  const size_t warm = static_cast<size_t>(warm_each) * submitters;
  double cpu_start = 0;
  long faults_start = 0;
  Clock::time_point start;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i == warm) {
      cpu_start = thread_cpu_seconds();
      faults_start = thread_minor_faults();
      start = Clock::now();
    }
    SequencerRequest& r = requests[i];
    if (!decider.check_submission(r)) {
      std::fprintf(stderr, "refused in the sequencer-thread run\n");
      std::exit(1);
    }
    OpEntry entry;
    entry.parent = store.log_head();
    entry.seq = store.log_len();
    entry.workspace = std::move(r.channel);
    entry.payload = std::move(r.payload);
    entry.author_sig = std::move(r.author_sig);
    auto hash = store.append_entry(std::move(entry));
    if (!hash) std::exit(1);
    decider.apply_landed_op(*store.newest_pending_entry(), *hash);
    if (i % 256 != 255) continue;
    if (!sync_thread) {
      if (!store.sync_log()) std::exit(1);
      continue;
    }
    if (worker.busy() && !store.finish_sync(worker.finish())) std::exit(1);
    auto started = store.start_sync();
    if (!started) std::exit(1);
    worker.start(std::move(*started));
  }
  if (worker.busy() && !store.finish_sync(worker.finish())) std::exit(1);
  if (!store.sync_log()) std::exit(1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = thread_cpu_seconds() - cpu_start;
  const long faults = thread_minor_faults() - faults_start;
  log->reset();
  const double n = static_cast<double>(requests.size() - warm);
  ThreadFigures f{n / seconds, cpu * 1e6 / n, static_cast<double>(faults) / n};
  worker.stop();
  measure_floor(dir + "/ops.jsonl", dir, warm, !sync_thread, f);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return f;
}

void print_floor(const ThreadFigures& f, bool sync_thread = false) {
  std::printf("  limit in the same run, same thread, same %.0f-byte lines: BLAKE3 of the line %.2f us, its share of "
              "8 KiB writes%s %.2f us; together %.2f us per op (%.0f ops/s)\n",
              f.line_bytes, f.hash_us, sync_thread ? "" : " and a sync per 256", f.write_us, f.hash_us + f.write_us,
              1e6 / (f.hash_us + f.write_us));
}

struct RunFigures {
  int submitters = 0;
  uint64_t ops = 0;
  uint64_t refused = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // the whole process's, while the clock ran
  uint64_t syncs = 0;
  std::string first_refusal;
};

RunFigures run(const std::string& base_dir, int submitters, uint64_t ops_each) {
  std::vector<Submitter> work = sign_ops(submitters, ops_each);

  std::string templ = base_dir + "/decider-bench-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string dir = templ;
  const std::string keys_file = dir + "/keys";
  {
    std::ofstream keys(keys_file);
    for (int t = 0; t < submitters; ++t)
      keys << "bench/agent-" << t << " " << hex(key_of(static_cast<uint64_t>(t) + 1).public_key()) << "\n";
  }
  auto parsed = parse_trusted_keys(keys_file);
  if (!parsed) {
    std::fprintf(stderr, "keys: %s\n", parsed.error().text().c_str());
    std::exit(1);
  }
  KeyRing ring;
  for (const TrustedKey& k : *parsed) (void)register_key(ring, k.public_key);
  auto log = open_op_log(dir + "/ops.jsonl");
  if (!log) {
    std::fprintf(stderr, "open_op_log: %s\n", log.error().debug().c_str());
    std::exit(1);
  }
  auto syncs = std::make_shared<std::atomic<uint64_t>>(0);
  SequencerStartOptions options;
  if (const char* early = std::getenv("DECIDER_BENCH_EARLY_CHECKS")) options.parallel_early_checks = std::atoi(early);
  auto state = start_sequencer(std::move(ring), std::make_unique<CountingStore>(std::move(*log), syncs),
                               key_of(0), keys_file, std::nullopt, std::move(options));
  if (!state) {
    std::fprintf(stderr, "start_sequencer: %s\n", state.error().c_str());
    std::exit(1);
  }
  const SequencerHandle& handle = *state->handle;

  std::atomic<bool> go{false};
  std::atomic<uint64_t> refused{0};
  std::string first_refusal;
  std::atomic<bool> noted{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < submitters; ++t) {
    threads.emplace_back([&, t] {
      Submitter& s = work[static_cast<size_t>(t)];
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (uint64_t i = 0; i < ops_each; ++i) {
        SequencerReply reply =
            submit_to_sequencer(handle, s.channel, std::move(s.payloads[i]), std::move(s.signatures[i]));
        if (const auto* r = reply.as_refused()) {
          refused.fetch_add(1, std::memory_order_relaxed);
          if (!noted.exchange(true)) first_refusal = r->text;
          break;
        }
      }
    });
  }
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_seconds = process_cpu_seconds() - cpu_start;

  RunFigures f;
  f.submitters = submitters;
  f.ops = static_cast<uint64_t>(submitters) * ops_each - refused.load();
  f.refused = refused.load();
  f.seconds = seconds;
  f.cpu_seconds = cpu_seconds;
  f.syncs = syncs->load();
  f.first_refusal = first_refusal;
  state->running->stop();  // the last sync, before the directory goes
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  std::vector<int> counts = {1, 16, 256};
  if (argc > 2) {
    counts.clear();
    std::string list = argv[2];
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      counts.push_back(std::atoi(list.substr(pos, comma - pos).c_str()));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }

  if (counts == std::vector<int>{0}) {
    for (bool full : {false, true}) {
      const ThreadFigures alone = sequencer_thread_rate(dir, full);
      std::printf("sequencer thread alone%s: %.0f ops/s, %.2f us CPU per op, %.3f page faults per op\n",
                  full ? " (window full)" : "", alone.ops_per_s, alone.cpu_us_per_op, alone.faults_per_op);
      print_floor(alone);
    }
    const ThreadFigures node_like = sequencer_thread_rate(dir, true, true);
    std::printf("sequencer thread alone (window full, each sync waited for on a sync thread as the node does): %.0f "
                "ops/s, %.2f us CPU per op, %.3f page faults per op\n",
                node_like.ops_per_s, node_like.cpu_us_per_op, node_like.faults_per_op);
    print_floor(node_like, true);
    return 0;
  }
  const bool runs_only = std::getenv("DECIDER_BENCH_RUNS_ONLY") != nullptr;
  const double verify_rate = runs_only ? 20000 : ed25519_verify_rate(1.0);
  const double fsync_rate = runs_only ? 1 : raw_fdatasync_rate(dir, 1.0);
  std::printf("directory: %s\n", dir.c_str());
  std::printf("one core, Ed25519 verify_signature: %.0f/s\n", verify_rate);
  std::printf("raw fdatasync rate (300-byte write + fdatasync): %.0f/s; ceiling at 256 ops a batch: %.0f ops/s\n\n",
              fsync_rate, fsync_rate * 256);
  const ThreadFigures alone = runs_only ? ThreadFigures{} : sequencer_thread_rate(dir);
  std::printf("sequencer thread alone (check, append, apply; early checks done; a sync per 256): %.0f ops/s, "
              "%.2f us CPU per op, %.3f page faults per op (one Ed25519 verify: %.2f us)\n",
              alone.ops_per_s, alone.cpu_us_per_op, alone.faults_per_op, 1e6 / verify_rate);
  if (!runs_only) {
    print_floor(alone);
    const ThreadFigures full = sequencer_thread_rate(dir, true);
    std::printf("the same with the recent-entries window full: %.0f ops/s, %.2f us CPU per op, %.3f page faults per "
                "op\n",
                full.ops_per_s, full.cpu_us_per_op, full.faults_per_op);
    print_floor(full);
    std::printf("\n");
  }
  std::printf("%10s %12s %12s %10s %10s %14s %8s %12s\n", "submitters", "ops", "ops/s", "syncs/s", "mean batch",
              "Ed25519 cores", "refused", "CPU us/op");
  for (int n : counts) {
    // Enough ops that a run lasts about a second or more on a fast disk.
    const uint64_t ops_each = n == 1 ? 3000 : n <= 16 ? 2000 : 1600;
    RunFigures f = run(dir, n, ops_each);
    const double ops_per_s = static_cast<double>(f.ops) / f.seconds;
    std::printf("%10d %12llu %12.0f %10.0f %10.1f %14.2f %8llu %12.1f\n", f.submitters,
                static_cast<unsigned long long>(f.ops), ops_per_s, static_cast<double>(f.syncs) / f.seconds,
                f.syncs ? static_cast<double>(f.ops) / static_cast<double>(f.syncs) : 0.0, ops_per_s / verify_rate,
                static_cast<unsigned long long>(f.refused),
                f.ops ? f.cpu_seconds * 1e6 / static_cast<double>(f.ops) : 0.0);
    if (f.refused) std::printf("  first refusal: %s\n", f.first_refusal.c_str());
    std::fflush(stdout);
  }
  return 0;
}
