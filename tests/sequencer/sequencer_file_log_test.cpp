// The sequencer over the node's real file log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "oplog/file_op_log.h"
#include "sequencer_rig.h"
#include "support/fault_file_system.h"
#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::get_within;
using testing::RigOptions;
using testing::ScratchDir;
using testing::SequencerRig;
using testing::signed_request;
using testing::unsigned_request;

// Checks that what submitters were told survives a close and a second open: each reply's seq must
// lead to an entry with that op's payload and hash. The two vectors are filled in the same order,
// so index i means the same op in both, whatever seq it got.
TEST(SequencerFileLog, AcknowledgedOpsAreTheRecordsOfTheReopenedLog) {
  ScratchDir dir;
  const std::string path = dir.file("ops.jsonl");
  std::vector<SequencerReply> replies;
  std::vector<std::string> payloads;
  {
    auto log = open_op_log(path);
    ASSERT_TRUE(log) << log.error().debug();
    RigOptions options;
    options.store = std::move(*log);
    SequencerRig rig(std::move(options));
    replies.push_back(rig.submit(signed_request("ops/a", "first", "1e-a")));
    payloads.push_back("first");
    // Parks the sequencer thread, so the four requests below pile up in the queue and can be taken
    // up together. The holding request itself is refused and appends nothing.
    rig.hold();
    auto batch = rig.submit_batch_async({signed_request("ops/a", "a-2", "1e-a"), unsigned_request("ops/b", "b-1"),
                                         signed_request("ops/a", "a-3", "1e-a"), unsigned_request("ops/c", "c-1")});
    rig.release_hold_when_queued(4);
    for (auto& r : get_within(batch)) replies.push_back(std::move(r));
    payloads.insert(payloads.end(), {"a-2", "b-1", "a-3", "c-1"});
  }  // the rig stops the writer, which makes its last sync and closes the log

  auto reopened = open_op_log(path);
  ASSERT_TRUE(reopened) << reopened.error().debug();
  auto& log = **reopened;
  // One single op plus the batch of four; the refused "hold" request left no entry.
  ASSERT_EQ(log.log_len(), 5u);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(payloads[i]);
    const auto* accepted = replies[i].as_accepted();
    ASSERT_TRUE(accepted);
    auto entry = log.read_entry_checked(accepted->seq);
    ASSERT_TRUE(entry) << entry.error().debug();
    EXPECT_EQ(entry->payload, payloads[i]);
    // The hash is computed anew from the entry read off the disk, so a field that changed on its
    // way through the file and back would show here if the hash covers it.
    EXPECT_EQ(entry_hash(*entry), accepted->hash);
  }
  // A submitted batch is decided in its own order.
  EXPECT_EQ(log.read_entry(1)->payload, "a-2");
  EXPECT_EQ(log.read_entry(2)->payload, "b-1");
  // Taking turns by actor would give a-2, b-1, c-1, a-3. A submitted batch counts as one group, so
  // a-3 keeps place 3 ahead of c-1.
  EXPECT_EQ(log.read_entry(3)->payload, "a-3");
  EXPECT_EQ(log.read_entry(4)->payload, "c-1");
  EXPECT_EQ(log.log_head(), replies[4].as_accepted()->hash);
}

TEST(SequencerFileLog, FailedFdatasyncRefusesTheBatchAndStopsTheWriter) {
  ScratchDir dir;
  testing::FaultFileSystem fs;
  auto log = open_op_log(dir.file("ops.jsonl"), fs);
  ASSERT_TRUE(log) << log.error().debug();
  // The count runs from this call: the first fdatasync, made for "durable", succeeds and the
  // second, made for the held batch, fails.
  fs.fail(testing::FsOp::Fdatasync, 2, EIO);
  RigOptions options;
  options.store = std::move(*log);
  SequencerRig rig(std::move(options));

  ASSERT_TRUE(rig.submit(unsigned_request("ops/a", "durable")).as_accepted());
  rig.hold();
  auto batch = rig.submit_batch_async({unsigned_request("ops/a", "lost-1"), unsigned_request("ops/b", "lost-2")});
  rig.release_hold_when_queued(2);
  const std::string expected = "ordered but not durable: " + OpLogError::from_io(IoError::from_errno(EIO)).debug();
  // One sync covers the whole batch, so both members get its failure although they are on
  // different channels.
  for (const auto& r : get_within(batch)) {
    ASSERT_TRUE(r.as_refused());
    EXPECT_EQ(testing::text_of(r), expected);
  }
  EXPECT_TRUE(rig.stopped());
  EXPECT_EQ(rig.decider->delivered().size(), 1u);  // only the durable batch was handed on
  EXPECT_EQ(testing::text_of(rig.submit(unsigned_request("ops/c", "later"))),
            "log is not durable: writer stopped accepting");
}

// A full disk, met by an append or by the batch's sync, is told apart from
// every other failure of the writer by the refusal's text alone: the front
// door answers it 503 with its own plain text.
TEST(SequencerFileLog, AFullDiskIsToldApartFromOtherWriterFailures) {
  struct Case {
    testing::FsOp op;
    int error;
    WriterFailure failure;
  };
  // A Write fault is met while appending, an Fdatasync fault at the batch's sync. EDQUOT counts as
  // a full disk like ENOSPC, while EIO at the same two steps does not.
  const Case cases[] = {
      {testing::FsOp::Write, ENOSPC, WriterFailure::StorageFull},
      {testing::FsOp::Write, EDQUOT, WriterFailure::StorageFull},
      {testing::FsOp::Fdatasync, ENOSPC, WriterFailure::StorageFull},
      {testing::FsOp::Write, EIO, WriterFailure::NotDurable},
      {testing::FsOp::Fdatasync, EIO, WriterFailure::NotDurable},
  };
  // Every case needs a log and rig of its own, because the injected fault stops the writer for
  // good.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.error));
    ScratchDir dir;
    testing::FaultFileSystem fs;
    auto log = open_op_log(dir.file("ops.jsonl"), fs);
    ASSERT_TRUE(log) << log.error().debug();
    RigOptions options;
    options.store = std::move(*log);
    SequencerRig rig(std::move(options));
    SequencerReply landed = rig.submit(unsigned_request("ops/a", "landed"));
    ASSERT_TRUE(landed.as_accepted());
    // An accepted reply is turned into "<accepted seq 0>", which must not read as a failure
    // either.
    EXPECT_EQ(writer_failure_of(testing::text_of(landed)), WriterFailure::None);

    // The landed op has already used its own write and fdatasync, so 1 picks the next call of that
    // kind, which belongs to the request below.
    fs.fail(c.op, 1, c.error);
    SequencerReply met = rig.submit(unsigned_request("ops/a", "meets the fault"));
    ASSERT_TRUE(met.as_refused());
    EXPECT_EQ(writer_failure_of(testing::text_of(met)), c.failure) << testing::text_of(met);
    // Every later request: the writer has stopped.
    SequencerReply later = rig.submit(unsigned_request("ops/b", "later"));
    // The stopped writer's text names no cause, so even after ENOSPC a later request reads as
    // NotDurable, not StorageFull.
    EXPECT_EQ(writer_failure_of(testing::text_of(later)), WriterFailure::NotDurable) << testing::text_of(later);
  }
}

TEST(WriterFailure, OnlyTheWritersOwnTextsCount) {
  const std::string full = OpLogError::from_io(IoError::from_errno(ENOSPC)).debug();
  // The same full-disk error text stands in cases that expect StorageFull and in cases that expect
  // None, so what comes before it decides. The JSON case even contains "log append failed: ", but
  // not at its start.
  const std::pair<std::string, WriterFailure> cases[] = {
      {"log append failed: " + full, WriterFailure::StorageFull},
      {"ordered but not durable: " + full, WriterFailure::StorageFull},
      {"log append failed: HeadMismatch", WriterFailure::NotDurable},
      {"log is not durable: writer stopped accepting", WriterFailure::NotDurable},
      // A decider's refusal or a quota text is the submitter's business, even
      // when its words mention a full disk.
      {R"({"code":"malformed_op","error":"log append failed: )" + full + R"(","next":"x"})", WriterFailure::None},
      {"quota: " + full, WriterFailure::None},
      {"", WriterFailure::None},
  };
  for (const auto& [text, failure] : cases) EXPECT_EQ(writer_failure_of(text), failure) << text;
}

// The file system, with every fdatasync first passing `before_fdatasync`.
class GatedDataSync final : public FileSystem {
 public:
  // Keeps only a reference: the inner file system must outlive this object.
  explicit GatedDataSync(FileSystem& inner) : inner_(inner) {}
  std::function<void()> before_fdatasync;

  Result<int, IoError> open(const std::string& path, int flags, mode_t mode) override {
    return inner_.open(path, flags, mode);
  }
  Status<IoError> close(int fd) override { return inner_.close(fd); }
  Result<size_t, IoError> write(int fd, const void* data, size_t len) override { return inner_.write(fd, data, len); }
  Result<size_t, IoError> read(int fd, void* data, size_t len) override { return inner_.read(fd, data, len); }
  Result<size_t, IoError> pread(int fd, void* data, size_t len, uint64_t offset) override {
    return inner_.pread(fd, data, len, offset);
  }
  Status<IoError> fsync(int fd) override { return inner_.fsync(fd); }
  Status<IoError> fdatasync(int fd) override {
    // The hook runs before the inner call, so while it blocks, the inner file system has neither
    // counted this fdatasync nor applied a fault to it.
    if (before_fdatasync) before_fdatasync();
    return inner_.fdatasync(fd);
  }
  Status<IoError> fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
  Status<IoError> ftruncate(int fd, uint64_t length) override { return inner_.ftruncate(fd, length); }
  Status<IoError> rename(const std::string& from, const std::string& to) override { return inner_.rename(from, to); }
  Status<IoError> unlink(const std::string& path) override { return inner_.unlink(path); }
  Status<IoError> mkdir(const std::string& path, mode_t mode) override { return inner_.mkdir(path, mode); }
  bool is_directory(const std::string& path) override { return inner_.is_directory(path); }

 private:
  FileSystem& inner_;
};

// Batch N's fdatasync is held while N+1 is decided: N's lines are already in
// the file, nobody has heard back, and the fdatasync's outcome decides both.
TEST(SequencerFileLog, TheNextBatchIsDecidedWhileTheDiskSyncs) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the fdatasync fails" : "the fdatasync succeeds");
    ScratchDir dir;
    const std::string path = dir.file("ops.jsonl");
    testing::FaultFileSystem faults;
    GatedDataSync fs(faults);
    testing::Gate disk;
    testing::Gate park;
    // Only the first fdatasync waits at the gate; later ones, such as the last sync at a stop, go
    // straight through. The flag sits behind a shared_ptr so that copies of the function share it.
    fs.before_fdatasync = [&, first = std::make_shared<bool>(true)] {
      if (*first) {
        *first = false;
        disk.wait();
      }
    };
    auto log = open_op_log(path, fs);
    ASSERT_TRUE(log) << log.error().debug();
    if (fails) faults.fail(testing::FsOp::Fdatasync, 1, EIO);
    std::vector<std::string> texts;
    {
      RigOptions options;
      options.store = std::move(*log);
      options.rule = [&](const SequencerRequest& r) -> Status<std::string> {
        if (r.payload == "park") park.wait();
        return Ok{};
      };
      SequencerRig rig(std::move(options));
      // Declared after the rig, so destroyed before it: both gates are open by the time the rig's
      // destructor stops the writer. A thread still parked at a gate would hold up that stop.
      struct Opener {
        testing::Gate& a;
        testing::Gate& b;
        ~Opener() {
          a.open();
          b.open();
        }
      } opener{disk, park};

      // "park" comes last, so the sequencer stops inside batch N with n-1 already decided, and
      // whatever is queued now must wait for batch N+1.
      auto n = rig.submit_batch_async({unsigned_request("ops/a", "n-1"), unsigned_request("ops/p", "park")});
      park.wait_entered();
      auto m = rig.submit_async(unsigned_request("ops/b", "m-1"));
      // N's two members have left the queue, so a count of 1 is m-1 alone. Opening the gate
      // earlier could let N finish before m-1 is queued.
      testing::wait_until([&] { return rig.handle().requests.queued() == 1; });
      park.open();
      disk.wait_entered();
      // The three applies are n-1, park and m-1; the third proves that N+1 was decided with the
      // disk still held.
      testing::wait_until([&] {
        std::lock_guard lock(rig.decider->mu);
        return rig.decider->applied.size() == 3;
      });
      EXPECT_EQ(m.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      EXPECT_EQ(n.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      const std::string written = testing::read_file(path);
      // m-1 is applied by now, yet its line is not in the file: only n-1 and park make up the
      // count.
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);  // N's lines, before its fdatasync

      disk.open();
      for (const auto& r : get_within(n)) texts.push_back(testing::text_of(r));
      texts.push_back(testing::text_of(get_within(m)));
      EXPECT_EQ(rig.stopped(), fails);
    }
    if (!fails) {
      EXPECT_EQ(texts, (std::vector<std::string>{"<accepted seq 0>", "<accepted seq 1>", "<accepted seq 2>"}));
      auto reopened = open_op_log(path);
      ASSERT_TRUE(reopened) << reopened.error().debug();
      EXPECT_EQ((*reopened)->log_len(), 3u);
    } else {
      const std::string lost = "ordered but not durable: ";
      // All three must carry this prefix, but only n-1's full text is compared below, so the cause
      // given to m-1 is left open.
      for (const auto& t : texts) EXPECT_EQ(t.substr(0, lost.size()), lost) << t;
      EXPECT_EQ(texts[0], lost + OpLogError::from_io(IoError::from_errno(EIO)).debug());
      // The rig is gone by now, so the count also covers the writer's stop, and shows that m-1 got
      // no sync of its own.
      EXPECT_EQ(faults.calls(testing::FsOp::Fdatasync), 1);  // no sync after the failed one
    }
  }
}

}  // namespace
}  // namespace orvel
