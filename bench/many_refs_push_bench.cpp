// One-ref pushes into a repository that already holds many refs: every push
// into a platform node is attested by a snapshot of the whole ref state, so
// its log entry grows with the repository, not with the push. Measured for
// 10,000 tags with short names and with names of about 900 bytes:
//
//   bench_many_refs_push_bench [tags] [pushes] [keep-dir]
//
// For each name size: a client repository holds `tags` lightweight tags and
// the branch main, all on one commit (packed refs). A fresh node per side
// (git-only: no --keys-file; platform: --keys-file, and --repo-ref-limit
// raised to the client's refs) is started with the
// repository (--create) and receives the tags, then main, in two pushes that
// are not timed. Then `pushes` times (25 by default): one new commit on main in
// the client, `git push <url> main`, timed from start to end.
//
// Aims, for each name size:
//   the platform node's resident memory 10 s after the pushes at most 64 MiB
//   above its resident memory just before them
//   the platform's median one-ref push within 3x the git-only node's median
//   one-ref push into the same repository, plus 0.5 s
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/git_recording.h"
#include "support/push_bench_work.h"
#include "support/tagged_client.h"
#include "support/serving_node.h"

namespace {

namespace fs = std::filesystem;
using orvel::bench::file_size_or_zero;
using orvel::bench::load_average;
using orvel::bench::must;
using orvel::bench::make_tagged_client;
using orvel::bench::median;
using orvel::bench::push_every_ref;
using orvel::bench::timed_main_pushes;
using orvel::bench::run;

// Resident memory of a process in bytes (VmRSS), 0 when unreadable.
double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Side {
  std::vector<double> push_seconds;
  double rss_before_mib = 0;
  double rss_after_mib = 0;
  uintmax_t log_bytes_per_push = 0;
};

// A fresh node holding the client's `refs` refs, then `pushes` one-ref
// pushes of main from a copy of the client.
Side run_side(const fs::path& work, const std::string& name, bool platform, int refs, const fs::path& client_template,
              int pushes) {
  const fs::path root = work / name;
  const fs::path client = work / (name + "-client");
  fs::create_directories(root);
  fs::copy(client_template, client, fs::copy_options::recursive);
  std::vector<std::string> args = {root.string(), "0", "--create", "bench/push.git"};
  if (platform) {
    const fs::path keys = work / (name + ".keys");
    std::ofstream(keys) << "";
    // Room for every tag and main, whatever `tags` is: what is measured is
    // a push into a repository that holds them, not the refs limit (which
    // bench_ref_limit_push_bench measures at its default).
    args.insert(args.end(), {"--keys-file", keys.string(), "--repo-ref-limit", std::to_string(refs)});
  }
  orvel::testing::ServingNode node(args, work.string());
  if (node.port() == 0) {
    std::fprintf(stderr, "the node did not start: %s\n", node.err().c_str());
    std::exit(1);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/bench/push.git";
  // The tags, then main: each push within the node's default --push-ref-limit.
  push_every_ref(client, url, node, name);
  Side side;
  const fs::path log = root / ".orvel" / "ops.jsonl";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  side.rss_before_mib = resident_mib(node.pid());
  const uintmax_t log_before = file_size_or_zero(log);
  side.push_seconds = timed_main_pushes(client, url, pushes, node, name);
  side.log_bytes_per_push = (file_size_or_zero(log) - log_before) / static_cast<uintmax_t>(std::max(1, pushes));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  side.rss_after_mib = resident_mib(node.pid());
  return side;
}

}  // namespace

int main(int argc, char** argv) {
  const int tags = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int pushes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
  const std::optional<orvel::bench::WorkDir> made = orvel::bench::make_work_dir(argc > 3 ? argv[3] : nullptr, "orvel-many-refs-push-bench");
  if (!made) return 1;
  const fs::path work = made->path;
  const bool kept = made->kept;
  std::printf("load average before: %s (%u cores)\n", load_average().c_str(), std::thread::hardware_concurrency());

  constexpr double kMemoryAimMib = 64;
  constexpr double kSlackSeconds = 0.5;
  bool met = true;
  struct Row {
    std::string what;
    Side git_only, platform;
  };
  std::vector<Row> rows;
  for (bool long_names : {false, true}) {
    const std::string what = long_names ? "long" : "short";
    const fs::path client = work / ("client-" + what);
    make_tagged_client(client, tags, long_names);
    std::printf("%d tags with %s names: git-only node...\n", tags, what.c_str());
    std::fflush(stdout);
    Row row{what, run_side(work, "git-only-" + what, false, tags + 1, client, pushes), {}};
    std::printf("%d tags with %s names: platform node...\n", tags, what.c_str());
    std::fflush(stdout);
    row.platform = run_side(work, "platform-" + what, true, tags + 1, client, pushes);
    rows.push_back(row);
  }

  std::printf("\nload average after: %s\n\n", load_average().c_str());
  for (const Row& r : rows) {
    const double grown = r.platform.rss_after_mib - r.platform.rss_before_mib;
    const bool memory_ok = grown <= kMemoryAimMib;
    const double git_only = median(r.git_only.push_seconds);
    const double platform = median(r.platform.push_seconds);
    const double aim = 3 * git_only + kSlackSeconds;
    const bool time_ok = platform <= aim;
    met = met && memory_ok && time_ok;
    std::printf("%d tags, %s names, %d one-ref pushes (platform log %.1f MB a push):\n", tags, r.what.c_str(),
                pushes, static_cast<double>(r.platform.log_bytes_per_push) / 1e6);
    std::printf("  resident memory %.1f -> %.1f MiB 10 s after, grew %.1f MiB   aim <= %.0f MiB  %s\n",
                r.platform.rss_before_mib, r.platform.rss_after_mib, grown, kMemoryAimMib,
                memory_ok ? "met" : "MISSED");
    std::printf("  one-ref push (median): git-only %.2f s, platform %.2f s   aim <= %.2f s (3x + %.1f s)  %s\n",
                git_only, platform, aim, kSlackSeconds, time_ok ? "met" : "MISSED");
  }
  if (!kept) fs::remove_all(work);
  return met ? 0 : 2;
}
