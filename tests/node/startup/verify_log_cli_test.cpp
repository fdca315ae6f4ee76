// orvel-node --verify-log as an operator runs it: the built binary as a child
// process on log files written by hand. Every outcome is written to
// standard error, the operator's log; standard output stays empty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/json_writer.h"
#include "oplog/log_scan_settings.h"
#include "support/address_sanitizer.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::NodeRun;
using testing::run_node_binary;
using testing::ScratchDir;
using testing::chained_log;
using testing::line_of;
using testing::read_file;
using testing::sample_entry;
using testing::write_file;

TEST(VerifyLogCommand, ReportsEachOutcomeAndNeverChangesTheFile) {
  const OpEntry r0 = sample_entry(0, std::nullopt);
  const ContentHash h0 = entry_hash(r0);
  const ContentHash other = blake3_content_hash("another entry");
  OpEntry v2 = sample_entry(1, h0);
  v2.format_version = 2;
  const std::string good = chained_log(3);
  std::vector<OpEntry> three;
  chained_log(3, &three);
  const std::string spaced = "  " + encode_op_entry(r0) + "\t";
  // The same first record with an unknown member, and in the array form.
  const std::string extra = "{\"extra\":[1,{\"x\":null}]," + encode_op_entry(r0).substr(1);
  std::string array_form = "[1,null,0,";
  append_json_string(array_form, r0.workspace);
  array_form += ",";
  append_byte_list(array_form, r0.payload);
  array_form += ",[]";
  if (r0.author_sig) {
    array_form += ",";
    encode_witness(*r0.author_sig, array_form);
  }
  array_form += "]";
  const std::string after_r0 = "verified 2 op-log records through " + digest_text(entry_hash(sample_entry(1, h0))) + "\n";

  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string line;  // the success line, in the operator's log (standard error)
    std::string err;   // after "orvel-node: "
  };
  const Case cases[] = {
      {"empty", "", 0, "verified 0 op-log records through empty\n", ""},
      {"good", good, 0, "verified 3 op-log records through " + digest_text(entry_hash(three[2])) + "\n", ""},
      {"torn", good + "{\"format_version\":1,", 1, "",
       "op log has an unterminated 20-byte tail at byte offset " + std::to_string(good.size()) +
           "; backups and restores require a complete record boundary; the node's next start moves it aside to "
           "{path}.torn-" + std::to_string(good.size()) +
           " as a torn tail (never acknowledged) and cuts the log to its 3 whole records"},
      {"bad seq", line_of(r0) + line_of(sample_entry(4, h0)), 1, "",
       "op log refused at record 1: record at position 1 carries seq 4"},
      {"bad parent", line_of(r0) + line_of(sample_entry(1, other)), 1, "",
       "op log refused at record 1: record 1 names parent " + digest_text(other) +
           " but the record before it hashes to " + digest_text(h0)},
      {"version 2", line_of(r0) + line_of(v2), 1, "",
       "op log refused at record 1: record 1 uses unsupported format version 2; this build supports 1"},
      {"undecodable line", line_of(r0) + "[1,2\n", 1, "",
       "op log refused at record 1: record 1 does not decode: " + decode_op_entry("[1,2").error()},
      {"record with white space", spaced + "\n" + line_of(sample_entry(1, h0)), 0, after_r0, ""},
      {"record with an unknown member", extra + "\n" + line_of(sample_entry(1, h0)), 0, after_r0, ""},
      {"record in the array form", array_form + "\n" + line_of(sample_entry(1, h0)), 0, after_r0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    write_file(path, c.bytes);
    NodeRun r = run_node_binary({"--verify-log", path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    std::string err = c.err;
    if (size_t at = err.find("{path}"); at != std::string::npos) err.replace(at, 6, path);
    EXPECT_EQ(r.err, c.err.empty() ? c.line : "orvel-node: " + err + "\n");
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ops.jsonl"});
  }
}

// One --verify-log run of the built binary, bounded in time: a run that has
// not ended by the deadline is killed and reported as such, so a regression
// that waits fails rather than hangs. Standard error goes to a file.
struct TimedRun {
  bool ended = false;  // false: killed at the deadline
  int status = -1;
  std::string err;
  double seconds = 0;
  long peak_kib = 0;  // the child's peak resident set (wait4's ru_maxrss)
};

TimedRun run_verify_log_within(const std::string& log, const std::string& err_file, std::chrono::seconds deadline) {
  TimedRun run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = ORVEL_NODE_BINARY, flag = "--verify-log", path = log;
  char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, ORVEL_NODE_BINARY, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  while (true) {
    const pid_t got = ::wait4(pid, &status, WNOHANG, &usage);
    if (got == pid) {
      run.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > deadline) {
      ::kill(pid, SIGKILL);
      while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = run.ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = usage.ru_maxrss;
  run.err = read_file(err_file);
  return run;
}

// What is not an op log file is refused at once with a sentence that says
// what the path is and what to give instead; nothing is created or read (a
// named pipe is never opened for reading, so no writer is waited for).
TEST(VerifyLogCommand, WhatIsNotALogFileIsRefusedAtOnceInASentence) {
  ScratchDir dir;
  const std::string logs = dir.file("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string fifo = logs + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string where = "a node keeps its log at <repo-root>/.orvel/ops.jsonl";
  struct Case {
    const char* name;
    std::string path;
    std::string err;  // after "orvel-node: could not verify <path>: "
  };
  const Case cases[] = {
      {"missing file", logs + "/ops.jsonl",
       "the file does not exist; give the path of an op log file (" + where + ")"},
      {"missing directory", logs + "/none/ops.jsonl",
       "the file does not exist; give the path of an op log file (" + where + ")"},
      {"a file in the directory's place", fifo + "/ops.jsonl",
       "the file does not exist; give the path of an op log file (" + where + ")"},
      {"directory", logs,
       "it is a directory, not an op log file; give the path of the log file itself (" + where + ")"},
      {"named pipe", fifo,
       "it is a named pipe, not a regular file; --verify-log reads only a log file at rest (copy the log into a "
       "file and verify the copy)"},
      {"character device", "/dev/null",
       "it is a character device, not a regular file; --verify-log reads only a log file at rest (copy the log "
       "into a file and verify the copy)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedRun r = run_verify_log_within(c.path, dir.file("err"), std::chrono::seconds(120));
    ASSERT_TRUE(r.ended) << "still running after 120 s (a FIFO or device read that blocks)";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvel-node: could not verify " + c.path + ": " + c.err + "\n");
  }
  std::vector<std::string> names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"err", "logs"}));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), std::filesystem::directory_iterator()), 1);
}

// A log followed by 64 MiB without a line feed (as a stray writer or a disk
// that kept a file's length but not its bytes leaves it) is refused as an
// unterminated tail in one pass whose memory does not grow with the tail,
// and the file is left as it was.
TEST(VerifyLogCommand, AHugeUnterminatedTailIsRefusedInBoundedMemory) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  const std::string good = chained_log(3);
  // The tail is made by extending the file (it reads as zeros): the test
  // holds no copy of it, so the child's peak, which counts what it shared
  // with this process before its exec, is the node's own.
  const uint64_t tail_bytes = uint64_t{64} << 20;
  write_file(path, good);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(good.size() + tail_bytes)), 0);
  TimedRun r = run_verify_log_within(path, dir.file("err"), std::chrono::seconds(60));
  std::printf("--verify-log of a 64 MiB tail: %.2f s, peak resident %ld KiB (limit 131072 KiB)\n", r.seconds,
              r.peak_kib);
  ASSERT_TRUE(r.ended) << "still running after 60 s";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel-node: op log has an unterminated 67108864-byte tail at byte offset " +
                       std::to_string(good.size()) +
                       "; backups and restores require a complete record boundary; the node's next start moves it "
                       "aside to " + path + ".torn-" + std::to_string(good.size()) +
                       " as a torn tail (never acknowledged) and cuts the log to its 3 whole records\n");
#ifndef ORVEL_TEST_UNDER_ASAN
  // Its speed is measured by bench/log_verify_bench.cpp, not here.
  EXPECT_LT(r.peak_kib, 128 * 1024);
#endif
  EXPECT_EQ(std::filesystem::file_size(path), good.size() + tail_bytes);
  EXPECT_EQ(dir.names().size(), 2u);  // the log and the error file
}

// A line longer than a log line may be is refused where it is, and counted
// to its line feed without being held.
TEST(VerifyLogCommand, ALineLongerThanTheLimitIsRefusedWithItsPlace) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  const std::string good = chained_log(3);
  const size_t length = kMaxLogLineBytes + 1;
  // The long line is a hole of zeros, so the file costs no time to write.
  write_file(path, good);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(good.size() + length)), 0);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "\n" << good;
  }
  TimedRun r = run_verify_log_within(path, dir.file("err"), std::chrono::seconds(60));
  ASSERT_TRUE(r.ended) << "still running after 60 s";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvel-node: op log refused at record 3: record 3 is a line of " + std::to_string(length) +
                       " bytes at byte offset " + std::to_string(good.size()) + ", longer than the " +
                       std::to_string(kMaxLogLineBytes) + " bytes a log line may hold\n");
}

// The node's own start reads the log with the same bound: a 64 MiB
// unterminated tail is moved aside byte for byte as a torn tail, without
// the memory of the start growing with it.
TEST(VerifyLogCommand, TheNodesStartMovesAHugeTailAsideInBoundedMemory) {
  ScratchDir cwd;
  const std::string root = cwd.file("repos");
  const std::string log = root + "/.orvel/ops.jsonl";
  std::filesystem::create_directories(root + "/.orvel");
  write_file(cwd.file("keys"), "");
  // A record's first byte, then zeros to 64 MiB.
  const uint64_t tail_bytes = uint64_t{64} << 20;
  write_file(log, "{");
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(tail_bytes)), 0);
  testing::ServingNode node({root, "0", "--keys-file", cwd.file("keys")}, cwd.path());
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("orvel: recovered " + log + " from an unclean stop: 67108864 byte(s)"), std::string::npos)
      << node.err();
  long peak_kib = 0;
  {
    std::ifstream status("/proc/" + std::to_string(node.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
  }
  std::printf("start with a 64 MiB torn tail: peak resident %ld KiB (limit 131072 KiB)\n", peak_kib);
#ifndef ORVEL_TEST_UNDER_ASAN
  EXPECT_LT(peak_kib, 128 * 1024);
#endif
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  const std::string torn = read_file(log + ".torn-0");
  ASSERT_EQ(torn.size(), tail_bytes);
  EXPECT_EQ(torn[0], '{');
  EXPECT_EQ(torn.find_first_not_of('\0', 1), std::string::npos);
}

}  // namespace
}  // namespace orvel
