// Fixtures for the offline modes: real git repositories filled by pushes from
// a scratch clone, op logs of SetRef ops signed with a real Ed25519 key, and
// the built orvel-node run as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/portable/export_git.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "oplog/signatures.h"
#include "support/op_log_fixture.h"
#include "view/op_encode.h"
#include "view/view_op.h"

extern char** environ;

namespace orvel::testing {

// A tmpfs mounted on a directory (made if missing) for as long as the object
// lives; none where this process may not mount (the tests then skip).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& dir, unsigned long flags = 0) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", flags, "size=64m,mode=0750") == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Empties the volume (the mount point itself stays).
  void clear() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// git's output with surrounding white space trimmed; a failure fails the test.
inline std::string git(const std::vector<std::string>& args, const std::string& cwd) {
  Result<std::string, std::string> out = run_export_git(args, cwd);
  EXPECT_TRUE(out.ok()) << (out ? std::string() : out.error());
  if (!out) return {};
  std::string s = std::move(*out);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The refs of a repository as "<oid> <name>" lines.
inline std::string refs_of(const std::string& repo) {
  return git({"for-each-ref", "--format=%(objectname) %(refname)"}, repo);
}

inline void make_bare_repo(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  git({"init", "--bare", "--quiet", "--", path}, ".");
}

// A scratch clone that makes commits and pushes them to the repositories under test.
class GitWork {
 public:
  explicit GitWork(const std::string& dir) : dir_(dir) {
    git({"init", "--quiet", "--", dir_}, ".");
    git({"config", "user.name", "Fixture"}, dir_);
    git({"config", "user.email", "fixture@example.invalid"}, dir_);
  }
  // A new commit of the empty tree on top of the last one; returns its object id.
  std::string commit(const std::string& message) {
    std::vector<std::string> args = {"commit-tree", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", message};
    if (!last_.empty()) args.insert(args.end(), {"-p", last_});
    last_ = git(args, dir_);
    return last_;
  }
  // Pushes "<oid>:<ref>" refspecs, forced.
  void push(const std::string& repo, const std::vector<std::string>& refspecs) {
    std::vector<std::string> args = {"push", "--quiet", "--force", "--", repo};
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    git(args, dir_);
  }

 private:
  std::string dir_;
  std::string last_;
};

// A log of ops signed with the Ed25519 key of a fixed seed, chained as the sequencer writes them.
class SignedLog {
 public:
  SignedLog() : key_(node_signing_key(std::string(32, '\x07'))) {}

  // "repo:ref" set to the commit, with the compare-and-swap value when given.
  void set_ref(const std::string& key, const std::string& oid, const std::optional<std::string>& prev = {}) {
    op::SetRef set;
    set.name = key;
    set.commit = *parse_git_oid(oid);
    if (prev) set.prev = *parse_git_oid(*prev);
    ViewOp op;
    op.kind = std::move(set);
    append_payload(encode_view_op(op));
  }
  // Any payload, signed as it stands.
  void append_payload(const std::string& payload) {
    OpEntry e;
    e.parent = head_;
    e.seq = entries_.size();
    e.workspace = "ops/agent";
    e.payload = payload;
    e.author_sig = sign_payload(key_, e.workspace, payload);
    bytes_ += line_of(e);
    head_ = entry_hash(e);
    entries_.push_back(std::move(e));
  }

  const std::string& bytes() const { return bytes_; }
  const std::vector<OpEntry>& entries() const { return entries_; }
  std::string head_text() const { return head_ ? digest_text(*head_) : std::string(); }

 private:
  NodeKeyPair key_;
  std::string bytes_;
  std::optional<ContentHash> head_;
  std::vector<OpEntry> entries_;
};

struct NodeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with exactly these arguments in `cwd`, collecting both
// streams; `extra_env` ("NAME=value") is added to the test's environment.
// A process ended by a signal has status -1.
inline NodeRun run_collecting(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd = ".", const std::vector<std::string>& extra_env = {}) {
  NodeRun result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string binary = program;
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0) {
      if (::poll(fds, 2, 60000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

// The built orvel-node run as run_collecting runs a program.
inline NodeRun run_node_binary(const std::vector<std::string>& args, const std::string& cwd = ".",
                               const std::vector<std::string>& extra_env = {}) {
  return run_collecting(std::filesystem::absolute(ORVEL_NODE_BINARY).string(), args, cwd, extra_env);
}

// The built orvel-node as the first process of a new pid namespace (pid 1,
// as a container's entrypoint runs), through unshare(1). Nothing when this
// machine cannot make one (not root, or no unshare).
inline std::optional<NodeRun> run_node_as_pid_one(const std::vector<std::string>& args, const std::string& cwd = ".",
                                                  const std::vector<std::string>& extra_env = {}) {
  static const bool works = [] {
    if (::access("/usr/bin/unshare", X_OK) != 0) return false;
    NodeRun probe = run_collecting("/usr/bin/unshare", {"-p", "-f", "--", "/bin/true"});
    return probe.status == 0;
  }();
  if (!works) return std::nullopt;
  std::vector<std::string> wrapped = {"-p", "-f", "--", std::filesystem::absolute(ORVEL_NODE_BINARY).string()};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return run_collecting("/usr/bin/unshare", wrapped, cwd, extra_env);
}

// Standard error without the progress lines a slow run prints ("export: 3 of 9
// repositories bundled"), which come and go with the machine's speed.
inline std::string without_progress(const std::string& err) {
  std::string out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    size_t end = nl == std::string::npos ? err.size() : nl + 1;
    std::string_view line = std::string_view(err).substr(pos, end - pos);
    if (!line.starts_with("export: ") && !line.starts_with("import: ") && !line.starts_with("verify-export: "))
      out.append(line);
    pos = end;
  }
  return out;
}

// Every path below `dir` (files and directories, links not followed), relative and sorted.
inline std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A node's root under `base`/root, with its repositories and a signed log:
//   acme/site.git         main at c2 (the log sets c1, then moves it to c2), topic at t1,
//                         and the tag v1, which the log does not name; HEAD names main
//   infra/core/tools.git  main at x1; HEAD names main
//   empty.git             no refs; HEAD names the unborn branch trunk
// and under .orvel the log, node.fingerprint, refs.snapshot and the files an
// export leaves behind (node.key, wdlock, lag.jsonl). `work_dir` is the
// scratch clone that made the commits.
struct SampleNode {
  static SampleNode build(const std::string& base) {
    SampleNode n;
    n.root = base + "/root";
    n.work_dir = base + "/work";
    n.site = n.root + "/acme/site.git";
    n.tools = n.root + "/infra/core/tools.git";
    for (const std::string& repo : {n.site, n.tools, n.root + "/empty.git"}) make_bare_repo(repo);
    GitWork work(n.work_dir);
    n.c1 = work.commit("one");
    n.c2 = work.commit("two");
    n.t1 = work.commit("topic");
    n.x1 = work.commit("tools");
    work.push(n.site, {n.c2 + ":refs/heads/main", n.t1 + ":refs/heads/topic", n.c1 + ":refs/tags/v1"});
    work.push(n.tools, {n.x1 + ":refs/heads/main"});
    git({"symbolic-ref", "HEAD", "refs/heads/main"}, n.site);
    git({"symbolic-ref", "HEAD", "refs/heads/main"}, n.tools);
    git({"symbolic-ref", "HEAD", "refs/heads/trunk"}, n.root + "/empty.git");
    n.log.set_ref("acme/site.git:refs/heads/main", n.c1);
    n.log.set_ref("acme/site.git:refs/heads/main", n.c2, n.c1);
    n.log.set_ref("acme/site.git:refs/heads/topic", n.t1);
    n.log.set_ref("infra/core/tools.git:refs/heads/main", n.x1);
    std::filesystem::create_directories(n.root + "/.orvel");
    write_file(n.root + "/.orvel/ops.jsonl", n.log.bytes());
    write_file(n.root + "/.orvel/node.fingerprint", "1e-fingerprint\n");
    write_file(n.root + "/.orvel/refs.snapshot", "{\"snapshot\":1}\n");
    write_file(n.root + "/.orvel/node.key", std::string(32, '\x01'));
    write_file(n.root + "/.orvel/wdlock", "123\n");
    write_file(n.root + "/.orvel/lag.jsonl", "");
    return n;
  }

  // The same node with its root copied to `base`/root.
  SampleNode copy_into(const std::string& base) const {
    SampleNode n = *this;
    n.root = base + "/root";
    n.site = n.root + "/acme/site.git";
    n.tools = n.root + "/infra/core/tools.git";
    std::filesystem::copy(root, n.root, std::filesystem::copy_options::recursive);
    return n;
  }

  std::string root;
  std::string work_dir;
  std::string site, tools;
  SignedLog log;
  std::string c1, c2, t1, x1;
};

// One SampleNode per test program, built on first use; tests work on copies.
inline const SampleNode& shared_sample_node() {
  static ScratchDir* dir = new ScratchDir();  // lives until the process ends
  static const SampleNode node = SampleNode::build(dir->path());
  return node;
}

}  // namespace orvel::testing
