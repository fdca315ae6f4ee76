// Pushes of many refs at once, into a fresh git-only node and a fresh
// platform node (one with --keys-file, whose pre-receive hook hands every
// push to the sequencer), each figure printed beside its aim:
//
//   bench_push_refs_bench [tags] [branches] [keep-dir]
//
// The client: a repository holding just the refs it pushes, all on one
// commit, written as packed refs: `tags` lightweight tags (1,000 by default),
// pushed with `git push <url> 'refs/tags/*:refs/tags/*'`, then, in a client
// of its own, `branches` branches (10,000 by default) pushed with
// 'refs/heads/*:refs/heads/*'. Each push goes into a repository the node was
// started with (--create), on a node started for it alone; git-only and
// platform take turns. Timed: the `git push`, start to end.
//
// Aims:
//   the platform push within 3x the git-only push of the same refs, plus
//   0.5 s for the tags and 1 s for the branches
//   the platform node's log bytes per ref within 2x between the two pushes
//
// The machine's load average is printed before and after: a shared machine
// slows both sides, git's own work most of all.
#include <sys/stat.h>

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
#include "support/serving_node.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::bench::file_size_or_zero;
using orvel::bench::load_average;
using orvel::bench::must;
using orvel::bench::run;

// A client holding exactly `n` refs named `prefix`<i> on one commit.
void make_client(const fs::path& dir, const std::string& prefix, int n) {
  must(run({"git", "init", "-q", dir.string()}), "git init");
  const std::string g = dir.string();
  must(run({"git", "-C", g, "-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q",
            "--allow-empty", "-m", "one"}),
       "git commit");
  const std::string head_file = (dir / "head").string();
  must(run({"git", "-C", g, "rev-parse", "HEAD"}, "", head_file), "git rev-parse");
  std::string head;
  std::ifstream(head_file) >> head;
  fs::remove(head_file);
  // The only refs: the pushed ones (HEAD names a branch among them or none).
  must(run({"git", "-C", g, "update-ref", "-d", "HEAD"}), "git update-ref -d");
  std::ofstream packed(dir / ".git" / "packed-refs");
  packed << "# pack-refs with: peeled fully-peeled sorted \n";
  for (int i = 0; i < n; ++i) packed << head << " " << prefix << i << "\n";
}

struct Pushed {
  double seconds = 0;
  uintmax_t log_bytes = 0;  // the platform node's log growth
};

// Starts a node on a fresh root holding bench/push.git and times one push of
// `refspec` from `client` into it.
Pushed push_into_fresh_node(const fs::path& work, const std::string& name, bool platform, const fs::path& client,
                            const std::string& refspec) {
  const fs::path root = work / name;
  fs::create_directories(root);
  std::vector<std::string> args = {root.string(), "0", "--create", "bench/push.git"};
  if (platform) {
    const fs::path keys = work / (name + ".keys");
    std::ofstream(keys) << "";
    args.insert(args.end(), {"--keys-file", keys.string()});
  }
  orvel::testing::ServingNode node(args, work.string());
  if (node.port() == 0) {
    std::fprintf(stderr, "the node did not start: %s\n", node.err().c_str());
    std::exit(1);
  }
  const fs::path log = root / ".orvel" / "ops.jsonl";
  const uintmax_t log_before = file_size_or_zero(log);
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/bench/push.git";
  const auto t0 = Clock::now();
  const int rc = run({"git", "-C", client.string(), "push", "-q", url, refspec});
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "the push into the %s node failed (status %d): %s\n", name.c_str(), rc, node.err().c_str());
    std::exit(1);
  }
  return Pushed{seconds, file_size_or_zero(log) - log_before};
}

}  // namespace

int main(int argc, char** argv) {
  const int tags = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int branches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  const std::optional<orvel::bench::WorkDir> made = orvel::bench::make_work_dir(argc > 3 ? argv[3] : nullptr, "orvel-push-refs-bench");
  if (!made) return 1;
  const fs::path work = made->path;
  const bool kept = made->kept;
  std::printf("load average before: %s (%u cores)\n", load_average().c_str(), std::thread::hardware_concurrency());

  struct Size {
    std::string what;
    int refs;
    std::string prefix;
    std::string refspec;
    double slack_seconds;
    Pushed git_only, platform;
  };
  Size sizes[] = {
      {"tags", tags, "refs/tags/t", "refs/tags/*:refs/tags/*", 0.5, {}, {}},
      {"branches", branches, "refs/heads/b", "refs/heads/*:refs/heads/*", 1.0, {}, {}},
  };
  for (Size& s : sizes) {
    const fs::path client = work / ("client-" + s.what);
    make_client(client, s.prefix, s.refs);
    std::printf("%d %s: pushing into a git-only node...\n", s.refs, s.what.c_str());
    std::fflush(stdout);
    s.git_only = push_into_fresh_node(work, "git-only-" + s.what, false, client, s.refspec);
    std::printf("%d %s: pushing into a platform node...\n", s.refs, s.what.c_str());
    std::fflush(stdout);
    s.platform = push_into_fresh_node(work, "platform-" + s.what, true, client, s.refspec);
  }

  std::printf("\nload average after: %s\n\n", load_average().c_str());
  bool met = true;
  for (const Size& s : sizes) {
    const double aim = 3 * s.git_only.seconds + s.slack_seconds;
    const bool ok = s.platform.seconds <= aim;
    met = met && ok;
    std::printf("%6d %-8s  git-only %7.2f s   platform %7.2f s   aim <= %7.2f s (3x + %.1f s)  %s\n", s.refs,
                s.what.c_str(), s.git_only.seconds, s.platform.seconds, aim, s.slack_seconds, ok ? "met" : "MISSED");
  }
  const double per_ref[] = {static_cast<double>(sizes[0].platform.log_bytes) / sizes[0].refs,
                            static_cast<double>(sizes[1].platform.log_bytes) / sizes[1].refs};
  const double ratio = std::max(per_ref[0], per_ref[1]) / std::min(per_ref[0], per_ref[1]);
  const bool log_ok = ratio <= 2;
  met = met && log_ok;
  std::printf("log bytes per ref: %.0f (%d %s), %.0f (%d %s); ratio %.2f   aim <= 2.00  %s\n", per_ref[0],
              sizes[0].refs, sizes[0].what.c_str(), per_ref[1], sizes[1].refs, sizes[1].what.c_str(), ratio,
              log_ok ? "met" : "MISSED");
  if (!kept) fs::remove_all(work);
  return met ? 0 : 2;
}
