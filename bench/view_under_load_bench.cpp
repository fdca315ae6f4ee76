// Signed SetRef ops per second and the decision p99 of a real orvel-node on
// loopback, with and without clients reading GET /api/view in a loop, in the
// same run:
//
//   bench_view_under_load_bench [ops-per-submitter] [submitters] [readers] [rounds]
//
// Each of the two runs starts a fresh node over a fresh root holding the same
// state: 1,000 branches and 5,000 reviews (landed through the API in batches
// before the clock starts, then the node restarted so its lag statistics hold
// only the measured ops), a newcomer audit of 10,000 first attempts with an
// adjudications file of 10,000 lines, and a review adjudications file of
// 10,000 lines (one judgement per review, each followed by a blank line: the
// file allows one line per review). Every view document therefore builds all
// three evaluation sections from files of that size.
//
// The submitters (16 by default) each hold a keep-alive connection and move
// their own protected branch one commit at a time; the readers (2 by
// default) fetch GET /api/view back to back until the submitters are done.
// Figures: ops/s, the node's decision p99 (dequeue to append, from its
// sequencer_lag section; the gate is 100 ms), the client's p99 round trip,
// and the number of view documents the readers fetched. The two runs
// alternate for a number of rounds (3 by default) and the median of the
// rounds' ratios is printed last. Aim: the rate with readers at least 0.8x
// the rate without, and the p99 under the gate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"
#include "support/http_connection.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr uint64_t kBranches = 1000;
constexpr uint64_t kReviews = 5000;
constexpr uint64_t kAuditAttempts = 10000;
constexpr uint64_t kFileLines = 10000;

ContentHash commit(uint64_t space, uint64_t n) {
  std::string d(20, '\0');
  for (int i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<char>((space >> (8 * i)) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

NodeKeyPair key_of(uint64_t i) {
  std::string seed(32, '\0');
  for (int b = 0; b < 8; ++b) seed[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  seed[31] = 0x5d;
  return node_signing_key(seed);
}

// The loader: a key the audit does not know, so it is in the new-actor
// cohort and every review it requests is counted by the report.
constexpr uint64_t kLoader = 1000000;

Json envelope(const NodeKeyPair& keys, const std::string& channel, OpKind kind) {
  ViewOp op;
  op.kind = std::move(kind);
  const std::string payload = encode_view_op(op);
  const Witness w = sign_payload(keys, channel, payload);
  return {{"channel", channel},
          {"payload_hex", hex_lower(payload)},
          {"key_id", w.key_id},
          {"signature_hex", hex_lower(w.signature)}};
}

std::string submitter_channel(int t) { return "bench/client-" + std::to_string(t); }
std::string submitter_ref(int t) { return "bench/repo.git:refs/heads/client-" + std::to_string(t); }

template <class F>
double timed_threads(int threads, F work) {
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      work(t);
    });
  }
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string make_temp_dir(const char* name) {
  std::string templ = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return templ;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using orvel::bench::Connection;

// A root holding the operator's files; the state is landed by prepare().
struct Root {
  std::string dir;
  std::vector<std::string> args;
};

Root make_root(int submitters) {
  Root root;
  root.dir = make_temp_dir("view-load-bench");
  std::string keys;
  std::vector<std::string> incumbents;
  for (int t = 0; t < submitters; ++t) {
    keys += submitter_channel(t) + " " + hex_lower(key_of(t + 1).public_key()) + "\n";
    incumbents.push_back(key_of(t + 1).key_id());
  }
  keys += "bench/loader " + hex_lower(key_of(kLoader).public_key()) + "\n";
  write_text(root.dir + "/keys", keys);
  write_text(root.dir + "/pool", "bench/reviewer\n");
  write_text(root.dir + "/protected", "# the submitters' branches\nbench/repo.git:refs/heads/client-*\n");
  std::sort(incumbents.begin(), incumbents.end());
  std::string audit = Json{{"format_version", 1},
                           {"incumbent_actor_keys", incumbents},
                           {"kind", "activation"},
                           {"observed_at_unix_ms", 1}}
                          .dump() +
                      "\n";
  std::string newcomers;
  for (uint64_t i = 0; i < kAuditAttempts; ++i) {
    const bool rejected = i % 3 == 0;
    Json row = {{"actor_key", digest_text(blake3_content_hash("newcomer " + std::to_string(i)))},
                {"attempt_id", i},
                {"completed_at_unix_ms", 1000 + i},
                {"format_version", 1},
                {"kind", "first_attempt"},
                {"outcome", rejected ? "rejected" : "accepted"},
                {"started_at_unix_ms", 1000 + i}};
    if (rejected) row["rejection_code"] = "stale_head";
    audit += row.dump() + "\n";
    newcomers += Json{{"attempt_id", i}, {"format_version", 1}, {"legitimate", i % 2 == 0}}.dump() + "\n";
  }
  write_text(root.dir + "/audit.jsonl", audit);
  ::chmod((root.dir + "/audit.jsonl").c_str(), 0600);
  write_text(root.dir + "/newcomers.jsonl", newcomers);
  std::string reviews;
  static const char* kClasses[] = {"valid", "invalid", "slop", "unclear"};
  for (uint64_t i = 0; i < kFileLines / 2; ++i) {
    reviews += Json{{"classification", kClasses[i % 4]}, {"format_version", 1}, {"review_id", "rv-" + std::to_string(i)}}
                   .dump() +
               "\n\n";
  }
  write_text(root.dir + "/reviews.jsonl", reviews);
  root.args = {root.dir + "/repos",         "0",
               "--keys-file",               root.dir + "/keys",
               "--reviewers-file",          root.dir + "/pool",
               "--protected-refs",          root.dir + "/protected",
               "--newcomer-audit",          root.dir + "/audit.jsonl",
               "--newcomer-adjudications",  root.dir + "/newcomers.jsonl",
               "--review-adjudications",    root.dir + "/reviews.jsonl"};
  return root;
}

std::unique_ptr<orvel::testing::ServingNode> start(const Root& root) {
  auto node = std::make_unique<orvel::testing::ServingNode>(root.args, root.dir);
  if (node->port() == 0) {
    std::fprintf(stderr, "node did not start:\n%s\n", node->err().c_str());
    std::exit(1);
  }
  return node;
}

// Lands the branches and the reviews in batches of 256.
void prepare(const Root& root) {
  auto node = start(root);
  Connection c(node->port());
  const NodeKeyPair loader = key_of(kLoader);
  std::vector<Json> ops;
  for (uint64_t i = 0; i < kBranches; ++i) {
    ops.push_back(envelope(loader, "bench/loader",
                           op::SetRef{"bench/repo.git:refs/heads/b" + std::to_string(i), commit(1, i), std::nullopt}));
  }
  for (uint64_t i = 0; i < kReviews; ++i) {
    ops.push_back(envelope(loader, "bench/loader",
                           op::RequestReview{"rv-" + std::to_string(i), commit(1, i % kBranches), {"bench/reviewer"},
                                             "bench/repo.git:refs/heads/b" + std::to_string(i % kBranches)}));
  }
  for (size_t at = 0; at < ops.size(); at += 256) {
    Json batch = Json::array();
    for (size_t i = at; i < std::min(ops.size(), at + 256); ++i) batch.push_back(std::move(ops[i]));
    std::string answer;
    const int status = c.post("/api/submit-batch", Json{{"ops", std::move(batch)}}.dump(), answer);
    if (status != 200 || Json::parse(answer)["rejected"] != 0) {
      std::string errors;
      if (status == 200) {
        for (const Json& r : Json::parse(answer)["results"]) if (!r.contains("hash")) errors += r.dump() + "\n";
      }
      std::fprintf(stderr, "preparing the state failed (%d): %s\n%.2000s", status, answer.c_str(), errors.c_str());
      std::exit(1);
    }
  }
}

struct Figures {
  double ops_per_s = 0;
  uint64_t rejected = 0;
  Json decision_p99_us;
  double client_p99_ms = 0;
  uint64_t views = 0;
  double view_ms = 0;  // mean time per view document
};

Figures measure(int submitters, uint64_t each, int readers) {
  Root root = make_root(submitters);
  prepare(root);
  auto node = start(root);  // a fresh process: the lag statistics hold only what follows
  std::vector<std::vector<std::string>> bodies(static_cast<size_t>(submitters));
  for (int t = 0; t < submitters; ++t) {
    const NodeKeyPair keys = key_of(t + 1);
    for (uint64_t n = 0; n < each; ++n) {
      std::optional<ContentHash> prev;
      if (n > 0) prev = commit(100 + t, n - 1);
      bodies[t].push_back(envelope(keys, submitter_channel(t), op::SetRef{submitter_ref(t), commit(100 + t, n), prev}).dump());
    }
  }
  std::vector<std::unique_ptr<Connection>> conns;
  for (int t = 0; t < submitters + readers; ++t) conns.push_back(std::make_unique<Connection>(node->port()));
  std::atomic<int> submitting{submitters};
  std::atomic<uint64_t> rejected{0}, views{0}, view_ns{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(submitters));
  const double seconds = timed_threads(submitters + readers, [&](int t) {
    std::string answer;
    if (t < submitters) {
      for (const std::string& body : bodies[t]) {
        const auto start = Clock::now();
        if (conns[t]->post("/api/submit", body, answer) != 200) rejected.fetch_add(1);
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      submitting.fetch_sub(1);
      return;
    }
    while (submitting.load() > 0) {
      const auto start = Clock::now();
      if (conns[t]->get("/api/view", answer) != 200) {
        std::fprintf(stderr, "GET /api/view failed: %.200s\n", answer.c_str());
        std::exit(1);
      }
      view_ns.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
      views.fetch_add(1);
    }
  });
  Figures f;
  f.ops_per_s = static_cast<double>(submitters * each - rejected) / seconds;
  f.rejected = rejected;
  f.views = views;
  f.view_ms = views ? static_cast<double>(view_ns) / 1e6 / static_cast<double>(views) : 0;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) f.client_p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::string answer;
  if (conns[0]->get("/api/view", answer) == 200) {
    const Json doc = Json::parse(answer);
    f.decision_p99_us = doc["sequencer_lag"]["decision"]["p99_us"];
    if (readers > 0 && doc["newcomer_harm"]["adjudications"]["available"] != true) {
      std::fprintf(stderr, "the newcomer adjudications were not usable: %s\n",
                   doc["newcomer_harm"]["adjudications"].dump().c_str());
    }
    if (readers > 0 && doc["new_actor_review_outcomes"]["adjudication"]["available"] != true) {
      std::fprintf(stderr, "the review adjudications were not usable: %s\n",
                   doc["new_actor_review_outcomes"]["adjudication"].dump().c_str());
    }
  }
  conns.clear();
  if (const char* out = std::getenv("VIEW_BENCH_NODE_ERR")) write_text(out, node->err());
  node.reset();
  std::filesystem::remove_all(root.dir);
  return f;
}

void print(const char* label, const Figures& f) {
  std::printf("%-34s %9.0f ops/s  decision p99 %s us  client p99 %.1f ms  (%llu rejected", label, f.ops_per_s,
              f.decision_p99_us.dump().c_str(), f.client_p99_ms, static_cast<unsigned long long>(f.rejected));
  if (f.views) std::printf("; %llu views, %.1f ms each", static_cast<unsigned long long>(f.views), f.view_ms);
  std::printf(")\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t each = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const int submitters = argc > 2 ? std::atoi(argv[2]) : 16;
  const int readers = argc > 3 ? std::atoi(argv[3]) : 2;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  // Alone and loaded alternate, each pair one round, so that a machine whose
  // speed drifts during the run weighs on both sides of every ratio.
  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    std::printf("round %d of %d\n", r, rounds);
    const Figures alone = measure(submitters, each, 0);
    print("submitters alone:", alone);
    const Figures loaded = measure(submitters, each, readers);
    print("with GET /api/view readers:", loaded);
    ratios.push_back(loaded.ops_per_s / alone.ops_per_s);
    std::printf("ratio %.2f\n", ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio %.2f over %d rounds (aim >= 0.80); gate 100000 us\n", ratios[ratios.size() / 2], rounds);
  return 0;
}
