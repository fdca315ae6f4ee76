// The sequencer over the node's real file log.
#include <gtest/gtest.h>

#include <cerrno>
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
  ASSERT_EQ(log.log_len(), 5u);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(payloads[i]);
    const auto* accepted = replies[i].as_accepted();
    ASSERT_TRUE(accepted);
    auto entry = log.read_entry_checked(accepted->seq);
    ASSERT_TRUE(entry) << entry.error().debug();
    EXPECT_EQ(entry->payload, payloads[i]);
    EXPECT_EQ(entry_hash(*entry), accepted->hash);
  }
  // Fair order inside the batch: a-2 b-1 c-1 a-3.
  EXPECT_EQ(log.read_entry(1)->payload, "a-2");
  EXPECT_EQ(log.read_entry(2)->payload, "b-1");
  EXPECT_EQ(log.read_entry(3)->payload, "c-1");
  EXPECT_EQ(log.read_entry(4)->payload, "a-3");
  EXPECT_EQ(log.log_head(), replies[3].as_accepted()->hash);
}

TEST(SequencerFileLog, FailedFdatasyncRefusesTheBatchAndStopsTheWriter) {
  ScratchDir dir;
  testing::FaultFileSystem fs;
  auto log = open_op_log(dir.file("ops.jsonl"), fs);
  ASSERT_TRUE(log) << log.error().debug();
  fs.fail(testing::FsOp::Fdatasync, 2, EIO);
  RigOptions options;
  options.store = std::move(*log);
  SequencerRig rig(std::move(options));

  ASSERT_TRUE(rig.submit(unsigned_request("ops/a", "durable")).as_accepted());
  rig.hold();
  auto batch = rig.submit_batch_async({unsigned_request("ops/a", "lost-1"), unsigned_request("ops/b", "lost-2")});
  rig.release_hold_when_queued(2);
  const std::string expected = "ordered but not durable: " + OpLogError::from_io(IoError::from_errno(EIO)).debug();
  for (const auto& r : get_within(batch)) {
    ASSERT_TRUE(r.as_refused());
    EXPECT_EQ(testing::text_of(r), expected);
  }
  EXPECT_TRUE(rig.stopped());
  EXPECT_EQ(rig.decider->delivered().size(), 1u);  // only the durable batch was handed on
  EXPECT_EQ(testing::text_of(rig.submit(unsigned_request("ops/c", "later"))),
            "log is not durable: writer stopped accepting");
}

}  // namespace
}  // namespace orvel
