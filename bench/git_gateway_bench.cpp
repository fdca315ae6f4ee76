// Clone and push of a generated repository through the node's git gateway,
// beside git's own local transport, in the same run.
//
// The repository: N commits (default 10000) on main, each rewriting one of
// 100 files with fresh random bytes, about M MB of incompressible blobs in
// all (default 50). It is made once with `git fast-import`.
//
// Through the node: the node's HTTP server on 127.0.0.1 and, per request,
// its git gateway (classification, repository check, `git http-backend`
// streamed to the client) with the platform on: the repository carries the
// node's pre-receive hook, and every pushed ref goes through /api/git-update
// to a running sequencer over a real op log before git moves it.
//
//   clone  `git clone --no-checkout http://127.0.0.1:<port>/bench.git`
//          beside `git clone --no-checkout --no-local <path>`
//   push   `git push <url> main` into a fresh repository created by the node
//          beside the same push into a fresh local bare repository (path)
//
// Runs alternate between the two sides; the median of each is reported with
// the ratio. Aims: clone within 1.2x, push within 1.5x.
//
//   bench_git_gateway_bench [commits] [megabytes] [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include "node/http/http_server.h"
#include "node/http/limited_body.h"
#include "node/http/request_headers.h"
#include "node/http/response_senders.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/platform_state.h"
#include "node/repos/git_gateway.h"
#include "node/repos/repo_setup.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::vector<std::string>& argv, const std::string& input_file = "") {
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input_file.empty()) posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "bench: %s failed (%d)\n", what, rc);
    std::exit(1);
  }
}

double seconds_of(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  must(run(argv), argv.size() > 1 ? argv[1].c_str() : "command");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fast-import stream of the generated history.
void write_history(const std::string& path, int commits, int megabytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  const size_t blob = static_cast<size_t>(megabytes) * 1024 * 1024 / static_cast<size_t>(commits);
  std::string data(blob, '\0');
  for (int i = 0; i < commits; ++i) {
    for (size_t j = 0; j < blob; j += 8) {
      uint64_t r = random();
      std::memcpy(data.data() + j, &r, std::min<size_t>(8, blob - j));
    }
    out << "commit refs/heads/main\n"
        << "committer Bench <bench@example.invalid> " << (1700000000 + i) << " +0000\n"
        << "data 7\ncommit\n";
    out << "M 644 inline data/f" << (i % 100) << "\n"
        << "data " << blob << "\n";
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 50;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  char templ[] = "/tmp/orvel-git-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string tmp = templ;
  const std::string root = tmp + "/repos";
  fs::create_directories(root + "/.orvel");

  // The repository.
  const auto gen_start = Clock::now();
  const std::string source = tmp + "/source.git";
  must(run({"git", "init", "-q", "--bare", source}), "git init");
  write_history(tmp + "/history.fi", commits, megabytes);
  must(run({"git", "-C", source, "fast-import", "--quiet"}, tmp + "/history.fi"), "git fast-import");
  fs::remove(tmp + "/history.fi");
  must(run({"git", "-C", source, "symbolic-ref", "HEAD", "refs/heads/main"}), "git symbolic-ref");
  const std::string served = root + "/bench.git";
  must(run({"git", "clone", "-q", "--bare", "--no-local", source, served}), "git clone --bare");
  if (!orvel::prepare_served_repo(root, "bench.git")) return 1;
  uint64_t pack_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(served + "/objects")) {
    if (e.is_regular_file()) pack_bytes += e.file_size();
  }
  std::printf("repository: %d commits, %.1f MB of objects, made in %.1f s\n", commits, pack_bytes / 1e6,
              std::chrono::duration<double>(Clock::now() - gen_start).count());

  // The platform: a sequencer over a real op log, the node key from a fixed seed.
  auto log = orvel::open_op_log(root + "/.orvel/ops.jsonl");
  if (!log) return 1;
  auto started = orvel::start_sequencer(orvel::KeyRing{}, std::move(*log),
                                        orvel::node_signing_key(std::string(32, '\x07')), std::nullopt, std::nullopt);
  if (!started) {
    std::fprintf(stderr, "bench: %s\n", started.error().c_str());
    return 1;
  }
  orvel::PlatformState platform = std::move(*started);
  const orvel::GovernanceServices services = orvel::default_governance_services();

  // The node's HTTP server and its git branch, one thread per request.
  auto server = orvel::http::HttpServer::create("127.0.0.1", 0, std::nullopt);
  if (!server) return 1;
  orvel::GitGatewayContext context;
  context.root = root;
  context.user = "bench";
  context.platform_on = true;
  context.port = (*server)->port();
  context.internal_token = "1e-bench-token";
  std::atomic<bool> stop{false};
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  std::thread loop([&] {
    while (!stop) {
      orvel::http::Taken taken = (*server)->take(std::chrono::milliseconds(20));
      auto* request = std::get_if<orvel::http::RequestPtr>(&taken);
      if (!request) continue;
      std::lock_guard<std::mutex> hold(threads_mutex);
      threads.emplace_back([&, r = std::move(*request)]() mutable {
        const std::string target = r->target();
        if (target.starts_with("/api/git-update") || target.starts_with("/api/git-abort")) {
          if (orvel::http::header_value(r->headers(), "X-Orvel-Internal") != context.internal_token) {
            (void)orvel::http::send_json(std::move(r), 403, R"({"error":"internal endpoint"})");
            return;
          }
          orvel::http::LimitedBody body = orvel::http::read_limited_body(r->body(), 1 << 20);
          const std::string bytes = body.body() ? body.body()->bytes : "";
          orvel::ApiReply reply = target.starts_with("/api/git-update")
                                      ? orvel::handle_git_update(platform, services, bytes)
                                      : orvel::handle_git_abort(platform, services, bytes);
          (void)orvel::http::send_json(std::move(r), reply.status, reply.body);
          return;
        }
        (void)orvel::route_git_gateway(context, std::move(r));
      });
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(context.port) + "/";

  std::vector<double> node_clone, local_clone, node_push, local_push;
  const std::string work = tmp + "/work";
  must(run({"git", "clone", "-q", "--no-checkout", "--no-local", source, work}), "git clone (work)");
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i);
    node_clone.push_back(seconds_of({"git", "clone", "-q", "--no-checkout", base + "bench.git", tmp + "/c-node-" + n}));
    local_clone.push_back(seconds_of({"git", "clone", "-q", "--no-checkout", "--no-local", served, tmp + "/c-local-" + n}));
    fs::remove_all(tmp + "/c-node-" + n);
    fs::remove_all(tmp + "/c-local-" + n);

    const std::string pushed = "push" + n + ".git";
    if (!orvel::create_bare_repo(root, pushed)) return 1;
    node_push.push_back(seconds_of({"git", "-C", work, "push", "-q", base + pushed, "main"}));
    must(run({"git", "init", "-q", "--bare", tmp + "/local" + n + ".git"}), "git init");
    local_push.push_back(seconds_of({"git", "-C", work, "push", "-q", tmp + "/local" + n + ".git", "main"}));
    fs::remove_all(root + "/" + pushed);
    fs::remove_all(tmp + "/local" + n + ".git");
  }

  const double nc = median(node_clone), lc = median(local_clone), np = median(node_push), lp = median(local_push);
  std::printf("clone: through the node %.2f s, git clone --no-local %.2f s, ratio %.2f (aim 1.20)\n", nc, lc, nc / lc);
  std::printf("push:  through the node %.2f s, local bare repository %.2f s, ratio %.2f (aim 1.50)\n", np, lp, np / lp);
  std::printf("ops landed through the hook: %zu pushes recorded in the log\n",
              static_cast<size_t>(platform.cells.view->lock().view().position));

  stop = true;
  loop.join();
  for (std::thread& t : threads) t.join();
  server->reset();
  fs::remove_all(tmp);
  return 0;
}
