// What a signed ref op and a readiness check cost a node as its repositories
// grow, for each node binary given, in the same run on the same roots.
//
// Two roots are built once (bare repositories whose refs are loose files, as
// pushes leave them) and started once by the first binary, which records
// every ref git holds in its log; each binary then runs on its own copy of
// that root, so every binary finds the same log and the same refs.
//
//   many refs   team/r1.git (1 ref), team/r10k.git (10,000 refs) and
//               team/r50k.git (50,000 refs): a signed SetRef creating a new
//               ref (the median of 5, each answered before the next is sent)
//               and a batch of 256 such SetRefs in one POST /api/submit-batch
//               (the median of 3), in each repository.
//   readiness   300, then 1,000 repositories of 100 refs: a signed SetRef's
//               latency alone (median of 9), then under 16 clients calling
//               GET /readyz in a loop (median of 9), and the /readyz latency
//               those clients saw meanwhile (median and 90th percentile).
//
//   bench_ref_op_cost_bench [--node BINARY]... [--dir DIR] [--only many|readiness]
//
// Without --node, this build's orvel-node alone. Each --node adds one
// binary (an older build beside this one, say); the figures are printed side
// by side, one column per binary.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "oplog/signatures.h"
#include "support/http_connection.h"
#include "support/node_until_serving.h"
#include "view/op_encode.h"

extern char** environ;

namespace {

using namespace orvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `args` (no shell) in `dir`; its standard output, or nothing on failure.
std::optional<std::string> run(const std::vector<std::string>& args, const std::string& dir = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

void must(const std::vector<std::string>& args, const std::string& dir = {}) {
  if (!run(args, dir)) {
    std::fprintf(stderr, "failed:");
    for (const std::string& a : args) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
}

NodeKeyPair bench_key() {
  std::string seed(32, '\x5a');
  return node_signing_key(seed);
}

// A bare repository holding one commit, with `refs` loose refs at it
// (refs/heads/main and refs/heads/b/<n>); its commit's id.
std::string template_repo(const std::string& path) {
  must({"git", "init", "-q", "--bare", path});
  std::string tree = run({"git", "mktree"}, path).value_or("");  // the empty tree, written
  tree = tree.substr(0, tree.find('\n'));
  std::string commit = run({"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit-tree", "-m",
                            "bench", tree},
                           path)
                           .value_or("");
  commit = commit.substr(0, commit.find('\n'));
  if (commit.size() != 40) {
    std::fprintf(stderr, "cannot make the benchmark's commit (%s)\n", tree.c_str());
    std::exit(1);
  }
  must({"git", "update-ref", "refs/heads/main", commit}, path);
  return commit;
}

// Writes `count` loose refs refs/heads/b/<n> at `commit`, as git writes them.
void loose_refs(const std::string& repo, const std::string& commit, int count) {
  if (count <= 0) return;
  fs::create_directories(repo + "/refs/heads/b");
  for (int i = 0; i < count; ++i) {
    std::ofstream(repo + "/refs/heads/b/" + std::to_string(i)) << commit << "\n";
  }
}

// A copy of `repo` at `to` (the commit's objects with it).
void copy_repo(const std::string& repo, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(repo, to, fs::copy_options::recursive);
}

struct Node {
  bench::NodeUntilServing process;
  std::thread drain;  // reads its stderr once it serves, so it never blocks writing
  uint16_t port = 0;

  Node(const std::string& binary, const std::string& root, const std::string& keys) {
    // Repositories of 50,000 refs and more are the point here.
    process = bench::start_until_serving(binary, root, keys, {"--repo-ref-limit", "1000000"});
    if (process.serving < 0) {
      std::fprintf(stderr, "%s did not serve %s:\n%s\n", binary.c_str(), root.c_str(), process.said.c_str());
      std::exit(1);
    }
    port = process.port();
    drain = std::thread([fd = process.err] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Node() {
    ::kill(process.pid, SIGTERM);
    int status = 0;
    ::waitpid(process.pid, &status, 0);
    process.pid = -1;
    drain.join();
    process.stop();
  }
};

// The envelopes of signed SetRefs creating refs/heads/<prefix><n> at `commit`
// in `repo`, n = first .. first+count-1.
std::vector<nlohmann::json> set_refs(const std::string& repo, const std::string& prefix, int first, int count,
                                     const std::string& commit) {
  static const NodeKeyPair key = bench_key();
  std::vector<nlohmann::json> out;
  for (int n = first; n < first + count; ++n) {
    ViewOp op;
    op.kind = op::SetRef{repo + ":refs/heads/" + prefix + std::to_string(n), *parse_git_oid(commit), std::nullopt};
    const std::string payload = encode_view_op(op);
    const Witness w = sign_payload(key, "bench/w", payload);
    out.push_back({{"channel", "bench/w"},
                   {"payload_hex", hex_lower(payload)},
                   {"key_id", w.key_id},
                   {"signature_hex", hex_lower(w.signature)}});
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One signed SetRef, timed; exits when it is not accepted.
double timed_set_ref(bench::Connection& c, const nlohmann::json& envelope) {
  std::string answer;
  const auto start = Clock::now();
  const int status = c.post("/api/submit", envelope.dump(), answer);
  const double took = seconds_since(start);
  if (status != 200) {
    std::fprintf(stderr, "a SetRef was answered %d: %s\n", status, answer.c_str());
    std::exit(1);
  }
  return took;
}

double timed_batch(bench::Connection& c, const std::vector<nlohmann::json>& ops) {
  const std::string body = nlohmann::json{{"ops", ops}}.dump();
  std::string answer;
  const auto start = Clock::now();
  const int status = c.post("/api/submit-batch", body, answer);
  const double took = seconds_since(start);
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (status != 200 || !parsed.is_object() || parsed.value("accepted", 0) != static_cast<int>(ops.size())) {
    std::fprintf(stderr, "a batch was answered %d: %.300s\n", status, answer.c_str());
    std::exit(1);
  }
  return took;
}

// A root of this benchmark, built once and started once by the first binary.
struct Root {
  std::string path;
  std::string commit;
};

void prepare(const Root& root, const std::string& first_binary, const std::string& keys) {
  std::fprintf(stderr, "recording the refs of %s in a log (first start of %s)\n", root.path.c_str(),
               first_binary.c_str());
  const auto start = Clock::now();
  Node node(first_binary, root.path, keys);
  std::fprintf(stderr, "  served after %.1f s\n", seconds_since(start));
}

// A fresh copy of a prepared root for one binary's run.
std::string fresh_copy(const Root& root, const std::string& where) {
  fs::remove_all(where);
  must({"cp", "-a", "--reflink=auto", root.path, where});
  return where;
}

void print_row(const char* what, const std::vector<double>& seconds) {
  std::printf("  %-52s", what);
  for (double s : seconds) std::printf(" %12.4f", s);
  std::printf("\n");
}

void print_header(const std::vector<std::string>& labels) {
  std::printf("  %-52s", "seconds");
  for (const std::string& l : labels) std::printf(" %12s", l.c_str());
  std::printf("\n");
}

void many_refs(const std::vector<std::string>& binaries, const std::vector<std::string>& labels,
               const std::string& dir, const std::string& keys) {
  Root root{dir + "/many-refs", ""};
  fs::remove_all(root.path);
  root.commit = template_repo(root.path + "/team/r1.git");
  const std::pair<const char*, int> repos[] = {{"team/r1.git", 0}, {"team/r10k.git", 10000}, {"team/r50k.git", 50000}};
  for (const auto& [name, count] : repos) {
    if (count > 0) copy_repo(root.path + "/team/r1.git", root.path + "/" + name);
    loose_refs(root.path + "/" + name, root.commit, count);
  }
  prepare(root, binaries.front(), keys);

  std::map<std::string, std::vector<double>> single, batch;  // repo -> per binary
  for (size_t b = 0; b < binaries.size(); ++b) {
    const std::string copy = fresh_copy(root, dir + "/run-many-" + std::to_string(b));
    Node node(binaries[b], copy, keys);
    bench::Connection c(node.port);
    for (const auto& [name, count] : repos) {
      std::vector<double> times;
      const std::vector<nlohmann::json> ops = set_refs(name, "single/", 0, 5, root.commit);
      for (const nlohmann::json& op : ops) times.push_back(timed_set_ref(c, op));
      single[name].push_back(median(times));
      std::vector<double> batches;
      for (int round = 0; round < 3; ++round) {
        batches.push_back(timed_batch(c, set_refs(name, "batch" + std::to_string(round) + "/", 0, 256, root.commit)));
      }
      batch[name].push_back(median(batches));
    }
  }
  std::printf("\nsigned SetRef creating a ref, by the refs its repository holds (loose)\n");
  print_header(labels);
  for (const auto& [name, count] : repos) {
    const std::string refs = std::to_string(count + 1);
    print_row(("one SetRef, " + refs + " refs (median of 5)").c_str(), single[name]);
    print_row(("batch of 256, " + refs + " refs (median of 3)").c_str(), batch[name]);
  }
  std::fflush(stdout);
  fs::remove_all(root.path);
}

void readiness(const std::vector<std::string>& binaries, const std::vector<std::string>& labels,
               const std::string& dir, const std::string& keys, int repo_count) {
  Root root{dir + "/readiness-" + std::to_string(repo_count), ""};
  fs::remove_all(root.path);
  const std::string first = root.path + "/team/r0.git";
  root.commit = template_repo(first);
  loose_refs(first, root.commit, 99);
  for (int i = 1; i < repo_count; ++i) copy_repo(first, root.path + "/team/r" + std::to_string(i) + ".git");
  prepare(root, binaries.front(), keys);

  std::vector<double> alone, loaded, ready_median, ready_p90, ready_calls;
  for (size_t b = 0; b < binaries.size(); ++b) {
    const std::string copy = fresh_copy(root, dir + "/run-ready-" + std::to_string(b));
    Node node(binaries[b], copy, keys);
    bench::Connection c(node.port);
    std::vector<nlohmann::json> ops = set_refs("team/r0.git", "w/", 0, 18, root.commit);
    // A first op and readiness check, untimed: the node's threads and caches in place.
    {
      std::string answer;
      c.post("/api/submit", set_refs("team/r0.git", "warm/", 0, 1, root.commit).front().dump(), answer);
      c.get("/readyz", answer);
    }
    std::vector<double> times;
    for (int i = 0; i < 9; ++i) times.push_back(timed_set_ref(c, ops[i]));
    alone.push_back(median(times));

    std::atomic<bool> polling{true};
    std::vector<std::vector<double>> seen(16);  // each loop's own, read once it has ended
    std::atomic<int> answering{0};              // loops that have had an answer
    std::vector<std::thread> loops;
    for (int t = 0; t < 16; ++t) {
      loops.emplace_back([&, t] {
        bench::Connection poller(node.port);
        std::string answer;
        while (polling.load()) {
          const auto start = Clock::now();
          if (poller.get("/readyz", answer) == 0) break;
          if (seen[t].empty()) answering.fetch_add(1);
          seen[t].push_back(seconds_since(start));
        }
      });
    }
    // Every loop has had an answer before the clock starts.
    while (answering.load() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    times.clear();
    for (int i = 9; i < 18; ++i) times.push_back(timed_set_ref(c, ops[i]));
    loaded.push_back(median(times));
    polling = false;
    for (std::thread& t : loops) t.join();
    std::vector<double> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    ready_median.push_back(median(all));
    ready_p90.push_back(percentile(all, 0.9));
    ready_calls.push_back(static_cast<double>(all.size()));
  }
  std::printf("\n%d repositories of 100 refs (loose)\n", repo_count);
  print_header(labels);
  print_row("one SetRef alone (median of 9)", alone);
  print_row("one SetRef under 16 /readyz loops (median of 9)", loaded);
  print_row("/readyz under the 16 loops, median", ready_median);
  print_row("/readyz under the 16 loops, 90th percentile", ready_p90);
  std::printf("  %-52s", "/readyz calls answered during the loops");
  for (double n : ready_calls) std::printf(" %12.0f", n);
  std::printf("\n");
  std::fflush(stdout);
  fs::remove_all(root.path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  std::string dir;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--node") binaries.push_back(fs::absolute(argv[i + 1]).string());
    else if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--only") only = argv[i + 1];
  }
  if (binaries.empty()) binaries.push_back(ORVEL_NODE_BINARY);
  if (dir.empty()) {
    char tmpl[] = "/tmp/orvel-ref-op-cost-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  fs::create_directories(dir);
  std::vector<std::string> labels;
  for (size_t b = 0; b < binaries.size(); ++b) {
    labels.push_back("node " + std::to_string(b + 1));
    std::printf("node %zu: %s\n", b + 1, binaries[b].c_str());
  }
  const std::string keys = dir + "/keys";
  std::ofstream(keys) << "bench/w " << hex_lower(bench_key().public_key()) << "\n";

  if (only.empty() || only == "many") many_refs(binaries, labels, dir, keys);
  if (only.empty() || only == "readiness") {
    readiness(binaries, labels, dir, keys, 300);
    readiness(binaries, labels, dir, keys, 1000);
  }
  fs::remove_all(dir);
  return 0;
}
