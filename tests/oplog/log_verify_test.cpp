#include "oplog/log_verify.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <random>
#include <thread>

#include "oplog/canonical_entry.h"
#include "oplog/file_op_log.h"
#include "oplog/log_lines_end.h"
#include "oplog/log_record_check.h"
#include "oplog/parallel_log_scan.h"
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

struct DamagedLogCase {
  const char* name;
  std::string bytes;
  uint64_t records;
  std::optional<ContentHash> head;
  std::optional<LogVerifyError> refusal;
  uint64_t tail_bytes;
};

// Logs well-formed and damaged in every way the record rules tell apart, with
// the report the verifier gives for each.
std::vector<DamagedLogCase> damaged_log_cases() {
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

  std::vector<OpEntry> first_nine;
  const std::string nine = chained_log(9, &first_nine);
  const ContentHash h8 = entry_hash(first_nine.back());
  return {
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
      {"damage after many good records", nine + line_of(sample_entry(4, std::nullopt)) + chained_log(2), 9, h8,
       parent_mismatch(9, std::nullopt, h8), 0},
      {"a record with white space after a canonical one, chained to it", line_of(r0) + " " + line_of(r1), 2,
       entry_hash(r1), std::nullopt, 0},
      {"a record with white space naming the wrong parent", line_of(r0) + " " + line_of(sample_entry(1, other)), 1,
       h0, parent_mismatch(1, other, h0), 0},
  };
}

TEST(VerifyLogFile, ReportsHowFarTheLogIsWellFormed) {
  for (const DamagedLogCase& c : damaged_log_cases()) {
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
  const std::string bytes = chained_log(2);
  write_file(dir.file("ops.jsonl"), bytes);
  // The first byte, and the last (read by whichever thread reads the end).
  for (uint64_t bad : {uint64_t{0}, uint64_t{bytes.size() - 1}}) {
    testing::FaultFileSystem fs;
    fs.fail_pread_covering(bad, EIO);
    Result<LogVerifyReport, OpLogError> report = verify_log_file(dir.file("ops.jsonl"), fs);
    ASSERT_FALSE(report.ok()) << bad;
    EXPECT_EQ(report.error().io.os_code, EIO);
  }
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

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::line_of;
using testing::sample_entry;
using testing::write_file;

// Where record `index` begins.
size_t record_start(const std::string& bytes, uint64_t index) {
  size_t at = 0;
  for (uint64_t i = 0; i < index; ++i) at = bytes.find('\n', at) + 1;
  return at;
}

// Changes the first digit of the seq of the record that begins at `start`.
void damage_seq_at(std::string& bytes, size_t start) {
  const size_t digit = bytes.find("\"seq\":", start) + 6;
  bytes[digit] = bytes[digit] == '9' ? '8' : '9';
}

// Changes the seq of the last record that the scan's first read (64 KiB)
// holds whole, and returns that record's index.
uint64_t damage_last_whole_record_of_first_read(std::string& bytes) {
  const size_t first_read_end = bytes.rfind('\n', (size_t{64} << 10) - 1);
  const size_t damaged_start = bytes.rfind('\n', first_read_end - 1) + 1;
  const uint64_t damaged = static_cast<uint64_t>(std::count(bytes.begin(), bytes.begin() + damaged_start, '\n'));
  damage_seq_at(bytes, damaged_start);
  return damaged;
}

// Chunkings that put boundaries after every record, at odd places, or nowhere.
const LogScanSettings kChunkings[] = {{1, 4}, {1, 1}, {7, 3}, {300, 2}, {4096, 8}, {}};

void expect_same_report(const LogVerifyReport& got, const LogVerifyReport& want) {
  EXPECT_EQ(got.records, want.records);
  EXPECT_EQ(got.head, want.head);
  EXPECT_EQ(got.refusal, want.refusal);
  if (got.refusal && want.refusal) {
    EXPECT_EQ(log_verify_error_text(*got.refusal), log_verify_error_text(*want.refusal));
  }
  EXPECT_EQ(got.tail_bytes, want.tail_bytes);
  if (got.tail_bytes > 0) {
    EXPECT_EQ(got.tail_offset, want.tail_offset);
  }
}

TEST(ParallelLogVerify, AgreesWithTheSerialScanOnEveryDamagedLog) {
  for (const DamagedLogCase& c : damaged_log_cases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    write_file(path, c.bytes);
    Result<LogVerifyReport, OpLogError> serial = verify_log_file_serially(path);
    ASSERT_TRUE(serial.ok());
    EXPECT_EQ(serial->refusal, c.refusal);
    for (const LogScanSettings& s : kChunkings) {
      SCOPED_TRACE("chunk " + std::to_string(s.chunk_bytes) + ", threads " + std::to_string(s.threads));
      Result<LogVerifyReport, OpLogError> parallel = verify_log_file(path, real_file_system(), s);
      ASSERT_TRUE(parallel.ok()) << parallel.error().debug();
      expect_same_report(*parallel, *serial);
    }
  }
}

// A small log with records of different lengths, as the sequencer writes it.
std::string varied_log(uint64_t n) {
  std::string bytes;
  std::optional<ContentHash> parent;
  for (uint64_t i = 0; i < n; ++i) {
    OpEntry e = sample_entry(i, parent, (i * 37) % 120);
    bytes += line_of(e);
    parent = entry_hash(e);
  }
  return bytes;
}

// The records of `bytes` as lines, the line feeds kept.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
    out.push_back(bytes.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// One random change of the kinds a damaged disk, a bad copy or a hand edit makes.
std::string mutate(std::string bytes, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> lines = lines_of(bytes);
  switch (pick(9)) {
    case 0:
      if (!bytes.empty()) bytes[pick(bytes.size())] = static_cast<char>(pick(256));
      return bytes;
    case 1:
      if (!bytes.empty()) bytes.erase(pick(bytes.size()), 1);
      return bytes;
    case 2: {
      const char choices[] = {'\n', ' ', '0', '9', ',', '"', '[', '}', 'x'};
      bytes.insert(pick(bytes.size() + 1), 1, choices[pick(sizeof choices)]);
      return bytes;
    }
    case 3:
      if (!lines.empty()) lines.erase(lines.begin() + static_cast<long>(pick(lines.size())));
      return joined(lines);
    case 4:
      if (!lines.empty()) {
        size_t i = pick(lines.size());
        lines.insert(lines.begin() + static_cast<long>(i), lines[i]);
      }
      return joined(lines);
    case 5:
      if (lines.size() > 1) std::swap(lines[pick(lines.size())], lines[pick(lines.size())]);
      return joined(lines);
    case 6:
      return bytes.substr(0, pick(bytes.size() + 1));
    case 7: {
      size_t lf = bytes.find('\n', pick(bytes.size()));
      if (lf != std::string::npos) bytes[lf] = ' ';
      return bytes;
    }
    default: {
      // A digit of a seq, or of a hash byte, changed in place.
      size_t at = bytes.find(pick(2) ? "\"seq\":" : "\"digest\":[", pick(bytes.size()));
      if (at != std::string::npos) {
        at = bytes.find_first_of("0123456789", at);
        bytes[at] = static_cast<char>('0' + (bytes[at] - '0' + 1 + static_cast<int>(pick(8))) % 10);
      }
      return bytes;
    }
  }
}

TEST(ParallelLogVerify, AgreesWithTheSerialScanUnderRandomDamage) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  // Long enough that a chunk of the whole log decodes and hashes its records
  // in several groups.
  const std::string good = varied_log(40);
  std::mt19937 rng(33);
  size_t refused = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = mutate(good, rng);
    if (round % 4 == 0) bytes = mutate(bytes, rng);
    write_file(path, bytes);
    Result<LogVerifyReport, OpLogError> serial = verify_log_file_serially(path);
    ASSERT_TRUE(serial.ok());
    if (serial->refusal) ++refused;
    // Threads every fourth round; the chunkings alone the others, every
    // third of them the whole log in one chunk.
    const size_t chunk = round % 3 == 2 ? size_t{1} << 20 : size_t{1} << (round % 9);
    const LogScanSettings s = round % 4 == 0 ? LogScanSettings{1, 4} : LogScanSettings{chunk, 1};
    Result<LogVerifyReport, OpLogError> parallel = verify_log_file(path, real_file_system(), s);
    ASSERT_TRUE(parallel.ok());
    SCOPED_TRACE("round " + std::to_string(round));
    expect_same_report(*parallel, *serial);
    if (::testing::Test::HasFailure()) break;
  }
  // The mutations reach the rules rather than only the tail.
  EXPECT_GT(refused, 1300u);
}

// The file is read on several threads at once, each at its own offsets; a
// block that cannot be read fails every read that covers it. Whichever
// comes first in the file answers: a damaged record before the bad block is
// the refusal, a bad block before any damage is the error. Records are over
// 1 KB, so no read that begins at or before record 20 reaches record 40.
TEST(ParallelLogVerify, TheFirstOfADamagedRecordAndAnUnreadableBlockWins) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  const std::string good = chained_log(60, nullptr, 1000);
  const uint64_t bad_byte = record_start(good, 40) + 10;
  struct Case {
    const char* name;
    std::optional<uint64_t> damaged;
    bool refused;
  };
  const Case cases[] = {
      {"damage before the bad block", 20, true},
      {"damage after the bad block", 50, false},
      {"no damage", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    if (c.damaged) damage_seq_at(bytes, record_start(bytes, *c.damaged));
    write_file(path, bytes);
    for (const LogScanSettings& s : {LogScanSettings{1, 1}, LogScanSettings{1, 4}, LogScanSettings{300, 2},
                                     LogScanSettings{4096, 8}, LogScanSettings{16384, 3}}) {
      SCOPED_TRACE("chunk " + std::to_string(s.chunk_bytes) + ", threads " + std::to_string(s.threads));
      testing::FaultFileSystem fs;
      fs.fail_pread_covering(bad_byte, EIO);
      Result<LogVerifyReport, OpLogError> report = verify_log_file(path, fs, s);
      if (c.refused) {
        ASSERT_TRUE(report.ok()) << report.error().debug();
        ASSERT_TRUE(report->refusal);
        EXPECT_EQ(report->refusal->record, *c.damaged);
        EXPECT_EQ(report->refusal->kind, LogVerifyError::Kind::SeqMismatch);
      } else {
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().io.os_code, EIO);
      }
    }
  }
}

// Records longer than a chunk and than what a read looks past its piece's
// end, so a chunk grows its buffer, or holds nothing, or ends in a torn
// tail longer than a chunk: the parallel scan answers as the serial one.
TEST(ParallelLogVerify, RecordsLongerThanAChunkAndItsReadsAgree) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  const std::string long_records = chained_log(9, nullptr, 40000);
  for (const std::string& bytes : {long_records, long_records + long_records.substr(0, 50000),
                                   long_records.substr(0, record_start(long_records, 4) - 1)}) {
    write_file(path, bytes);
    Result<LogVerifyReport, OpLogError> serial = verify_log_file_serially(path);
    ASSERT_TRUE(serial.ok());
    for (const LogScanSettings& s : kChunkings) {
      SCOPED_TRACE("chunk " + std::to_string(s.chunk_bytes) + ", threads " + std::to_string(s.threads));
      Result<LogVerifyReport, OpLogError> parallel = verify_log_file(path, real_file_system(), s);
      ASSERT_TRUE(parallel.ok()) << parallel.error().debug();
      expect_same_report(*parallel, *serial);
    }
  }
}

// A visitor that folds what it takes, as start-up does: it wants the
// entries, so a reader thread of the pass reads ahead while this one takes.
class TakingVisitor final : public LogScanVisitor {
 public:
  bool wants_entries() const override { return true; }
  void bytes_read(std::string_view bytes) override { read += bytes; }
  void take(LogScanBatch& batch) override {
    // Half the batches take the chunk's vector whole, half entry by entry.
    std::vector<OpEntry> group;
    if (batch.entry_vector && batch.first_seq % 2 == 0) group = std::move(*batch.entry_vector);
    else group.assign(std::make_move_iterator(batch.entries.begin()), std::make_move_iterator(batch.entries.end()));
    EXPECT_EQ(group.size(), batch.hashes.size());
    for (size_t i = 0; i < group.size(); ++i) {
      EXPECT_EQ(group[i].seq, batch.first_seq + i);
      const ContentHash hash = entry_hash(group[i]);
      EXPECT_EQ(hash.codec, kCodecBlake3);
      EXPECT_EQ(hash.digest, std::string(batch.hashes[i].begin(), batch.hashes[i].end()));
      taken.push_back(std::move(group[i]));
    }
  }
  std::string read;
  std::vector<OpEntry> taken;
};

Result<LogVerifyReport, OpLogError> scan_taking(const std::string& path, FileSystem& fs, const LogScanSettings& s,
                                                TakingVisitor& visitor) {
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDONLY, 0);
  if (!file) return Err(OpLogError::from_io(std::move(file.error())));
  Result<LogScanOutcome, IoError> scan =
      scan_log_parallel(fs, file->fd(), RecordRuleOrder::ParentBeforeSeq, s, &visitor);
  if (!scan) return Err(OpLogError::from_io(std::move(scan.error())));
  return std::move(scan->report);
}

// With a visitor that takes the entries the file is read ahead on a thread
// of its own: the outcome, the records taken (in order, each once) and the
// bytes shown are those of the serial scan wherever the damage and the
// chunk boundaries fall, and a refusal read before a failed read still wins.
TEST(ParallelLogVerify, ReadingAheadForAVisitorThatTakesEntriesChangesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  const std::string good = varied_log(30);
  std::mt19937 rng(35);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string bytes = round == 0 ? good : mutate(good, rng);
    write_file(path, bytes);
    Result<LogVerifyReport, OpLogError> serial = verify_log_file_serially(path);
    ASSERT_TRUE(serial.ok());
    TakingVisitor visitor;
    const LogScanSettings s = kChunkings[round % 6];
    Result<LogVerifyReport, OpLogError> parallel = scan_taking(path, real_file_system(), s, visitor);
    ASSERT_TRUE(parallel.ok()) << parallel.error().debug();
    expect_same_report(*parallel, *serial);
    EXPECT_EQ(visitor.taken.size(), serial->records);
    if (!serial->refusal) {
      // Everything but the tail, which is counted and never read.
      EXPECT_EQ(visitor.read, bytes.substr(0, bytes.size() - serial->tail_bytes));
    }
    if (::testing::Test::HasFailure()) break;
  }

  // Large records, so the scan reads several times; the record before the
  // second read is damaged and the second read fails.
  std::string bytes = chained_log(200, nullptr, 1000);
  write_file(path, bytes);
  for (const LogScanSettings& s : {LogScanSettings{1, 4}, LogScanSettings{4096, 3}}) {
    testing::FaultFileSystem failing;
    failing.fail(testing::FsOp::Read, 2, EIO);
    TakingVisitor visitor;
    Result<LogVerifyReport, OpLogError> io = scan_taking(path, failing, s, visitor);
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().io.os_code, EIO);
  }
  const uint64_t damaged = damage_last_whole_record_of_first_read(bytes);
  write_file(path, bytes);
  for (const LogScanSettings& s : {LogScanSettings{1, 4}, LogScanSettings{4096, 3}}) {
    testing::FaultFileSystem failing;
    failing.fail(testing::FsOp::Read, 2, EIO);
    TakingVisitor visitor;
    Result<LogVerifyReport, OpLogError> report = scan_taking(path, failing, s, visitor);
    ASSERT_TRUE(report.ok()) << report.error().debug();
    ASSERT_TRUE(report->refusal);
    EXPECT_EQ(report->refusal->record, damaged);
    EXPECT_EQ(visitor.taken.size(), damaged);
  }
}

// What an open that checks one record after another concludes: the refusal
// it gives, or the records, head and torn tail it keeps.
struct OpenVerdict {
  std::optional<std::string> error;
  uint64_t records = 0;
  std::optional<ContentHash> head;
  uint64_t tail = 0;
  bool operator==(const OpenVerdict&) const = default;
};

OpenVerdict serial_open(const std::string& bytes) {
  LogRecordChecker checker(RecordRuleOrder::SeqBeforeParent);
  size_t start = 0;
  for (size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1) {
    if (Status<LogVerifyError> s = checker.check_next(std::string_view(bytes).substr(start, lf - start)); !s)
      return OpenVerdict{op_log_open_refusal(s.error()).debug(), 0, std::nullopt, 0};
  }
  return OpenVerdict{std::nullopt, checker.records(), checker.head(), bytes.size() - start};
}

TEST(ParallelLogVerify, TheOpenAgreesWithASerialOpenUnderRandomDamage) {
  const std::string good = varied_log(14);
  std::mt19937 rng(34);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    const std::string bytes = mutate(good, rng);
    write_file(path, bytes);
    OpenVerdict got;
    Result<std::unique_ptr<FileOpLog>, OpLogError> log =
        open_op_log(path, real_file_system(), kChunkings[round % 4]);
    if (!log) {
      got.error = log.error().debug();
      EXPECT_EQ(testing::read_file(path), bytes);
    } else {
      got.records = (*log)->log_len();
      got.head = (*log)->log_head();
      got.tail = (*log)->torn_tail() ? (*log)->torn_tail()->bytes : 0;
      // Every record reads back from the offsets the pass found.
      for (uint64_t seq = 0; seq < got.records; ++seq) ASSERT_TRUE((*log)->read_entry(seq)) << seq;
    }
    EXPECT_EQ(got, serial_open(bytes));
    if (::testing::Test::HasFailure()) break;
  }
}

// A line may hold at most max_line_bytes. Set about a record's length, so
// that lines of the log, lines two records make when a line feed is lost,
// and tails fall on both sides of it: every pass (the serial scan, the
// parallel one reading its own pieces, the one that reads ahead for a
// visitor, and the open) refuses the same first over-long line at the same
// record and offset, and counts the same tail, wherever chunks fall.
TEST(ParallelLogVerify, OverLongLinesAndTailsAgreeInEveryPass) {
  const std::string good = varied_log(30);
  size_t shortest = good.size(), longest = 0;
  for (const std::string& line : lines_of(good)) {
    shortest = std::min(shortest, line.size() - 1);
    longest = std::max(longest, line.size() - 1);
  }
  const size_t limits[] = {shortest - 1, (shortest + longest) / 2, longest, longest + 1, 2 * longest};
  std::mt19937 rng(36);
  size_t too_long = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    std::string bytes = mutate(good, rng);
    if (round % 3 == 0) bytes += std::string(round % 2 == 0 ? 3 * longest : 10, 'x');  // a tail
    write_file(path, bytes);
    const size_t limit = limits[round % 5];
    Result<LogVerifyReport, OpLogError> serial = verify_log_file_serially(path, real_file_system(), limit);
    ASSERT_TRUE(serial.ok());
    if (serial->refusal && serial->refusal->kind == LogVerifyError::Kind::LineTooLong) {
      ++too_long;
      EXPECT_GT(serial->refusal->length, limit);
      EXPECT_EQ(bytes.find('\n', serial->refusal->offset), serial->refusal->offset + serial->refusal->length);
    }
    LogScanSettings s = kChunkings[round % 6];
    s.max_line_bytes = limit;
    Result<LogVerifyReport, OpLogError> parallel = verify_log_file(path, real_file_system(), s);
    ASSERT_TRUE(parallel.ok()) << parallel.error().debug();
    expect_same_report(*parallel, *serial);
    TakingVisitor visitor;
    Result<LogVerifyReport, OpLogError> taking = scan_taking(path, real_file_system(), s, visitor);
    ASSERT_TRUE(taking.ok()) << taking.error().debug();
    expect_same_report(*taking, *serial);
    EXPECT_EQ(visitor.taken.size(), serial->records);
    if (!serial->refusal) {
      // Everything but the tail, which is counted and never read.
      EXPECT_EQ(visitor.read, bytes.substr(0, bytes.size() - serial->tail_bytes));
    }
    // The open refuses what the scans refuse (an over-long line before any
    // other refusal reads the same in both rule orders) and moves the tail
    // aside byte for byte.
    const bool over_long = serial->refusal && serial->refusal->kind == LogVerifyError::Kind::LineTooLong;
    if (!over_long && serial->tail_bytes == 0) continue;
    Result<std::unique_ptr<FileOpLog>, OpLogError> log = open_op_log(path, real_file_system(), s);
    if (over_long) {
      ASSERT_FALSE(log.ok());
      EXPECT_EQ(log.error().debug(), op_log_open_refusal(*serial->refusal).debug());
      EXPECT_EQ(read_file(path), bytes);
    } else if (!serial->refusal) {
      ASSERT_TRUE(log.ok()) << log.error().debug();
      EXPECT_EQ((*log)->log_len(), serial->records);
      if (serial->tail_bytes > 0) {
        ASSERT_TRUE((*log)->torn_tail());
        EXPECT_EQ(read_file((*log)->torn_tail()->path), bytes.substr(serial->tail_offset));
        EXPECT_EQ(read_file(path), bytes.substr(0, serial->tail_offset));
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(too_long, 20u);
}

// A tail or a line much longer than a line may be, and longer than the
// reads and pieces of a pass: it is counted to the end of the file or to
// its line feed, in one pass over it.
TEST(ParallelLogVerify, ALineMuchLongerThanTheLimitIsCountedNotHeld) {
  const std::string log = chained_log(50, nullptr, 200);
  const std::string big((2 << 20) + 3, '\0');  // over two pieces of the default chunking
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<LogVerifyError> refusal;
    uint64_t tail_bytes;
  };
  const uint64_t limit = 4096;
  const Case cases[] = {
      {"tail", log + big, std::nullopt, big.size()},
      {"tail only", big, std::nullopt, big.size()},
      {"over-long line", log + big + "\n" + log, line_too_long(50, log.size(), big.size(), limit), 0},
      {"over-long first line", big + "\n", line_too_long(0, 0, big.size(), limit), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    write_file(path, c.bytes);
    Result<LogVerifyReport, OpLogError> serial = verify_log_file_serially(path, real_file_system(), limit);
    ASSERT_TRUE(serial.ok());
    EXPECT_EQ(serial->refusal, c.refusal);
    EXPECT_EQ(serial->tail_bytes, c.tail_bytes);
    for (LogScanSettings s : {LogScanSettings{1, 1}, LogScanSettings{}}) {
      s.max_line_bytes = limit;
      Result<LogVerifyReport, OpLogError> parallel = verify_log_file(path, real_file_system(), s);
      ASSERT_TRUE(parallel.ok());
      expect_same_report(*parallel, *serial);
      TakingVisitor visitor;
      Result<LogVerifyReport, OpLogError> taking = scan_taking(path, real_file_system(), s, visitor);
      ASSERT_TRUE(taking.ok());
      expect_same_report(*taking, *serial);
    }
  }
}

// A visitor whose prepare is slow and whose take is quick, as a replay's
// decoding can be on busy cores: it counts the chunks the pass holds at
// once by the work each carries, which lives until its chunk is freed.
class SlowPreparingVisitor final : public LogScanVisitor {
 public:
  class Work final : public LogChunkWork {
   public:
    explicit Work(const SlowPreparingVisitor& v) : v_(v) {
      const int now = v_.live.fetch_add(1) + 1;
      int seen = v_.most_live.load();
      while (now > seen && !v_.most_live.compare_exchange_weak(seen, now)) {
      }
    }
    ~Work() override { v_.live.fetch_sub(1); }

   private:
    const SlowPreparingVisitor& v_;
  };

  bool wants_entries() const override { return true; }
  std::unique_ptr<LogChunkWork> prepare(std::span<const OpEntry> entries) const override {
    (void)entries;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::make_unique<Work>(*this);
  }
  void take(LogScanBatch& batch) override { taken += batch.hashes.size(); }

  mutable std::atomic<int> live{0};
  mutable std::atomic<int> most_live{0};
  uint64_t taken = 0;
};

// However slow the decoding threads and however long the log, a pass holds
// a bounded number of chunks: the ones read and not yet taken back, and a
// few taken back and not yet freed. A chunk taken back is freed before its
// worker decodes another, so none wait to be freed until the pass ends.
TEST(ParallelLogVerify, APassHoldsAFewChunksHoweverSlowItsDecoding) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  // Records of about 14 KB (4,000 payload bytes written as a byte list) in
  // chunks of 64 KB: about 300 chunks, one or two per read.
  const uint64_t records = 1200;
  write_file(path, chained_log(records, nullptr, 4000));
  for (const unsigned threads : {2u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    LogScanSettings s;
    s.chunk_bytes = 64 << 10;
    s.threads = threads;
    SlowPreparingVisitor visitor;
    Result<FileHandle, IoError> file = real_file_system().open_file(path, O_RDONLY, 0);
    ASSERT_TRUE(file.ok());
    Result<LogScanOutcome, IoError> scan =
        scan_log_parallel(real_file_system(), file->fd(), RecordRuleOrder::ParentBeforeSeq, s, &visitor);
    ASSERT_TRUE(scan.ok());
    EXPECT_FALSE(scan->report.refusal);
    EXPECT_EQ(visitor.taken, records);
    EXPECT_EQ(visitor.live.load(), 0);
    // In flight: 2 per thread, and those one read cuts past that; waiting
    // to be freed: 2 per thread; being freed: one per thread.
    EXPECT_LE(visitor.most_live.load(), static_cast<int>(5 * threads + 2));
  }
}

// Not a regular file: refused at once, a named pipe without waiting for a writer.
TEST(VerifyLogFile, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  ScratchDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path()}) {
    SCOPED_TRACE(path);
    Result<LogVerifyReport, OpLogError> report = verify_log_file(path);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().io.kind, IoError::Kind::InvalidInput);
    Result<LogVerifyReport, OpLogError> serial = verify_log_file_serially(path);
    ASSERT_FALSE(serial.ok());
    EXPECT_EQ(serial.error().io.kind, IoError::Kind::InvalidInput);
  }
}

// ---------------------------------------------------------------------------
// Records read as their own canonical bytes (the scan's fast path).
// Entries that use every member and every optional form the encoding has.
std::vector<OpEntry> entry_shapes() {
  const ContentHash parent = entry_hash(sample_entry(0, std::nullopt));
  std::vector<OpEntry> out;
  out.push_back(sample_entry(0, std::nullopt));
  out.push_back(sample_entry(1, parent, 700));
  OpEntry bare;  // no author, no witnesses, empty strings and lists
  bare.seq = UINT64_MAX;
  bare.workspace = "";
  out.push_back(bare);
  OpEntry full = sample_entry(12345678901234567890u, ContentHash{17, std::string(20, '\xff')});
  full.workspace = "caf\xc3\xa9/\xf0\x9f\x92\xa1";
  full.witnesses.push_back(Witness{"k1", std::string("\x00\x09\x0a\xff", 4), 65535, std::string("ad"),
                                   std::string("{}"), std::string(65, '\x80')});
  full.witnesses.push_back(Witness{"k2", "", 0, std::nullopt, std::nullopt, std::nullopt});
  full.witnesses.push_back(Witness{"k3", "s", std::nullopt, std::nullopt, std::string(""), std::nullopt});
  full.author_sig->credential_key = std::string("key");
  out.push_back(full);
  OpEntry no_digest = sample_entry(2, ContentHash{0, ""});
  out.push_back(no_digest);
  OpEntry longest = sample_entry(3, ContentHash{255, std::string(300, '\x07')});
  out.push_back(longest);
  return out;
}

// Whether reading `line`, with and without its entry, agrees with `taken`
// under every way of checking byte lists this CPU runs (the best one is put
// back), and an entry read under each re-encodes to the very bytes read.
::testing::AssertionResult every_list_check_agrees(const std::string& line, bool taken) {
  const ListCheckKind kinds[] = {ListCheckKind::kScalar, ListCheckKind::kAvx2, ListCheckKind::kAvx512};
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (ListCheckKind kind : kinds) {
    if (!select_list_check(kind)) continue;
    CanonicalLinks links;
    OpEntry read;
    if (read_canonical_entry(line, links) != taken || read_canonical_entry(line, links, &read) != taken) {
      result = ::testing::AssertionFailure() << "list check " << static_cast<int>(kind) << " says " << !taken
                                             << " for " << line;
      break;
    }
    if (taken && encode_op_entry(read) != line) {
      result = ::testing::AssertionFailure() << "list check " << static_cast<int>(kind) << " read another entry from "
                                             << line << ": " << encode_op_entry(read);
      break;
    }
  }
  select_best_list_check();
  return result;
}

TEST(CanonicalEntry, ReadsEveryCanonicalEncodingAsTheDecoderDoes) {
  for (const OpEntry& e : entry_shapes()) {
    const std::string line = encode_op_entry(e);
    SCOPED_TRACE(line);
    CanonicalLinks links;
    OpEntry read;
    ASSERT_TRUE(read_canonical_entry(line, links, &read));
    EXPECT_EQ(read, e);
    EXPECT_EQ(links.seq, e.seq);
    EXPECT_EQ(links.parent(), e.parent);
    EXPECT_TRUE(every_list_check_agrees(line, true));
    // At the start of the rest of a log: its length, wherever the bytes end.
    CanonicalLinks at_start;
    EXPECT_EQ(read_canonical_record(line + "\n" + line + "\n", at_start), line.size());
    EXPECT_EQ(read_canonical_record(line + "x", at_start), line.size());
    EXPECT_EQ(read_canonical_record(line.substr(0, line.size() - 1), at_start), 0u);
    CanonicalLinks without_entry;
    ASSERT_TRUE(read_canonical_entry(line, without_entry));
    EXPECT_EQ(without_entry.parent(), e.parent);
    if (e.parent) {
      EXPECT_EQ(links.parent_is(reinterpret_cast<const uint8_t*>(e.parent->digest.data())),
                e.parent->codec == kCodecBlake3 && e.parent->digest.size() == 32);
    }
  }
}

// Valid records in forms the node does not write: the general decoder takes
// them (and hashes them by their canonical encoding), so they must be declined.
TEST(CanonicalEntry, DeclinesWhatIsNotByteForByteCanonical) {
  const OpEntry e = sample_entry(1, entry_hash(sample_entry(0, std::nullopt)));
  const std::string line = encode_op_entry(e);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = line;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  OpEntry escaped = sample_entry(1, std::nullopt);
  escaped.workspace = "a\"b";
  const std::pair<const char*, std::string> cases[] = {
      {"white space after a member", replaced("\"seq\":1,", "\"seq\":1, ")},
      {"a line feed kept", line + "\n"},
      {"a carriage return", line + "\r"},
      {"members reordered", [&] {
         std::string s = replaced("\"format_version\":1,\"parent\":", "{\"parent\":").substr(1);
         return s.insert(s.size() - 1, ",\"format_version\":1");
       }()},
      {"an unknown member", replaced("\"witnesses\":[]", "\"witnesses\":[],\"x\":0")},
      {"a leading zero in seq", replaced("\"seq\":1,", "\"seq\":01,")},
      {"a leading zero in a byte", replaced("\"payload\":[123,", "\"payload\":[0123,")},
      {"an escape in a string", replaced("\"ops/agent\"", "\"ops\\/agent\"")},
      {"a unicode escape", replaced("\"ops/agent\"", "\"\\u006fps/agent\"")},
      {"a null member written out", replaced("\"signature\":[", "\"scheme\":null,\"signature\":[")},
      {"format version 2", replaced("\"format_version\":1", "\"format_version\":2")},
      {"the array form", "[1,null,1,\"ops/agent\",[],[]]"},
      {"an escaped quote", encode_op_entry(escaped)},
  };
  for (const auto& [name, bytes] : cases) {
    CanonicalLinks links;
    OpEntry read;
    EXPECT_FALSE(read_canonical_entry(bytes, links, &read)) << name;
    EXPECT_TRUE(every_list_check_agrees(bytes, false)) << name;
  }
}

// Whatever the reader accepts, the general decoder accepts as the same entry,
// and its canonical encoding is the very bytes read (so hashing the bytes is
// hashing the entry). Random damage of every kind a byte can take.
TEST(CanonicalEntry, WhatItAcceptsDecodesToTheSameBytes) {
  std::mt19937 rng(91);
  const std::vector<OpEntry> shapes = entry_shapes();
  const char alphabet[] = "0123456789,[]{}\":nul \\ax\x80\xc3\xff";
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = encode_op_entry(shapes[rng() % shapes.size()]);
    for (int edits = 1 + static_cast<int>(rng() % 2); edits > 0; --edits) {
      const size_t at = rng() % (line.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < line.size()) line[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          if (at < line.size()) line.erase(at, 1 + rng() % 3);
          break;
        default:
          line.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    CanonicalLinks links;
    OpEntry read;
    const bool taken = read_canonical_entry(line, links, &read);
    // Reading only the links checks the byte lists another way; it must agree.
    ASSERT_TRUE(every_list_check_agrees(line, taken));
    if (!taken) continue;
    ++accepted;
    Result<OpEntry, LogVerifyError> decoded = decode_log_record(line, 0);
    ASSERT_TRUE(decoded) << line;
    EXPECT_EQ(*decoded, read) << line;
    EXPECT_EQ(encode_op_entry(*decoded), line);
    EXPECT_EQ(links.seq, decoded->seq) << line;
    EXPECT_EQ(links.parent(), decoded->parent) << line;
    if (::testing::Test::HasFailure()) break;
  }
  // Many edits leave a canonical record (a digit for a digit), so the check
  // above is reached often.
  EXPECT_GT(accepted, 1000u);
}

// Byte lists of many lengths, every byte of the list replaced by each
// character that can turn a canonical list into another valid or invalid
// one: reading with and without the entry (which check the list each its own
// way, the latter many bytes at a time) agree, and what they take decodes to
// the same bytes.
TEST(CanonicalEntry, EveryPlaceInAByteListIsChecked) {
  const char replacements[] = {'0', '1', '2', '5', '6', '9', ',', ']', ' ', '['};
  for (size_t len = 0; len < 48; ++len) {
    OpEntry e = sample_entry(0, std::nullopt);
    e.payload.clear();
    for (size_t i = 0; i < len; ++i) e.payload.push_back(static_cast<char>((i * 97 + 3) % 256 < 40 ? i % 10 : (i * 97 + 3) % 256));
    const std::string line = encode_op_entry(e);
    const size_t begin = line.find("\"payload\":[") + 11;
    const size_t end = line.find(']', begin) + 2;
    for (size_t at = begin; at < end; ++at) {
      for (char c : replacements) {
        std::string damaged = line;
        damaged[at] = c;
        CanonicalLinks links;
        OpEntry read;
        const bool taken = read_canonical_entry(damaged, links, &read);
        ASSERT_TRUE(every_list_check_agrees(damaged, taken));
        if (taken) {
          ASSERT_EQ(encode_op_entry(read), damaged);
          ASSERT_TRUE(decode_log_record(damaged, 0)) << damaged;
        }
      }
    }
  }
}

LogLinesEnd lines_end_of(const std::string& path, uint64_t from, FileSystem& fs = real_file_system()) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  LogLinesEnd end = find_log_lines_end(fs, fd, from);
  ::close(fd);
  return end;
}

// Where the last whole line ends, wherever the blocks read backwards fall:
// a tail longer than several blocks is looked through, not held.
TEST(FindLogLinesEnd, FindsTheEndOfTheLastWholeLine) {
  const size_t block = kLinesEndBlockBytes;
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t from;
    uint64_t end;
  };
  const Case cases[] = {
      {"empty file", "", 0, 0},
      {"no line feed", "abc", 0, 0},
      {"ends with a line feed", "a\nbc\n", 0, 5},
      {"a short tail", "a\nbc\nxyz", 0, 5},
      {"no line feed after the start", "a\nbcdef", 2, 2},
      {"a line feed just before the start is not after it", "a\nbc\nxyz", 5, 5},
      {"a tail over three blocks", "a\n" + std::string(3 * block + 1, 'x'), 0, 2},
      {"the line feed is a block's last byte", std::string(block - 1, 'a') + "\n" + std::string(block, 'x'), 0, block},
      {"the line feed is a block's first byte", "\n" + std::string(block, 'x'), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    write_file(path, c.bytes);
    LogLinesEnd got = lines_end_of(path, c.from);
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(got.size, c.bytes.size());
    EXPECT_FALSE(got.read_error);
  }
}

// A block that cannot be read is looked at again in small pieces: a bad
// byte after the last line feed is reported where the piece holding it
// begins (a pass reads up to there and then fails, as reading forwards
// would), and a bad byte before the last line feed is never reached.
TEST(FindLogLinesEnd, PlacesAFailedReadWhereAForwardReadWouldMeetIt) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  const std::string lines = std::string(9999, 'a') + "\n";
  const std::string tail(20000, 'x');
  write_file(path, lines + tail);
  {
    testing::FaultFileSystem fs;
    const uint64_t bad = lines.size() + 5000;
    fs.fail_pread_covering(bad, EIO);
    LogLinesEnd got = lines_end_of(path, 0, fs);
    ASSERT_TRUE(got.read_error);
    EXPECT_EQ(got.read_error->os_code, EIO);
    EXPECT_LE(got.end, bad);
    EXPECT_GT(got.end, lines.size());
  }
  write_file(path, lines + lines);
  {
    testing::FaultFileSystem fs;
    fs.fail_pread_covering(100, EIO);
    LogLinesEnd got = lines_end_of(path, 0, fs);
    EXPECT_FALSE(got.read_error);
    EXPECT_EQ(got.end, 2 * lines.size());
  }
}

}  // namespace
}  // namespace orvel
