// Ref snapshots through the git callbacks: the pushed op on the pusher's
// channel, the chained attestation on "node/snapshot", and refs.snapshot
// written whole and never older than what it held.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "governance_rig.h"
#include "node/governance/ref_snapshot.h"
#include "node/platform/hook_callbacks.h"
#include "node/repos/reconcile.h"
#include "node/repos/repo_setup.h"
#include "support/fault_file_system.h"
#include "view/signed_payloads.h"
#include "support/text_fixture.h"

namespace orvel::testing {
namespace {

using testing::read_all;

const std::string kZero(40, '0');
std::string hex_of(unsigned n) { return *git_oid_hex(commit_id(n)); }

std::string body(const std::string& ref, const std::string& old_oid, const std::string& new_oid,
                 const std::string& extra = R"("user":"alice","cert_status":"","signer":"")") {
  return R"({"repo":"team/site.git","refname":")" + ref + R"(","old":")" + old_oid + R"(","new":")" + new_oid +
         R"(",)" + extra + "}";
}

class RefSnapshotTest : public ::testing::Test {
 protected:
  ApiReply push(const std::string& b) { return handle_git_update(*rig.platform, *rig.platform->governance, b); }
  std::string snapshot_file() const { return rig.dir.file("refs.snapshot"); }
  std::optional<RefSnapshot> latest() const { return rig.platform->cells.view->lock().view().latest_snapshot; }

  GovernanceRig rig;
};

TEST_F(RefSnapshotTest, EachPushIsAttestedAndChained) {
  ASSERT_EQ(push(body("refs/heads/main", kZero, hex_of(1))).status, 200);
  std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0].channel, "git/alice");
  EXPECT_EQ(landed[0].op.provenance, OpProvenance::PushTransport);
  EXPECT_EQ(landed[1].channel, "node/snapshot");
  EXPECT_FALSE(landed[1].op.provenance.has_value());
  const auto* first = std::get_if<op::RecordRefSnapshot>(&landed[1].op.kind);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->snapshot.at_seq, 1u);
  EXPECT_FALSE(first->snapshot.prev_snapshot.has_value());
  EXPECT_EQ(first->snapshot.refs.at("team/site.git:refs/heads/main"), commit_id(1));
  EXPECT_EQ(read_all(snapshot_file()), encode_ref_snapshot(first->snapshot));
  const RefSnapshot first_snapshot = first->snapshot;

  ASSERT_EQ(push(body("refs/heads/main", hex_of(1), hex_of(2),
                      R"("user":"alice","cert_status":"G","signer":"ops/alice")"))
                .status,
            200);
  landed = rig.landed();
  ASSERT_EQ(landed.size(), 4u);
  EXPECT_EQ(landed[2].channel, "key/ops/alice");
  EXPECT_EQ(landed[2].op.provenance, OpProvenance::PushCertified);
  const auto* second = std::get_if<op::RecordRefSnapshot>(&landed[3].op.kind);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->snapshot.at_seq, 3u);
  EXPECT_EQ(second->snapshot.prev_snapshot, blake3_content_hash(encode_ref_snapshot(first_snapshot)));
  EXPECT_EQ(read_all(snapshot_file()), encode_ref_snapshot(second->snapshot));
  EXPECT_EQ(latest(), second->snapshot);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(rig.dir.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(RefSnapshotTest, RefusedUpdateLeavesLogAndFileAlone) {
  ASSERT_EQ(push(body("refs/heads/main", kZero, hex_of(1))).status, 200);
  const std::string before = read_all(snapshot_file());
  const size_t entries = rig.landed().size();
  // Stale previous value: the compare-and-swap refuses it.
  ApiReply refused = push(body("refs/heads/main", hex_of(5), hex_of(2)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(rig.landed().size(), entries);
  EXPECT_EQ(read_all(snapshot_file()), before);
}

TEST_F(RefSnapshotTest, FailedFileWriteKeepsTheOldFileAndTheLandedOps) {
  ASSERT_EQ(push(body("refs/heads/main", kZero, hex_of(1))).status, 200);
  const std::string before = read_all(snapshot_file());
  struct Fault {
    const char* name;
    FsOp op;
  };
  for (const Fault& f : {Fault{"create", FsOp::Open}, Fault{"write", FsOp::Write}, Fault{"sync", FsOp::Fsync},
                         Fault{"rename", FsOp::Rename}}) {
    SCOPED_TRACE(f.name);
    FaultFileSystem fs;
    fs.fail(f.op, 1);
    RefSnapshotRecorder recorder(fs);
    const size_t entries = rig.landed().size();
    const std::string ref = std::string("refs/heads/") + f.name;
    ASSERT_TRUE(recorder.record_ref_snapshot(*rig.platform, op::SetRef{"team/site.git:" + ref, commit_id(3), {}},
                                             PushOrigin{"alice", "", ""}));
    EXPECT_EQ(rig.landed().size(), entries + 2);  // the push and its attestation landed
    EXPECT_EQ(read_all(snapshot_file()), before);
    for (const auto& e : std::filesystem::directory_iterator(rig.dir.path())) {
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

TEST_F(RefSnapshotTest, TemporaryNamesCountFromZeroAndTheFileIsSynced) {
  FaultFileSystem fs;
  RefSnapshotRecorder recorder(fs);
  for (unsigned n = 1; n <= 2; ++n) {
    ASSERT_TRUE(recorder.record_ref_snapshot(*rig.platform,
                                             op::SetRef{"team/site.git:refs/heads/b" + std::to_string(n), commit_id(n), {}},
                                             PushOrigin{"alice", "", ""}));
  }
  ASSERT_GE(fs.opened_paths().size(), 2u);
  EXPECT_EQ(fs.opened_paths()[0], rig.dir.file("refs.snapshot.0.tmp"));
  EXPECT_NE(std::find(fs.opened_paths().begin(), fs.opened_paths().end(), rig.dir.file("refs.snapshot.1.tmp")),
            fs.opened_paths().end());
  EXPECT_GE(fs.calls(FsOp::Fsync), 4);  // each file, then the directory
}

TEST_F(RefSnapshotTest, ConcurrentPushesLeaveTheNewestLandedSnapshot) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (unsigned i = 0; i < 5; ++i) {
        const std::string ref = "refs/heads/t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(push(body(ref, kZero, hex_of(t * 10 + i + 1))).status, 200);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::optional<RefSnapshot> newest = latest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(read_all(snapshot_file()), encode_ref_snapshot(*newest));
}

// The update's place in its pass, as the hook sends it.
std::string in_pass(size_t count, size_t index) {
  return R"("user":"alice","cert_status":"","signer":"","count":")" + std::to_string(count) + R"(","index":")" +
         std::to_string(index) + "\"";
}

size_t snapshots_in(const std::vector<LandedRecord>& landed) {
  size_t n = 0;
  for (const LandedRecord& r : landed) n += std::holds_alternative<op::RecordRefSnapshot>(r.op.kind);
  return n;
}

TEST_F(RefSnapshotTest, APushIsAttestedOnceAfterItsLastUpdate) {
  ASSERT_EQ(push(body("refs/heads/main", kZero, hex_of(1))).status, 200);  // a hook without passes: attested
  const RefSnapshot first = *latest();
  const size_t before = rig.landed().size();

  constexpr size_t kRefs = 4;
  for (size_t i = 1; i <= kRefs; ++i) {
    ASSERT_EQ(push(body("refs/tags/v" + std::to_string(i), kZero, hex_of(10 + i), in_pass(kRefs, i))).status, 200);
    // Nothing is attested before the pass's last update.
    if (i < kRefs) {
      EXPECT_EQ(latest(), first);
    }
  }
  std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), before + kRefs + 1);
  EXPECT_EQ(snapshots_in(std::vector<LandedRecord>(landed.begin() + before, landed.end())), 1u);
  const auto* attested = std::get_if<op::RecordRefSnapshot>(&landed.back().op.kind);
  ASSERT_NE(attested, nullptr);
  EXPECT_EQ(attested->snapshot.at_seq, landed.size() - 1);
  EXPECT_EQ(attested->snapshot.prev_snapshot, blake3_content_hash(encode_ref_snapshot(first)));
  EXPECT_EQ(attested->snapshot.refs.size(), kRefs + 1);
  EXPECT_EQ(read_all(snapshot_file()), encode_ref_snapshot(attested->snapshot));

  // A proposal as the last update: the ref, its review, then one attestation.
  ASSERT_EQ(push(body("refs/for/main/fix", kZero, hex_of(30), in_pass(1, 1))).status, 200);
  landed = rig.landed();
  EXPECT_TRUE(std::holds_alternative<op::RequestReview>(landed[landed.size() - 2].op.kind));
  EXPECT_TRUE(std::holds_alternative<op::RecordRefSnapshot>(landed.back().op.kind));
}

TEST_F(RefSnapshotTest, ARefusedLastUpdateAttestsNothingAndTheRetractionPassAttestsOnce) {
  ASSERT_EQ(push(body("refs/heads/a", kZero, hex_of(1), in_pass(3, 1))).status, 200);
  ASSERT_EQ(push(body("refs/heads/b", kZero, hex_of(2), in_pass(3, 2))).status, 200);
  // A stale previous value: refused, and no attestation of the two landed refs.
  EXPECT_EQ(push(body("refs/heads/c", hex_of(9), hex_of(3), in_pass(3, 3))).status, 400);
  EXPECT_EQ(snapshots_in(rig.landed()), 0u);
  EXPECT_FALSE(std::filesystem::exists(snapshot_file()));

  // The hook retracts the two in a pass of its own: one attestation, after the last.
  auto retract = [&](const std::string& b) { return handle_git_abort(*rig.platform, *rig.platform->governance, b); };
  ASSERT_EQ(retract(body("refs/heads/a", kZero, hex_of(1), in_pass(2, 1))).status, 200);
  EXPECT_EQ(snapshots_in(rig.landed()), 0u);
  ASSERT_EQ(retract(body("refs/heads/b", kZero, hex_of(2), in_pass(2, 2))).status, 200);
  std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), 5u);
  EXPECT_EQ(snapshots_in(landed), 1u);
  const auto* attested = std::get_if<op::RecordRefSnapshot>(&landed.back().op.kind);
  ASSERT_NE(attested, nullptr);
  EXPECT_TRUE(attested->snapshot.refs.empty());

  // A retraction pass whose last move is refused still attests its earlier ones.
  ASSERT_EQ(push(body("refs/heads/d", kZero, hex_of(4), in_pass(1, 1))).status, 200);
  ASSERT_EQ(retract(body("refs/heads/d", kZero, hex_of(4), in_pass(2, 1))).status, 200);
  EXPECT_EQ(retract(body("refs/heads/e", kZero, hex_of(5), in_pass(2, 2))).status, 400);
  landed = rig.landed();
  attested = std::get_if<op::RecordRefSnapshot>(&landed.back().op.kind);
  ASSERT_NE(attested, nullptr);
  EXPECT_TRUE(attested->snapshot.refs.empty());
}

// Pushes of 1, 100 and 1,000 tags, posted as the hook posts them: the log
// grows by about the same bytes per ref whatever the push's size (one
// snapshot of every ref per push, where one per update grew with the square).
TEST_F(RefSnapshotTest, APushOfNRefsGrowsTheLogLinearly) {
  struct Push {
    std::string prefix;
    size_t refs;
    uintmax_t bytes = 0;
  };
  Push pushes[] = {{"one", 1}, {"hundred", 100}, {"thousand", 1000}};
  unsigned commit = 0;
  for (Push& p : pushes) {
    const uintmax_t before = std::filesystem::file_size(rig.log_path);
    for (size_t i = 1; i <= p.refs; ++i) {
      const std::string ref = "refs/tags/" + p.prefix + "/" + std::to_string(i);
      ASSERT_EQ(push(body(ref, kZero, hex_of(++commit), in_pass(p.refs, i))).status, 200);
    }
    p.bytes = std::filesystem::file_size(rig.log_path) - before;
  }
  const double per_ref_100 = static_cast<double>(pushes[1].bytes) / 100;
  const double per_ref_1000 = static_cast<double>(pushes[2].bytes) / 1000;
  EXPECT_LT(per_ref_1000, 2 * per_ref_100) << pushes[1].bytes << " bytes for 100 tags, " << pushes[2].bytes
                                           << " bytes for 1,000";
  EXPECT_LT(per_ref_100, 2 * per_ref_1000);
  EXPECT_LT(pushes[0].bytes, uintmax_t{16384});
  // One snapshot a push, chained.
  std::vector<LandedRecord> landed = rig.landed();
  EXPECT_EQ(landed.size(), 1101u + 3);
  std::optional<RefSnapshot> previous;
  for (const LandedRecord& r : landed) {
    const auto* attested = std::get_if<op::RecordRefSnapshot>(&r.op.kind);
    if (!attested) continue;
    if (previous) {
      EXPECT_EQ(attested->snapshot.prev_snapshot, blake3_content_hash(encode_ref_snapshot(*previous)));
    }
    previous = attested->snapshot;
  }
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->refs.size(), 1101u);
}

// A push in the hook's push form: its ref ops, then one attestation; a
// refused one moves back what landed, as one group, and attests once. The
// journal that covered each while it was sequenced is gone after.
TEST_F(RefSnapshotTest, APushIsAttestedOnceWhetherItLandsOrIsMovedBack) {
  ASSERT_EQ(push(body("refs/heads/main", kZero, hex_of(1))).status, 200);
  auto push_of = [](const std::string& prefix, size_t n, const std::string& last) {
    nlohmann::json updates = nlohmann::json::array();
    for (size_t i = 0; i < n; ++i) updates.push_back({kZero, hex_of(100 + i), "refs/tags/" + prefix + std::to_string(i)});
    if (!last.empty()) updates.push_back({hex_of(9), hex_of(10), last});
    return R"({"repo":"team/site.git","user":"alice","updates":)" + updates.dump() + "}";
  };
  const size_t before = rig.landed().size();
  ASSERT_EQ(push(push_of("a", 300, "")).status, 200);
  std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), before + 300 + 1);
  EXPECT_EQ(snapshots_in(std::vector<LandedRecord>(landed.begin() + before, landed.end())), 1u);
  const auto* attested = std::get_if<op::RecordRefSnapshot>(&landed.back().op.kind);
  ASSERT_NE(attested, nullptr);
  EXPECT_EQ(attested->snapshot.refs.size(), 301u);
  EXPECT_EQ(read_all(snapshot_file()), encode_ref_snapshot(attested->snapshot));

  // Its last update is stale: the 300 before it landed and are moved back.
  const RefSnapshot kept = attested->snapshot;
  ApiReply refused = push(push_of("b", 300, "refs/heads/main"));
  EXPECT_EQ(refused.status, 400);
  landed = rig.landed();
  ASSERT_EQ(landed.size(), before + 301 + 600 + 1);
  attested = std::get_if<op::RecordRefSnapshot>(&landed.back().op.kind);
  ASSERT_NE(attested, nullptr);
  EXPECT_EQ(attested->snapshot.refs, kept.refs);
  EXPECT_TRUE(std::filesystem::is_empty(rig.dir.file("pushes")));
}

TEST_F(RefSnapshotTest, APushAboveTheRefLimitIsRefusedBeforeAnythingLands) {
  rig.platform->push_ref_limit = 5;
  ApiReply refused = push(body("refs/tags/t1", kZero, hex_of(1), in_pass(6, 1)));
  EXPECT_EQ(refused.status, 400);
  const nlohmann::json answer = nlohmann::json::parse(refused.body);
  EXPECT_EQ(answer["code"], "quota_exceeded");
  EXPECT_EQ(answer["error"],
            "this push updates 6 refs, more than the 5 this node takes in one push (--push-ref-limit); nothing was "
            "recorded");
  // The hook reads the text up to its first double quote.
  EXPECT_EQ(answer["error"].get<std::string>().find('"'), std::string::npos);
  EXPECT_TRUE(rig.landed().empty());
  // At the limit, the push lands.
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_EQ(push(body("refs/tags/t" + std::to_string(i), kZero, hex_of(i), in_pass(5, i))).status, 200);
  }
  EXPECT_EQ(rig.landed().size(), 6u);
}

TEST_F(RefSnapshotTest, AnUpdateOutsideAnyPassIsRefused) {
  for (const std::string& extra :
       {std::string(R"("user":"alice","count":"3")"), std::string(R"("user":"alice","index":"1")"),
        std::string(R"("user":"alice","count":"3","index":"0")"), std::string(R"("user":"alice","count":"3","index":"4")"),
        std::string(R"("user":"alice","count":"+3","index":"1")"), std::string(R"("user":"alice","count":"","index":"1")"),
        std::string(R"("user":"alice","count":"99999999999999999999","index":"1")")}) {
    SCOPED_TRACE(extra);
    ApiReply refused = push(body("refs/heads/main", kZero, hex_of(1), extra));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(nlohmann::json::parse(refused.body)["code"], "malformed_request");
  }
  EXPECT_TRUE(rig.landed().empty());
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// Reconciliation retracts every ref whose commit the repository lacks without
// a snapshot of all remaining refs after each: one attestation per chunk of
// kRetractionsPerSnapshot moves and one after the last, so the log grows by a
// bounded amount per ref.
TEST(ReconcileSnapshots, FourHundredMissingRefsGrowTheLogLinearly) {
  GovernanceRig rig;
  const std::string root = rig.dir.file("repos");
  ASSERT_TRUE(create_bare_repo(root, "team/site.git"));
  constexpr unsigned kRefs = 400;
  for (unsigned i = 0; i < kRefs; ++i) {
    const std::string name = "team/site.git:refs/heads/b" + std::to_string(i);
    ASSERT_TRUE(sequence_push_op(*rig.platform, op::SetRef{name, commit_id(1000 + i), std::nullopt},
                                 PushOrigin{"alice", "", ""}));
  }
  const uintmax_t before = std::filesystem::file_size(rig.log_path);
  Reconciliation out = reconcile_repos(rig.platform.get(), *rig.platform->governance, root);
  const uintmax_t growth = std::filesystem::file_size(rig.log_path) - before;

  EXPECT_EQ(out.retracted.size(), kRefs);
  EXPECT_TRUE(out.unreconciled.empty());
  EXPECT_TRUE(rig.platform->cells.view->lock().view().refs.empty());
  std::vector<LandedRecord> landed = rig.landed();
  size_t snapshots = 0;
  for (const LandedRecord& r : landed) snapshots += std::holds_alternative<op::RecordRefSnapshot>(r.op.kind);
  EXPECT_EQ(snapshots, (kRefs + kRetractionsPerSnapshot - 1) / kRetractionsPerSnapshot);
  // The last attestation is of the state after the pass: no ref left.
  const auto* last = std::get_if<op::RecordRefSnapshot>(&landed.back().op.kind);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->snapshot.refs.empty());
  // A snapshot after each move would have written about N * N / 2 ref entries.
  EXPECT_LT(growth, uintmax_t{kRefs} * 4096) << growth << " bytes for " << kRefs << " retractions";
}

}  // namespace
}  // namespace orvel::testing
