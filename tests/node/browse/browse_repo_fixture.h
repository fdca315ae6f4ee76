// Small repositories for the browser tests, made with the real git: a work
// tree under a temporary directory, commits with fixed dates, pushed into a
// bare repository <root>/<owner>/<name>.git as the node keeps them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "node/http/http_test_support.h"

namespace orvel::testing {

namespace fs = std::filesystem;

// git with a fixed identity and fixed dates, so commit ids do not depend on
// the clock or the machine.
inline http::testing::ProgramResult fixed_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"env",
                                   "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z",
                                   "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z",
                                   "git",
                                   "-c",
                                   "user.name=T",
                                   "-c",
                                   "user.email=t@example.invalid",
                                   "-c",
                                   "init.defaultBranch=main"};
  if (!dir.empty()) argv.insert(argv.end(), {"-C", dir.string()});
  argv.insert(argv.end(), args.begin(), args.end());
  return http::testing::run_program(argv);
}

inline std::string must_git(const fs::path& dir, std::vector<std::string> args) {
  http::testing::ProgramResult r = fixed_git(dir, args);
  EXPECT_EQ(r.status, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << r.err;
  return r.out;
}

// A bare repository at root/<repo>.git with a work tree beside it to commit from.
class TestRepo {
 public:
  TestRepo(const fs::path& root, const std::string& repo)
      : bare_(root / (repo + ".git")), work_(root.parent_path() / ("work-" + std::to_string(counter()++))) {
    fs::create_directories(bare_.parent_path());
    must_git("", {"init", "-q", "--bare", bare_.string()});
    must_git("", {"init", "-q", work_.string()});
  }

  const fs::path& bare() const { return bare_; }
  const fs::path& work() const { return work_; }

  // Writes the files, commits them on the current branch and pushes it.
  std::string commit(const std::map<std::string, std::string>& files, const std::string& message) {
    for (const auto& [path, text] : files) {
      fs::create_directories((work_ / path).parent_path());
      http::testing::write_file(work_ / path, text);
    }
    must_git(work_, {"add", "-A"});
    must_git(work_, {"commit", "-q", "--allow-empty", "-m", message});
    push(current_branch());
    return head();
  }

  std::string head() const {
    std::string id = must_git(work_, {"rev-parse", "HEAD"});
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  std::string current_branch() const {
    std::string b = must_git(work_, {"symbolic-ref", "--short", "HEAD"});
    if (!b.empty() && b.back() == '\n') b.pop_back();
    return b;
  }
  void branch(const std::string& name) { must_git(work_, {"checkout", "-q", "-B", name}); }
  void push(const std::string& ref) { must_git(work_, {"push", "-q", bare_.string(), ref}); }
  // Points the bare repository's HEAD at `ref` ("refs/heads/dev").
  void set_head(const std::string& ref) { must_git("", {"--git-dir", bare_.string(), "symbolic-ref", "HEAD", ref}); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path bare_;
  fs::path work_;
};

}  // namespace orvel::testing
