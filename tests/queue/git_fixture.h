// Small real git repositories made by a test, in a temporary directory that is
// removed afterwards. Every git call runs the real git with a fixed identity.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "queue/child_process.h"

namespace orvel::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-queue-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
    // Jobs may run as another user: let them reach what lies below.
    std::filesystem::permissions(path_, std::filesystem::perms::all);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, sorted.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs git in `dir`; the test fails when git does. Returns trimmed output.
inline std::string git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=tester", "-c", "user.email=tester@example.invalid",
                                "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<CapturedRun, IoError> r = run_captured(argv, process_environment(), dir);
  if (!r) {
    ADD_FAILURE() << "spawn git: " << r.error().text();
    return {};
  }
  if (!r->exited_zero()) ADD_FAILURE() << "git " << args[0] << " failed: " << r->err;
  return std::string(trim_unicode_white_space(r->out));
}

// A repository with a work tree: `main` holds a.txt (ten numbered lines) and
// b.txt; commit() writes files and commits them on the current branch.
class GitRepo {
 public:
  explicit GitRepo(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    git(dir_, {"init", "-q"});
    std::string lines;
    for (int i = 1; i <= 10; ++i) lines += "line " + std::to_string(i) + "\n";
    base_ = commit({{"a.txt", lines}, {"b.txt", "bee\n"}}, "base");
  }
  const std::string& dir() const { return dir_; }
  const std::string& base() const { return base_; }

  std::string commit(const std::vector<std::pair<std::string, std::string>>& files, const std::string& message) {
    for (const auto& [name, text] : files) write_file(dir_ + "/" + name, text);
    git(dir_, {"add", "-A"});
    git(dir_, {"commit", "-q", "-m", message});
    return git(dir_, {"rev-parse", "HEAD"});
  }
  // A commit on a new branch from `from`, then back to main.
  std::string branch_commit(const std::string& branch, const std::string& from,
                            const std::vector<std::pair<std::string, std::string>>& files) {
    git(dir_, {"checkout", "-q", "-b", branch, from});
    std::string id = commit(files, branch);
    git(dir_, {"checkout", "-q", "main"});
    return id;
  }

 private:
  std::string dir_;
  std::string base_;
};

// a.txt with line n replaced.
inline std::string lines_with(int n, const std::string& text) {
  std::string out;
  for (int i = 1; i <= 10; ++i) out += (i == n ? text : "line " + std::to_string(i)) + "\n";
  return out;
}

}  // namespace orvel::testing
