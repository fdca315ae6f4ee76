// The view's secondary indexes give exactly the answers of a scan over its
// primary maps, whatever sequence of valid and refused ops built the view.
#include <gtest/gtest.h>

#include <random>

#include "oplog/channel.h"
#include "view/signed_payloads.h"
#include "view/view_queries.h"
#include "view_fixture.h"

namespace orvel::test {
namespace {

// ---- answers by scanning the primary maps, as the rules are written ----

bool scan_operator_has_live_key(const MaterializedView& view, const std::string& op) {
  for (const auto& [text, b] : view.bindings)
    if (b.operator_ == op && !b.revocation) return true;
  return false;
}

// The window is half open: the binding seq is inside it and the revocation seq is not. A key bound
// at 10 and revoked at 20 is live at 19 and dead at 20.
bool scan_live_at(const KeyBinding& b, uint64_t seq) {
  return b.bound_at <= seq && (!b.revocation || b.revocation->revoked_at > seq);
}

// The checks run in a fixed order because their error texts are compared word for word with those
// of key_bound_at_seq: ambiguity is reported before an unreadable key id, and a channel whose
// bindings were dead at seq gets a different text from a channel with no binding.
Result<ContentHash, std::string> scan_key_bound_at_seq(const MaterializedView& view, const std::string& channel,
                                                       uint64_t seq) {
  if (view.bindings.empty()) return Err("the log binds no key to " + channel);
  auto found = view.bindings.end();
  for (auto it = view.bindings.begin(); it != view.bindings.end(); ++it) {
    if (it->second.channel == channel && scan_live_at(it->second, seq)) {
      found = it;
      break;
    }
  }
  if (found != view.bindings.end()) {
    // The search resumes just past the first hit, so a second live binding turns the answer into
    // an error rather than letting map order choose a key.
    for (auto it = std::next(found); it != view.bindings.end(); ++it)
      if (it->second.channel == channel && scan_live_at(it->second, seq))
        return Err("the log binds more than one live key to " + channel + " at seq " + std::to_string(seq));
    std::optional<ContentHash> key = parse_digest_text(found->first);
    if (!key) return Err("binding for " + channel + " holds an unreadable key id " + found->first);
    return *key;
  }
  // Reaching this loop means no binding was live at seq. A binding revoked by then or made later
  // still gives the longer message, while an unset channel equals no string, not even the empty
  // one in kChannels.
  for (const auto& [text, b] : view.bindings)
    if (b.channel == channel)
      return Err("no key the log binds to " + channel + " was live at seq " + std::to_string(seq) +
                 "; that reviewer needs a fresh key and a fresh verdict");
  return Err("the log binds no key to " + channel);
}

// If several changes share an owner and key, the first in map order wins, which the caller
// compares with the first id the index holds.
std::optional<std::string> scan_first_change_with_key(const MaterializedView& view, const std::string& owner,
                                                      const std::string& key) {
  for (const auto& [id, c] : view.changes)
    if (c.owner == owner && c.idempotency_key == key) return id;
  return std::nullopt;
}

std::set<std::string, std::less<>> scan_changes_active_in(const MaterializedView& view, const std::string& ws) {
  std::set<std::string, std::less<>> out;
  for (const auto& [id, c] : view.changes)
    if (c.active_workspace == ws) out.insert(id);
  return out;
}

bool scan_review_has_comment(const MaterializedView& view, const std::string& review, const std::string& comment) {
  auto it = view.reviews.find(review);
  if (it == view.reviews.end()) return false;
  for (const ReviewComment& c : it->second.comments)
    if (c.id == comment) return true;
  return false;
}

// ---- random ops over small name pools, so that names collide often ----

const std::vector<std::string> kOperators = {"blue", "green", "red", ""};
const std::vector<std::string> kChannels = {"blue", "blue/one", "blue/two", "green/one", "red/x", "red", "", "/x"};
const std::vector<std::string> kWorkspaces = {"w0", "w1", "w2", "w3"};
const std::vector<std::string> kOwners = {"ops/a", "ops/b", "ops"};
const std::vector<std::string> kIdemKeys = {"k0", "k1", "k2"};
const std::vector<std::string> kReviews = {"r0", "r1", "r2"};
const std::vector<std::string> kComments = {"m0", "m1", "m2"};
const std::vector<std::string> kRefs = {"acme/a:refs/heads/main", "acme/a:refs/heads/dev"};

// Draws ops from a seeded engine and reads the current view to make many of them plausible.
// expect_indexes_match_scans draws its seqs from the same engine, so changing a pool, a percentage
// or how often the checks run shifts the later ops of a seed. The standard distributions may also
// give other sequences under another standard library.
class OpGenerator {
 public:
  explicit OpGenerator(uint32_t seed) : rng_(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The vector must not be empty, since size() - 1 would wrap to the largest size_t and index
    // far out of range.
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  unsigned num(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng_); }
  // num includes both ends, so chance(85) holds for the draws 0 to 84, exactly 85 values in 100.
  bool chance(unsigned percent) { return num(0, 99) < percent; }

  // Mostly the head the view holds, sometimes a wrong or absent one.
  std::optional<ContentHash> prev_for(const std::map<std::string, ContentHash>& map, const std::string& key) {
    auto it = map.find(key);
    // The remaining 15 percent is split evenly between no head and a commit from 0 to 5. Either
    // can happen to be right, for example no head when the map lacks the key, so this branch
    // doesn't guarantee a refusal.
    if (chance(85)) return it == map.end() ? std::nullopt : std::optional<ContentHash>(it->second);
    return chance(50) ? std::nullopt : std::optional<ContentHash>(commit(num(0, 5)));
  }

  OpKind next(const MaterializedView& view) {
    // Fifteen equally likely draws: BindKey owns two of them and the default takes 14, so a new op
    // kind needs both a case and a higher upper bound.
    switch (num(0, 14)) {
      case 0:
      case 1: {
        std::optional<std::string> channel;
        if (chance(75)) channel = pick(kChannels);
        return op::BindKey{pick(kOperators), key(num(0, 9)), channel};
      }
      case 2:
        return op::RevokeKey{key(num(0, 9)), chance(90) ? "rotated" : ""};
      case 3:
        return op::CreateChange{"c" + std::to_string(num(0, 7)), pick(kOwners), pick(kWorkspaces), commit(num(0, 5)),
                                pick(kIdemKeys), std::nullopt, {}};
      case 4: {
        std::string id = "c" + std::to_string(num(0, 7));
        auto it = view.changes.find(id);
        ContentHash prev = it != view.changes.end() && chance(85) ? it->second.revision : commit(num(0, 5));
        std::string ws = it != view.changes.end() && it->second.active_workspace && chance(80)
                             ? *it->second.active_workspace
                             : pick(kWorkspaces);
        return op::CheckpointChange{id, ws, commit(num(0, 9)), prev};
      }
      case 5: {
        std::string id = "c" + std::to_string(num(0, 7));
        auto it = view.changes.find(id);
        bool known = it != view.changes.end();
        std::string ws = known && it->second.active_workspace ? *it->second.active_workspace : pick(kWorkspaces);
        return op::ArchiveChange{id, ws, known ? it->second.revision : commit(0),
                                 known && chance(85) ? it->second.owner : pick(kOwners), Witness{}};
      }
      case 6: {
        const std::string& ws = pick(kWorkspaces);
        return op::SetWorkspaceHead{ws, commit(num(0, 9)), prev_for(view.workspaces, ws)};
      }
      case 7:
        // The pick ignores whether a change is active there, so a deletion that left such a change
        // behind would be caught by the workspace check in expect_indexes_match_scans.
        return op::DeleteWorkspace{pick(kWorkspaces)};
      case 8:
        return request(pick(kReviews), num(0, 5), {"blue/one"});
      case 9:
        return op::PostComment{pick(kReviews), pick(kComments), "ops", "text"};
      case 10:
        return op::ArchiveReview{pick(kReviews), true};
      case 11: {
        const std::string& ref = pick(kRefs);
        if (chance(30)) return op::DeleteRef{ref, prev_for(view.refs, ref)};
        return op::SetRef{ref, commit(num(0, 9)), prev_for(view.refs, ref)};
      }
      case 12: {
        RefSnapshot s;
        s.refs = view.refs;
        // Both snapshot fields are wrong now and then: the seq is one ahead in a tenth of draws,
        // and the previous digest is left out in a tenth, which is correct only while no snapshot
        // exists.
        s.at_seq = chance(90) ? view.position : view.position + 1;
        if (chance(90)) s.prev_snapshot = view.latest_snapshot_digest();
        return op::RecordRefSnapshot{s};
      }
      case 13: {
        const std::string& voucher = pick(kOperators);
        const std::string& subject = pick(kOperators);
        if (chance(30)) return op::WithdrawVouch{voucher, subject, "r"};
        return op::Vouch{voucher, subject, ""};
      }
      default: {
        ContentHash snap = view.latest_snapshot_digest() && chance(80) ? *view.latest_snapshot_digest() : commit(1);
        return op::CountersignSnapshot{pick(kOperators), snap};
      }
    }
  }

 private:
  std::mt19937 rng_;
};

void expect_indexes_match_scans(const MaterializedView& view, OpGenerator& gen) {
  for (const std::string& op : kOperators) {
    EXPECT_EQ(operator_has_live_key(view, op), scan_operator_has_live_key(view, op)) << op;
  }
  for (const std::string& channel : kChannels) {
    uint64_t seq = gen.num(0, static_cast<unsigned>(view.position));
    Result<ContentHash, std::string> indexed = key_bound_at_seq(view, channel, seq);
    Result<ContentHash, std::string> scanned = scan_key_bound_at_seq(view, channel, seq);
    // This must be an ASSERT: if the two disagree, one side holds a value and the other an error,
    // so neither comparison below could read both.
    ASSERT_EQ(indexed.ok(), scanned.ok()) << channel << " at " << seq;
    if (indexed.ok()) {
      EXPECT_EQ(*indexed, *scanned);
    } else {
      EXPECT_EQ(indexed.error(), scanned.error());
    }
  }
  for (const std::string& owner : kOwners) {
    for (const std::string& k : kIdemKeys) {
      const auto* ids = view.changes_with_idempotency_key(owner, k);
      std::optional<std::string> first = ids && !ids->empty() ? std::optional<std::string>(*ids->begin()) : std::nullopt;
      EXPECT_EQ(first, scan_first_change_with_key(view, owner, k)) << owner << " " << k;
    }
  }
  for (const std::string& ws : kWorkspaces) {
    const auto* active = view.changes_active_in(ws);
    std::set<std::string, std::less<>> indexed;
    if (active) indexed = *active;
    EXPECT_EQ(indexed, scan_changes_active_in(view, ws)) << ws;
    // Invariant: an active change's workspace exists and its head is the change's revision.
    if (active && !active->empty()) {
      EXPECT_EQ(active->size(), 1u);
      ASSERT_TRUE(view.workspaces.count(ws));
      EXPECT_EQ(view.workspaces.at(ws), view.changes.at(*active->begin()).revision);
    }
  }
  for (const std::string& r : kReviews)
    for (const std::string& c : kComments)
      EXPECT_EQ(view.review_has_comment(r, c), scan_review_has_comment(view, r, c)) << r << " " << c;
  std::optional<ContentHash> digest;
  // The digest is recomputed from the stored snapshot, so an answer that lagged behind the
  // snapshot would show up here.
  if (view.latest_snapshot) digest = ref_snapshot_digest(*view.latest_snapshot);
  EXPECT_EQ(view.latest_snapshot_digest(), digest);
}

TEST(ViewIndexes, AgreeWithScansOverRandomOpSequences) {
  for (uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OpGenerator gen(seed);
    MaterializedView view;
    size_t applied = 0;
    for (int i = 0; i < 3000; ++i) {
      OpKind k = gen.next(view);
      MaterializedView before = view;
      Status<ViewError> s = apply_op(view, op_of(k));
      if (s.ok()) {
        ++applied;
        ASSERT_EQ(view.position, before.position + 1);
      } else {
        ASSERT_EQ(view, before) << "refused " << op_kind_name(k) << " changed the view";
      }
      // The full comparison runs on steps 0, 7, 14 and so on up to 2996; the call after the loop
      // covers the three ops that follow.
      if (i % 7 == 0) expect_indexes_match_scans(view, gen);
      // An ASSERT inside the helper returns from the helper alone, so the failure has to be looked
      // up here to stop the test.
      if (::testing::Test::HasFatalFailure()) return;
    }
    expect_indexes_match_scans(view, gen);
    // The mix must exercise both outcomes to mean anything.
    EXPECT_GT(applied, 500u);
    // Fewer than 2900 applied out of 3000 means at least 101 were refused.
    EXPECT_LT(applied, 2900u);
  }
}

}  // namespace
}  // namespace orvel::test
