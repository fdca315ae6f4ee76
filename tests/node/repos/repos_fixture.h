// Fixtures of the repository tests: git run as the test's own child, work
// trees with commits, and a gateway rig that serves a repository root over
// real HTTP on loopback the way the node's router does (the git gateway for
// git paths, a test-provided answer for the hook's callbacks).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "node/http/http_test_support.h"
#include "node/http/limited_body.h"
#include "node/http/request_headers.h"
#include "node/http/response_senders.h"
#include "node/repos/git_gateway.h"
#include "node/repos/repo_setup.h"

namespace orvel::testing {

using http::testing::ProgramResult;
using http::testing::run_program;
using http::testing::TempDir;
namespace fs = std::filesystem;

// git with `args` in `dir` (no -C when dir is empty). Commits are made by a
// fixed identity so no configuration of the machine is needed.
inline ProgramResult git_in(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                   "-c", "init.defaultBranch=main", "-c", "protocol.version=0"};
  if (!dir.empty()) {
    argv.push_back("-C");
    argv.push_back(dir);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// Trimmed standard output of a git run that must succeed.
inline std::string git_ok(const std::string& dir, std::vector<std::string> args) {
  ProgramResult r = git_in(dir, args);
  EXPECT_EQ(r.status, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// A work tree at `dir` with `commits` commits on main; gives the head's id.
inline std::string make_work_tree(const std::string& dir, int commits) {
  git_ok("", {"init", "-q", dir});
  for (int i = 0; i < commits; ++i) {
    http::testing::write_file(fs::path(dir) / ("file" + std::to_string(i % 3) + ".txt"),
                              "content " + std::to_string(i) + "\n");
    git_ok(dir, {"add", "-A"});
    git_ok(dir, {"commit", "-q", "-m", "commit " + std::to_string(i)});
  }
  return git_ok(dir, {"rev-parse", "HEAD"});
}

inline std::string add_commit(const std::string& dir, const std::string& text) {
  http::testing::write_file(fs::path(dir) / "more.txt", text);
  git_ok(dir, {"add", "-A"});
  git_ok(dir, {"commit", "-q", "-m", text});
  return git_ok(dir, {"rev-parse", "HEAD"});
}

// `count` more commits on the current branch of a work tree, made by one
// `git fast-import` run and dated after every commit made so far (so they
// are the first a fetch negotiation offers); gives the new head.
inline std::string add_commits_fast(const std::string& dir, int count) {
  const std::string parent = git_ok(dir, {"rev-parse", "HEAD"});
  const std::string branch = git_ok(dir, {"symbolic-ref", "HEAD"});
  std::string stream;
  for (int i = 0; i < count; ++i) {
    const std::string data = "fast " + std::to_string(i) + "\n";
    stream += "commit " + branch + "\nmark :" + std::to_string(i + 1) +
              "\ncommitter Test <test@example.invalid> " + std::to_string(::time(nullptr) + 100 + i) +
              " +0000\ndata 4\nfast\n";
    stream += i == 0 ? "from " + parent + "\n" : "from :" + std::to_string(i) + "\n";
    stream += "M 644 inline fast.txt\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
  }
  http::testing::RunningProgram importer({"git", "-C", dir, "fast-import", "--quiet", "--force"});
  importer.write_stdin(stream);
  ProgramResult r = importer.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  git_ok(dir, {"reset", "-q", "--hard"});
  return git_ok(dir, {"rev-parse", "HEAD"});
}

// A commit of `bytes` bytes that do not compress (a fixed pseudo-random
// sequence), so the pack that carries it is about that large; gives its id.
inline std::string add_incompressible_commit(const std::string& dir, size_t bytes) {
  std::string data(bytes, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  http::testing::write_file(fs::path(dir) / "blob.bin", data);
  git_ok(dir, {"add", "-A"});
  git_ok(dir, {"commit", "-q", "-m", "incompressible"});
  return git_ok(dir, {"rev-parse", "HEAD"});
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One hook callback as the rig's receiver saw it.
struct Callback {
  std::string path;  // "/api/git-update" or "/api/git-abort"
  std::string token;
  std::string body;
};

// A repository root served over real HTTP: git paths through
// route_git_gateway with `context` (root and port filled in by the rig), the
// hook's callbacks to `answer` (default 200 {"ok":true}).
class GatewayRig {
 public:
  using Answer = std::function<ApiReply(const Callback&)>;

  GatewayRig()
      : server_([this](http::RequestPtr request) { handle(std::move(request)); }, http::HttpServerLimits{}) {
    root = (tmp.path() / "repos").string();
    fs::create_directories(root);
    context.root = root;
    context.port = server_.port();
    context.internal_token = "1e-test-token";
  }

  std::string url(const std::string& repo) const { return server_.url("/" + repo); }

  std::vector<Callback> callbacks() {
    std::lock_guard<std::mutex> hold(mutex_);
    return callbacks_;
  }
  void set_answer(Answer a) {
    std::lock_guard<std::mutex> hold(mutex_);
    answer_ = std::move(a);
  }
  // What route_git_gateway returned, per request, in order.
  std::vector<std::string> outcomes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outcomes_;
  }

  TempDir tmp;
  std::string root;
  GitGatewayContext context;

 private:
  void handle(http::RequestPtr request) {
    const std::string target = request->target();
    if (target.starts_with("/api/git-update") || target.starts_with("/api/git-abort")) {
      Callback cb{target.substr(0, target.find('?')), http::header_value(request->headers(), "X-Orvel-Internal").value_or(""),
                  ""};
      http::LimitedBody body = http::read_limited_body(request->body(), 0);
      if (body.body()) cb.body = body.body()->bytes;
      Answer answer;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        callbacks_.push_back(cb);
        answer = answer_;
      }
      ApiReply reply = answer ? answer(cb) : ApiReply{200, R"({"ok":true})"};
      (void)http::send_json(std::move(request), reply.status, reply.body);
      return;
    }
    Result<http::SendOutcome, IoError> outcome = route_git_gateway(context, std::move(request));
    std::lock_guard<std::mutex> hold(mutex_);
    if (!outcome) {
      outcomes_.push_back("error: " + outcome.error().text());
    } else if (outcome->is_written()) {
      outcomes_.push_back(std::to_string(outcome->status()));
    } else {
      outcomes_.push_back("failed: " + outcome->error()->text());
    }
  }

  std::mutex mutex_;
  std::vector<Callback> callbacks_;
  std::vector<std::string> outcomes_;
  Answer answer_;
  http::testing::ServerRig server_;
};

}  // namespace orvel::testing
