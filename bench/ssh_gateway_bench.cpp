// git over ssh through orvel-ssh, beside the same sshd running git-upload-pack
// directly, in one run: what the gateway adds to a fetch's round trip.
//
// One sshd on a loopback port, started here in a temporary directory, holds
// two key lines: one runs orvel-ssh with a handoff naming an ACL file and an
// accounts file (so each connection reads and checks all three), the other
// runs `git-upload-pack <repo>` itself. `git ls-remote` runs N times through
// each (N = 200 unless given as the first argument), alternating so both see
// the same machine load. Beside them: orvel-ssh alone, exec'ing /bin/true in
// place of git, which is its own cost without ssh.
//
//   ./build/bench_ssh_gateway_bench [runs]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "node/startup/ssh_handoff.h"
#include "support/child_process.h"
#include "support/op_log_fixture.h"
#include "support/sshd_server.h"

namespace {

using orvel::testing::authorized_key_line;
using orvel::testing::ChildRun;
using orvel::testing::ChildSpec;
using orvel::testing::environment_with;
using orvel::testing::make_ssh_key;
using orvel::testing::run_child;
using orvel::testing::ScratchDir;
using orvel::testing::shell_word;
using orvel::testing::SshdServer;
using orvel::testing::SshKey;
using orvel::testing::write_file;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ssh_gateway_bench: %s\n", what.c_str());
  std::exit(1);
}

ChildRun must_run(ChildSpec spec) {
  ChildRun r = run_child(spec);
  if (r.status != 0) fail(spec.argv[0] + " " + (spec.argv.size() > 1 ? spec.argv[1] : "") + ": " + r.err);
  return r;
}

ChildSpec git_spec(const std::string& home, std::vector<std::string> args, const std::string& ssh_config = {}) {
  ChildSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::map<std::string, std::optional<std::string>> vars = {
      {"HOME", home},          {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "B"},
      {"GIT_AUTHOR_EMAIL", "b@example.org"}, {"GIT_COMMITTER_NAME", "B"},
      {"GIT_COMMITTER_EMAIL", "b@example.org"}, {"GIT_SSH_COMMAND", std::nullopt}};
  if (!ssh_config.empty()) vars["GIT_SSH_COMMAND"] = "ssh -F " + shell_word(ssh_config);
  spec.env = environment_with(vars);
  return spec;
}

struct Stats {
  double mean_ms, median_ms, p90_ms;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return {mean, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

double time_ms(const ChildSpec& spec, int expect_status = 0) {
  auto start = Clock::now();
  ChildRun r = run_child(spec);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (r.status != expect_status) fail(spec.argv[0] + ": status " + std::to_string(r.status) + ": " + r.err);
  return ms;
}

void print(const char* name, const Stats& s) {
  std::printf("%-34s mean %8.2f ms   median %8.2f ms   p90 %8.2f ms\n", name, s.mean_ms, s.median_ms, s.p90_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  ScratchDir dir;
  std::string error;
  std::unique_ptr<SshdServer> sshd = SshdServer::start(dir.path(), "", &error);
  if (!sshd) fail(error);

  // A repository with a few branches, so ls-remote has refs to list.
  const std::string root = dir.file("repos");
  const std::string bare = root + "/team/tools.git";
  const std::string seed = dir.file("seed");
  must_run(git_spec(dir.path(), {"init", "-q", "--bare", "-b", "main", bare}));
  must_run(git_spec(dir.path(), {"init", "-q", "-b", "main", seed}));
  write_file(seed + "/README", "bench\n");
  must_run(git_spec(dir.path(), {"-C", seed, "add", "."}));
  must_run(git_spec(dir.path(), {"-C", seed, "commit", "-q", "-m", "c"}));
  for (int i = 0; i < 20; ++i) must_run(git_spec(dir.path(), {"-C", seed, "branch", "b" + std::to_string(i)}));
  must_run(git_spec(dir.path(), {"-C", seed, "push", "-q", bare, "--all"}));

  // An ACL with a few hundred lines and an accounts file with a few hundred
  // accounts, the bench user's grant among them.
  std::string acl;
  for (int i = 0; i < 300; ++i) acl += "user" + std::to_string(i) + " team/repo" + std::to_string(i) + " write\n";
  write_file(dir.file("acl"), acl);
  std::string accounts = "{\"accounts\":[";
  for (int i = 0; i < 300; ++i) {
    accounts += "{\"grants\":[\"team/r" + std::to_string(i) + " read\",\"* read until=1\"],\"ssh_keys\":[],"
                "\"token_hash\":null,\"user\":\"acct" + std::to_string(i) + "\"},";
  }
  accounts += "{\"grants\":[\"team/tools read\"],\"ssh_keys\":[],\"token_hash\":null,\"user\":\"bench\"}],"
              "\"format_version\":1,\"invites\":[],\"requests\":[],\"retired\":[]}\n";
  write_file(dir.file("accounts.json"), accounts);
  const std::string handoff = dir.file("handoff");
  if (!orvel::write_ssh_handoff(handoff, orvel::SshHandoff{"http", 8417, "1e-" + std::string(64, '0'),
                                                           dir.file("acl"), dir.file("accounts.json")})) {
    fail("could not write the handoff");
  }

  std::optional<SshKey> gated = make_ssh_key(dir.file("gated_key"), &error);
  std::optional<SshKey> direct = make_ssh_key(dir.file("direct_key"), &error);
  if (!gated || !direct) fail(error);
  sshd->set_authorized_keys(
      authorized_key_line({ORVEL_SSH_BINARY, "--root", root, "--user", "bench", "--handoff", handoff}, *gated) +
      authorized_key_line({"git-upload-pack", bare}, *direct));
  const std::string gated_config = sshd->write_client_config(dir.file("gated_config"), *gated);
  const std::string direct_config = sshd->write_client_config(dir.file("direct_config"), *direct);
  const std::string url = sshd->ssh_url("team/tools.git");
  const ChildSpec through_gateway = git_spec(dir.path(), {"ls-remote", url}, gated_config);
  const ChildSpec straight = git_spec(dir.path(), {"ls-remote", url}, direct_config);

  // Both must list the same refs before anything is timed.
  ChildRun a = must_run(through_gateway);
  ChildRun b = must_run(straight);
  if (a.out != b.out || a.out.empty()) fail("the two key lines list different refs:\n" + a.out + "\n" + b.out);

  // orvel-ssh alone: the same checks, then /bin/true in place of git.
  ChildSpec alone;
  alone.argv = {ORVEL_SSH_BINARY, "--root", root, "--user", "bench", "--handoff", handoff, "--git-binary", "/bin/true"};
  alone.env = environment_with({{"SSH_ORIGINAL_COMMAND", "git-upload-pack 'team/tools.git'"}});
  ChildSpec true_alone;
  true_alone.argv = {"/bin/true"};

  std::vector<double> gateway_ms, direct_ms, alone_ms, true_ms;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first so neither always follows the other.
    if (i % 2 == 0) {
      gateway_ms.push_back(time_ms(through_gateway));
      direct_ms.push_back(time_ms(straight));
    } else {
      direct_ms.push_back(time_ms(straight));
      gateway_ms.push_back(time_ms(through_gateway));
    }
    alone_ms.push_back(time_ms(alone));
    true_ms.push_back(time_ms(true_alone));
  }

  std::printf("git ls-remote over ssh, %d runs each (%zu refs listed)\n", runs,
              static_cast<size_t>(std::count(a.out.begin(), a.out.end(), '\n')));
  Stats g = stats_of(gateway_ms), d = stats_of(direct_ms);
  print("through orvel-ssh", g);
  print("git-upload-pack as forced command", d);
  std::printf("ratio orvel-ssh / direct: mean %.3fx, median %.3fx (aim: within 1.15x)\n", g.mean_ms / d.mean_ms,
              g.median_ms / d.median_ms);
  print("orvel-ssh alone, exec of /bin/true", stats_of(alone_ms));
  print("/bin/true alone (spawn floor)", stats_of(true_ms));
  return 0;
}
