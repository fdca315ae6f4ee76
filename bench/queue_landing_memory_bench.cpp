// The node's memory during a queue round that lands one large text file.
//
// A repository with a base commit and one proposal that adds a text file of
// N MiB (64 by default). A platform over a fresh op log (the real
// sequencer, decider and fsync) records the branch and the proposal the way
// pushes do; handle_queue_run then runs the round with the CI command
// `true`: the merge, the job's worktree, the signed check and the landing,
// whose fingerprint reads the proposal's whole diff. The peak resident set
// is reset just before the round (/proc/self/clear_refs) and read after it;
// printed: how much it grew over the resident set before the round, beside
// the aim (at most 96 MB for a 64 MiB file: the diff is hashed as git
// writes it, never held).
//
//   bench_queue_landing_memory_bench [mebibytes] [directory]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "node/mergequeue/queue_run.h"
#include "node/platform/hook_callbacks.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"
#include "queue/differential_command.h"
#include "support/queue_bench_repo.h"

namespace {

using namespace orvel;
using namespace orvel::bench;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  die("no " + field + " in /proc/self/status");
}

void record(const PlatformState& platform, const std::string& ref, const std::string& commit) {
  nlohmann::json b = {{"repo", "o/r.git"}, {"refname", ref}, {"old", std::string(40, '0')}, {"new", commit},
                      {"user", "bench"},   {"cert_status", ""}, {"signer", ""}};
  ApiReply r = handle_git_update(platform, default_governance_services(), b.dump());
  if (r.status != 200) die("recording " + ref + ": " + r.body);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::string parent = argc > 2 ? argv[2] : fs::temp_directory_path().string();
  std::string dir = parent + "/orvel-queue-landing-memory-XXXXXX";
  if (!::mkdtemp(dir.data())) die("mkdtemp in " + parent);
  fs::permissions(dir, fs::perms::all);

  // The repository: a base, and a proposal adding one large text file.
  const std::string work = dir + "/work", bare = dir + "/repos/o/r.git";
  fs::create_directories(work);
  git(work, {"init", "-q"});
  write_file(work + "/a.txt", "base\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "base"});
  const std::string base = git(work, {"rev-parse", "HEAD"});
  {
    std::string text = text_file(mebibytes << 20, 7);
    write_file(work + "/large.txt", text);
  }
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "a large text file"});
  const std::string proposal = git(work, {"rev-parse", "HEAD"});
  fs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});
  git(work, {"push", "-q", bare, base + ":refs/heads/main", proposal + ":refs/for/main/large"});
  fs::remove_all(work);

  write_file(dir + "/keys", "");
  auto opened = open_op_log(dir + "/ops.jsonl");
  if (!opened) die("open op log");
  auto started = start_sequencer(KeyRing{}, std::move(*opened), node_signing_key(std::string(32, '\x01')),
                                 dir + "/keys", std::nullopt);
  if (!started) die("start_sequencer: " + started.error());
  PlatformState platform = std::move(*started);
  record(platform, "refs/heads/main", base);
  record(platform, "refs/for/main/large", proposal);

  DifferentialCommand command;
  command.program = "true";
  QueueSettings settings{std::make_shared<const DifferentialCommand>(command), dir + "/queue"};
  QueueRunRequest request{dir + "/repos", &settings, std::make_shared<InFlightTargets>()};

  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  const uint64_t before = status_kib("VmRSS");
  auto start = Clock::now();
  ApiReply reply = handle_queue_run(platform, request, R"({"repo":"o/r.git","branch":"main"})");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t peak = status_kib("VmHWM");
  nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !doc.is_object() || doc["merged"] != nlohmann::json::parse("[1]"))
    die("the round answered " + std::to_string(reply.status) + " " + reply.body);

  const double grew_mb = peak > before ? static_cast<double>(peak - before) * 1024 / 1e6 : 0;
  std::printf("round landing a %zu MiB text file: %.1f s\n", mebibytes, seconds);
  std::printf("resident before the round %.1f MB, peak during it %.1f MB\n", before * 1024 / 1e6, peak * 1024 / 1e6);
  std::printf("peak growth during the round: %.1f MB (aim: under 96 MB)\n", grew_mb);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
