#include "oplog/log_verify.h"

#include <gtest/gtest.h>

#include "oplog/file_op_log.h"
#include "common/json_writer.h"
#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::chained_log;
using testing::line_of;
using testing::read_file;
using testing::sample_entry;
using testing::write_file;

// The first record of a log written in a form the node never writes itself
// (members reordered, white space, an unknown member, the array form): it
// decodes, and its successor must chain to the hash of its canonical encoding.
std::string noncanonical_pair(const std::string& first_line, const OpEntry& first) {
  return first_line + "\n" + line_of(sample_entry(1, entry_hash(first)));
}

LogVerifyError refusal(LogVerifyError::Kind kind, uint64_t record) {
  LogVerifyError e;
  e.kind = kind;
  e.record = record;
  return e;
}

TEST(VerifyLogFile, ReportsHowFarTheLogIsWellFormed) {
  const OpEntry r0 = sample_entry(0, std::nullopt);
  const OpEntry r1 = sample_entry(1, entry_hash(r0));
  const ContentHash h0 = entry_hash(r0);
  const ContentHash other = blake3_content_hash("another entry");
  OpEntry v2 = sample_entry(1, other);
  v2.format_version = 2;
  v2.seq = 9;
  const std::string canonical = encode_op_entry(r0);
  const std::string sig = "{\"key_id\":\"1e-" + std::string(64, 'a') + "\",\"signature\":[" +
                          [] {
                            std::string s;
                            for (int i = 0; i < 64; ++i) s += i ? ",0" : "0";
                            return s;
                          }() +
                          "]}";

  auto parent_mismatch = [](uint64_t record, std::optional<ContentHash> parent, std::optional<ContentHash> expected) {
    LogVerifyError e = refusal(LogVerifyError::Kind::ParentMismatch, record);
    e.parent = std::move(parent);
    e.expected = std::move(expected);
    return e;
  };
  auto seq_mismatch = [](uint64_t record, uint64_t seq) {
    LogVerifyError e = refusal(LogVerifyError::Kind::SeqMismatch, record);
    e.seq = seq;
    return e;
  };
  auto undecodable = [](uint64_t record, std::string line) {
    LogVerifyError e = refusal(LogVerifyError::Kind::Undecodable, record);
    e.message = decode_op_entry(line).error();
    return e;
  };
  LogVerifyError unsupported = refusal(LogVerifyError::Kind::UnsupportedVersion, 1);
  unsupported.version = 2;

  OpEntry zero_sig = sample_entry(0, std::nullopt);
  zero_sig.author_sig->signature = std::string(64, '\0');
  std::string payload_list;
  append_byte_list(payload_list, zero_sig.payload);

  struct Case {
    const char* name;
    std::string bytes;
    uint64_t records;
    std::optional<ContentHash> head;
    std::optional<LogVerifyError> refusal;
    uint64_t tail_bytes;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, std::nullopt, std::nullopt, 0},
      {"good", chained_log(3), 3, entry_hash(sample_entry(2, entry_hash(r1))), std::nullopt, 0},
      {"torn tail of 57 bytes", line_of(r0) + line_of(r1) + canonical.substr(0, 57), 2, entry_hash(r1), std::nullopt,
       57},
      {"a fragment is not decoded, whatever it holds", line_of(r0) + "\x01not json", 1, h0, std::nullopt, 9},
      {"bad seq", line_of(r0) + line_of(sample_entry(7, h0)), 1, h0, seq_mismatch(1, 7), 0},
      {"first record with a parent", line_of(sample_entry(0, other)), 0, std::nullopt,
       parent_mismatch(0, other, std::nullopt), 0},
      {"second record without a parent", line_of(r0) + line_of(sample_entry(1, std::nullopt)), 1, h0,
       parent_mismatch(1, std::nullopt, h0), 0},
      {"seq and parent both wrong", line_of(r0) + line_of(sample_entry(4, other)), 1, h0,
       parent_mismatch(1, other, h0), 0},
      {"version 2 whatever its seq and parent", line_of(r0) + line_of(v2), 1, h0, unsupported, 0},
      {"a line that is not JSON", line_of(r0) + "not json\n" + line_of(r1), 1, h0, undecodable(1, "not json"), 0},
      {"an empty line", line_of(r0) + "\n", 1, h0, undecodable(1, ""), 0},
      {"later damage is not looked at", line_of(r0) + line_of(sample_entry(3, h0)) + "not json\n{\"torn", 1, h0,
       seq_mismatch(1, 3), 0},
      {"members reordered, white space and an unknown member",
       noncanonical_pair("{ \"seq\": 0, \"extra\": {\"a\":[1,2]}, \"workspace\": \"ops/agent\", \"format_version\": 1,"
                         " \"payload\": " + payload_list + ", \"witnesses\": [], \"author_sig\": " + sig + " }  ",
                         zero_sig),
       2, entry_hash(sample_entry(1, entry_hash(zero_sig))), std::nullopt, 0},
      {"array form with the parent left null",
       noncanonical_pair("[1,null,0,\"ops/agent\"," + payload_list + ",[]," + sig + "]",
                         zero_sig),
       2, entry_hash(sample_entry(1, entry_hash(zero_sig))), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    write_file(path, c.bytes);
    Result<LogVerifyReport, OpLogError> report = verify_log_file(path);
    ASSERT_TRUE(report.ok()) << report.error().debug();
    EXPECT_EQ(report->records, c.records);
    EXPECT_EQ(report->head, c.head);
    EXPECT_EQ(report->refusal, c.refusal);
    if (report->refusal && c.refusal) {
      EXPECT_EQ(log_verify_error_text(*report->refusal), log_verify_error_text(*c.refusal));
    }
    EXPECT_EQ(report->tail_bytes, c.tail_bytes);
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ops.jsonl"});
  }
}

TEST(VerifyLogFile, NonCanonicalRecordIsHashedByItsCanonicalEncoding) {
  // The successor chains to the hash of the canonical form, not of the bytes.
  ScratchDir dir;
  const OpEntry r0 = sample_entry(0, std::nullopt);
  const std::string spaced = " " + encode_op_entry(r0) + " ";
  write_file(dir.file("good"), spaced + "\n" + line_of(sample_entry(1, entry_hash(r0))));
  write_file(dir.file("bad"), spaced + "\n" + line_of(sample_entry(1, blake3_content_hash(spaced))));
  Result<LogVerifyReport, OpLogError> good = verify_log_file(dir.file("good"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->records, 2u);
  EXPECT_FALSE(good->refusal);
  Result<LogVerifyReport, OpLogError> bad = verify_log_file(dir.file("bad"));
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(bad->refusal);
  EXPECT_EQ(bad->refusal->kind, LogVerifyError::Kind::ParentMismatch);
}

TEST(VerifyLogFile, MissingFileIsIoAndIsNotCreated) {
  ScratchDir dir;
  Result<LogVerifyReport, OpLogError> report = verify_log_file(dir.file("ops.jsonl"));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind, OpLogError::Kind::Io);
  EXPECT_EQ(report.error().io.kind, IoError::Kind::NotFound);
  EXPECT_TRUE(dir.names().empty());
}

TEST(VerifyLogFile, ReadErrorIsIo) {
  ScratchDir dir;
  write_file(dir.file("ops.jsonl"), chained_log(2));
  testing::FaultFileSystem fs;
  fs.fail(testing::FsOp::Read, 1, EIO);
  Result<LogVerifyReport, OpLogError> report = verify_log_file(dir.file("ops.jsonl"), fs);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().io.os_code, EIO);
}

TEST(VerifyLogFile, SeesWhatALiveStoreHasWritten) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  Result<std::unique_ptr<FileOpLog>, OpLogError> log = open_op_log(path);
  ASSERT_TRUE(log.ok());
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE((*log)->append_entry(sample_entry(i, (*log)->log_head())).ok());
  ASSERT_TRUE((*log)->sync_log().ok());
  Result<LogVerifyReport, OpLogError> report = verify_log_file(path);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->records, 3u);
  EXPECT_EQ(report->head, (*log)->log_head());
}

TEST(LogVerifyErrorText, RendersEachRule) {
  const ContentHash h{30, std::string(32, '\0')};
  LogVerifyError undecodable = refusal(LogVerifyError::Kind::Undecodable, 3);
  undecodable.message = "expected value at line 1 column 1";
  LogVerifyError version = refusal(LogVerifyError::Kind::UnsupportedVersion, 3);
  version.version = 2;
  LogVerifyError no_parent = refusal(LogVerifyError::Kind::ParentMismatch, 0);
  no_parent.parent = h;
  LogVerifyError no_expected = refusal(LogVerifyError::Kind::ParentMismatch, 1);
  no_expected.expected = ContentHash{5, "\x0a\xff"};
  LogVerifyError seq = refusal(LogVerifyError::Kind::SeqMismatch, 5);
  seq.seq = 7;
  const std::string zeros = "1e-" + std::string(64, '0');
  const std::pair<LogVerifyError, std::string> cases[] = {
      {undecodable, "record 3 does not decode: expected value at line 1 column 1"},
      {version, "record 3 uses unsupported format version 2; this build supports 1"},
      {no_parent, "record 0 names parent " + zeros + " but the record before it hashes to none"},
      {no_expected, "record 1 names parent none but the record before it hashes to 05-0aff"},
      {seq, "record at position 5 carries seq 7"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(log_verify_error_text(error), text);
}

}  // namespace
}  // namespace orvel
