// /readyz latency beside the size of the op log: the same running node
// (orvel-node, git-only, on loopback) asked for readiness over a log of
// 1,000 records and over one of 1,000,000 records (about 400 MB). Each call
// verifies the log, but only the bytes appended since the last call are read
// (oplog/log_prefix_verifier.h), so both should cost about the same: the rest
// of a readiness check is one df child process and one synced probe file.
//
// Beside them, what a call cost when it read the whole log: verify_log_file
// over the same two logs, and the first /readyz of each node, which does read
// everything once.
//
//   ./build/bench_readyz_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/file_system.h"
#include "oplog/log_verify.h"
#include "oplog/op_entry.h"

extern char** environ;

namespace orvel {
namespace {

// A record the size of the sequencer's: a SetRef payload and an Ed25519 signature.
OpEntry bench_entry(uint64_t seq, const std::optional<ContentHash>& parent) {
  OpEntry e;
  e.parent = parent;
  e.seq = seq;
  e.workspace = "ops/agent";
  e.payload = "{\"format_version\":1,\"kind\":{\"SetRef\":{\"name\":\"acme/site:refs/heads/main\",\"commit\":{\"codec\":"
              "17,\"digest\":[" + std::to_string(seq % 256) + ",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]}}}}";
  Witness w;
  w.key_id = "1e-3f9a0c5d2b7e41f6a8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5";
  w.signature = std::string(64, static_cast<char>(seq % 251));
  e.author_sig = std::move(w);
  return e;
}

std::string node_binary() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "orvel-node").string();
}

// One git-only node serving a root whose .orvel/ops.jsonl holds `records` records.
class ReadyzNode {
 public:
  explicit ReadyzNode(uint64_t records) {
    char tmpl[] = "/tmp/orvel-readyz-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/.orvel");
    log_path_ = root_ + "/.orvel/ops.jsonl";
    {
      std::ofstream out(log_path_, std::ios::binary);
      std::optional<ContentHash> parent;
      std::string chunk;
      for (uint64_t i = 0; i < records; ++i) {
        OpEntry e = bench_entry(i, parent);
        chunk += encode_op_entry(e);
        chunk += '\n';
        parent = entry_hash(e);
        if (chunk.size() > (1u << 20)) {
          out << chunk;
          chunk.clear();
        }
      }
      out << chunk;
    }
    bytes_ = std::filesystem::file_size(log_path_);

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string binary = node_binary();
    std::vector<std::string> args = {binary, root_, "0", "--ready-min-free-bytes", "1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    std::string text;
    char buf[4096];
    static const std::regex serving("serving .* on http://127.0.0.1:([0-9]+)\n");
    std::smatch m;
    while (!std::regex_search(text, m, serving)) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(err[0]);
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
  }
  ~ReadyzNode() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(root_);
  }

  // One GET /readyz; the status.
  int readyz() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    const std::string req = "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (reply.find("\"log_verified\":true") == std::string::npos) std::abort();
    return std::stoi(reply.substr(9, 3));
  }

  const std::string& log_path() const { return log_path_; }
  uint64_t bytes() const { return bytes_; }

 private:
  std::string root_;
  std::string log_path_;
  uint64_t bytes_ = 0;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

ReadyzNode& node_of(uint64_t records) {
  if (records == 1000) {
    static ReadyzNode small(1000);
    return small;
  }
  static ReadyzNode large(1'000'000);
  return large;
}

// The first call reads the whole log once; it is timed here, alone.
void BM_FirstReadyz(benchmark::State& state) {
  ReadyzNode& node = node_of(static_cast<uint64_t>(state.range(0)));
  bool done = false;
  for (auto _ : state) {
    if (done) {
      state.SkipWithError("measured once");
      break;
    }
    node.readyz();
    done = true;
  }
  state.counters["log_MB"] = static_cast<double>(node.bytes()) / 1e6;
}

void BM_Readyz(benchmark::State& state) {
  ReadyzNode& node = node_of(static_cast<uint64_t>(state.range(0)));
  node.readyz();  // the verified prefix is in place from here on
  for (auto _ : state) benchmark::DoNotOptimize(node.readyz());
  state.counters["log_MB"] = static_cast<double>(node.bytes()) / 1e6;
}

// What every call cost before: a whole-file verification.
void BM_WholeLogVerification(benchmark::State& state) {
  ReadyzNode& node = node_of(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    Result<LogVerifyReport, OpLogError> r = verify_log_file(node.log_path());
    if (!r || r->refusal) std::abort();
    benchmark::DoNotOptimize(r->records);
  }
  state.counters["log_MB"] = static_cast<double>(node.bytes()) / 1e6;
}

BENCHMARK(BM_FirstReadyz)->Arg(1000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Readyz)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WholeLogVerification)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvel

BENCHMARK_MAIN();
