// For the benchmarks that push one ref from a client holding many tags: the
// tag names, a commit made in the client, the client itself, its pushes and
// the median of the timed ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "git_recording.h"
#include "push_bench_work.h"

namespace orvel::bench {

// The tag name of tag i: short ("refs/tags/t17"), or about 900 bytes made
// of path components under the file system's 255-byte limit on one name
// (the receiving git writes loose refs).
inline std::string tag_name(int i, bool long_names) {
  if (!long_names) return "refs/tags/t" + std::to_string(i);
  std::string name = "refs/tags";
  for (char c : {'a', 'b', 'c', 'd'}) name += "/" + std::string(220, c);
  return name + "/t" + std::to_string(i);
}

// Commits nothing new in the work tree `dir` and answers the commit's id.
inline std::string git_commit(const std::filesystem::path& dir, const std::string& message) {
  const std::string g = dir.string();
  must(run({"git", "-C", g, "-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q",
            "--allow-empty", "-m", message}),
       "git commit");
  const std::string head_file = (dir / ".git" / "bench-head").string();
  must(run({"git", "-C", g, "rev-parse", "HEAD"}, "", head_file), "git rev-parse");
  std::string head;
  std::ifstream(head_file) >> head;
  std::filesystem::remove(head_file);
  return head;
}

// A client holding `tags` tags (written straight into packed-refs) and main,
// all on its first commit.
inline void make_tagged_client(const std::filesystem::path& dir, int tags, bool long_names) {
  must(run({"git", "init", "-q", "-b", "main", dir.string()}), "git init");
  const std::string head = git_commit(dir, "one");
  std::ofstream packed(dir / ".git" / "packed-refs");
  packed << "# pack-refs with: peeled fully-peeled sorted \n";
  std::vector<std::string> names;
  for (int i = 0; i < tags; ++i) names.push_back(tag_name(i, long_names));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) packed << head << " " << n << "\n";
}

// Pushes the client's tags, then main, into the node at `url` (not timed):
// the node then holds every ref of the client. Ends the run if either fails.
inline void push_every_ref(const std::filesystem::path& client, const std::string& url,
                           orvel::testing::ServingNode& node, const std::string& name) {
  if (run({"git", "-C", client.string(), "push", "-q", url, "refs/tags/*:refs/tags/*"}) != 0 ||
      run({"git", "-C", client.string(), "push", "-q", url, "main"}) != 0) {
    std::fprintf(stderr, "filling the %s node failed: %s\n", name.c_str(), node.err().c_str());
    std::exit(1);
  }
}

// `pushes` times: a new commit on main, then `git push <url> main`, timed
// from start to end. Answers the times in seconds; ends the run if a push fails.
inline std::vector<double> timed_main_pushes(const std::filesystem::path& client, const std::string& url, int pushes,
                                             orvel::testing::ServingNode& node, const std::string& name) {
  std::vector<double> seconds;
  for (int i = 0; i < pushes; ++i) {
    git_commit(client, "push " + std::to_string(i));
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = run({"git", "-C", client.string(), "push", "-q", url, "main"});
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (rc != 0) {
      std::fprintf(stderr, "push %d into the %s node failed (status %d): %s\n", i, name.c_str(), rc,
                   node.err().c_str());
      std::exit(1);
    }
  }
  return seconds;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace orvel::bench
