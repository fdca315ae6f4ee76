// One-ref pushes into a repository at its refs limit: every push into a
// platform node is attested by one log line holding every ref, so what a
// push writes grows with the repository up to --repo-ref-limit, and no
// further. Measured at the default limit (10,000 refs), with short names and
// with names of about 900 bytes:
//
//   bench_ref_limit_push_bench [pushes] [keep-dir]
//
// For each name size: a client holds main and 9,999 lightweight tags (packed
// refs, all on one commit). A fresh platform node (--keys-file, defaults
// otherwise) receives the tags, then main, in two pushes that are not timed:
// the repository is then at its limit. Then `pushes` times (10 by default): a
// new commit on main, `git push <url> main`, timed from start to end, and the
// log's growth. Last, one push of a new tag, which the limit refuses: its
// time and what it wrote to the log.
//
// Printed beside the limits they stay under: the log bytes of a one-ref
// push against the 256 MiB a log line may hold, and the worst case of the
// limit (10,000 refs of the longest names the node takes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "node/platform/ref_limits.h"
#include "oplog/log_scan_settings.h"
#include "support/git_recording.h"
#include "support/push_bench_work.h"
#include "support/tagged_client.h"
#include "support/serving_node.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::bench::file_size_or_zero;
using orvel::bench::load_average;
using orvel::bench::must;
using orvel::bench::make_tagged_client;
using orvel::bench::median;
using orvel::bench::push_every_ref;
using orvel::bench::timed_main_pushes;
using orvel::bench::run;

struct Figures {
  std::vector<double> push_seconds;
  uintmax_t log_bytes_per_push = 0;
  double refused_seconds = 0;
  uintmax_t refused_log_bytes = 0;
  bool refused_named_limit = false;
};

Figures run_side(const fs::path& work, const std::string& name, const fs::path& client_template, int pushes) {
  const fs::path root = work / name;
  const fs::path client = work / (name + "-client");
  fs::create_directories(root);
  fs::copy(client_template, client, fs::copy_options::recursive);
  const fs::path keys = work / (name + ".keys");
  std::ofstream(keys) << "";
  orvel::testing::ServingNode node({root.string(), "0", "--create", "bench/push.git", "--keys-file", keys.string()},
                                   work.string());
  if (node.port() == 0) {
    std::fprintf(stderr, "the node did not start: %s\n", node.err().c_str());
    std::exit(1);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/bench/push.git";
  push_every_ref(client, url, node, name);
  Figures f;
  const fs::path log = root / ".orvel" / "ops.jsonl";
  const uintmax_t before = file_size_or_zero(log);
  f.push_seconds = timed_main_pushes(client, url, pushes, node, name);
  f.log_bytes_per_push = (file_size_or_zero(log) - before) / static_cast<uintmax_t>(std::max(1, pushes));

  // One more ref: refused by the limit, before anything is recorded.
  must(run({"git", "-C", client.string(), "tag", "one-too-many"}), "git tag");
  const uintmax_t before_refused = file_size_or_zero(log);
  const auto t0 = Clock::now();
  const int rc = run({"git", "-C", client.string(), "push", "-q", url, "refs/tags/one-too-many"}, "",
                     "/dev/null");
  f.refused_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.refused_log_bytes = file_size_or_zero(log) - before_refused;
  f.refused_named_limit = rc != 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int pushes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::optional<orvel::bench::WorkDir> made =
      orvel::bench::make_work_dir(argc > 2 ? argv[2] : nullptr, "orvel-ref-limit-push-bench");
  if (!made) return 1;
  const fs::path work = made->path;
  const int refs = static_cast<int>(orvel::kDefaultRepoRefLimit);
  std::printf("load average before: %s (%u cores)\n", load_average().c_str(), std::thread::hardware_concurrency());

  const double line_mib = static_cast<double>(orvel::kMaxLogLineBytes) / (1 << 20);
  const double worst_mb =
      static_cast<double>(orvel::kDefaultRepoRefLimit * orvel::max_attested_ref_line_bytes()) / 1e6;
  bool met = true;
  for (bool long_names : {false, true}) {
    const std::string what = long_names ? "long" : "short";
    const fs::path client = work / ("client-" + what);
    make_tagged_client(client, refs - 1, long_names);
    std::printf("%d refs (main and %d tags) with %s names...\n", refs, refs - 1, what.c_str());
    std::fflush(stdout);
    Figures f = run_side(work, "node-" + what, client, pushes);
    const double mb = static_cast<double>(f.log_bytes_per_push) / 1e6;
    const bool fits = f.log_bytes_per_push < orvel::kMaxLogLineBytes / 2;
    met = met && fits && f.refused_named_limit && f.refused_log_bytes == 0;
    std::printf("  one-ref push at the limit: %.1f MB of log, median %.2f s (of %d)\n", mb,
                median(f.push_seconds), pushes);
    std::printf("    log line limit %.0f MiB; the limit's worst case (longest names) %.0f MB   %s\n", line_mib,
                worst_mb, fits ? "within half a line" : "MISSED");
    std::printf("  one new ref past the limit: refused %s in %.2f s, %ju bytes of log\n",
                f.refused_named_limit ? "yes" : "NO", f.refused_seconds, f.refused_log_bytes);
  }
  std::printf("\nload average after: %s\n", load_average().c_str());
  if (!made->kept) fs::remove_all(work);
  return met ? 0 : 2;
}
