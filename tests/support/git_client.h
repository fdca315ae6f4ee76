// The git client the node tests drive: the real git, run with a fixed
// identity and default branch so commits need no user configuration.
//
//   git(work, {"commit", "-q", "-m", "one"})   // git -c ... -C work commit ...
//   git("", {"init", "-q", dir})               // no -C
//   git_out(work, {"rev-parse", "HEAD"})       // its output, trailing line feeds cut
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/http/http_test_support.h"
#include "oplog/content_hash.h"

namespace orvel::testing {

inline http::testing::ProgramResult git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c",
                                   "init.defaultBranch=main"};
  if (!dir.empty()) argv.insert(argv.end(), {"-C", dir});
  argv.insert(argv.end(), args.begin(), args.end());
  return http::testing::run_program(argv);
}

// What git prints, without its trailing line feeds; a failed run fails the test.
inline std::string git_out(const std::string& dir, std::vector<std::string> args) {
  http::testing::ProgramResult r = git(dir, std::move(args));
  EXPECT_EQ(r.status, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// `count` distinct objects (blobs) written into the bare repository at
// `repo_dir`, made when it is missing, and their ids: what a signed ref op
// may name in a repository the node serves, which refuses an object the
// repository lacks. No ref is made.
inline std::vector<ContentHash> stock_objects(const std::string& repo_dir, unsigned count) {
  if (!std::filesystem::exists(repo_dir + "/HEAD")) {
    std::filesystem::create_directories(repo_dir);
    EXPECT_EQ(git("", {"init", "-q", "--bare", repo_dir}).status, 0);
  }
  std::vector<std::string> args = {"hash-object", "-w"};
  std::vector<std::string> paths;
  for (unsigned i = 0; i < count; ++i) {
    paths.push_back(repo_dir + "/stock-object-" + std::to_string(i));
    std::ofstream(paths.back(), std::ios::binary | std::ios::trunc) << "object " << i << "\n";
  }
  args.insert(args.end(), paths.begin(), paths.end());
  const std::string out = git_out(repo_dir, args);
  for (const std::string& path : paths) std::filesystem::remove(path);
  std::vector<ContentHash> ids;
  for (size_t at = 0; at + 40 <= out.size(); at += 41) {
    if (std::optional<ContentHash> id = parse_git_oid(out.substr(at, 40))) ids.push_back(*id);
  }
  EXPECT_EQ(ids.size(), count);
  return ids;
}

}  // namespace orvel::testing
