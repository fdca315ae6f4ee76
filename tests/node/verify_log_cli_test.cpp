// orvel-node --verify-log as an operator runs it: the built binary as a child
// process on log files written by hand.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "support/op_log_fixture.h"

// Runs the node binary once per case and compares its exit status, standard output and standard
// error with exact expected values. The tests build their input, pass the arguments to a shared
// runner that spawns the child and drains both of its streams until they close, and then check the
// collected result. The log tests also look at the scratch directory afterwards, since verifying
// must neither alter the log nor leave another file beside it. The last test covers argument
// handling and needs no files.
extern char** environ;

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::chained_log;
using testing::line_of;
using testing::read_file;
using testing::sample_entry;
using testing::write_file;

// The status stays -1 when the pipes or the spawn fail, and is also -1 when a signal ended the
// child, so it cannot be mistaken for an exit code of 0 or 1.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs orvel-node with exactly these arguments and collects both output streams.
RunResult run_node_binary(const std::vector<std::string>& args) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the four original pipe descriptors in the child. The copies made by dup2
  // on 1 and 2 do not carry the flag, so they are all the child keeps of the pipes.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_text = {ORVEL_NODE_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must therefore stay unchanged until the spawn
  // returns.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, ORVEL_NODE_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has given up its own write ends by now; while it held them, the reads below would
  // never see the end of a stream.
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    // Both streams are drained together, because a child blocked on one full pipe would never
    // finish the other.
    while (open_streams > 0) {
      if (::poll(fds, 2, 10000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        // A hang-up counts as readable, so that remaining bytes and then the final read of 0 are
        // still collected.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          // poll skips an entry with a negative descriptor, so a finished stream no longer wakes
          // the loop.
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  for (int fd : {out_pipe[0], err_pipe[0]})
    if (fd >= 0) ::close(fd);
  return result;
}

TEST(VerifyLogCommand, ReportsEachOutcomeAndNeverChangesTheFile) {
  const OpEntry r0 = sample_entry(0, std::nullopt);
  const ContentHash h0 = entry_hash(r0);
  const ContentHash other = blake3_content_hash("another entry");
  // Sequence number and parent are right here, which leaves the version as the only reason to
  // refuse the record.
  OpEntry v2 = sample_entry(1, h0);
  v2.format_version = 2;
  const std::string good = chained_log(3);
  std::vector<OpEntry> three;
  chained_log(3, &three);
  // The record that follows names h0 as its parent, so this case passes only if white space around
  // a record does not change its hash.
  const std::string spaced = "  " + encode_op_entry(r0) + "\t";
  // The same first record with an unknown member, and in the array form.
  const std::string extra = "{\"extra\":[1,{\"x\":null}]," + encode_op_entry(r0).substr(1);
  std::string array_form = "[1,null,0,";
  append_json_string(array_form, r0.workspace);
  array_form += ",";
  append_byte_list(array_form, r0.payload);
  array_form += ",[]";
  // The array form has no member names, so a signature is appended as a further element only when
  // the record has one.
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
    std::string out;
    std::string err;  // after "orvel-node: "
  };
  // Records count from 0, so a fault in the second line is reported at record 1. The torn case
  // adds {"format_version":1, without a line feed, which is the 20 bytes its message names. The
  // undecodable case takes its reason from decode_op_entry, so the decoder's wording is not fixed
  // here.
  const Case cases[] = {
      {"empty", "", 0, "verified 0 op-log records through empty\n", ""},
      {"good", good, 0, "verified 3 op-log records through " + digest_text(entry_hash(three[2])) + "\n", ""},
      {"torn", good + "{\"format_version\":1,", 1, "",
       "op log has an unterminated 20-byte tail; backups and restores require a complete record boundary"},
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
    RunResult r = run_node_binary({"--verify-log", path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "orvel-node: " + c.err + "\n");
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ops.jsonl"});
  }
}

TEST(VerifyLogCommand, MissingFileIsReportedAndNotCreated) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  RunResult r = run_node_binary({"--verify-log", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvel-node: could not verify " + path +
                       ": Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })\n");
  EXPECT_TRUE(dir.names().empty());
}

// Arguments are counted after the program name, so the path behind --verify-log is argument 2. The
// byte 0xff never occurs in valid UTF-8.
TEST(NodeMain, UsageTextsAreBareAndOtherRefusalsArePrefixed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--verify-log"}, "orvel-node: --verify-log needs an op-log path\n"},
      {{"--verify-log", "a", "b"}, "usage: orvel-node --verify-log <op-log>\n"},
      {{"--export", "root"}, "usage: orvel-node --export <repo-root> <export-dir>\n"},
      {{"--import", "a", "b", "c"}, "usage: orvel-node --import <export-dir> <repo-root>\n"},
      {{"--verify-export"}, "usage: orvel-node --verify-export <export-dir>\n"},
      {{"--verify-log", "ops\xff.jsonl"}, "orvel-node: argument 2 is not valid UTF-8\n"},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = run_node_binary(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

}  // namespace
}  // namespace orvel
