// A node's merge queue without the HTTP server: a running platform (real
// sequencer and op log), a bare repository "o/r.git" under a repository root
// whose refs reach the view the way pushes do (through the hook callback),
// a CI script, and handle_queue_run called as the dispatcher calls it.
//
// The CI script fails when ci.txt holds FAIL, sleeps (with a child that
// writes its pid) when sleep.txt exists, and writes what it sees (its uid,
// pid and process group, environment, descriptors, HOME and HOME's entries,
// whether it could read the file $KEY) to $LOG_DIR/<worktree name>.log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "node/mergequeue/queue_run.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/platform_rig.h"
#include "queue/child_process.h"
#include "queue/differential_command.h"

namespace orvel::testing {

inline constexpr const char* kCiScript = R"SH(#!/bin/sh
name=$(basename "$PWD")
ls /proc/self/fd > "$LOG_DIR/$name.fds"
{
  echo "uid=$(id -u)"
  echo "pid=$$"
  echo "pgid=$(cut -d' ' -f5 /proc/$$/stat)"
  env | sort | sed 's/^/env:/'
  sed 's/^/fd:/' "$LOG_DIR/$name.fds"
  echo "homedir=$HOME"
  ls -A "$HOME" | sed 's/^/home:/'
  if cat "$KEY" >/dev/null 2>&1; then echo "key=read"; else echo "key=refused"; fi
} > "$LOG_DIR/$name.log"
if [ -f sleep.txt ]; then
  sh -c 'echo $$ > "$LOG_DIR/child.pid"; exec sleep 600' &
  sleep 600
fi
if grep -q FAIL ci.txt 2>/dev/null; then exit 1; fi
exit 0
)SH";

// A directory every user may enter (jobs run as another user under root).
class OpenDir {
 public:
  OpenDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-queuenode-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    std::filesystem::permissions(path_, std::filesystem::perms::all);
  }
  ~OpenDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void put_file(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary) << text; }
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of the entries of a directory; none when it cannot be read.
inline std::vector<std::string> entries_of(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Running, or stopped but not yet ended; a zombie that waits for a reaper
// has ended.
inline bool process_lives(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// git in `dir` without the test's own GIT_ variables; fails the test when git does.
inline std::string run_git_in(const std::string& dir, std::vector<std::string> args, bool expect_ok = true) {
  std::vector<std::string> argv{"git", "-c", "user.name=tester", "-c", "user.email=tester@example.invalid",
                                "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvList env;
  for (std::string& e : process_environment())
    if (e.rfind("GIT_", 0) != 0) env.push_back(std::move(e));
  Result<CapturedRun, IoError> r = run_captured(argv, env, dir);
  if (!r) {
    ADD_FAILURE() << "spawn git: " << r.error().text();
    return {};
  }
  if (expect_ok && !r->exited_zero()) ADD_FAILURE() << "git " << args[0] << " failed: " << r->err;
  return std::string(trim_unicode_white_space(r->out));
}

// A bare repository under the root with a work clone to make commits in.
class QueueRepo {
 public:
  QueueRepo(std::string root, std::string name, std::string scratch)
      : name_(std::move(name)), bare_(root + "/" + name_), work_(std::move(scratch)) {
    std::filesystem::create_directories(bare_);
    run_git_in(bare_, {"init", "-q", "--bare"});
    std::filesystem::create_directories(work_);
    run_git_in(work_, {"init", "-q"});
    std::string lines;
    for (int i = 1; i <= 10; ++i) lines += "line " + std::to_string(i) + "\n";
    base_ = commit_on(std::nullopt, {{"a.txt", lines}}, "base");
    run_git_in(work_, {"push", "-q", bare_, base_ + ":refs/heads/main"});
  }
  const std::string& name() const { return name_; }
  const std::string& bare() const { return bare_; }
  const std::string& work() const { return work_; }
  const std::string& base() const { return base_; }

  // A commit on top of `parent` (the base when absent) with the files.
  std::string commit_on(std::optional<std::string> parent,
                        const std::vector<std::pair<std::string, std::string>>& files, const std::string& message) {
    if (parent) run_git_in(work_, {"checkout", "-q", "--detach", *parent});
    else if (!base_.empty()) run_git_in(work_, {"checkout", "-q", "--detach", base_});
    for (const auto& [path, text] : files) put_file(work_ + "/" + path, text);
    run_git_in(work_, {"add", "-A"});
    run_git_in(work_, {"commit", "-q", "--allow-empty", "-m", message});
    return run_git_in(work_, {"rev-parse", "HEAD"});
  }
  // a.txt of the base with line n replaced.
  std::string edit_line(int n, const std::string& text, const std::string& message,
                        std::vector<std::pair<std::string, std::string>> more = {}) {
    std::string lines;
    for (int i = 1; i <= 10; ++i) lines += (i == n ? text : "line " + std::to_string(i)) + "\n";
    more.insert(more.begin(), {"a.txt", lines});
    return commit_on(std::nullopt, more, message);
  }
  std::string git_ref(const std::string& ref) { return run_git_in(bare_, {"rev-parse", "--verify", "-q", ref}, false); }

 private:
  std::string name_;
  std::string bare_;
  std::string work_;
  std::string base_;
};

class QueueNodeTest : public ::testing::Test {
 protected:
  QueueNodeTest() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(logs());
    std::filesystem::permissions(logs(), std::filesystem::perms::all);
    put_file(dir / "ci.sh", kCiScript, true);
    put_file(root() + "/.orvel/node.key", "secret");
    ::chmod((root() + "/.orvel").c_str(), 0700);
    ::chmod((root() + "/.orvel/node.key").c_str(), 0600);
    command.program = dir / "ci.sh";
    command.env = {{"LOG_DIR", logs()}, {"KEY", root() + "/.orvel/node.key"}};
    command.digest = "1e-test";
    in_flight = std::make_shared<InFlightTargets>();
  }

  std::string root() const { return dir / "root"; }
  std::string logs() const { return dir / "logs"; }
  std::string queue_tree() const { return dir / "queue"; }

  QueueRepo& repo() {
    if (!repo_) {
      repo_ = std::make_unique<QueueRepo>(root(), "o/r.git", dir / "work");
      record(repo_->name(), "refs/heads/main", "", repo_->base());
    }
    return *repo_;
  }

  // Records a pushed ref in the view, as the pre-receive hook does.
  void record(const std::string& repo_name, const std::string& ref, const std::string& old_oid,
              const std::string& new_oid) {
    nlohmann::json b = {{"repo", repo_name}, {"refname", ref},      {"old", old_oid.empty() ? std::string(40, '0') : old_oid},
                        {"new", new_oid},    {"user", "alice"},     {"cert_status", ""},
                        {"signer", ""}};
    ApiReply r = handle_git_update(*rig.platform, default_governance_services(), b.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A proposal: the commit pushed to refs/for/main/<topic> in git and the view.
  void propose(const std::string& topic, const std::string& commit) {
    run_git_in(repo().work(), {"push", "-q", "-f", repo().bare(), commit + ":refs/for/main/" + topic});
    record(repo().name(), "refs/for/main/" + topic, "", commit);
  }

  ApiReply run(const std::string& body) {
    QueueSettings settings{std::make_shared<const DifferentialCommand>(command), queue_tree()};
    QueueRunRequest request{root(), &settings, in_flight};
    return handle_queue_run(*rig.platform, request, body);
  }
  ApiReply run_main() { return run(R"({"repo":"o/r.git","branch":"main"})"); }

  static nlohmann::json doc(const ApiReply& r) { return nlohmann::json::parse(r.body); }

  // The node's ops on "node/queue", decoded, oldest first.
  std::vector<LandedRecord> queue_ops() const {
    std::vector<LandedRecord> out;
    for (LandedRecord& r : rig.landed())
      if (r.channel == "node/queue") out.push_back(std::move(r));
    return out;
  }

  std::string view_ref(const std::string& key) const {
    auto refs = rig.refs();
    auto it = refs.find(key);
    return it == refs.end() ? std::string() : git_oid_hex(it->second).value_or("");
  }

  OpenDir dir;
  PlatformRig rig;
  DifferentialCommand command;
  std::shared_ptr<InFlightTargets> in_flight;
  std::unique_ptr<QueueRepo> repo_;
};

}  // namespace orvel::testing
