// replay_op_log: the fold of a whole log equals applying its ops one by one,
// and the first record that cannot be read, decoded or applied stops it by seq.
#include <gtest/gtest.h>

#include <set>

#include "view/op_encode.h"
#include "view/replay.h"
#include "view/signed_payloads.h"
#include "view_fixture.h"

namespace orvel::test {
namespace {

// An in-memory log whose reads can be made to fail at chosen seqs.
class MemoryLog final : public OpLogStore {
 public:
  Result<ContentHash, OpLogError> append_entry(OpEntry entry) override {
    if (entry.parent != head_) return Err(OpLogError::head_mismatch());
    head_ = entry_hash(entry);
    entries_.push_back(std::move(entry));
    return *head_;
  }
  std::optional<ContentHash> log_head() const override { return head_; }
  uint64_t log_len() const override { return entries_.size(); }
  bool log_is_empty() const override { return entries_.empty(); }
  std::optional<OpEntry> read_entry(uint64_t seq) const override {
    Result<OpEntry, OpLogError> e = read_entry_checked(seq);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  Result<OpEntry, OpLogError> read_entry_checked(uint64_t seq) const override {
    if (failing_.count(seq)) return Err(OpLogError::from_io(IoError::from_errno(5)));
    if (seq >= entries_.size()) return Err(OpLogError::corrupt("no record " + std::to_string(seq)));
    return entries_[seq];
  }
  const OpEntry* newest_pending_entry() const override { return entries_.empty() ? nullptr : &entries_.back(); }
  Status<OpLogError> sync_log() override { return Ok{}; }

  // Appends an entry holding `payload` as the next record.
  void append_payload(std::string payload) {
    OpEntry e;
    e.parent = head_;
    e.seq = entries_.size();
    e.workspace = "ops/agent";
    e.payload = std::move(payload);
    ASSERT_TRUE(append_entry(std::move(e)).ok());
  }
  void append_op(const OpKind& kind) { append_payload(encode_view_op(op_of(kind))); }
  void fail_read_at(uint64_t seq) { failing_.insert(seq); }
  OpEntry& at(uint64_t seq) { return entries_[seq]; }

 private:
  std::vector<OpEntry> entries_;
  std::optional<ContentHash> head_;
  std::set<uint64_t> failing_;
};


std::vector<OpKind> sample_ops() {
  RefSnapshot snap;
  snap.refs[kMain] = commit(2);
  snap.at_seq = 8;
  return {bind("blue", 1, "blue/one"),
          bind("green", 2, "green/one"),
          op::SetRef{kMain, commit(1), std::nullopt},
          request("r1", 2, {"blue/one", "green/one"}, kMain),
          approve("r1", "blue/one"),
          approve("r1", "green/one"),
          op::Submit{"r1", kMain, commit(2), commit(1), Authorization{1, BasisApprovalWeight{2, 2}, {key(1), key(2)}}},
          create_change("c1", "ops/agent", "w1", 2, "k1"),
          op::RecordRefSnapshot{snap},
          op::CountersignSnapshot{"green", ref_snapshot_digest(snap)},
          op::ArchiveReview{"r1", false},
          op::RecordCheck{commit(2), "build", CheckStatus::Passed, "ok", "ci", kMain},
          request("r2", 3, {}),
          op::AssignReviewers{"r2", {"blue/one"}},
          op::PostComment{"r2", "m1", "green/one", "why \"this\"?\n"},
          op::ViewedReview{"r2", "green/one"},
          approve("r2", "blue/one"),
          op::SlashApproval{"r2", "blue/one", "conflict of interest"},
          op::CheckpointChange{"c1", "w1", commit(3), commit(2)},
          op::Vouch{"blue", "green", "met in person"},
          op::RecordProvenance{"c1", "origin", "agent run 7"},
          op::RevokeKey{key(1), "rotated"},
          op::DeleteRef{kMain, commit(2)},
          op::SetWorkspaceHead{"w1", commit(4), commit(3)},
          op::DeleteWorkspace{"w1"}};
}

TEST(Replay, EqualsApplyingTheOpsOneByOne) {
  MemoryLog log;
  for (const OpKind& k : sample_ops()) log.append_op(k);
  std::vector<uint64_t> seen;
  Result<MaterializedView, ReplayError> replayed =
      replay_op_log(log, [&](const OpEntry& e, const ViewOp&, const MaterializedView& v) {
        EXPECT_EQ(v.position, e.seq + 1);
        seen.push_back(e.seq);
      });
  ASSERT_TRUE(replayed.ok()) << replayed.error().text();
  MaterializedView expected = view_of(sample_ops());
  EXPECT_EQ(*replayed, expected);
  EXPECT_EQ(replayed->position, log.log_len());
  EXPECT_EQ(seen.size(), sample_ops().size());
}

TEST(Replay, EmptyLogGivesTheEmptyView) {
  MemoryLog log;
  Result<MaterializedView, ReplayError> replayed = replay_op_log(log);
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(*replayed, MaterializedView{});
}

TEST(Replay, StopsAtTheFirstBadRecordNamingItsSeq) {
  struct Case {
    std::string name;
    std::function<void(MemoryLog&)> build;
    uint64_t seq;
    std::string text;
  };
  std::vector<Case> cases = {
      {"unreadable record",
       [](MemoryLog& log) {
         log.append_op(op::SetRef{kMain, commit(1), std::nullopt});
         log.append_op(op::SetRef{kMain, commit(2), commit(1)});
         log.append_op(op::SetRef{kMain, commit(3), commit(2)});
         log.fail_read_at(1);
         log.fail_read_at(2);
       },
       1, "record 1: Log(Io(" + IoError::from_errno(5).debug() + "))"},
      {"payload that does not decode",
       [](MemoryLog& log) {
         log.append_op(op::SetRef{kMain, commit(1), std::nullopt});
         log.append_payload("{\"format_version\":1,\"kind\":{\"Nope\":{}}}");
       },
       1, "record 1: Decode(\"unknown variant `Nope`, expected one of `SetWorkspaceHead`, "},
      {"op the view refuses",
       [](MemoryLog& log) {
         log.append_op(request("r1", 1, {}));
         log.append_op(op::SetRef{kMain, commit(1), std::nullopt});
         log.append_op(request("r1", 1, {}));
         log.append_op(request("r2", 1, {}));
       },
       2, "record 2: Review(\"review r1 already exists\")"},
      {"record out of place",
       [](MemoryLog& log) {
         log.append_op(op::SetRef{kMain, commit(1), std::nullopt});
         log.append_op(op::SetRef{kMain, commit(2), commit(1)});
         log.at(1).seq = 7;
       },
       1, "record 1: Log(Corrupt(\"the record at 1 carries seq 7\"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLog log;
    c.build(log);
    Result<MaterializedView, ReplayError> replayed = replay_op_log(log);
    ASSERT_FALSE(replayed.ok());
    EXPECT_EQ(replayed.error().seq, c.seq);
    EXPECT_EQ(replayed.error().text().substr(0, c.text.size()), c.text);
  }
}

TEST(Replay, DecodeFailureIsReportedAsDecode) {
  MemoryLog log;
  log.append_payload("not json");
  Result<MaterializedView, ReplayError> replayed = replay_op_log(log);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().seq, 0u);
  EXPECT_EQ(replayed.error().error.kind, ViewError::Kind::Decode);
  EXPECT_EQ(replayed.error().text().rfind("record 0: Decode(\"", 0), 0u) << replayed.error().text();
}

}  // namespace
}  // namespace orvel::test
