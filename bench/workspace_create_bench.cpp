// Workspace creation against a plain local clone of the same repository.
//
// A repository of about 50 MB (incompressible blobs in 200 files, one commit)
// is generated once with `git fast-import` and served as a bare repository
// under a scratch root. A platform with a real sequencer and op log is
// started over it. Then, alternately and several times:
//   - create_workspace (legacy form): fetch into the template clone, checkout,
//     `cp -R --reflink=auto` of the template, origin set, SetWorkspaceHead
//     signed and sequenced;
//   - `git clone --local --no-checkout` of the bare repository and a
//     `git checkout --detach` of the same commit: what a caller would run to
//     get the same working copy without the node.
// The first creation, which clones the template, is timed apart. Printed: the
// medians, workspaces per second and the ratio of the medians (the aim: within
// 1.5 times the plain clone).
//
//   bench_workspace_create_bench [megabytes] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "node/platform/platform_state.h"
#include "node/repos/git_child.h"
#include "node/repos/repo_setup.h"
#include "node/workspaces/workspace_api.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "workspace_create_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string git(const std::string& dir, std::vector<std::string> args, std::string_view input = {}) {
  GitCommand command;
  command.args = {"-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "-c", "init.defaultBranch=main"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = dir;
  if (!input.empty()) command.in = ChildStream::Capture;
  Result<GitRun, IoError> r = run_git_child(command, input);
  if (!r) die("spawn git: " + r.error().text());
  if (r->exit_code != 0) die("git " + args[0] + ": " + r->err);
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string templ = (fs::temp_directory_path() / "workspace-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) die("mkdtemp");
  const fs::path scratch = templ;
  const std::string root = (scratch / "repos").string();
  fs::create_directories(root);
  if (!create_bare_repo(root, "bench/site.git")) die("create the repository");
  const std::string bare = root + "/bench/site.git";

  // One commit of incompressible files.
  const size_t files = 200;
  const size_t file_bytes = megabytes * 1024 * 1024 / files;
  std::mt19937_64 rng(42);
  std::string stream = "commit refs/heads/main\ncommitter bench <bench@example.invalid> 1700000000 +0000\ndata 5\nbulk\n";
  for (size_t f = 0; f < files; ++f) {
    std::string blob(file_bytes, '\0');
    for (size_t i = 0; i + 8 <= blob.size(); i += 8) {
      uint64_t word = rng();
      std::memcpy(blob.data() + i, &word, 8);
    }
    stream += "M 644 inline dir" + std::to_string(f % 10) + "/file" + std::to_string(f) + ".bin\ndata " +
              std::to_string(blob.size()) + "\n" + blob + "\n";
  }
  git(bare, {"fast-import", "--quiet"}, stream);
  stream.clear();
  git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
  const std::string head = git(bare, {"rev-parse", "HEAD"});

  auto log = open_op_log((scratch / "ops.jsonl").string());
  if (!log) die("open the op log");
  const std::string keys = (scratch / "keys").string();
  std::FILE* kf = std::fopen(keys.c_str(), "w");
  if (kf) std::fclose(kf);
  auto started = start_sequencer(KeyRing{}, std::move(*log), node_signing_key(std::string(32, '\x07')), keys,
                                 std::nullopt);
  if (!started) die(started.error());
  PlatformState platform = std::move(*started);
  const WorkspaceRequest request{root, "http://127.0.0.1:8417", "bench", 0};

  int serial = 0;
  auto create = [&] {
    const std::string body = R"({"repo":"bench/site","name":"w)" + std::to_string(serial++) + "\"}";
    Clock::time_point start = Clock::now();
    ApiReply reply = create_workspace(platform, request, body);
    double elapsed = ms_since(start);
    if (reply.status != 200) die("create_workspace: " + reply.body);
    return elapsed;
  };
  const double first = create();

  std::vector<double> created, cloned;
  for (int i = 0; i < runs; ++i) {
    created.push_back(create());
    const std::string dest = (scratch / ("clone" + std::to_string(i))).string();
    Clock::time_point start = Clock::now();
    git("", {"clone", "--local", "-q", "--no-checkout", bare, dest});
    git(dest, {"checkout", "-q", "--detach", head});
    cloned.push_back(ms_since(start));
  }
  const double c = median(created);
  const double g = median(cloned);
  std::printf("repository: %zu MB in %zu files, %d runs\n", megabytes, files, runs);
  std::printf("first creation (clones the template): %.1f ms\n", first);
  std::printf("create_workspace:          median %.1f ms (%.2f workspaces/s), fastest %.1f ms\n", c, 1000.0 / c,
              *std::min_element(created.begin(), created.end()));
  std::printf("git clone --local+checkout median %.1f ms (%.2f/s), fastest %.1f ms\n", g, 1000.0 / g,
              *std::min_element(cloned.begin(), cloned.end()));
  std::printf("ratio: %.2f\n", c / g);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
