// The remembered prefix must never change the answer verify_log_file gives,
// and must cost only what was appended since the last call.
#include "oplog/log_prefix_verifier.h"

#include <gtest/gtest.h>

#include <fstream>

#include "oplog/log_verify.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::chained_log;
using testing::line_of;
using testing::sample_entry;
using testing::ScratchDir;
using testing::write_file;

// The reference answer, from a scan that remembers nothing between calls. A failed scan, such as
// one of a missing file, counts as false, and so does a torn tail, which the report gives as a
// byte count rather than a refusal.
bool whole_file_verdict(const std::string& path) {
  Result<LogVerifyReport, OpLogError> r = verify_log_file(path);
  return r && !r->refusal && r->tail_bytes == 0;
}

// Extends the file in place, so it keeps its inode and earlier bytes. The stream closes on return,
// which flushes the bytes before the caller verifies.
void append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(LogPrefixVerifier, AgreesWithAWholeFileScanAtEveryStep) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  std::vector<OpEntry> entries;
  const std::string log = chained_log(6, &entries);
  LogPrefixVerifier verifier;

  struct Step {
    const char* what;
    std::function<void()> change;
    bool verified;
  };
  // The steps share one file and one verifier, so their order matters: each starts from the prefix
  // the earlier ones left behind. The record out of chain has the right seq, 6 after 0 to 5, but
  // names no parent, so only the parent rule can refuse it.
  const Step steps[] = {
      {"missing file", [] {}, false},
      {"empty file", [&] { write_file(path, ""); }, true},
      {"three records", [&] { write_file(path, log.substr(0, log.size() / 2 - 0)); }, false},  // may end mid-line
      {"whole lines", [&] { write_file(path, chained_log(3)); }, true},
      {"appended three", [&] { write_file(path, log); }, true},
      {"torn tail", [&] { append(path, "{\"format_version\":1"); }, false},
      {"tail repaired", [&] { write_file(path, log); }, true},
      {"a record out of chain",
       [&] { append(path, line_of(sample_entry(6, std::nullopt))); }, false},
      {"back to the good log", [&] { write_file(path, log); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(verifier.verify(path), step.verified);
    EXPECT_EQ(whole_file_verdict(path), step.verified);
  }
}

TEST(LogPrefixVerifier, ReadsOnlyWhatWasAppended) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  std::vector<OpEntry> entries;
  write_file(path, chained_log(200, &entries));
  LogPrefixVerifier verifier;
  ASSERT_TRUE(verifier.verify(path));
  EXPECT_TRUE(verifier.last_scan().from_start);

  ASSERT_TRUE(verifier.verify(path));
  EXPECT_FALSE(verifier.last_scan().from_start);
  EXPECT_EQ(verifier.last_scan().bytes_scanned, 0u);

  // Seqs 0 to 199 are on file, so the next record is 200 and must name the hash of the last one.
  // Checking it without rereading the log needs the remembered head.
  const std::string next = line_of(sample_entry(200, entry_hash(entries.back())));
  append(path, next);
  ASSERT_TRUE(verifier.verify(path));
  EXPECT_FALSE(verifier.last_scan().from_start);
  EXPECT_EQ(verifier.last_scan().bytes_scanned, next.size());
}

TEST(LogPrefixVerifier, StartsAgainWhenThePrefixCannotBeTrusted) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  std::vector<OpEntry> entries;
  const std::string log = chained_log(10, &entries);

  struct Case {
    const char* what;
    std::function<void()> change;
    bool verified;
  };
  const Case cases[] = {
      // A new file under the same name (another inode), valid and longer.
      {"replaced",
       [&] {
         write_file(dir.file("other"), chained_log(12));
         std::filesystem::rename(dir.file("other"), path);
       },
       true},
      // Cut below the prefix.
      {"truncated", [&] { std::filesystem::resize_file(path, log.size() / 3); }, false},
      // The same length, with the last record rewritten in place: the chain is broken.
      {"last record rewritten",
       [&] {
         std::string bytes = log;
         std::string last = line_of(entries.back());
         std::string forged = last;
         // The key with its quotes and colon is 6 characters, so +6 lands on the digit. Changing 9
         // to 8 keeps the length, so the file size gives nothing away.
         forged[forged.find("\"seq\":9")+6] = '8';
         bytes.replace(bytes.size() - last.size(), last.size(), forged);
         // Opening for both in and out overwrites without truncating, and the inode stays the
         // same.
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f << bytes;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, log);
    // A fresh verifier first accepts the good log, so every case has a remembered prefix to give
    // up.
    LogPrefixVerifier verifier;
    ASSERT_TRUE(verifier.verify(path));
    c.change();
    EXPECT_EQ(verifier.verify(path), c.verified);
    // The verdict alone could be right by luck; this shows the old prefix was dropped.
    EXPECT_TRUE(verifier.last_scan().from_start);
    EXPECT_EQ(whole_file_verdict(path), c.verified);
  }
}

}  // namespace
}  // namespace orvel
