// What requests naming an unknown invite cost a node that holds many
// accounts, beside requests naming any other unknown user:
//
//   bench_unknown_invite_bench NODE [BASE_NODE] [accounts] [requests] [rounds]
//
// Each binary gets a fresh root whose accounts file holds `accounts` accounts
// (50,000 by default), each made by redeeming an invite (so each keeps the
// redemption a retry would look for). Against the serving node it sends
// `requests` requests (2,000 by default), one connection each, with Basic
// credentials of `invite-<random>` and a random secret, then as many as
// `nobody-<random>`: each is refused (401). For each batch it prints the CPU
// time the node spent (user and system, from /proc, every thread) and the
// wall time, the medians of `rounds` rounds (3 by default). The aim: a
// batch of unknown invites costs the node no more than twice what a batch
// of other unknown users does (one look-up each, never a walk of every
// account); the limit is printed beside the figure, measured in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {
const char* g_node_binary = "";
}
#define ORVEL_NODE_BINARY g_node_binary
#include "support/process_cpu.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::basic_auth;
using testing::http_request;
using testing::HttpReply;
using testing::ServingNode;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


std::string hex_token(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "1e-";
  for (int i = 0; i < 64; ++i) out.push_back(kHex[rng() & 0xf]);
  return out;
}

struct Batch {
  double cpu_s = 0;
  double wall_ms = 0;
  bool ok = true;
};

struct Figures {
  Batch invites, others;
  bool ok = true;
};

class Run {
 public:
  Run(std::string binary, uint64_t accounts, int requests, int rounds)
      : binary_(std::move(binary)), accounts_(accounts), requests_(requests), rounds_(rounds) {}

  Figures measure() {
    char tmpl[] = "/tmp/orvel-unknown-invite-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
    seed();
    Figures f;
    g_node_binary = binary_.c_str();
    node_ = std::make_unique<ServingNode>(
        std::vector<std::string>{(root_ / "repos").string(), "0", "--auth-file", (root_ / "auth").string(),
                                 "--acl-file", (root_ / "acl").string(), "--accounts-file",
                                 (root_ / "accounts.json").string()},
        root_.string());
    if (node_->port() == 0) {
      std::fprintf(stderr, "%s did not start:\n%s\n", binary_.c_str(), node_->err().c_str());
      f.ok = false;
    }
    std::vector<double> invite_cpu, invite_wall, other_cpu, other_wall;
    for (int r = 0; f.ok && r < rounds_; ++r) {
      Batch invites = batch("invite-");
      Batch others = batch("nobody-");
      f.ok = invites.ok && others.ok;
      invite_cpu.push_back(invites.cpu_s);
      invite_wall.push_back(invites.wall_ms);
      other_cpu.push_back(others.cpu_s);
      other_wall.push_back(others.wall_ms);
    }
    node_.reset();
    fs::remove_all(root_);
    f.invites = Batch{median(invite_cpu), median(invite_wall), f.ok};
    f.others = Batch{median(other_cpu), median(other_wall), f.ok};
    return f;
  }

 private:
  // `requests_` refused requests whose Basic user is `prefix` and a random token.
  Batch batch(const std::string& prefix) {
    Batch b;
    const double cpu0 = bench::process_cpu_seconds(node_->pid());
    const auto t0 = Clock::now();
    for (int i = 0; i < requests_; ++i) {
      HttpReply r = http_request(node_->port(), "GET", "/api/schema", basic_auth(prefix + hex_token(rng_), hex_token(rng_)));
      if (r.status != 401) {
        std::fprintf(stderr, "%s: answered %d, not 401: %s\n", prefix.c_str(), r.status, r.body.c_str());
        b.ok = false;
        break;
      }
    }
    b.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    b.cpu_s = bench::process_cpu_seconds(node_->pid()) - cpu0;
    return b;
  }

  void seed() {
    fs::create_directories(root_);
    std::ofstream(root_ / "auth") << "root:op-token\n";
    std::ofstream(root_ / "acl") << "root @node write\n";
    std::string text = "{\"accounts\":[";
    text.reserve(accounts_ * 420 + 128);
    for (uint64_t i = 0; i < accounts_; ++i) {
      char user[32];
      std::snprintf(user, sizeof user, "user%07llu", static_cast<unsigned long long>(i));
      if (i) text += ",";
      text += "{\"created_at\":1700000000,\"grants\":[\"* read\"],\"passkeys\":[],\"redemption\":{\"expires_at\":"
              "1700086400,\"invite_id\":\"invite-" + hex_token(rng_) + "\",\"secret_hash\":\"" + hex_token(rng_) +
              "\",\"token_salt\":\"" + hex_token(rng_).substr(3) + "\"},\"ssh_keys\":[],\"token_hash\":\"" +
              hex_token(rng_) + "\",\"user\":\"" + user + "\"}";
    }
    text += "],\"format_version\":1,\"invites\":[],\"requests\":[],\"retired\":[]}\n";
    std::ofstream(root_ / "accounts.json", std::ios::binary) << text;
  }

  std::string binary_;
  uint64_t accounts_;
  int requests_;
  int rounds_;
  fs::path root_;
  std::unique_ptr<ServingNode> node_;
  std::mt19937_64 rng_{0x5eed};
};

void print(const char* label, const Figures& f) {
  const double limit = 2 * f.others.cpu_s;
  std::printf("%-5s unknown invites:     CPU %7.3f s (limit %7.3f s: twice the other users')  wall %8.1f ms%s\n", label,
              f.invites.cpu_s, limit, f.invites.wall_ms, f.invites.cpu_s <= limit ? "" : "  OVER THE LIMIT");
  std::printf("%-5s other unknown users: CPU %7.3f s                                       wall %8.1f ms\n", label,
              f.others.cpu_s, f.others.wall_ms);
}

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s NODE [BASE_NODE] [accounts] [requests] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string node = std::filesystem::absolute(argv[1]).string();
  const std::string base =
      argc > 2 && std::string(argv[2]) != "-" ? std::filesystem::absolute(argv[2]).string() : std::string();
  const uint64_t accounts = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50000;
  const int requests = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  std::printf("%llu accounts, %d requests a batch, medians of %d rounds\n", static_cast<unsigned long long>(accounts),
              requests, rounds);
  std::fprintf(stderr, "measuring %s...\n", node.c_str());
  const orvel::Figures fresh = orvel::Run(node, accounts, requests, rounds).measure();
  orvel::print("new", fresh);
  bool ok = fresh.ok && fresh.invites.cpu_s <= 2 * fresh.others.cpu_s;
  if (!base.empty()) {
    std::fprintf(stderr, "measuring %s...\n", base.c_str());
    const orvel::Figures before = orvel::Run(base, accounts, requests, rounds).measure();
    orvel::print("base", before);
    ok = ok && before.ok;
  }
  return ok ? 0 : 1;
}
