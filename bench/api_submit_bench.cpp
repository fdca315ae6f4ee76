// Signed ops per second through the platform API of a real orvel-node on
// loopback, beside the decider-only rate measured in the same run.
//
//   bench_api_submit_bench [ops-per-connection] [batches-per-connection] [batch]
//
// With `batch` as the third argument only the submit-batch figure runs (and
// the check it is measured against); its node's pid is printed on stderr once
// the node serves, so a profiler can attach to it.
//
// Four figures:
//   decider only         256 threads call submit_to_sequencer directly on a
//                        sequencer started in this process (no HTTP, no JSON);
//   POST /api/submit     256 keep-alive connections, one op per request;
//   GET /healthz         the same 256 connections without a body or the
//                        sequencer: what the front door alone allows;
//   POST /api/submit-batch  8 keep-alive connections, 256 ops per request.
// Beside the last: the decider's whole Ed25519 check of one of these ops
// (digest, ring look-up, verification) on one thread, measured just before
// and just after it, the CPU each op cannot do without. The aims: the batch
// endpoint at least 1.5 times the decider-only rate and at most 1.8 checks'
// worth of node CPU per op; a single op at most 300 us of node CPU. The
// allocator policy the node names at start-up is printed before the figures
// measured through it.
// Every client has its own trusted key and channel and moves its own ref one
// commit at a time, so every op passes the view's compare-and-swap; signing
// and encoding the request bodies is the clients' work, done before the clock
// starts. Before the clock starts every connection also sends a warm-up
// round (kWarmupOps single ops, or kWarmupBatches batches): the node's
// request threads, allocator arenas and socket buffers are then in place, so
// the figures are the steady state rather than the first second of a cold
// node. The node runs with its defaults (a fresh root under the system's
// temporary directory, removed afterwards); each op is durable (fdatasync per
// sequencer batch) before its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/platform_state.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"
#include "sequencer/sequencer_handle.h"
#include "support/process_cpu.h"
#include "support/http_connection.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

ContentHash commit(uint64_t client, uint64_t n) {
  std::string d(20, '\0');
  for (int i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<char>((client >> (8 * i)) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

NodeKeyPair key_of(uint64_t i) {
  std::string seed(32, '\0');
  for (int b = 0; b < 8; ++b) seed[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  seed[31] = 0x3c;
  return node_signing_key(seed);
}

struct SignedOp {
  std::string channel;
  std::string payload;
  Witness witness;
};

// Client t's ops n = 0 .. count-1, each moving its ref from commit n-1 to n.
std::vector<SignedOp> sign_ops(uint64_t t, uint64_t count) {
  NodeKeyPair keys = key_of(t + 1);
  const std::string channel = "bench/client-" + std::to_string(t);
  // A key without ':' names no repository, so no git is asked about it: the
  // figures are the write path's own (a ref of a served repository costs
  // the git runs that check it besides).
  const std::string ref = "bench/client-" + std::to_string(t);
  std::vector<SignedOp> out;
  for (uint64_t n = 0; n < count; ++n) {
    ViewOp op;
    std::optional<ContentHash> prev;
    if (n > 0) prev = commit(t, n - 1);
    op.kind = op::SetRef{ref, commit(t, n), prev};
    std::string payload = encode_view_op(op);
    Witness w = sign_payload(keys, channel, payload);
    out.push_back({channel, std::move(payload), std::move(w)});
  }
  return out;
}

nlohmann::json envelope(const SignedOp& op) {
  return {{"channel", op.channel},
          {"payload_hex", hex_lower(op.payload)},
          {"key_id", op.witness.key_id},
          {"signature_hex", hex_lower(op.witness.signature)}};
}

// Runs `work(t)` on `threads` threads, each starting at once; the seconds taken.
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

// Prepares every client's ops on all cores.
std::vector<std::vector<SignedOp>> sign_all(int clients, uint64_t each) {
  std::vector<std::vector<SignedOp>> out(static_cast<size_t>(clients));
  std::atomic<int> next{0};
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  timed_threads(cores, [&](int) {
    for (int t = next.fetch_add(1); t < clients; t = next.fetch_add(1)) out[t] = sign_ops(t, each);
  });
  return out;
}

std::string make_temp_dir(const char* name) {
  std::string templ = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return templ;
}

void write_keys(const std::string& path, int clients) {
  std::ofstream keys(path);
  for (int t = 0; t < clients; ++t) keys << "bench/client-" << t << " " << hex_lower(key_of(t + 1).public_key()) << "\n";
}

double decider_only(int clients, uint64_t each) {
  std::vector<std::vector<SignedOp>> work = sign_all(clients, each);
  const std::string dir = make_temp_dir("api-bench-decider");
  write_keys(dir + "/keys", clients);
  KeyRing ring;
  for (int t = 0; t < clients; ++t) (void)register_key(ring, key_of(t + 1).public_key());
  auto log = open_op_log(dir + "/ops.jsonl");
  if (!log) std::exit(1);
  auto state = start_sequencer(std::move(ring), std::move(*log), key_of(100000), dir + "/keys", std::nullopt);
  if (!state) {
    std::fprintf(stderr, "start_sequencer: %s\n", state.error().c_str());
    std::exit(1);
  }
  std::atomic<uint64_t> refused{0};
  const double seconds = timed_threads(clients, [&](int t) {
    for (SignedOp& op : work[t]) {
      SequencerReply r = submit_to_sequencer(*state->handle, op.channel, std::move(op.payload), std::move(op.witness));
      if (r.as_refused()) refused.fetch_add(1);
    }
  });
  state->running->stop();
  std::filesystem::remove_all(dir);
  if (refused) std::fprintf(stderr, "decider only: %llu refused\n", static_cast<unsigned long long>(refused.load()));
  return static_cast<double>(clients * each - refused) / seconds;
}

using orvel::bench::Connection;

struct NodeRun {
  std::string dir;
  std::unique_ptr<orvel::testing::ServingNode> node;
};

// The allocator policy the node names in its start-up log ("allocator: ..."),
// printed once, before the first figure measured through a node.
void print_node_allocator(const std::string& node_log) {
  static bool printed = false;
  if (printed) return;
  printed = true;
  const size_t at = node_log.find("allocator: ");
  const std::string line = at == std::string::npos ? "allocator: (the node did not name it)"
                                                   : node_log.substr(at, node_log.find('\n', at) - at);
  std::printf("node %s\n", line.c_str());
  std::fflush(stdout);
}

NodeRun start_node(int clients) {
  NodeRun run;
  run.dir = make_temp_dir("api-bench-node");
  write_keys(run.dir + "/keys", clients);
  run.node = std::make_unique<orvel::testing::ServingNode>(
      // Every client of the bench connects from 127.0.0.1: the per-address
      // bound is raised to the whole cap so that it measures the writes.
      std::vector<std::string>{run.dir + "/repos", "0", "--keys-file", run.dir + "/keys",
                               "--connections-per-address", "512"},
      run.dir);
  if (run.node->port() == 0) {
    std::fprintf(stderr, "node did not start:\n%s\n", run.node->err().c_str());
    std::exit(1);
  }
  print_node_allocator(run.node->err());
  return run;
}

struct HttpFigures {
  double ops_per_s = 0;
  double requests_per_s = 0;
  uint64_t rejected = 0;
  double node_cpu_us_per_op = 0;  // the node process's user and system time
};


// Untimed rounds each connection sends first (see the top of this file).
constexpr uint64_t kWarmupOps = 20;
constexpr uint64_t kWarmupBatches = 2;

HttpFigures through_submit(int connections, uint64_t each) {
  std::vector<std::vector<SignedOp>> work = sign_all(connections, kWarmupOps + each);
  std::vector<std::vector<std::string>> bodies(connections);
  for (int t = 0; t < connections; ++t)
    for (const SignedOp& op : work[t]) bodies[t].push_back(envelope(op).dump());
  NodeRun run = start_node(connections);
  std::vector<std::unique_ptr<Connection>> conns;
  for (int t = 0; t < connections; ++t) conns.push_back(std::make_unique<Connection>(run.node->port()));
  std::atomic<uint64_t> rejected{0};
  // Each client's ops move one ref in order, so the warm-up round is the
  // start of its sequence.
  timed_threads(connections, [&](int t) {
    std::string answer;
    for (uint64_t i = 0; i < kWarmupOps; ++i) {
      if (conns[t]->post("/api/submit", bodies[t][i], answer) != 200) rejected.fetch_add(1);
    }
  });
  const uint64_t warmup_rejected = rejected.exchange(0);
  const double cpu_before = bench::process_cpu_seconds(run.node->pid());
  const double seconds = timed_threads(connections, [&](int t) {
    std::string answer;
    for (uint64_t i = kWarmupOps; i < bodies[t].size(); ++i) {
      if (conns[t]->post("/api/submit", bodies[t][i], answer) != 200) rejected.fetch_add(1);
    }
  });
  const double cpu = bench::process_cpu_seconds(run.node->pid()) - cpu_before;
  conns.clear();
  run.node.reset();
  std::filesystem::remove_all(run.dir);
  const double ops = static_cast<double>(connections * each - rejected);
  return {ops / seconds, static_cast<double>(connections * each) / seconds, warmup_rejected + rejected,
          cpu * 1e6 / ops};
}

// The front door's own ceiling for the same connections: GET /healthz, no
// body, no sequencer.
double healthz_rate(int connections, uint64_t each) {
  NodeRun run = start_node(1);
  std::vector<std::unique_ptr<Connection>> conns;
  for (int t = 0; t < connections; ++t) conns.push_back(std::make_unique<Connection>(run.node->port()));
  const double seconds = timed_threads(connections, [&](int t) {
    std::string answer;
    for (uint64_t i = 0; i < each; ++i) conns[t]->get("/healthz", answer);
  });
  conns.clear();
  run.node.reset();
  std::filesystem::remove_all(run.dir);
  return static_cast<double>(connections * each) / seconds;
}

// Microseconds of one thread's time per whole signature check of one of the
// benchmark's own ops, over about half a second.
double one_check_us() {
  std::vector<SignedOp> ops = sign_ops(0, 64);
  KeyRing ring;
  (void)register_key(ring, key_of(1).public_key());
  uint64_t checks = 0, failed = 0;
  const auto start = Clock::now();
  double seconds = 0;
  while (seconds < 0.5) {
    for (const SignedOp& op : ops) {
      if (!verify_payload_signature(ring, op.channel, op.payload, op.witness)) ++failed;
    }
    checks += ops.size();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (failed) std::fprintf(stderr, "one check: %llu failed\n", static_cast<unsigned long long>(failed));
  return seconds * 1e6 / static_cast<double>(checks);
}

// The limit beside the batch figure: one check, measured just before and just
// after the batch run (a loaded machine shows in their difference).
void print_check_line(double before_us, double after_us, double node_cpu_us_per_op) {
  const double check_us = (before_us + after_us) / 2;
  std::printf("one Ed25519 check of such an op:         %10.1f us on one thread, %.1f before and %.1f after  "
              "(node CPU per op is %.2f times it; aim <= 1.8)\n",
              check_us, before_us, after_us, node_cpu_us_per_op / check_us);
}

HttpFigures through_batch(int connections, uint64_t batches, uint64_t batch_size) {
  std::vector<std::vector<SignedOp>> work = sign_all(connections, (kWarmupBatches + batches) * batch_size);
  std::vector<std::vector<std::string>> bodies(connections);
  for (int t = 0; t < connections; ++t) {
    for (uint64_t b = 0; b < kWarmupBatches + batches; ++b) {
      nlohmann::json ops = nlohmann::json::array();
      for (uint64_t i = 0; i < batch_size; ++i) ops.push_back(envelope(work[t][b * batch_size + i]));
      bodies[t].push_back(nlohmann::json{{"ops", std::move(ops)}}.dump());
    }
  }
  NodeRun run = start_node(connections);
  std::fprintf(stderr, "submit-batch node pid %d\n", static_cast<int>(run.node->pid()));
  std::vector<std::unique_ptr<Connection>> conns;
  for (int t = 0; t < connections; ++t) conns.push_back(std::make_unique<Connection>(run.node->port()));
  std::atomic<uint64_t> rejected{0};
  auto send = [&](int t, uint64_t from, uint64_t to) {
    std::string answer;
    for (uint64_t b = from; b < to; ++b) {
      if (conns[t]->post("/api/submit-batch", bodies[t][b], answer) != 200) {
        rejected.fetch_add(batch_size);
        continue;
      }
      rejected.fetch_add(nlohmann::json::parse(answer)["rejected"].get<uint64_t>());
    }
  };
  timed_threads(connections, [&](int t) { send(t, 0, kWarmupBatches); });
  const uint64_t warmup_rejected = rejected.exchange(0);
  const double cpu_before = bench::process_cpu_seconds(run.node->pid());
  const double seconds = timed_threads(connections, [&](int t) { send(t, kWarmupBatches, bodies[t].size()); });
  const double cpu = bench::process_cpu_seconds(run.node->pid()) - cpu_before;
  conns.clear();
  run.node.reset();
  std::filesystem::remove_all(run.dir);
  const double total = static_cast<double>(connections * batches * batch_size);
  const double landed = total - static_cast<double>(rejected);
  return {landed / seconds, static_cast<double>(connections * batches) / seconds, warmup_rejected + rejected,
          cpu * 1e6 / landed};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t ops_each = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const uint64_t batches_each = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const bool batch_only = argc > 3 && std::string(argv[3]) == "batch";

  if (batch_only) {
    const double check_before = one_check_us();
    HttpFigures batch = through_batch(8, batches_each, 256);
    const double check_after = one_check_us();
    std::printf("POST /api/submit-batch, 8 connections:   %10.0f ops/s  (%.0f requests/s; %llu rejected; "
                "node CPU %.0f us/op)\n",
                batch.ops_per_s, batch.requests_per_s, static_cast<unsigned long long>(batch.rejected),
                batch.node_cpu_us_per_op);
    print_check_line(check_before, check_after, batch.node_cpu_us_per_op);
    return 0;
  }

  const double decider = decider_only(256, ops_each);
  std::printf("decider only, 256 submitters:            %10.0f ops/s\n", decider);
  std::fflush(stdout);
  HttpFigures single = through_submit(256, ops_each);
  std::printf("POST /api/submit, 256 connections:       %10.0f ops/s  (%.2f of decider only; %llu rejected; "
              "node CPU %.0f us/op, aim <= 300)\n",
              single.ops_per_s, single.ops_per_s / decider, static_cast<unsigned long long>(single.rejected),
              single.node_cpu_us_per_op);
  std::fflush(stdout);
  std::printf("GET /healthz, 256 connections:            %10.0f requests/s  (the front door's ceiling)\n",
              healthz_rate(256, ops_each));
  std::fflush(stdout);
  const double check_before = one_check_us();
  HttpFigures batch = through_batch(8, batches_each, 256);
  const double check_after = one_check_us();
  std::printf("POST /api/submit-batch, 8 connections:   %10.0f ops/s  (%.2f of decider only, aim >= 1.5; "
              "%.0f requests/s; %llu rejected; node CPU %.0f us/op)\n",
              batch.ops_per_s, batch.ops_per_s / decider, batch.requests_per_s,
              static_cast<unsigned long long>(batch.rejected), batch.node_cpu_us_per_op);
  print_check_line(check_before, check_after, batch.node_cpu_us_per_op);
  std::printf("a single op costs %.2f times a batched one in time per op, %.2f times in node CPU per op "
              "(aim <= 3)\n",
              batch.ops_per_s / single.ops_per_s, single.node_cpu_us_per_op / batch.node_cpu_us_per_op);
  return 0;
}
