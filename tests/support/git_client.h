// The git client the node tests drive: the real git, run with a fixed
// identity and default branch so commits need no user configuration.
//
//   git(work, {"commit", "-q", "-m", "one"})   // git -c ... -C work commit ...
//   git("", {"init", "-q", dir})               // no -C
//   git_out(work, {"rev-parse", "HEAD"})       // its output, trailing line feeds cut
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/http/http_test_support.h"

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

}  // namespace orvel::testing
