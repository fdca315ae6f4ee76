// `--verify-log` of a log of 1,000,000 records of about 1.3 KB each (the
// size of a signed SetRef with a longer message), beside the limits of the
// same machine in the same run: reading the file, and BLAKE3 of it on one
// core and on every core.
//
// Printed: the parallel verification in process (verify_log_file), the same
// through the command line (orvel-node --verify-log, exec to exit), and the
// one-record-after-another scan it replaced (verify_log_file_serially). The
// file is read from the page cache: it was just written, and every pass
// reads it once before the timed passes.
//
// Beside each in-process figure: the CPU time the process spent on it (all
// threads). On a machine shared with other work the wall times of the
// parallel passes depend on how many cores the others leave; the CPU times
// compare the work itself.
//
//   bench_log_verify_bench [records] [dir]   (default 1000000, $TMPDIR or /tmp)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "oplog/log_verify.h"
#include "oplog/op_entry.h"
#include "support/file_read_limits.h"
#include "support/mixed_op_log.h"

extern char** environ;

namespace {

using namespace orvel;
using namespace orvel::bench;

// About 1.3 KB on its line: a payload of 300 bytes written as numbers, a
// channel and an Ed25519-sized author signature.
OpEntry record(uint64_t i) {
  OpEntry e;
  e.workspace = "ops/agent" + std::to_string(i % 50);
  e.payload = "{\"format_version\":1,\"kind\":{\"SetRef\":{\"name\":\"acme/site:refs/heads/b" + std::to_string(i % 300) +
              "\",\"commit\":{\"codec\":17,\"digest\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]},"
              "\"prev\":null}}}";
  e.payload.resize(300, ' ');
  Witness sig;
  sig.key_id = "1e-" + std::string(64, 'a');
  sig.signature = std::string(64, static_cast<char>(i % 251));
  for (char& c : sig.signature) c = static_cast<char>(c + 100);
  e.author_sig = sig;
  return e;
}

double cpu_seconds() {
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs orvel-node --verify-log on `log`; its seconds, or a negative value
// when it did not end with `expected_status`.
double time_exec_verify(const std::string& log, int expected_status = 0) {
  const std::string node = ORVEL_NODE_BINARY;
  char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>("--verify-log"), const_cast<char*>(log.c_str()),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
    std::fprintf(stderr, "orvel-node --verify-log ended otherwise than expected\n");
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  const std::string log = dir + "/orvel-log-verify-bench-" + std::to_string(::getpid()) + ".jsonl";
  {
    ChainedLogFile out(log);
    for (uint64_t i = 0; i < records; ++i) out.append(record(i));
  }
  const uint64_t bytes = file_bytes(log);
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("log: %llu records, %.1f MB (%.0f bytes a record), %u cores (shared with other work)\n",
              static_cast<unsigned long long>(records), bytes / 1e6, static_cast<double>(bytes) / records, cores);
  time_cat(log);  // into the page cache

  auto line = [&](const char* what, double s, double cpu = -1) {
    std::printf("%-44s %7.3f s  %8.0f MB/s", what, s, mb_per_s(bytes, s));
    if (cpu >= 0) std::printf("  %6.3f CPU s", cpu);
    std::printf("\n");
  };
  line("read the file (cat log > /dev/null)", time_cat(log));
  double cpu_at = cpu_seconds();
  const double b3_one = time_parallel_blake3(log, 1);
  line("BLAKE3 of the file, one core", b3_one, cpu_seconds() - cpu_at);
  cpu_at = cpu_seconds();
  const double b3_all = time_parallel_blake3(log, cores);
  const double b3_all_cpu = cpu_seconds() - cpu_at;
  line("BLAKE3 of the file, every core", b3_all, b3_all_cpu);

  double verify_cpu = 0;
  auto verify = [&](bool parallel) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    Result<LogVerifyReport, OpLogError> r = parallel ? verify_log_file(log) : verify_log_file_serially(log);
    const double s = seconds_since(start);
    verify_cpu = cpu_seconds() - cpu_before;
    if (!r || r->refusal || r->records != records) {
      std::fprintf(stderr, "verification failed\n");
      std::exit(1);
    }
    return s;
  };
  const double serial = verify(false);
  line("verify, one record after another", serial, verify_cpu);
  double best = 1e9, best_cpu = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = verify(true);
    if (s < best) {
      best = s;
      best_cpu = verify_cpu;
    }
  }
  line("verify in parallel (best of 3)", best, best_cpu);
  line("orvel-node --verify-log (exec to exit)", time_exec_verify(log));
  std::printf("aim: at least 1200 MB/s, and within 2x of BLAKE3 on every core: %.2fx (CPU time %.2fx)\n",
              best / b3_all, b3_all_cpu > 0 ? best_cpu / b3_all_cpu : 0.0);

  // A 64 MiB unterminated tail (a cut copy) is found and refused without
  // being scanned as records: its cost is the log's, not the tail's.
  const uint64_t tail_bytes = uint64_t{64} << 20;
  std::filesystem::resize_file(log, bytes + tail_bytes);
  const double torn = time_exec_verify(log, 1);
  std::printf("%-44s %7.3f s  (aim: under 10 s; the whole log verified above in %.3f s)\n",
              "orvel-node --verify-log, 64 MiB torn tail", torn, best);
  std::filesystem::remove(log);
  return 0;
}
