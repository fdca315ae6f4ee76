// What account changes cost beside the revocations a node keeps, for two
// orvel-node binaries in the same run (this build's and an earlier one's):
//
//   bench_account_retirements_bench NEW_NODE BASE_NODE [rounds] [counts...]
//
// NEW_NODE keeps retirements in the retirements file beside the accounts
// file ("<accounts>.retired", one `retired <name> <channel> <key>` line per
// revocation); BASE_NODE is a build that keeps the retired names in the
// accounts file's `retired` list. For each count (0, 10,000 and 50,000 by
// default) each binary gets a fresh root whose store is written directly in
// the format that binary reads, holding that many revocations, and then:
//   start     the time from spawning the node to its serving line (median of 3);
//   redeem    POST /api/accounts/redeem of a named invite, binding an actor key
//             (--invite-binds-keys);
//   first op  from that answer until an op the bound key signs is accepted,
//             asked back to back;
//   revoke    POST /api/accounts/revoke of that account;
// each the median of `rounds` rounds (10 by default). The figures of the two
// binaries are printed side by side; the aim is that NEW_NODE costs no more
// than BASE_NODE at every count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"
#include "view/op_encode.h"

namespace {
const char* g_node_binary = "";
}
#define ORVEL_NODE_BINARY g_node_binary
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::basic_auth;
using testing::http_request;
using testing::HttpReply;
using testing::ServingNode;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string key_hex(uint64_t i) {
  return hex_lower(blake3_content_hash("k" + std::to_string(i)).digest);
}

enum class Format { RetirementsFile, AccountsFileList };

struct Figures {
  double start_ms = 0, redeem_ms = 0, first_op_ms = 0, revoke_ms = 0;
  bool ok = true;
};

class Run {
 public:
  Run(const std::string& binary, Format format, uint64_t revocations, int rounds)
      : binary_(binary), format_(format), revocations_(revocations), rounds_(rounds) {}

  Figures measure() {
    char tmpl[] = "/tmp/orvel-retirements-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
    seed();
    Figures f;
    std::vector<double> starts;
    for (int i = 0; i < 3; ++i) {
      node_.reset();
      const auto t0 = Clock::now();
      if (!start()) {
        f.ok = false;
        break;
      }
      starts.push_back(ms_since(t0));
    }
    std::vector<double> redeems, first_ops, revokes;
    for (int r = 0; f.ok && r < rounds_; ++r) {
      const std::string user = "agent" + std::to_string(r);
      const NodeKeyPair key = node_signing_key(std::string(31, '\x42') + static_cast<char>(r));
      HttpReply inv = as_root("POST", "/api/accounts/invite", json{{"user", user}, {"grants", {"team/app read"}}}.dump());
      const std::string credential = json::parse(inv.body, nullptr, false).value("invite", "");
      const size_t colon = credential.find(':');
      if (inv.status != 200 || colon == std::string::npos) {
        std::fprintf(stderr, "invite: %d %s\n", inv.status, inv.body.c_str());
        f.ok = false;
        break;
      }
      auto t0 = Clock::now();
      HttpReply red = http_request(node_->port(), "POST", "/api/accounts/redeem",
                                   basic_auth(credential.substr(0, colon), credential.substr(colon + 1)),
                                   json{{"actor_key", hex_lower(key.public_key())}}.dump());
      redeems.push_back(ms_since(t0));
      if (red.status != 200) {
        std::fprintf(stderr, "redeem: %d %s\n", red.status, red.body.c_str());
        f.ok = false;
        break;
      }
      t0 = Clock::now();
      bool signed_ok = false;
      while (ms_since(t0) < 10000) {
        if (sign_with(key, user + "/agent").status == 200) {
          signed_ok = true;
          break;
        }
      }
      first_ops.push_back(ms_since(t0));
      if (!signed_ok) {
        std::fprintf(stderr, "the bound key of %s did not sign within 10 s\n", user.c_str());
        f.ok = false;
        break;
      }
      t0 = Clock::now();
      HttpReply rev = as_root("POST", "/api/accounts/revoke", json{{"user", user}}.dump());
      revokes.push_back(ms_since(t0));
      if (rev.status != 200) {
        std::fprintf(stderr, "revoke: %d %s\n", rev.status, rev.body.c_str());
        f.ok = false;
        break;
      }
    }
    node_.reset();
    fs::remove_all(root_);
    f.start_ms = median(starts);
    f.redeem_ms = median(redeems);
    f.first_op_ms = median(first_ops);
    f.revoke_ms = median(revokes);
    return f;
  }

 private:
  // The store as this binary reads it, holding `revocations_` revocations,
  // each of a name and the actor key its account had bound.
  void seed() {
    fs::create_directories(root_ / "etc");
    write_text(root_ / "auth", "root:op-token\n");
    write_text(root_ / "acl", "root @node write\nroot * own\n");
    const NodeKeyPair ops = node_signing_key(std::string(32, '\x31'));
    write_text(root_ / "etc/keys", "ops/agent " + hex_lower(ops.public_key()) + "\n");
    std::string retired;
    if (format_ == Format::RetirementsFile) {
      std::string lines;
      lines.reserve(revocations_ * 100);
      for (uint64_t i = 0; i < revocations_; ++i) {
        const std::string name = "gone" + std::to_string(i);
        lines += "retired " + name + " " + name + "/agent " + key_hex(i) + "\n";
      }
      write_text(root_ / "accounts.json.retired", lines);
    } else {
      json names = json::array();
      for (uint64_t i = 0; i < revocations_; ++i) names.push_back("gone" + std::to_string(i));
      retired = names.dump();
    }
    write_text(root_ / "accounts.json", "{\"accounts\":[],\"format_version\":1,\"invites\":[],\"requests\":[],\"retired\":" +
                                            (retired.empty() ? std::string("[]") : retired) + "}\n");
  }

  bool start() {
    g_node_binary = binary_.c_str();
    node_ = std::make_unique<ServingNode>(
        std::vector<std::string>{(root_ / "repos").string(), "0", "--auth-file", (root_ / "auth").string(),
                                 "--acl-file", (root_ / "acl").string(), "--accounts-file",
                                 (root_ / "accounts.json").string(), "--keys-file", (root_ / "etc/keys").string(),
                                 "--invite-binds-keys", "--create", "team/app.git"},
        root_.string());
    if (node_->port() == 0) {
      std::fprintf(stderr, "%s did not start:\n%s\n", binary_.c_str(), node_->err().c_str());
      return false;
    }
    return true;
  }

  HttpReply as_root(const std::string& method, const std::string& target, const std::string& body) {
    return http_request(node_->port(), method, target, basic_auth("root", "op-token"), body);
  }

  // An op `key` signs on `channel`, submitted by the operator.
  HttpReply sign_with(const NodeKeyPair& key, const std::string& channel) {
    ViewOp op;
    op.kind = op::RequestReview{"r-" + std::to_string(++ops_sent_), ContentHash{kCodecGitSha1, std::string(20, '\x2a')},
                                {}, "team/app.git:refs/heads/main"};
    const std::string payload = encode_view_op(op);
    const Witness w = sign_payload(key, channel, payload);
    const json envelope = {{"channel", channel},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    return as_root("POST", "/api/submit", envelope.dump());
  }

  std::string binary_;
  Format format_;
  uint64_t revocations_;
  int rounds_;
  fs::path root_;
  std::unique_ptr<ServingNode> node_;
  int ops_sent_ = 0;
};

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NEW_NODE BASE_NODE [rounds] [counts...]\n", argv[0]);
    return 2;
  }
  // Absolute: each node runs in its own root.
  const std::string new_node = std::filesystem::absolute(argv[1]).string();
  const std::string base_node = std::filesystem::absolute(argv[2]).string();
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::vector<uint64_t> counts;
  for (int i = 4; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {0, 10000, 50000};

  std::printf("medians in ms; %d rounds each; new = %s, base = %s\n", rounds, new_node.c_str(), base_node.c_str());
  std::printf("%11s | %17s | %17s | %17s | %17s\n", "revocations", "start new/base", "redeem new/base",
              "first op new/base", "revoke new/base");
  bool all_ok = true;
  for (uint64_t n : counts) {
    std::fprintf(stderr, "measuring at %llu revocations...\n", static_cast<unsigned long long>(n));
    orvel::Figures fresh = orvel::Run(new_node, orvel::Format::RetirementsFile, n, rounds).measure();
    orvel::Figures base = orvel::Run(base_node, orvel::Format::AccountsFileList, n, rounds).measure();
    all_ok = all_ok && fresh.ok && base.ok;
    std::printf("%11llu | %7.1f / %7.1f | %7.1f / %7.1f | %7.1f / %7.1f | %7.1f / %7.1f%s\n",
                static_cast<unsigned long long>(n), fresh.start_ms, base.start_ms, fresh.redeem_ms, base.redeem_ms,
                fresh.first_op_ms, base.first_op_ms, fresh.revoke_ms, base.revoke_ms,
                fresh.ok && base.ok ? "" : "  (a run failed; see above)");
    std::fflush(stdout);
  }
  return all_ok ? 0 : 1;
}
