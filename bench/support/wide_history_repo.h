// The repository of the page benchmarks, written by one `git fast-import`
// run: `commits` commits, each changing one file picked by a fixed
// pseudo-random sequence, over a root of 200 entries (20 directories of 5
// files, 179 files and README.md). Only the first commit writes README.md,
// so the last commit of every root entry is known only after a walk of the
// whole history.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git_recording.h"

namespace orvel::bench {

inline void make_wide_history_repo(const std::filesystem::path& repo, int commits) {
  constexpr int kDirectories = 20;
  constexpr int kFilesPerDirectory = 5;
  constexpr int kRootFiles = 179;  // with the directories and README.md: 200 entries
  std::filesystem::create_directories(repo.parent_path());
  if (run({"git", "init", "-q", "--bare", "--initial-branch=main", repo.string()}) != 0) std::exit(1);
  std::vector<std::string> paths;
  for (int d = 0; d < kDirectories; ++d) {
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      paths.push_back("dir" + std::to_string(d) + "/file" + std::to_string(f) + ".c");
    }
  }
  for (int f = 0; f < kRootFiles; ++f) paths.push_back("file" + std::to_string(f) + ".txt");
  std::string readme = "# Bench\n\nA repository for the page benchmarks.\n\n";
  for (int i = 0; i < 40; ++i) {
    readme += "- item " + std::to_string(i) + " with [a link](dir" + std::to_string(i % kDirectories) + ")\n";
  }
  auto blob_data = [](const std::string& bytes) { return "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; };
  std::string stream;
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < commits; ++i) {
    const std::string stamp = " <b@example.invalid> " + std::to_string(1600000000 + i * 60) + " +0000\n";
    stream += "commit refs/heads/main\nauthor B" + stamp + "committer B" + stamp;
    stream += blob_data("change " + std::to_string(i) + "\n");
    if (i == 0) {
      for (const std::string& p : paths) stream += "M 100644 inline " + p + "\n" + blob_data("first\n");
      stream += "M 100644 inline README.md\n" + blob_data(readme);
    } else {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::string& p = paths[(seed >> 33) % paths.size()];
      stream += "M 100644 inline " + p + "\n" + blob_data("change " + std::to_string(i) + "\n");
    }
    stream += "\n";
  }
  if (run({"git", "--git-dir", repo.string(), "fast-import", "--quiet"}, stream) != 0) std::exit(1);
}

}  // namespace orvel::bench
