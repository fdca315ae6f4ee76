// The offline modes' reading of a log: the scan's verdicts and the fold into refs.
#include "node/portable/export_log.h"

#include <sstream>

#include <gtest/gtest.h>

#include "portable_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::SignedLog;
using testing::line_of;
using testing::read_file;
using testing::sample_entry;
using testing::write_file;

// A scan succeeds only on a log that ends at a record boundary. Both bad inputs must come back as
// an error naming the path, and the bytes on disk must be the same afterwards.
TEST(ScanLogForExport, RefusalsTailsAndUnreadableFiles) {
  SignedLog log;
  log.append_payload("{}");
  log.append_payload("{}");
  // The second record chains correctly to the first, so its sequence number, 5 at position 1, is
  // the only thing left to refuse.
  const std::string bad_seq = line_of(log.entries()[0]) + line_of(sample_entry(5, entry_hash(log.entries()[0])));
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // {path} stands for the log
  };
  // The fragment {"seq" is six bytes long, which is the count in the first message. In the second
  // case the log also ends in a stray brace, yet the refused record is what gets reported, so a
  // bad record takes precedence over a tail.
  const Case cases[] = {
      {"a torn tail", log.bytes() + "{\"seq\"", "{path}: op log has an unterminated 6-byte tail; an export needs a complete record boundary"},
      {"a refused record before a tail", bad_seq + "{", "{path}: op log refused at record 1: record at position 1 carries seq 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    write_file(path, c.bytes);
    std::string error = c.error;
    // The scratch path is known only inside the loop, so the six characters of {path} are swapped
    // for it here.
    error.replace(error.find("{path}"), 6, path);
    Result<LogScan, std::string> r = scan_log_for_export(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(read_file(path), c.bytes);  // nothing cut
  }
  ScratchDir dir;
  EXPECT_EQ(scan_log_for_export(dir.file("none")).error(),
            dir.file("none") +
                ": Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  write_file(dir.file("ops.jsonl"), log.bytes());
  EXPECT_EQ(*scan_log_for_export(dir.file("ops.jsonl")), (LogScan{2, log.head_text()}));
  write_file(dir.file("empty"), "");
  // An empty file is a valid log with zero records and no head, unlike a missing file, which is an
  // error.
  EXPECT_EQ(*scan_log_for_export(dir.file("empty")), (LogScan{0, std::nullopt}));
}

// The fold replays the ops and keeps only the final refs, grouped by the part of the key before
// the first colon.
TEST(FoldLogRefs, RefsByRepositoryInByteOrder) {
  const std::string a(40, 'a'), b(40, 'b'), c(64, 'c');
  SignedLog log;
  log.set_ref("z.git:refs/heads/main", a);
  log.set_ref("b/x.git:refs/heads/main", a);
  // The third argument is the previous value the op expects, so this update applies only because
  // the line before set the ref to a.
  log.set_ref("b/x.git:refs/heads/main", b, a);
  log.set_ref("b/x.git:refs/tags/v:1", c);  // only the first ':' splits
  ViewOp drop;
  drop.kind = op::DeleteRef{"z.git:refs/heads/main", parse_git_oid(a)};
  log.append_payload(encode_view_op(drop));
  ScratchDir dir;
  // The same kind of tail makes scan_log_for_export fail, while the fold reads the complete
  // records and goes on.
  write_file(dir.file("ops.jsonl"), log.bytes() + "{\"torn");  // a trailing fragment is ignored
  Result<LogRefs, std::string> refs = fold_log_refs(dir.file("ops.jsonl"));
  ASSERT_TRUE(refs.ok()) << refs.error();
  // z.git lost its only ref to the delete, so the repository itself is absent rather than present
  // with an empty map.
  EXPECT_EQ(*refs, (LogRefs{{"b/x.git", {{"refs/heads/main", b}, {"refs/tags/v:1", c}}}}));
}

// The prefix tells the stage that failed: "open log" for a record that breaks the chain, "fold
// log" for a payload that does not decode or apply, and no prefix when the finished view cannot be
// turned into repository refs.
TEST(FoldLogRefs, FailuresNameTheirCause) {
  const std::string a(40, 'a');
  struct Case {
    const char* name;
    // A function rather than a string, so each log is built inside the loop, under the trace that
    // names its case.
    std::function<std::string()> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"an undecodable payload",
       [] {
         SignedLog l;
         // The payload is 20 characters long, so column 20 is its closing brace, where the missing
         // field is noticed.
         l.append_payload("{\"format_version\":1}");
         return l.bytes();
       },
       "fold log: Decode(\"missing field `kind` at line 1 column 20\")"},
      {"a compare-and-swap the view refuses",
       [&] {
         SignedLog l;
         // The op expects forty b digits on a ref that was never set. They decode to twenty bytes
         // of 0xbb, printed as 187, and the actual value is None.
         l.set_ref("a.git:refs/heads/main", a, std::string(40, 'b'));
         return l.bytes();
       },
       "fold log: StaleHead { target: \"a.git:refs/heads/main\", expected: Some(ContentHash { codec: 17, digest: [" +
           std::string("187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, 187, "
                       "187, 187") +
           "] }), actual: None }"},
      {"a key without a repository",
       [&] {
         SignedLog l;
         l.set_ref("refs/heads/main", a);
         return l.bytes();
       },
       "view ref key `refs/heads/main` names no repository"},
      {"a value that is no git object id",
       [] {
         SignedLog l;
         // This op decodes and applies; it fails only when the stored value is converted to a git
         // object id, hence the message without a prefix.
         l.append_payload("{\"format_version\":1,\"kind\":{\"SetRef\":{\"name\":\"a.git:r\",\"commit\":{\"codec\":30,"
                          "\"digest\":[1]},\"prev\":null}}}");
         return l.bytes();
       },
       "view ref `a.git:r` does not hold a git oid"},
      {"a record the store's open refuses",
       [] { return line_of(sample_entry(0, std::nullopt)) + line_of(sample_entry(1, std::nullopt)); },
       "open log: Corrupt(\"record 1 does not chain to the previous entry\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir.file("ops.jsonl"), c.bytes());
    Result<LogRefs, std::string> r = fold_log_refs(dir.file("ops.jsonl"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ReadLogForExport, ProgressLinesWhileScanning) {
  SignedLog log;
  for (int i = 0; i < 5; ++i) log.append_payload("{\"format_version\":1,\"kind\":{\"DeleteWorkspace\":{\"workspace\":\"w\"}}}");
  ScratchDir dir;
  write_file(dir.file("ops.jsonl"), log.bytes());
  std::ostringstream out;
  // The clock is fake and moves 600 ms each time it is read. One step is below the 1000 ms
  // interval and two steps, 1200 ms, are past it, so the output does not depend on real time.
  auto now = std::chrono::steady_clock::time_point();
  ProgressReporter progress(
      out, "export",
      [&] {
        now += std::chrono::milliseconds(600);
        return now;
      },
      ProgressSettings{std::chrono::milliseconds(1000), 2});
  LogPassOptions options;
  options.fold = true;
  options.progress = &progress;
  LogPass pass = read_log_for_export(dir.file("ops.jsonl"), real_file_system(), options);
  EXPECT_EQ(pass.records, 5u);
  // Asked at records 2 and 4, due by the second question; the closing count follows.
  EXPECT_EQ(out.str(), "export: 4 log records scanned\nexport: 5 log records scanned\n");
  EXPECT_EQ(pass.content.bytes, log.bytes().size());
}

}  // namespace
}  // namespace orvel
