// start_sequencer against real logs: replay rebuilds what a running decider
// built, the trusted-keys file is followed without a restart, resubmissions
// are recognised, and a log that cannot be replayed stops the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <string>
#include <vector>

#include "decider_fixture.h"
#include "node/platform/log_replay.h"
#include "node/platform/platform_state.h"
#include "oplog/file_op_log.h"
#include "sequencer/sequencer_handle.h"
#include "view/op_decode.h"

namespace orvel::testing {
namespace {

// The log in memory, with a record that can be made unreadable.
class MemoryStore final : public OpLogStore {
 public:
  explicit MemoryStore(std::vector<OpEntry> entries) : entries_(std::move(entries)) {}
  Result<ContentHash, OpLogError> append_entry(OpEntry entry) override {
    if (entry.parent != log_head()) return Err(OpLogError::head_mismatch());
    ContentHash h = entry_hash(entry);
    entries_.push_back(std::move(entry));
    pending_ = true;
    return h;
  }
  std::optional<ContentHash> log_head() const override {
    if (entries_.empty()) return std::nullopt;
    return entry_hash(entries_.back());
  }
  uint64_t log_len() const override { return entries_.size(); }
  bool log_is_empty() const override { return entries_.empty(); }
  std::optional<OpEntry> read_entry(uint64_t seq) const override {
    auto e = read_entry_checked(seq);
    if (!e) return std::nullopt;
    return *e;
  }
  Result<OpEntry, OpLogError> read_entry_checked(uint64_t seq) const override {
    if (unreadable_ && *unreadable_ == seq) return Err(OpLogError::from_io(IoError::from_errno(EIO)));
    if (seq >= entries_.size()) return Err(OpLogError::corrupt("past the end"));
    return entries_[seq];
  }
  const OpEntry* newest_pending_entry() const override { return pending_ ? &entries_.back() : nullptr; }
  Status<OpLogError> sync_log() override {
    pending_ = false;
    return Ok{};
  }
  std::optional<uint64_t> unreadable_;

 private:
  std::vector<OpEntry> entries_;
  bool pending_ = false;
};

class StartTest : public ::testing::Test {
 protected:
  StartTest() : node(1), alice(2), bob(3), carol(4), dave(5) {
    keys_file = dir.file("keys");
    log_path = dir.file("ops.jsonl");
    write_keys("ops/alice " + alice.public_hex() + "\n" + bob.public_hex() + "\n" + carol.public_hex() + "\n");
  }

  void write_keys(const std::string& text) {
    write_file(keys_file, text);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1700000000 + (tick_++);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, keys_file.c_str(), times, 0), 0);
  }

  // How a start's one pass over the log is cut, and the window it keeps.
  struct PassCase {
    size_t chunk_bytes;
    unsigned threads;
    uint64_t capacity;
  };

  // A start's one pass over the fixture's log, cut as `c` says.
  // `expected_bytes` is the log size the pass is told ahead (0: none).
  Result<ReplayedLog, std::string> replay_in_one_pass(const PassCase& c, uint64_t expected_bytes = 0) {
    LogReplay replay(std::nullopt, std::nullopt, c.capacity);
    replay.expect_log_bytes(expected_bytes);
    auto log = open_op_log(log_path, real_file_system(), LogScanSettings{c.chunk_bytes, c.threads}, &replay);
    if (!log) return Err(log.error().debug());
    return std::move(replay).finish((*log)->log_len(), (*log)->log_head());
  }

  KeyRing trusted_ring() {
    KeyRing ring;
    auto parsed = parse_trusted_keys(keys_file);
    if (parsed) {
      for (const TrustedKey& k : *parsed) (void)register_key(ring, k.public_key);
    }
    return ring;
  }

  Result<PlatformState, std::string> start(std::unique_ptr<OpLogStore> store,
                                           std::optional<ReviewRetentionConfig> retention = std::nullopt,
                                           SequencerStartOptions options = {}) {
    return start_sequencer(trusted_ring(), std::move(store), node.keys(), keys_file, retention, std::move(options));
  }
  Result<PlatformState, std::string> start_file(std::optional<ReviewRetentionConfig> retention = std::nullopt) {
    auto log = open_op_log(log_path);
    if (!log) return Err(log.error().debug());
    return start(std::move(*log), retention);
  }

  // The serving start-up's way: the pass that opens the log replays it too,
  // here with a chunk boundary after every record.
  Result<PlatformState, std::string> start_file_in_one_pass(
      std::optional<ReviewRetentionConfig> retention = std::nullopt) {
    std::optional<std::chrono::steady_clock::time_point> stamp;
    if (retention && retention->lapse_after) stamp = std::chrono::steady_clock::now();
    LogReplay replay(retention, stamp);
    auto log = open_op_log(log_path, real_file_system(), LogScanSettings{1, 4}, &replay);
    if (!log) return Err(log.error().debug());
    SequencerStartOptions options;
    options.replayed = &replay;
    return start(std::move(*log), retention, std::move(options));
  }

  // "ok seq N", or the refusal text.
  static std::string submit(const PlatformState& state, const SequencerRequest& r) {
    SequencerReply reply = submit_to_sequencer(*state.handle, r.channel, r.payload, r.author_sig);
    if (const auto* accepted = reply.as_accepted()) return "ok seq " + std::to_string(accepted->seq);
    return reply.as_refused()->text;
  }
  static std::string submit(const PlatformState& state, std::string channel, OpKind kind, const Signer& s) {
    return submit(state, signed_request(std::move(channel), view_op(std::move(kind)), s));
  }

  ScratchDir dir;
  Signer node, alice, bob, carol, dave;
  std::string keys_file;
  std::string log_path;

 private:
  int tick_ = 0;
};

// Everything the decider folds, copied out under its locks.
struct Folded {
  MaterializedView view;
  ConcentrationTally concentration;
  WorkspaceTally workspaces;
  std::vector<OpEntry> window;
  uint64_t window_base = 0;
  std::optional<ContentHash> newest;
  std::vector<std::string> open_reviews;
};

Folded folded(const PlatformState& state) {
  Folded f;
  f.view = state.cells.view->lock().view();
  {
    std::lock_guard<std::mutex> hold(state.cells.concentration->mutex);
    f.concentration = state.cells.concentration->tally;
  }
  {
    std::lock_guard<std::mutex> hold(state.cells.workspace_tally->mutex);
    f.workspaces = state.cells.workspace_tally->tally;
  }
  {
    std::lock_guard<std::mutex> hold(state.cells.window->mutex);
    const RecentEntriesWindow& w = state.cells.window->window;
    for (size_t i = 0; i < w.size(); ++i) f.window.push_back(w.at(i));
    f.window_base = w.base();
    f.newest = w.newest_hash();
  }
  if (state.cells.open_reviews) {
    std::lock_guard<std::mutex> hold(state.cells.open_reviews->mutex);
    for (const OpenReview& r : state.cells.open_reviews->queue.reviews) f.open_reviews.push_back(r.id);
  }
  return f;
}

void expect_same(const Folded& a, const Folded& b) {
  EXPECT_EQ(a.view, b.view);
  EXPECT_EQ(a.concentration.last_seq, b.concentration.last_seq);
  EXPECT_EQ(a.concentration.review_requesters, b.concentration.review_requesters);
  EXPECT_EQ(a.concentration.branch_movers, b.concentration.branch_movers);
  EXPECT_EQ(a.concentration.update_movers, b.concentration.update_movers);
  EXPECT_EQ(a.concentration.ops_per_key, b.concentration.ops_per_key);
  EXPECT_EQ(a.concentration.verdicts_per_review, b.concentration.verdicts_per_review);
  EXPECT_EQ(a.concentration.landed_reviews, b.concentration.landed_reviews);
  EXPECT_EQ(a.concentration.review_ids_by_target_ref, b.concentration.review_ids_by_target_ref);
  EXPECT_EQ(a.workspaces.owners, b.workspaces.owners);
  EXPECT_EQ(a.window, b.window);
  EXPECT_EQ(a.window_base, b.window_base);
  EXPECT_EQ(a.newest, b.newest);
  EXPECT_EQ(a.open_reviews, b.open_reviews);
}

TEST_F(StartTest, ReplayOfALogWrittenByARunningDeciderRebuildsTheSameState) {
  const ReviewRetentionConfig retention{100, std::chrono::seconds(3600)};
  Folded before;
  {
    auto state = start_file(retention);
    ASSERT_TRUE(state) << state.error();
    const PlatformState& s = *state;
    EXPECT_EQ(submit(s, "ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, bob), "ok seq 0");
    EXPECT_EQ(submit(s, "ops/bob", op::SetRef{"acme/site.git:refs/heads/dev", commit_id(1), std::nullopt}, bob),
              "ok seq 1");
    EXPECT_EQ(submit(s, "ops/alice", op::RequestReview{"r1", commit_id(2), {}, std::string(kMain)}, alice),
              "ok seq 2");
    EXPECT_EQ(submit(s, "node/assign", op::AssignReviewers{"r1", {"bob/x", "carol/y"}}, node), "ok seq 3");
    EXPECT_EQ(submit(s, "node", op::BindKey{"bob", bob.key_hash(), std::string("bob/x")}, node), "ok seq 4");
    EXPECT_EQ(submit(s, "bob/x", op::PostVerdict{"r1", "bob/x", Verdict::Approve, "fine"}, bob), "ok seq 5");
    EXPECT_EQ(submit(s, "carol/y", op::PostVerdict{"r1", "carol/y", Verdict::Approve, ""}, carol), "ok seq 6");
    EXPECT_EQ(submit(s, "bob/x", op::PostComment{"r1", "c1", "bob/x", "ship it"}, bob), "ok seq 7");
    EXPECT_EQ(submit(s, "ops/bob", op::SetRef{kMain, commit_id(2), commit_id(1)}, bob), "ok seq 8");
    EXPECT_EQ(submit(s, "node/lifecycle",
                     op::CreateChange{"ch1", "ops/carol", "ws1", commit_id(3), "k1", std::nullopt, {}}, node),
              "ok seq 9");
    EXPECT_EQ(submit(s, "ops/carol", op::CheckpointChange{"ch1", "ws1", commit_id(4), commit_id(3)}, carol),
              "ok seq 10");
    EXPECT_EQ(submit(s, "ops/bob", op::SetWorkspaceHead{"ws2", commit_id(5), std::nullopt}, bob), "ok seq 11");
    EXPECT_EQ(submit(s, "ops/alice", op::RequestReview{"r2", commit_id(6), {}, std::nullopt}, alice), "ok seq 12");
    EXPECT_EQ(submit(s, "ops/bob", op::DeleteRef{"acme/site.git:refs/heads/dev", commit_id(1)}, bob), "ok seq 13");
    before = folded(s);
    ASSERT_EQ(before.window.size(), 14u);
    EXPECT_EQ(before.open_reviews, (std::vector<std::string>{"r1", "r2"}));
  }
  // What the running decider built is what the log holds...
  auto log = open_op_log(log_path);
  ASSERT_TRUE(log);
  for (uint64_t seq = 0; seq < before.window.size(); ++seq) EXPECT_EQ(*(*log)->read_entry(seq), before.window[seq]);
  log->reset();
  // ... and what replay builds from it, in the pass that opens the log ...
  {
    auto one_pass = start_file_in_one_pass(retention);
    ASSERT_TRUE(one_pass) << one_pass.error();
    expect_same(before, folded(*one_pass));
  }
  // ... or from the store afterwards.
  auto again = start_file(retention);
  ASSERT_TRUE(again) << again.error();
  expect_same(before, folded(*again));
  // The window's indexes came back too: the first op's bytes are a duplicate.
  EXPECT_EQ(refusal_code_of(submit(*again, "ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, bob)),
            "duplicate_submission");
}

TEST_F(StartTest, TrustedKeysFollowTheFileWithoutARestart) {
  auto state = start_file();
  ASSERT_TRUE(state) << state.error();
  const std::string unknown_dave = refusal_code_of(
      submit(*state, "ops/dave", op::SetRef{kMain, commit_id(1), std::nullopt}, dave));
  EXPECT_EQ(unknown_dave, "unknown_key");

  write_keys("ops/alice " + alice.public_hex() + "\n" + bob.public_hex() + "\n" + dave.public_hex() + "\n");
  EXPECT_EQ(submit(*state, "ops/dave", op::SetRef{kMain, commit_id(1), std::nullopt}, dave), "ok seq 0");

  write_keys(bob.public_hex() + "\n" + dave.public_hex() + "\n");
  EXPECT_EQ(refusal_code_of(submit(*state, "ops/alice", op::SetRef{kMain, commit_id(2), commit_id(1)}, alice)),
            "unknown_key");
  // The key names follow too: alice's name is gone with her line.
  EXPECT_TRUE(state->cells.key_registry->load()->name_of_key.empty());

  // A file that stops parsing leaves the previous ring in force.
  write_keys("not a key line\n");
  EXPECT_EQ(submit(*state, "ops/dave", op::SetRef{kMain, commit_id(2), commit_id(1)}, dave), "ok seq 1");
  // The node's own key is always in the ring.
  EXPECT_EQ(submit(*state, "node", op::SetRef{kMain, commit_id(3), commit_id(2)}, node), "ok seq 2");
}

TEST_F(StartTest, ResubmittedBytesAreRefusedWithTheEarlierSeq) {
  auto state = start_file();
  ASSERT_TRUE(state) << state.error();
  ViewOp op = view_op(op::SetRef{kMain, commit_id(1), std::nullopt});
  op.scope = OpScope{node.key_hash(), std::nullopt};
  const SequencerRequest first = signed_request("ops/bob", op, bob);
  EXPECT_EQ(submit(*state, "ops/carol", op::SetRef{"acme/site.git:refs/heads/x", commit_id(1), std::nullopt}, carol),
            "ok seq 0");
  EXPECT_EQ(submit(*state, first), "ok seq 1");
  EXPECT_EQ(submit(*state, "ops/carol", op::SetRef{"acme/site.git:refs/heads/y", commit_id(1), std::nullopt}, carol),
            "ok seq 2");
  const Refusal again = refusal_from_text(submit(*state, first));
  EXPECT_EQ(again.code, "duplicate_submission");
  EXPECT_EQ(again.error, "these exact signed bytes already landed at seq 1");
  EXPECT_EQ(again.expected, "1");
}

TEST_F(StartTest, LandedRefsReachTheHookSenderBeforeTheSubmitterHearsBack) {
  auto state = start_file();
  ASSERT_TRUE(state) << state.error();
  HookTap tap(*state->cells.hooks);
  EXPECT_EQ(submit(*state, "ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, bob), "ok seq 0");
  ASSERT_EQ(tap.events().size(), 1u);
  EXPECT_EQ(tap.events()[0].ref_key, kMain);
  EXPECT_EQ(tap.events()[0].key_id, bob.key_id());
}

// Entries as the sequencer writes them, from unsigned ops.
std::vector<OpEntry> chain(std::vector<std::string> payloads) {
  std::vector<OpEntry> out;
  std::optional<ContentHash> parent;
  for (size_t i = 0; i < payloads.size(); ++i) {
    OpEntry e;
    e.parent = parent;
    e.seq = i;
    e.workspace = "ops/bob";
    e.payload = std::move(payloads[i]);
    parent = entry_hash(e);
    out.push_back(std::move(e));
  }
  return out;
}

TEST_F(StartTest, ALogThatCannotBeReplayedStopsTheStartAtItsRecord) {
  const std::string main1 = encode_view_op(view_op(op::SetRef{kMain, commit_id(1), std::nullopt}));
  const std::string main2 = encode_view_op(view_op(op::SetRef{kMain, commit_id(2), commit_id(1)}));
  const std::string stale = encode_view_op(view_op(op::SetRef{kMain, commit_id(3), commit_id(9)}));

  auto undecodable = start(std::make_unique<MemoryStore>(chain({main1, "nope", main2})));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error(), "replay: record 1: " + decode_view_op("nope").error().debug());

  auto refused = start(std::make_unique<MemoryStore>(chain({main1, main2, stale})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("replay: record 2: StaleHead { target: \"acme/site.git:refs/heads/main\"", 0), 0u)
      << refused.error();

  // A record below the log's length that cannot be read is never skipped.
  auto store = std::make_unique<MemoryStore>(chain({main1, main2}));
  store->unreadable_ = 1;
  auto unreadable = start(std::move(store));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("replay: record 1: Log(Io(Os { code: 5", 0), 0u) << unreadable.error();

  // A file log with a bad payload is left as it was.
  {
    auto log = open_op_log(log_path);
    ASSERT_TRUE(log);
    for (const OpEntry& e : chain({main1, "nope"})) ASSERT_TRUE((*log)->append_entry(e));
    ASSERT_TRUE((*log)->sync_log());
  }
  const std::string bytes = read_file(log_path);
  auto from_file = start_file();
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().rfind("replay: record 1: Decode(", 0), 0u);
  EXPECT_EQ(read_file(log_path), bytes);
  auto in_one_pass = start_file_in_one_pass();
  ASSERT_FALSE(in_one_pass);
  EXPECT_EQ(in_one_pass.error(), from_file.error());
  EXPECT_EQ(read_file(log_path), bytes);

  // A record the open refuses further on wins over the replay's refusal.
  {
    auto log = open_op_log(log_path);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->append_entry(chain({main1, "nope", main2})[2]));
    ASSERT_TRUE((*log)->sync_log());
  }
  write_file(log_path, read_file(log_path) + "not json\n");
  auto corrupt = start_file_in_one_pass();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().rfind("Corrupt(", 0), 0u) << corrupt.error();
}

TEST_F(StartTest, TheOnePassWindowTakesEachHashFromItsSuccessor) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 5; ++i)
    payloads.push_back(encode_view_op(view_op(op::RecordProvenance{"acme/site", "note", std::to_string(i)})));
  const std::vector<OpEntry> entries = chain(std::move(payloads));
  std::string bytes;
  for (const OpEntry& e : entries) bytes += encode_op_entry(e) + "\n";
  write_file(log_path, bytes);
  LogReplay replay(std::nullopt, std::nullopt, 3);
  auto log = open_op_log(log_path, real_file_system(), LogScanSettings{1, 4}, &replay);
  ASSERT_TRUE(log) << log.error().debug();
  Result<ReplayedLog, std::string> replayed = std::move(replay).finish((*log)->log_len(), (*log)->log_head());
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(replayed->records, 5u);
  const RecentEntriesWindow& w = replayed->window;
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w.base(), 2u);
  for (uint64_t seq = 2; seq < 5; ++seq) {
    EXPECT_EQ(w.at(seq - 2), entries[seq]);
    EXPECT_EQ(w.seq_of_entry_hash(entry_hash(entries[seq])), seq);
  }
  EXPECT_EQ(w.seq_of_entry_hash(entry_hash(entries[1])), std::nullopt);
  EXPECT_EQ(w.newest_hash(), entry_hash(entries[4]));
}

// The pass keeps the newest entries a chunk at a time and the window takes
// the newest of them at finish: wherever the chunks end and however many
// entries each holds, the window is the newest `capacity` entries with both
// indexes, as the record-by-record fold builds it.
TEST_F(StartTest, TheOnePassWindowIsTheNewestEntriesWhereverTheChunksEnd) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 9; ++i)
    payloads.push_back(encode_view_op(view_op(op::RecordProvenance{"acme/site", "note", std::to_string(i)})));
  const std::vector<OpEntry> entries = chain(std::move(payloads));
  std::string bytes;
  for (const OpEntry& e : entries) bytes += encode_op_entry(e) + "\n";
  write_file(log_path, bytes);
  const size_t line = encode_op_entry(entries[0]).size() + 1;

  const PassCase cases[] = {
      {1, 4, 1},            {1, 4, 3},            {2 * line, 4, 1},  {2 * line, 4, 2}, {2 * line, 4, 3},
      {3 * line, 2, 3},     {3 * line, 2, 4},     {4 * line, 4, 5},  {2 * line, 4, 9}, {2 * line, 4, 20},
      {1 << 20, 1, 3},      {1 << 20, 1, 9},      {1 << 20, 1, 20},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE("chunk_bytes " + std::to_string(c.chunk_bytes) + ", capacity " + std::to_string(c.capacity));
    Result<ReplayedLog, std::string> one_pass = replay_in_one_pass(c);
    ASSERT_TRUE(one_pass) << one_pass.error();

    LogReplay by_record(std::nullopt, std::nullopt, c.capacity);
    for (const OpEntry& e : entries) by_record.fold(e, decode_view_op(e.payload));
    Result<ReplayedLog, std::string> folded = std::move(by_record).finish(entries.size(), entry_hash(entries.back()));
    ASSERT_TRUE(folded) << folded.error();

    const uint64_t held = std::min<uint64_t>(c.capacity, entries.size());
    for (const ReplayedLog* r : {&*one_pass, &*folded}) {
      const RecentEntriesWindow& w = r->window;
      ASSERT_EQ(w.size(), held);
      EXPECT_EQ(w.base(), entries.size() - held);
      EXPECT_EQ(w.newest_hash(), entry_hash(entries.back()));
      for (uint64_t seq = 0; seq < entries.size(); ++seq) {
        const bool kept = seq >= w.base();
        const std::optional<uint64_t> found = kept ? std::optional<uint64_t>(seq) : std::nullopt;
        EXPECT_EQ(w.seq_of_entry_hash(entry_hash(entries[seq])), found) << seq;
        EXPECT_EQ(w.seq_of_signed_digest(signed_digest(entries[seq].workspace, entries[seq].payload)), found)
            << seq;
        if (kept) {
          EXPECT_EQ(w.at(seq - w.base()), entries[seq]);
        }
      }
      EXPECT_EQ(w.signed_digest_count(), held);
      EXPECT_EQ(w.entry_hash_count(), held);
    }
  }
}

// The pass folds the concentration tally in two parts, the per-key, per-review
// and per-ref counts on a thread of their own a batch or two behind the view.
// Over a log of reviews, approvals and ref moves (some landing an approved
// review, some landing an unapproved one, some deleting the ref) by several
// authors, signed and not, every chunking and window size gives the view and
// the tallies of the record-by-record fold.
TEST_F(StartTest, TheOnePassFoldsTheSameViewAndTalliesWhereverTheChunksEnd) {
  std::vector<OpEntry> entries;
  std::optional<ContentHash> parent;
  auto add = [&](OpKind kind, int author) {
    OpEntry e;
    e.parent = parent;
    e.seq = entries.size();
    e.workspace = "op" + std::to_string(author % 3) + "/agent";
    if (author % 4 != 3) e.author_sig = Witness{"1e-key" + std::to_string(author % 4), std::string(64, 'x'), {}, {}, {}, {}};
    e.payload = encode_view_op(view_op(std::move(kind)));
    parent = entry_hash(e);
    entries.push_back(std::move(e));
  };
  const std::string refs[] = {"acme/site.git:refs/heads/main", "acme/site.git:refs/heads/dev", "acme/site.git:refs/tags/v1"};
  std::map<std::string, ContentHash> heads;
  int next_commit = 1;
  for (int round = 0; round < 60; ++round) {
    const std::string& ref = refs[round % 3];
    const std::string id = "r" + std::to_string(round);
    const ContentHash target = commit_id(next_commit++);
    add(op::RequestReview{id, target, {"op1/agent"}, ref}, round);
    if (round % 2 == 0) add(op::PostVerdict{id, "op1/agent", Verdict::Approve, ""}, 1);
    for (const ContentHash& to : {commit_id(next_commit++), target}) {
      auto head = heads.find(ref);
      add(op::SetRef{ref, to, head == heads.end() ? std::nullopt : std::optional<ContentHash>(head->second)},
          round + static_cast<int>(heads.size()));
      heads[ref] = to;
    }
    if (round % 7 == 6) {
      add(op::DeleteRef{ref, heads[ref]}, round);
      heads.erase(ref);
    }
  }
  std::string bytes;
  for (const OpEntry& e : entries) bytes += encode_op_entry(e) + "\n";
  write_file(log_path, bytes);

  LogReplay by_record(std::nullopt, std::nullopt);
  for (const OpEntry& e : entries) by_record.fold(e, decode_view_op(e.payload));
  Result<ReplayedLog, std::string> folded = std::move(by_record).finish(entries.size(), entry_hash(entries.back()));
  ASSERT_TRUE(folded) << folded.error();
  ASSERT_FALSE(folded->concentration.landed_reviews.empty());
  ASSERT_FALSE(folded->concentration.update_movers.empty());

  const PassCase cases[] = {{1, 4, 1}, {1, 4, 100000}, {1000, 4, 2}, {4096, 3, 1}, {4096, 3, 100000},
                        {1 << 20, 1, 3}, {1 << 20, 4, 100000}};
  for (const PassCase& c : cases) {
    SCOPED_TRACE("chunk_bytes " + std::to_string(c.chunk_bytes) + ", capacity " + std::to_string(c.capacity));
    Result<ReplayedLog, std::string> one_pass = replay_in_one_pass(c);
    ASSERT_TRUE(one_pass) << one_pass.error();
    EXPECT_EQ(one_pass->records, entries.size());
    EXPECT_EQ(one_pass->view, folded->view);
    EXPECT_EQ(one_pass->concentration, folded->concentration);
    EXPECT_EQ(one_pass->workspace_tally.owners, folded->workspace_tally.owners);
  }
}

// The pass sizes the index of every record's signed bytes from the log's
// size, told ahead, and the records per byte of what it has read. Whatever
// it is told (nothing, the truth, far too little, far too much) and wherever
// the chunks end, every record is found at its seq; told the truth, the
// table is sized once and no larger than the records need.
TEST_F(StartTest, TheOnePassIndexesEveryRecordWhateverLogSizeItWasTold) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 2500; ++i) {
    // Sizes vary along the log, so no one batch is the whole log's average.
    const std::string note = "note" + std::string(static_cast<size_t>(i % 7) * 40, 'n');
    payloads.push_back(encode_view_op(view_op(op::RecordProvenance{"acme/site", note, std::to_string(i)})));
  }
  const std::vector<OpEntry> entries = chain(std::move(payloads));
  std::string bytes;
  for (const OpEntry& e : entries) bytes += encode_op_entry(e) + "\n";
  write_file(log_path, bytes);

  struct Case {
    uint64_t told;
    PassCase pass;
  };
  const uint64_t size = bytes.size();
  const Case cases[] = {
      {0, {1 << 16, 4, 100}},        {size, {1 << 16, 4, 100}}, {size, {1 << 20, 1, 100}},
      {size / 50, {1 << 16, 4, 100}}, {size * 8, {1 << 16, 4, 100}}, {size, {4096, 3, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("told " + std::to_string(c.told) + ", chunk_bytes " + std::to_string(c.pass.chunk_bytes));
    Result<ReplayedLog, std::string> replayed = replay_in_one_pass(c.pass, c.told);
    ASSERT_TRUE(replayed) << replayed.error();
    const SignedBytesIndex& logged = replayed->logged;
    ASSERT_EQ(logged.size(), entries.size());
    for (uint64_t seq = 0; seq < entries.size(); ++seq) {
      const std::vector<uint64_t> found = logged.candidates(signed_digest(entries[seq].workspace, entries[seq].payload));
      ASSERT_EQ(found, std::vector<uint64_t>{seq}) << seq;
    }
    if (c.told == size) {
      EXPECT_LE(logged.room(), 2 * entries.size()) << "sized far past the records";
    }
  }
}

TEST_F(StartTest, TheWindowHoldsTheNewest100000Entries) {
  std::vector<std::string> payloads;
  payloads.reserve(kRecentEntriesCapacity + 1);
  for (uint64_t i = 0; i <= kRecentEntriesCapacity; ++i)
    payloads.push_back(encode_view_op(view_op(op::RecordProvenance{"acme/site", "note", std::to_string(i)})));
  std::vector<OpEntry> entries = chain(std::move(payloads));
  const ContentHash first_digest = signed_digest(entries[0].workspace, entries[0].payload);
  const ContentHash first_hash = entry_hash(entries[0]);
  const ContentHash second_hash = entry_hash(entries[1]);

  auto state = start(std::make_unique<MemoryStore>(std::move(entries)));
  ASSERT_TRUE(state) << state.error();
  {
    std::lock_guard<std::mutex> hold(state->cells.window->mutex);
    const RecentEntriesWindow& w = state->cells.window->window;
    EXPECT_EQ(w.size(), kRecentEntriesCapacity);
    EXPECT_EQ(w.base(), 1u);
    EXPECT_EQ(w.seq_of_signed_digest(first_digest), std::nullopt);
    EXPECT_EQ(w.seq_of_entry_hash(first_hash), std::nullopt);
    EXPECT_EQ(w.seq_of_entry_hash(second_hash), 1u);
    EXPECT_EQ(w.at(0).seq, 1u);
  }
  // The log holds an entry older than the window: a scope must name a head.
  ViewOp op = view_op(op::SetRef{kMain, commit_id(1), std::nullopt});
  op.scope = OpScope{node.key_hash(), std::nullopt};
  const Refusal stale = refusal_from_text(submit(*state, signed_request("ops/bob", op, bob)));
  EXPECT_EQ(stale.code, "stale_scope");
  EXPECT_EQ(stale.expected, "a log with nothing evicted");
  // Landing one more slides the window by one.
  op.scope->head = second_hash;
  EXPECT_EQ(submit(*state, signed_request("ops/bob", op, bob)), "ok seq 100001");
  std::lock_guard<std::mutex> hold(state->cells.window->mutex);
  EXPECT_EQ(state->cells.window->window.base(), 2u);
  EXPECT_EQ(state->cells.window->window.seq_of_entry_hash(second_hash), std::nullopt);
}

TEST_F(StartTest, ReviewRetentionRunsOnceAtStartWhenConfigured) {
  int runs = 0;
  SequencerStartOptions options;
  options.archive_lapsed_reviews = [&](PlatformState& state) {
    ++runs;
    EXPECT_TRUE(state.handle != nullptr) << "retention sequences through the running sequencer";
    return RetentionOutcome{{}, {nlohmann::json{{"review", "r1"}, {"code", "review_state"}}}};
  };
  auto without = start(std::make_unique<MemoryStore>(std::vector<OpEntry>{}), std::nullopt, options);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(without->cells.open_reviews, nullptr);

  // A refused archiving at start is reported and the node starts anyway.
  ::testing::internal::CaptureStderr();
  auto refused = start(std::make_unique<MemoryStore>(std::vector<OpEntry>{}), ReviewRetentionConfig{10, std::nullopt},
                       options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(err, "orvel: review retention failed during startup: [{\"code\":\"review_state\",\"review\":\"r1\"}]\n");
}

TEST_F(StartTest, AnUnusableKeysFileGivesEmptyNamesAtStart) {
  write_keys("garbage\n");
  auto state = start(std::make_unique<MemoryStore>(std::vector<OpEntry>{}));
  ASSERT_TRUE(state) << state.error();
  auto registry = state->cells.key_registry->load();
  EXPECT_TRUE(registry->name_of_key.empty());
  EXPECT_FALSE(registry->available);
}

}  // namespace
}  // namespace orvel::testing
