// Op log throughput: the offline verifier and the store's open over a
// 1,000,000-record log of about 500 bytes a record, and the per-entry encode
// and hash. Beside them, the limits they are bounded by: reading the file from
// the page cache, and BLAKE3 alone over record-sized inputs.
//
//   ./build/bench_op_log_bench --benchmark_min_time=1
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "common/blake3.h"
#include "common/file_system.h"
#include "oplog/file_op_log.h"
#include "oplog/log_verify.h"
#include "oplog/op_entry.h"

namespace orvel {
namespace {

// Times whole-file work (verify, open, plain read) over one generated log, and single-entry work
// (encode, hash, decode) over one fixed sample entry. The first whole-file benchmark to run builds
// the log through BenchLog, and the others in the process share that file, so none of them may
// modify it. This count sizes the log, is what the verify and open benchmarks check their results
// against, and gives the records per iteration for the item rates.
constexpr uint64_t kRecords = 1'000'000;

// Takes the low 8 bits of a fresh draw for each byte, so a 64-byte signature advances the
// generator 64 steps and a fixed seed reproduces the same bytes.
std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// One entry as the sequencer appends them: a small op, a 64-byte signature, chained.
OpEntry bench_entry(std::mt19937_64& rng, uint64_t seq, const std::optional<ContentHash>& parent) {
  OpEntry e;
  e.parent = parent;
  e.seq = seq;
  e.workspace = "ops/agent";
  e.payload = "{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"w1\"}}}";
  Witness w;
  w.key_id = "1e-3f9a0c5d2b7e41f6a8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5";
  w.signature = random_bytes(rng, 64);
  // The signature is random filler that no key produced; the verify benchmark passes no keys and
  // still expects a log without a refusal.
  e.author_sig = std::move(w);
  return e;
}

// The benchmark's log, written once per process into a temporary directory.
class BenchLog {
 public:
  // Built on the first call and destroyed at process exit. Callers fetch it before their timing
  // loop, which keeps the generation out of the measured time.
  static BenchLog& get() {
    static BenchLog log;
    return log;
  }
  const std::string& path() const { return path_; }
  uint64_t bytes() const { return bytes_; }

  ~BenchLog() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  BenchLog() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so dir_ has to be copied from templ after this call.
    if (!::mkdtemp(templ.data())) std::abort();
    dir_ = templ;
    path_ = dir_ + "/ops.jsonl";
    std::mt19937_64 rng(42);
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    std::string line;
    std::optional<ContentHash> parent;
    for (uint64_t i = 0; i < kRecords; ++i) {
      OpEntry e = bench_entry(rng, i, parent);
      line.clear();
      encode_op_entry_into(e, line);
      // The hash must be taken before the newline is added: each entry's parent is the hash of the
      // previous line without its newline. Entry 0 has no parent.
      parent = blake3_content_hash(line);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), f);
      // Counts the newline too, so the total equals the file's size.
      bytes_ += line.size();
    }
    std::fclose(f);
    std::fprintf(stderr, "bench log: %llu records, %llu bytes (%.0f bytes a record)\n",
                 static_cast<unsigned long long>(kRecords), static_cast<unsigned long long>(bytes_),
                 static_cast<double>(bytes_) / kRecords);
  }

  std::string dir_;
  std::string path_;
  uint64_t bytes_ = 0;
};

// Takes the amounts for one iteration and scales them to the totals the library expects: 3
// iterations over 1,000,000 records report 3,000,000 items.
void report(benchmark::State& state, uint64_t bytes, uint64_t records) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
}

void BM_VerifyLogFile(benchmark::State& state) {
  BenchLog& log = BenchLog::get();
  for (auto _ : state) {
    Result<LogVerifyReport, OpLogError> r = verify_log_file(log.path());
    // A failed result is tested first, since the later operands dereference it.
    if (!r || r->records != kRecords || r->refusal) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, log.bytes(), kRecords);
}
// Rates come from wall time, so time spent waiting or on other threads counts as well.
BENCHMARK(BM_VerifyLogFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenOpLog(benchmark::State& state) {
  BenchLog& log = BenchLog::get();
  for (auto _ : state) {
    // The opened log is destroyed at the end of each pass, so closing it is part of the measured
    // time.
    Result<std::unique_ptr<FileOpLog>, OpLogError> r = open_op_log(log.path());
    if (!r || (*r)->log_len() != kRecords) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, log.bytes(), kRecords);
}
BENCHMARK(BM_OpenOpLog)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit below both: reading the file through 1 MiB reads from the page cache.
void BM_ReadLogFileOnly(benchmark::State& state) {
  BenchLog& log = BenchLog::get();
  // Allocated once outside the loop, leaving just open, read and close to be timed.
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    uint64_t total = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<uint64_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  report(state, log.bytes(), kRecords);
}
BENCHMARK(BM_ReadLogFileOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed seed gives every single-entry benchmark the same entry, which makes their rates
// comparable. It has a parent, as every log entry after the first does.
OpEntry sample_for_micro() {
  std::mt19937_64 rng(7);
  std::optional<ContentHash> parent = blake3_content_hash("parent");
  return bench_entry(rng, 123456, parent);
}

void BM_EncodeOpEntry(benchmark::State& state) {
  OpEntry e = sample_for_micro();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later passes measure encoding without growing the buffer
    // again.
    out.clear();
    encode_op_entry_into(e, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, out.size(), 1);
}
BENCHMARK(BM_EncodeOpEntry);

void BM_EntryHash(benchmark::State& state) {
  OpEntry e = sample_for_micro();
  // Measured before the loop, because the hash result does not tell how many bytes were encoded.
  size_t len = encode_op_entry(e).size();
  for (auto _ : state) benchmark::DoNotOptimize(entry_hash(e));
  report(state, len, 1);
}
BENCHMARK(BM_EntryHash);

void BM_DecodeOpEntry(benchmark::State& state) {
  std::string line = encode_op_entry(sample_for_micro());
  for (auto _ : state) benchmark::DoNotOptimize(decode_op_entry(line));
  report(state, line.size(), 1);
}
BENCHMARK(BM_DecodeOpEntry);

// The hash alone over a record's bytes: the floor of entry_hash.
void BM_Blake3RecordSized(benchmark::State& state) {
  std::string line = encode_op_entry(sample_for_micro());
  for (auto _ : state) benchmark::DoNotOptimize(blake3_digest(line));
  report(state, line.size(), 1);
}
BENCHMARK(BM_Blake3RecordSized);

}  // namespace
}  // namespace orvel

BENCHMARK_MAIN();
