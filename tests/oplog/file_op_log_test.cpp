#include "oplog/file_op_log.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "oplog/log_line_reader.h"

#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::FaultFileSystem;
using testing::FsOp;
using testing::ScratchDir;
using testing::chained_log;
using testing::line_of;
using testing::read_file;
using testing::sample_entry;
using testing::write_file;

std::unique_ptr<FileOpLog> open_ok(const std::string& path, FileSystem& fs = real_file_system()) {
  Result<std::unique_ptr<FileOpLog>, OpLogError> log = open_op_log(path, fs);
  if (!log) ADD_FAILURE() << log.error().debug();
  return log ? std::move(*log) : nullptr;
}

// Appends `n` sample entries chained to the log's head.
std::vector<OpEntry> append_samples(FileOpLog& log, uint64_t n, size_t extra_payload = 0) {
  std::vector<OpEntry> out;
  for (uint64_t i = 0; i < n; ++i) {
    OpEntry e = sample_entry(log.log_len(), log.log_head(), extra_payload);
    Result<ContentHash, OpLogError> h = log.append_entry(e);
    EXPECT_TRUE(h.ok()) << h.error().debug();
    if (h) {
      EXPECT_EQ(*h, entry_hash(e));
    }
    out.push_back(std::move(e));
  }
  return out;
}

TEST(OpenOpLog, MissingLogIsCreatedEmpty) {
  ScratchDir dir;
  auto log = open_ok(dir.file("ops.jsonl"));
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->log_is_empty());
  EXPECT_EQ(log->log_len(), 0u);
  EXPECT_FALSE(log->log_head());
  EXPECT_FALSE(log->torn_tail());
  EXPECT_FALSE(log->read_entry(0));
  EXPECT_TRUE(testing::file_exists(dir.file("ops.jsonl")));
}

TEST(OpenOpLog, WholeRecordsAreCountedAndChained) {
  ScratchDir dir;
  std::vector<OpEntry> entries;
  write_file(dir.file("ops.jsonl"), chained_log(5, &entries));
  auto log = open_ok(dir.file("ops.jsonl"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->log_len(), 5u);
  EXPECT_EQ(log->log_head(), entry_hash(entries.back()));
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(log->read_entry(i), entries[i]);
  EXPECT_FALSE(log->newest_pending_entry());
}

TEST(OpenOpLog, TornTailIsMovedAsideAndCut) {
  const std::string whole = chained_log(2);
  const std::string third = encode_op_entry(sample_entry(2, std::nullopt));
  struct Case {
    const char* name;
    std::string complete;  // whole records
    std::string tail;      // bytes after the last line feed
  };
  const Case cases[] = {
      {"fragment of a record", whole, third.substr(0, 57)},
      {"a valid record without its line feed", whole, encode_op_entry(sample_entry(2, std::nullopt))},
      {"a fragment without any line feed", "", "{\"format_version\":1,\"par"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    write_file(path, c.complete + c.tail);
    auto log = open_ok(path);
    ASSERT_TRUE(log);
    const std::string side = path + ".torn-" + std::to_string(c.complete.size());
    EXPECT_EQ(torn_tail_path(path, c.complete.size()), side);
    ASSERT_TRUE(log->torn_tail());
    EXPECT_EQ(log->torn_tail()->path, side);
    EXPECT_EQ(log->torn_tail()->bytes, c.tail.size());
    EXPECT_EQ(read_file(side), c.tail);
    EXPECT_EQ(read_file(path), c.complete);
    EXPECT_EQ(log->log_len(), c.complete.empty() ? 0u : 2u);
    log.reset();

    auto again = open_ok(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->torn_tail());
    EXPECT_EQ(read_file(path), c.complete);
  }
}

TEST(OpenOpLog, AppendAfterRepairContinuesTheChain) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  write_file(path, chained_log(2) + "{\"format");
  auto log = open_ok(path);
  ASSERT_TRUE(log);
  append_samples(*log, 1);
  ASSERT_TRUE(log->sync_log().ok());
  EXPECT_EQ(read_file(path), chained_log(3));
}

TEST(OpenOpLog, ExistingSideFileOfTheSameOffsetIsOverwritten) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  write_file(path + ".torn-0", "an older and much longer fragment");
  write_file(path, "{\"a");
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(read_file(path + ".torn-0"), "{\"a");
}

TEST(OpenOpLog, BadRecordRefusesTheWholeLogAndLeavesTheFileUntouched) {
  const OpEntry r0 = sample_entry(0, std::nullopt);
  const ContentHash h0 = entry_hash(r0);
  const ContentHash other = blake3_content_hash("another entry");
  auto with = [](OpEntry e, auto&& change) {
    change(e);
    return line_of(e);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"seq other than the line number", line_of(r0) + line_of(sample_entry(7, h0)),
       "record at position 1 carries seq 7"},
      {"parent naming another hash", line_of(r0) + line_of(sample_entry(1, other)),
       "record 1 does not chain to the previous entry"},
      {"first record with a parent", line_of(sample_entry(0, other)), "record 0 does not chain to the previous entry"},
      {"second record without a parent", line_of(r0) + line_of(sample_entry(1, std::nullopt)),
       "record 1 does not chain to the previous entry"},
      {"parent digest under another codec", line_of(r0) + line_of(sample_entry(1, ContentHash{17, h0.digest})),
       "record 1 does not chain to the previous entry"},
      {"seq and parent both wrong: the seq is reported", line_of(r0) + line_of(sample_entry(5, other)),
       "record at position 1 carries seq 5"},
      {"version 2 with a wrong seq and parent", line_of(r0) + with(sample_entry(9, other), [](OpEntry& e) {
         e.format_version = 2;
       }),
       "record 1 uses unsupported format version 2; this build supports 1"},
      {"a line that is not JSON", line_of(r0) + "not json\n", decode_op_entry("not json").error()},
      {"an empty line", line_of(r0) + "\n", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    // A torn tail after the bad record must not be cut either.
    const std::string bytes = c.bytes + "{\"torn";
    write_file(path, bytes);
    Result<std::unique_ptr<FileOpLog>, OpLogError> log = open_op_log(path);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().kind, OpLogError::Kind::Corrupt);
    EXPECT_EQ(log.error().detail, c.text);
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"ops.jsonl"});
  }
}

TEST(OpenOpLog, RepairFailureIsIoAndNeverCutsTheLog) {
  struct Case {
    const char* name;
    FsOp op;
    int nth;
    std::string path_contains;
  };
  const Case cases[] = {
      {"side file cannot be created", FsOp::Open, 1, ".torn-"},
      {"side file write fails", FsOp::Write, 1, ""},
      {"side file fsync fails", FsOp::Fsync, 1, ""},
      {"directory fsync fails", FsOp::Fsync, 2, ""},
      {"truncate fails", FsOp::Ftruncate, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    const std::string bytes = chained_log(2) + "{\"torn";
    write_file(path, bytes);
    FaultFileSystem fs;
    fs.fail(c.op, c.nth, EIO, c.path_contains);
    Result<std::unique_ptr<FileOpLog>, OpLogError> log = open_op_log(path, fs);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().kind, OpLogError::Kind::Io);
    EXPECT_EQ(read_file(path), bytes);
    // A later open with a healthy file system completes the repair.
    auto healthy = open_ok(path);
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->log_len(), 2u);
    EXPECT_EQ(read_file(path), chained_log(2));
  }
}

TEST(OpenOpLog, ReadErrorDuringTheScanIsIo) {
  ScratchDir dir;
  write_file(dir.file("ops.jsonl"), chained_log(3));
  FaultFileSystem fs;
  fs.fail(FsOp::Read, 1, EIO);
  Result<std::unique_ptr<FileOpLog>, OpLogError> log = open_op_log(dir.file("ops.jsonl"), fs);
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().debug(), "Io(Os { code: 5, kind: Uncategorized, message: \"Input/output error\" })");
}

TEST(OpenOpLog, ScanAssemblesLinesAcrossChunksAndLongerThanAChunk) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  std::string bytes;
  std::optional<ContentHash> parent;
  // Records of varied length around and beyond the scan's chunk size.
  const size_t extras[] = {0, 300000, 5, LogLineReader::kChunkBytes / 4, 70, 1 << 21, 1};
  for (uint64_t i = 0; i < std::size(extras); ++i) {
    OpEntry e = sample_entry(i, parent, extras[i]);
    bytes += line_of(e);
    parent = entry_hash(e);
  }
  write_file(path, bytes);
  auto log = open_ok(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->log_len(), std::size(extras));
  EXPECT_EQ(log->log_head(), parent);
}

TEST(FileOpLog, AppendsAreServedFromMemoryUntilSynced) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  auto log = open_ok(path);
  ASSERT_TRUE(log);
  std::vector<OpEntry> entries = append_samples(*log, 3);
  EXPECT_EQ(log->log_len(), 3u);
  EXPECT_EQ(read_file(path), "");  // still buffered
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(log->read_entry(i), entries[i]);
  ASSERT_TRUE(log->newest_pending_entry());
  EXPECT_EQ(*log->newest_pending_entry(), entries[2]);
  EXPECT_FALSE(log->read_entry(3));

  ASSERT_TRUE(log->sync_log().ok());
  EXPECT_FALSE(log->newest_pending_entry());
  EXPECT_EQ(read_file(path), line_of(entries[0]) + line_of(entries[1]) + line_of(entries[2]));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(log->read_entry(i), entries[i]);

  std::vector<OpEntry> more = append_samples(*log, 2);
  EXPECT_EQ(log->read_entry(1), entries[1]);  // from the file
  EXPECT_EQ(log->read_entry(4), more[1]);     // from memory
  log.reset();

  auto reopened = open_ok(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->log_len(), 5u);
  EXPECT_EQ(reopened->log_head(), entry_hash(more[1]));
}

TEST(FileOpLog, AppendRefusesAnEntryWhoseParentIsNotTheHead) {
  ScratchDir dir;
  auto log = open_ok(dir.file("ops.jsonl"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->append_entry(sample_entry(0, blake3_content_hash("x"))).error().kind,
            OpLogError::Kind::HeadMismatch);
  append_samples(*log, 1);
  const ContentHash head = *log->log_head();
  for (std::optional<ContentHash> parent :
       {std::optional<ContentHash>(), std::optional<ContentHash>(ContentHash{17, head.digest}),
        std::optional<ContentHash>(blake3_content_hash("x"))}) {
    Result<ContentHash, OpLogError> r = log->append_entry(sample_entry(1, parent));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), "HeadMismatch");
  }
  EXPECT_EQ(log->log_len(), 1u);
  EXPECT_EQ(log->log_head(), head);
}

TEST(FileOpLog, LineLongerThanTheBufferIsWrittenInOrder) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  auto log = open_ok(path);
  ASSERT_TRUE(log);
  std::vector<OpEntry> all = append_samples(*log, 2);
  std::vector<OpEntry> big = append_samples(*log, 1, 3 * LogWriter::kCapacity);
  std::vector<OpEntry> tail = append_samples(*log, 1);
  all.insert(all.end(), big.begin(), big.end());
  all.insert(all.end(), tail.begin(), tail.end());
  ASSERT_TRUE(log->sync_log().ok());
  std::string expected;
  for (const OpEntry& e : all) expected += line_of(e);
  EXPECT_EQ(read_file(path), expected);
  for (uint64_t i = 0; i < all.size(); ++i) EXPECT_EQ(log->read_entry(i), all[i]);
}

// The log never holds a line that its next open would refuse: an entry
// whose line is longer than a log line may be is refused for itself before a
// byte of it is written, the store takes the next entry as if it had never
// been offered, and the log opens again with what it took.
TEST(FileOpLog, EntryLongerThanALogLineIsRefusedUnwritten) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  // The log's own bound is too large to write quickly; the store takes the
  // bound its open accepts.
  LogScanSettings settings;
  settings.max_line_bytes = size_t{64} << 10;
  Result<std::unique_ptr<FileOpLog>, OpLogError> opened = open_op_log(path, real_file_system(), settings);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<FileOpLog> log = std::move(*opened);
  std::vector<OpEntry> kept = append_samples(*log, 2);
  // Each payload byte is written as "120,": a quarter of the limit is over it.
  OpEntry big = sample_entry(2, log->log_head(), settings.max_line_bytes / 4);
  ASSERT_GT(encode_op_entry(big).size(), settings.max_line_bytes);
  Result<ContentHash, OpLogError> refused = log->append_entry(std::move(big));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, OpLogError::Kind::TooLong);
  EXPECT_NE(refused.error().detail.find("longer than the 65536 bytes a log line may hold"), std::string::npos)
      << refused.error().detail;
  EXPECT_EQ(log->log_len(), 2u);
  // The next entry, at the same seq on the same head, is taken.
  OpEntry next = sample_entry(2, log->log_head(), 16);
  ASSERT_TRUE(log->append_entry(next).ok());
  kept.push_back(next);
  ASSERT_TRUE(log->sync_log().ok());
  log.reset();
  EXPECT_EQ(read_file(path), line_of(kept[0]) + line_of(kept[1]) + line_of(kept[2]));
  auto again = open_ok(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->log_len(), 3u);
  EXPECT_FALSE(again->torn_tail());
}

// The node's own attestation of a push holds the repository's whole ref
// state in one line, so a line of tens of megabytes (here just over 16 MiB)
// is written, and the log opens again with it and reads it back.
TEST(FileOpLog, ALineOfTensOfMegabytesIsWrittenAndReadBack) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  auto log = open_ok(path);
  ASSERT_TRUE(log);
  std::vector<OpEntry> kept = append_samples(*log, 1);
  // Each payload byte is written as "120,".
  OpEntry big = sample_entry(1, log->log_head(), (size_t{4} << 20) + (size_t{16} << 10));
  ASSERT_GT(encode_op_entry(big).size(), size_t{16} << 20);
  kept.push_back(big);
  ASSERT_TRUE(log->append_entry(std::move(big)).ok());
  ASSERT_TRUE(log->sync_log().ok());
  log.reset();
  auto again = open_ok(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->log_len(), 2u);
  EXPECT_FALSE(again->torn_tail());
  EXPECT_EQ(again->read_entry(1), kept[1]);
}

TEST(FileOpLog, InterruptedAndShortWritesAreCompleted) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  FaultFileSystem fs;
  auto log = open_ok(path, fs);
  ASSERT_TRUE(log);
  std::vector<OpEntry> entries = append_samples(*log, 3);
  fs.fail(FsOp::Write, 1, EINTR);
  fs.write_partially(2, 10);
  ASSERT_TRUE(log->sync_log().ok());
  EXPECT_EQ(read_file(path), line_of(entries[0]) + line_of(entries[1]) + line_of(entries[2]));
}

// The sequencer refuses an op whose append failed; whatever the store does
// afterwards (its destructor flushes the buffer), that op must not be in the
// log at the next start.
TEST(FileOpLog, RefusedAppendNeverReachesTheLog) {
  struct Case {
    const char* name;
    size_t refused_extra;  // payload padding of the refused entry
    void (*arm)(FaultFileSystem&);
    uint64_t records_after_reopen;
    bool torn;
  };
  const Case cases[] = {
      // The buffered entries must be written out before the big line; that fails.
      {"flush before a long line fails", 3 * LogWriter::kCapacity, [](FaultFileSystem& fs) { fs.fail(FsOp::Write, 1); },
       2, false},
      // The long line itself is cut short: part of it is in the file.
      {"long line written in part", 3 * LogWriter::kCapacity,
       [](FaultFileSystem& fs) {
         fs.write_partially(2, 1000);
         fs.fail(FsOp::Write, 3);
       },
       2, true},
      // A short line that does not fit the free room forces a flush that fails
      // after most of the buffer was written: the line would now fit.
      {"flush for a short line fails part-way", 1000,
       [](FaultFileSystem& fs) {
         fs.write_partially(1, 5000);
         fs.fail(FsOp::Write, 2);
       },
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    FaultFileSystem fs;
    std::vector<OpEntry> kept;
    {
      auto log = open_ok(path, fs);
      ASSERT_TRUE(log);
      kept = append_samples(*log, 2, 500);  // about 6000 bytes, buffered, not yet synced
      c.arm(fs);
      OpEntry refused = sample_entry(2, log->log_head(), c.refused_extra);
      Result<ContentHash, OpLogError> r = log->append_entry(refused);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, OpLogError::Kind::Io);
      EXPECT_EQ(log->log_len(), 2u);
      EXPECT_EQ(log->log_head(), entry_hash(kept[1]));
      EXPECT_EQ(*log->newest_pending_entry(), kept[1]);
      // No later append may land after the failed one's partial bytes.
      Result<ContentHash, OpLogError> later = log->append_entry(sample_entry(2, log->log_head()));
      ASSERT_FALSE(later.ok());
      EXPECT_EQ(later.error().kind, OpLogError::Kind::Io);
    }  // destroyed: the buffer is flushed
    auto reopened = open_ok(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->log_len(), c.records_after_reopen);
    EXPECT_EQ(reopened->log_head(), entry_hash(kept[1]));
    EXPECT_EQ(reopened->torn_tail().has_value(), c.torn);
    EXPECT_EQ(read_file(path), line_of(kept[0]) + line_of(kept[1]));
  }
}

TEST(FileOpLog, SyncAfterAFailedAppendStillMakesEarlierEntriesDurable) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  FaultFileSystem fs;
  auto log = open_ok(path, fs);
  ASSERT_TRUE(log);
  std::vector<OpEntry> kept = append_samples(*log, 2);
  fs.fail(FsOp::Write, 1);
  ASSERT_FALSE(log->append_entry(sample_entry(2, log->log_head(), 3 * LogWriter::kCapacity)).ok());
  ASSERT_TRUE(log->sync_log().ok());
  EXPECT_EQ(read_file(path), line_of(kept[0]) + line_of(kept[1]));
}

TEST(FileOpLog, FailedFlushInSyncKeepsPendingEntries) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  FaultFileSystem fs;
  auto log = open_ok(path, fs);
  ASSERT_TRUE(log);
  std::vector<OpEntry> entries = append_samples(*log, 3);
  fs.fail(FsOp::Write, 1, ENOSPC);
  Status<OpLogError> s = log->sync_log();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, OpLogError::Kind::Io);
  EXPECT_EQ(s.error().io.kind, IoError::Kind::StorageFull);
  ASSERT_TRUE(log->newest_pending_entry());
  EXPECT_EQ(*log->newest_pending_entry(), entries[2]);
  EXPECT_EQ(fs.calls(FsOp::Fdatasync), 0);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(log->read_entry(i), entries[i]);
  // The same bytes are written when the sync is tried again.
  ASSERT_TRUE(log->sync_log().ok());
  EXPECT_EQ(read_file(path), line_of(entries[0]) + line_of(entries[1]) + line_of(entries[2]));
}

TEST(FileOpLog, FailedDataSyncClearsPendingAndStopsTheStore) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  FaultFileSystem fs;
  auto log = open_ok(path, fs);
  ASSERT_TRUE(log);
  std::vector<OpEntry> entries = append_samples(*log, 2);
  fs.fail(FsOp::Fdatasync, 1, EIO);
  Status<OpLogError> s = log->sync_log();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().io.os_code, EIO);
  EXPECT_FALSE(log->newest_pending_entry());
  EXPECT_EQ(log->read_entry(1), entries[1]);  // now read from the file
  // A second fdatasync could report success for data the kernel already dropped.
  EXPECT_FALSE(log->sync_log().ok());
  EXPECT_EQ(fs.calls(FsOp::Fdatasync), 1);
  EXPECT_FALSE(log->append_entry(sample_entry(2, log->log_head())).ok());
  EXPECT_EQ(log->log_len(), 2u);
}

// A sync in two halves: start_sync writes the buffer out and hands back the
// wait, which may run on another thread while later entries are appended;
// those are covered by the next sync, not by this one.
TEST(FileOpLog, ASyncInTwoHalvesWritesOutAtTheStartAndWaitsInTheRun) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  FaultFileSystem fs;
  auto log = open_ok(path, fs);
  ASSERT_TRUE(log);
  std::vector<OpEntry> first = append_samples(*log, 3);

  Result<DetachedSync, OpLogError> started = log->start_sync();
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_TRUE(started->pending());
  EXPECT_EQ(read_file(path), line_of(first[0]) + line_of(first[1]) + line_of(first[2]));
  EXPECT_EQ(fs.calls(FsOp::Fdatasync), 0);
  EXPECT_FALSE(log->newest_pending_entry());

  // Appended while the wait is outstanding: served from memory, not written yet.
  std::vector<OpEntry> later = append_samples(*log, 2);
  EXPECT_EQ(log->read_entry(0), first[0]);  // from the file
  EXPECT_EQ(log->read_entry(4), later[1]);  // from memory
  ASSERT_TRUE(log->newest_pending_entry());
  EXPECT_EQ(*log->newest_pending_entry(), later[1]);

  auto waited = std::async(std::launch::async, [&] { return started->run(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(log->finish_sync(waited.get()).ok());
  EXPECT_EQ(fs.calls(FsOp::Fdatasync), 1);
  // The later two are still buffered.
  EXPECT_EQ(read_file(path), line_of(first[0]) + line_of(first[1]) + line_of(first[2]));

  // The next sync covers what was appended in between.
  Result<DetachedSync, OpLogError> next = log->start_sync();
  ASSERT_TRUE(next) << next.error().debug();
  ASSERT_TRUE(log->finish_sync(next->run()).ok());
  EXPECT_EQ(fs.calls(FsOp::Fdatasync), 2);
  log.reset();

  auto reopened = open_ok(path);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->log_len(), 5u);
  EXPECT_EQ(reopened->read_entry(3), later[0]);
  EXPECT_EQ(reopened->log_head(), entry_hash(later[1]));
}

TEST(FileOpLog, AFailedWaitStopsTheStoreOnceItsOutcomeIsFinished) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  FaultFileSystem fs;
  auto log = open_ok(path, fs);
  ASSERT_TRUE(log);
  append_samples(*log, 2);
  fs.fail(FsOp::Fdatasync, 1, EIO);
  Result<DetachedSync, OpLogError> started = log->start_sync();
  ASSERT_TRUE(started);
  append_samples(*log, 1);  // decided while the disk is at work

  Status<OpLogError> waited = started->run();
  ASSERT_FALSE(waited.ok());
  Status<OpLogError> finished = log->finish_sync(std::move(waited));
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().io.os_code, EIO);

  // Nothing later can be claimed durable: no sync in either form, no append.
  EXPECT_FALSE(log->start_sync().ok());
  EXPECT_FALSE(log->sync_log().ok());
  EXPECT_EQ(fs.calls(FsOp::Fdatasync), 1);
  EXPECT_FALSE(log->append_entry(sample_entry(3, log->log_head())).ok());
  EXPECT_EQ(log->log_len(), 3u);
}

TEST(FileOpLog, ReadEntryCheckedTellsThePastEndFromAFailedRead) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  FaultFileSystem fs;
  auto log = open_ok(path, fs);
  ASSERT_TRUE(log);
  std::vector<OpEntry> entries = append_samples(*log, 3);
  ASSERT_TRUE(log->sync_log().ok());

  Result<OpEntry, OpLogError> past = log->read_entry_checked(3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().debug(), "Corrupt(\"seq 3 is past the end of the log (length 3)\")");

  fs.fail(FsOp::Pread, 1, EIO);
  Result<OpEntry, OpLogError> failed = log->read_entry_checked(1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, OpLogError::Kind::Io);
  fs.fail(FsOp::Pread, 1, EIO);
  EXPECT_FALSE(log->read_entry(1));
  EXPECT_EQ(log->read_entry(1), entries[1]);  // the fault has passed

  // Damage under the store: record 1 no longer decodes, and the file ends early.
  std::string bytes = read_file(path);
  const size_t second = line_of(entries[0]).size();
  bytes[second] = 'X';
  write_file(path, bytes.substr(0, bytes.size() - 20));
  Result<OpEntry, OpLogError> undecodable = log->read_entry_checked(1);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().kind, OpLogError::Kind::Corrupt);
  EXPECT_EQ(undecodable.error().detail.rfind("record 1 does not decode: expected value at line 1 column 1", 0), 0u)
      << undecodable.error().detail;
  EXPECT_FALSE(log->read_entry(1));
  Result<OpEntry, OpLogError> short_file = log->read_entry_checked(2);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().io.kind, IoError::Kind::UnexpectedEof);
  EXPECT_FALSE(log->read_entry(2));
  EXPECT_EQ(log->read_entry(0), entries[0]);
}

TEST(FileOpLog, ConcurrentReadersDoNotDisturbEachOther) {
  ScratchDir dir;
  auto log = open_ok(dir.file("ops.jsonl"));
  ASSERT_TRUE(log);
  std::vector<OpEntry> entries = append_samples(*log, 50);
  ASSERT_TRUE(log->sync_log().ok());
  const FileOpLog& shared = *log;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (uint64_t i = 0; i < entries.size(); ++i) {
          uint64_t seq = (i * 7 + static_cast<uint64_t>(t)) % entries.size();
          if (shared.read_entry(seq) != entries[seq]) ++mismatches[static_cast<size_t>(t)];
        }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(FsyncParentDir, SyncsTheDirectoryOrTheCurrentOne) {
  ScratchDir dir;
  EXPECT_TRUE(fsync_parent_dir(dir.file("ops.jsonl")).ok());
  EXPECT_TRUE(fsync_parent_dir("ops.jsonl").ok());
  Status<OpLogError> missing = fsync_parent_dir(dir.file("gone/ops.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, OpLogError::Kind::Io);
}

}  // namespace
}  // namespace orvel
