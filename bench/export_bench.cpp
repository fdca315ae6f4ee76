// Offline export and verification of a large node, beside the log check alone.
//
// The root holds three bare repositories (three refs each, pushed from a
// scratch clone) and a log of 1,000,000 SetRef ops signed with a real Ed25519
// key, moving those nine refs and ending with each at the commit git holds.
// Measured on the same files, taking turns within each run (best and median):
//   verify-log      the `--verify-log` mode (run_verify_log)
//   git bundle      `git bundle create --all` of the three repositories alone
//   copy + fsync    a synced copy of the log, and
//   BLAKE3 a file   a hash of it: the floors of the export's own file work
//   export          export_node into a fresh directory (removed between runs)
//   verify-export   verify_export of one finished export
// and, per run, the ratio export / (verify-log + git bundle), which the export
// aims to keep within 2: it reads the live log once (checks and fold in one
// pass, writing the copy as it goes), syncs the copy, and its final check
// hashes the copy instead of scanning it again.
//
//   bench_export_bench [records] [runs]      (defaults 1000000 and 3)
//
// Files go to the system's temporary directory and are removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "node/portable/export_files.h"
#include "node/portable/export_git.h"
#include "node/portable/export_node.h"
#include "node/portable/verify_export.h"
#include "node/startup/verify_log_command.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "oplog/signatures.h"
#include "view/op_encode.h"
#include "view/view_op.h"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "export bench: %s\n", what.c_str());
  std::exit(1);
}

std::string git(const std::vector<std::string>& args, const std::string& cwd) {
  Result<std::string, std::string> out = run_export_git(args, cwd);
  check(out.ok(), out ? "" : out.error());
  std::string s = std::move(*out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A SHA-1 object id that names no commit, different for each n.
ContentHash synthetic_oid(uint64_t n) {
  ContentHash h;
  h.codec = kCodecGitSha1;
  h.digest.assign(20, '\0');
  for (int i = 0; i < 8; ++i) h.digest[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  h.digest[19] = 1;
  return h;
}

struct Root {
  std::string dir;
  std::string root;
  std::vector<std::string> repos;
  uint64_t log_bytes = 0;
};

Root build_root(uint64_t records) {
  Root r;
  std::string templ = (fs::temp_directory_path() / "orvel-export-bench-XXXXXX").string();
  check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  r.dir = templ;
  r.root = r.dir + "/root";
  r.repos = {"acme/site.git", "acme/docs.git", "infra/tools.git"};
  const std::string work = r.dir + "/work";
  git({"init", "--quiet", "--", work}, ".");
  std::string last;
  std::vector<std::string> keys;
  std::vector<ContentHash> real;
  for (const std::string& repo : r.repos) {
    const std::string path = r.root + "/" + repo;
    fs::create_directories(fs::path(path).parent_path());
    git({"init", "--bare", "--quiet", "--", path}, ".");
    std::vector<std::string> refspecs;
    for (const char* ref : {"refs/heads/main", "refs/heads/dev", "refs/tags/v1"}) {
      std::vector<std::string> args = {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid",
                                       "commit-tree", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", repo + ref};
      if (!last.empty()) args.insert(args.end(), {"-p", last});
      last = git(args, work);
      refspecs.push_back(last + ":" + ref);
      keys.push_back(repo + ":" + ref);
      real.push_back(*parse_git_oid(last));
    }
    std::vector<std::string> push = {"push", "--quiet", "--", path};
    push.insert(push.end(), refspecs.begin(), refspecs.end());
    git(push, work);
  }

  // Payloads in order (each SetRef names the value before it), then signed on every core.
  std::vector<std::string> payloads(records);
  std::vector<std::optional<ContentHash>> current(keys.size());
  for (uint64_t i = 0; i < records; ++i) {
    const size_t k = i % keys.size();
    const bool last_for_key = i + keys.size() >= records;
    op::SetRef set;
    set.name = keys[k];
    set.commit = last_for_key ? real[k] : synthetic_oid(i);
    set.prev = current[k];
    current[k] = set.commit;
    ViewOp op;
    op.kind = std::move(set);
    payloads[i] = encode_view_op(op);
  }
  const NodeKeyPair key = node_signing_key(std::string(32, '\x2a'));
  const std::string channel = "ops/bench";
  std::vector<Witness> sigs(records);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> signers;
  for (unsigned t = 0; t < threads; ++t)
    signers.emplace_back([&, t] {
      for (uint64_t i = t; i < records; i += threads) sigs[i] = sign_payload(key, channel, payloads[i]);
    });
  for (std::thread& s : signers) s.join();

  fs::create_directories(r.root + "/.orvel");
  std::ofstream log(r.root + "/.orvel/ops.jsonl", std::ios::binary);
  std::optional<ContentHash> parent;
  std::string line;
  for (uint64_t i = 0; i < records; ++i) {
    OpEntry e;
    e.parent = std::move(parent);
    e.seq = i;
    e.workspace = channel;
    e.payload = std::move(payloads[i]);
    e.author_sig = std::move(sigs[i]);
    line.clear();
    encode_op_entry_into(e, line);
    parent = blake3_content_hash(line);
    line.push_back('\n');
    log.write(line.data(), static_cast<std::streamsize>(line.size()));
    r.log_bytes += line.size();
  }
  check(log.good(), "write the log");
  return r;
}

// Discards what the verify-log mode prints.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

// Seconds of each run of one measurement.
struct Samples {
  std::vector<double> seconds;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

void time_once(Samples& into, const std::function<void()>& before, const std::function<void()>& body) {
  if (before) before();
  auto t0 = Clock::now();
  body();
  into.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  check(records >= 9 && runs >= 1, "usage: bench_export_bench [records >= 9] [runs >= 1]");

  auto t0 = Clock::now();
  Root r = build_root(records);
  std::printf("bench root: %llu records, %.0f MB of log (%.0f bytes a record), %zu repositories with 3 refs each; "
              "built in %.1f s\n",
              static_cast<unsigned long long>(records), r.log_bytes / 1e6, double(r.log_bytes) / double(records),
              r.repos.size(), std::chrono::duration<double>(Clock::now() - t0).count());
  const std::string log_path = r.root + "/.orvel/ops.jsonl";
  const std::string exp = r.dir + "/export";
  const std::string bundles = r.dir + "/bundles";

  NullBuf null_buf;
  std::ostream null_out(&null_buf);
  const std::string copy = r.dir + "/copy.jsonl";
  // The measurements take turns within each run, so a busy machine slows all of them alike.
  Samples verify_log, bundle, copied, hashed, exported, verified;
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    time_once(verify_log, {}, [&] { check(run_verify_log(log_path, null_out).ok(), "verify-log"); });
    time_once(
        bundle,
        [&] {
          fs::remove_all(bundles);
          fs::create_directories(bundles);
        },
        [&] {
          for (size_t i = 0; i < r.repos.size(); ++i)
            git({"bundle", "create", "--", bundles + "/" + std::to_string(i) + ".bundle", "--all"},
                r.root + "/" + r.repos[i]);
        });
    // The floors of the export's own file work: a synced copy of the log, and a hash of it.
    time_once(copied, [&] { fs::remove(copy); },
              [&] { check(copy_new_file(real_file_system(), log_path, copy).ok(), "copy"); });
    time_once(hashed, {}, [&] { check(hash_file(real_file_system(), copy).ok(), "hash"); });
    fs::remove(copy);
    time_once(exported, [&] { fs::remove_all(exp); },
              [&] {
                Result<ExportSummary, std::string> s = export_node(r.root, exp);
                check(s.ok(), s ? "" : s.error());
              });
    time_once(verified, {}, [&] {
      Result<ExportSummary, std::string> s = verify_export(exp);
      check(s.ok() && s->records == records && s->refs_matched == 9, s ? "verify-export counts" : s.error());
    });
    ratios.push_back(exported.seconds.back() / (verify_log.seconds.back() + bundle.seconds.back()));
  }

  auto line = [&](const char* what, const Samples& t) {
    std::printf("%-14s best %6.2f s  median %6.2f s  %6.0f MB/s  %8.0f records/s\n", what, t.best(), t.median(),
                r.log_bytes / 1e6 / t.best(), double(records) / t.best());
  };
  line("verify-log", verify_log);
  std::printf("%-14s best %6.2f s  median %6.2f s\n", "git bundle", bundle.best(), bundle.median());
  line("copy + fsync", copied);
  line("BLAKE3 a file", hashed);
  line("export", exported);
  line("verify-export", verified);
  std::sort(ratios.begin(), ratios.end());
  std::printf("export / (verify-log + git bundle), per run: best %.2f, median %.2f, worst %.2f\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back());

  std::error_code ec;
  fs::remove_all(r.dir, ec);
  return 0;
}
