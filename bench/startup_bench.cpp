// Start-up of a node over a large op log: the time from exec to the serving
// line for logs of 1,000,000 and 10,000,000 ops of mixed kinds (the replay
// benchmark's mix), beside reading the log file (cat log > /dev/null) and
// BLAKE3 of it on every core, measured in the same run; and the node's
// resident memory once it serves (after a settling second), less that of the
// same node serving an empty log, per logged op, and its peak during the
// start (VmHWM).
//
// The start opens the log (reading, decoding and hashing it on every core,
// checking the chain), replays the ops into the view on one thread and fills
// the recent-entries window, all in one pass over the file. The log is read
// from the page cache (it was just written and read once before).
//
//   bench_startup_bench [ops ...] [--dir DIR] [--keep]   (default 1000000 10000000, $TMPDIR or /tmp)
//                       [--logs DIR [--write-only]] [--node BINARY ...]
//
// --logs DIR keeps each log in DIR/<ops>/ and reuses it when it is there (a
// 10M-op log takes minutes to write: --write-only writes the logs and times
// nothing, so the timed run that follows is short). --node times another
// build of orvel-node too (an older one, say), on the same log in the same
// run, beside this build's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "oplog/signatures.h"
#include "support/file_read_limits.h"
#include "support/mixed_op_log.h"
#include "support/node_until_serving.h"
#include "view/op_encode.h"

extern char** environ;

namespace {

using namespace orvel;
using namespace orvel::bench;

void write_mixed_log(const std::string& path, uint64_t ops) {
  ChainedLogFile out(path);
  Generator gen;
  Witness sig;
  sig.key_id = "1e-" + std::string(64, 'b');
  for (uint64_t i = 0; i < ops; ++i) {
    ViewOp op;
    op.kind = gen.next();
    gen.accept(op);
    OpEntry e;
    e.workspace = "op" + std::to_string(i % kOperators) + "/agent0";
    e.payload = encode_view_op(op);
    sig.signature = std::string(64, static_cast<char>(i % 199 + 20));
    e.author_sig = sig;
    out.append(std::move(e));
  }
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"), in bytes; 0 when
// it cannot be read.
uint64_t status_bytes(pid_t pid, const char* field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  const std::string format = std::string(field) + ": %llu kB";
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, format.c_str(), &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

struct Served {
  double seconds = -1;  // exec to the serving line; negative: never served
  uint64_t resident = 0;  // VmRSS a second after serving
  uint64_t peak = 0;      // VmHWM then: the start-up's highest resident set
};

// The node's start over `root`, then its memory once settled.
Served time_to_serving(const std::string& node, const std::string& root, const std::string& keys) {
  orvel::bench::NodeUntilServing started = orvel::bench::start_until_serving(node, root, keys);
  uint64_t resident = 0;
  uint64_t peak = 0;
  if (started.serving >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    resident = status_bytes(started.pid, "VmRSS");
    peak = status_bytes(started.pid, "VmHWM");
  } else {
    std::fprintf(stderr, "the node did not serve:\n%s\n", started.said.c_str());
  }
  started.stop();
  return Served{started.serving, resident, peak};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes;
  bool keep = false;  // leave the last root and keys file in place, to profile the node by hand
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp ? tmp : "/tmp";
  std::string logs;  // with --logs: where logs are kept and reused
  bool write_only = false;
  std::vector<std::string> nodes = {ORVEL_NODE_BINARY};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (std::string(argv[i]) == "--keep") keep = true;
    else if (std::string(argv[i]) == "--logs" && i + 1 < argc) logs = argv[++i];
    else if (std::string(argv[i]) == "--write-only") write_only = true;
    else if (std::string(argv[i]) == "--node" && i + 1 < argc) nodes.push_back(argv[++i]);
    else sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {1000000, 10000000};
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("%u cores (shared with other work)\n", cores);

  const std::string base = dir + "/orvel-startup-bench-" + std::to_string(::getpid());
  // Each node's memory serving an empty log: what a logged op adds is
  // measured above it.
  std::vector<uint64_t> empty_resident;
  if (!write_only) {
    const std::string root = base + "-empty/root";
    std::filesystem::create_directories(root + "/.orvel");
    const std::string keys = base + "-empty/keys";
    std::fclose(std::fopen(keys.c_str(), "w"));
    for (const std::string& node : nodes) {
      const Served s = time_to_serving(node, root, keys);
      if (s.seconds < 0) return 1;
      empty_resident.push_back(s.resident);
    }
    std::filesystem::remove_all(base + "-empty");
  }
  for (uint64_t ops : sizes) {
    const std::string here = logs.empty() ? base : logs + "/" + std::to_string(ops);
    const std::string root = here + "/root";
    std::filesystem::create_directories(root + "/.orvel");
    const std::string log = root + "/.orvel/ops.jsonl";
    const std::string keys = here + "/keys";
    // The node's own files besides the log (its identity, lock, journals)
    // are left from an earlier start of a kept log; only the log is reused.
    const bool reuse = !logs.empty() && std::filesystem::exists(here + "/complete");
    if (!reuse) {
      const NodeKeyPair author = node_signing_key(std::string(32, '\x07'));
      std::FILE* f = std::fopen(keys.c_str(), "w");
      std::fprintf(f, "ops/author %s\n", hex_lower(author.public_key()).c_str());
      std::fclose(f);
      write_mixed_log(log, ops);
      if (!logs.empty()) std::fclose(std::fopen((here + "/complete").c_str(), "w"));
    }
    const uint64_t bytes = file_bytes(log);
    std::printf("log: %llu ops, %.1f MB%s\n", static_cast<unsigned long long>(ops), bytes / 1e6,
                reuse ? " (kept from an earlier run)" : "");
    if (write_only) continue;
    time_cat(log);  // into the page cache
    const double cat = time_cat(log);
    const double b3 = time_parallel_blake3(log, cores);
    for (size_t k = 0; k < nodes.size(); ++k) {
      const std::string& node = nodes[k];
      double best = 1e9;
      uint64_t resident = 0;
      uint64_t peak = 0;
      for (int i = 0; i < 2; ++i) {
        const Served s = time_to_serving(node, root, keys);
        if (s.seconds < 0) return 1;
        best = std::min(best, s.seconds);
        resident = std::max(resident, s.resident);
        peak = std::max(peak, s.peak);
      }
      std::printf("  exec to serving (best of 2)         %7.3f s  %8.0f MB/s  %9.0f ops/s%s%s\n", best,
                  mb_per_s(bytes, best), ops / best, nodes.size() > 1 ? "  " : "",
                  nodes.size() > 1 ? node.c_str() : "");
      const double above_empty = resident > empty_resident[k] ? double(resident - empty_resident[k]) : 0.0;
      std::printf("  resident serving (more of 2)        %7.1f MB  %6.1f MB above an empty log  %6.1f MB per million "
                  "ops%s%s\n",
                  resident / 1e6, above_empty / 1e6, above_empty / 1e6 * 1e6 / double(ops),
                  nodes.size() > 1 ? "  " : "", nodes.size() > 1 ? node.c_str() : "");
      std::printf("  peak resident during start (more of 2) %7.1f MB%s%s\n", peak / 1e6, nodes.size() > 1 ? "  " : "",
                  nodes.size() > 1 ? node.c_str() : "");
    }
    std::printf("  cat log > /dev/null                 %7.3f s  %8.0f MB/s\n", cat, mb_per_s(bytes, cat));
    std::printf("  BLAKE3 of the log on %2u cores       %7.3f s  %8.0f MB/s\n", cores, b3, mb_per_s(bytes, b3));
    std::printf("  aim: %s\n", ops >= 10000000 ? "10M ops served in under 10 s" : "1M ops served in under 1.5 s");
    if (keep) {
      std::printf("  kept: %s %s 0 --keys-file %s\n", ORVEL_NODE_BINARY, root.c_str(), keys.c_str());
      break;
    }
    if (logs.empty()) std::filesystem::remove_all(base);
  }
  return 0;
}
