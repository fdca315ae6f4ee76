// orvel-node --verify-log as an operator runs it: the built binary as a child
// process on log files written by hand. Every outcome is written to
// standard error, the operator's log; standard output stays empty.
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"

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
    NodeRun r = run_node_binary({"--verify-log", path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err.empty() ? c.line : "orvel-node: " + c.err + "\n");
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ops.jsonl"});
  }
}

TEST(VerifyLogCommand, MissingFileIsReportedAndNotCreated) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  NodeRun r = run_node_binary({"--verify-log", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvel-node: could not verify " + path +
                       ": Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })\n");
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace orvel
