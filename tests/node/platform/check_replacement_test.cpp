// Who may replace a check record: the admission check weighs the submitter's
// write grants against the record the view keeps under the op's commit and
// name when the op is decided; a submitter no grant limits (no ACL, the
// node's own ops such as the queue's verdicts) replaces any record.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "decider_fixture.h"
#include "node/platform/platform_rig.h"
#include "sequencer/sequencer_handle.h"

namespace orvel::testing {
namespace {

// The grants and refusal texts below name this repository "o/priv", without the ".git" suffix or
// the ref part.
constexpr const char* kPriv = "o/priv.git:refs/heads/master";
constexpr const char* kPub = "o/pub.git:refs/heads/master";

// What a submitter may write, as a request's grants would say.
class Writes final : public SubmitterGrants {
 public:
  // Repositories and node are separate grants: holding every repository listed here does not imply
  // the node, and the node flag adds nothing to the set.
  Writes(std::set<std::string> repos, bool node) : repos_(std::move(repos)), node_(node) {}
  // The set is keyed by std::string with the default ordering, which cannot look up a string_view,
  // hence the temporary string.
  bool may_write_repository(std::string_view repo) const override { return repos_.count(std::string(repo)) > 0; }
  bool may_write_node() const override { return node_; }

 private:
  std::set<std::string> repos_;
  bool node_;
};

// The target ref decides whom the record is kept for: its repository, or the node when it is
// nullopt. Status defaults to Passed so that the replacing ops, which pass Failed, leave a visibly
// different record.
op::RecordCheck check_of(unsigned commit, std::string name, std::string evidence, std::string reporter,
                         std::optional<std::string> target_ref, CheckStatus status = CheckStatus::Passed) {
  return op::RecordCheck{commit_id(commit), std::move(name), status, std::move(evidence), std::move(reporter),
                         std::move(target_ref)};
}

// Grants are attached after signing, so the same signed op can be weighed under different grants.
SequencerRequest with_grants(SequencerRequest request, std::shared_ptr<const SubmitterGrants> grants) {
  request.submitter_grants = std::move(grants);
  return request;
}

// The records on commit 7, each landed by its own writer:
//   ci/build  kept for o/priv  (alice)
//   ci/queue  kept for o/priv  (the node's queue)
//   ci/pub    kept for o/pub   (bob)
//   ci/lint   kept for the node: no target ref (carol)
void land_records(DeciderRig& rig) {
  // Each record has its own check name, so none of these landings replaces another and all four
  // stand side by side on commit 7.
  rig.land("ops/alice", check_of(7, "ci/build", "owner's evidence", "ops/alice", kPriv), rig.alice);
  rig.land("node/queue", check_of(7, "ci/queue", "passed", "node/queue", kPriv), rig.node);
  rig.land("ops/bob", check_of(7, "ci/pub", "bob's own", "ops/bob", kPub), rig.bob);
  rig.land("ops/carol", check_of(7, "ci/lint", "operator's lint", "ops/carol", std::nullopt), rig.carol);
}

// The whole refusal, compared character for character. The repository named is the one the
// existing record is kept for, not the one the new op targets.
std::string kept_for_repo(const std::string& name, const std::string& repo) {
  // The last literal uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  return R"({"code":"channel_not_owned","error":"check )" + name + " on this commit is kept for repository " + repo +
         "; replacing it needs write on " + repo +
         R"(","next":"record your outcome under another check name, or ask for write on )" + repo +
         R"x( (write on @node replaces it too)"})x";
}

const std::string kKeptForNode =
    R"({"code":"channel_not_owned","error":"check ci/lint on this commit is kept for the node, not for a repository; )"
    R"(replacing it needs write on @node","next":"record your outcome under another check name, or ask the )"
    R"(operator for write on @node"})";

// Runs one op by bob per case against the same four records, varying only his grants, the check
// name and the target ref he claims.
TEST(CheckReplacement, ARecordIsReplacedOnlyWithTheGrantItWasRecordedUnder) {
  const auto pub_only = std::make_shared<const Writes>(std::set<std::string>{"o/pub"}, false);
  const auto both = std::make_shared<const Writes>(std::set<std::string>{"o/pub", "o/priv"}, false);
  // Lacks o/priv on purpose: its success over ci/build shows that write on the node is enough by
  // itself.
  const auto node_writer = std::make_shared<const Writes>(std::set<std::string>{"o/pub"}, true);
  // An empty set of grants still limits the submitter and refuses every existing record; a null
  // pointer, used in the last case, means no limit at all.
  const auto none = std::make_shared<const Writes>(std::set<std::string>{}, false);
  struct Case {
    std::string name;
    std::shared_ptr<const SubmitterGrants> grants;
    std::string check;                     // the check name bob records on commit 7
    std::optional<std::string> target_ref;  // of bob's op
    std::string expected;
  };
  // Naming o/priv as the target, or no target, does not help a writer of o/pub, since the op's own
  // claim is not what is weighed. Repository grants do not add up to the node either: a writer of
  // both is still refused over ci/lint.
  const std::vector<Case> cases = {
      {"a writer of o/pub only, over o/priv's record", pub_only, "ci/build", kPub, kept_for_repo("ci/build", "o/priv")},
      {"the same over the queue's verdict", pub_only, "ci/queue", kPub, kept_for_repo("ci/queue", "o/priv")},
      {"the same naming o/priv itself", pub_only, "ci/build", kPriv, kept_for_repo("ci/build", "o/priv")},
      {"the same without a target ref", pub_only, "ci/build", std::nullopt, kept_for_repo("ci/build", "o/priv")},
      {"no grant at all, over o/pub's record", none, "ci/pub", kPub, kept_for_repo("ci/pub", "o/pub")},
      {"a writer of o/pub only, over the node's record", pub_only, "ci/lint", kPub, kKeptForNode},
      {"a new name on the same commit", pub_only, "ci/new", kPub, "ok"},
      {"a writer of o/pub, over o/pub's record", pub_only, "ci/pub", kPub, "ok"},
      {"a writer of both, over o/priv's record", both, "ci/build", kPub, "ok"},
      {"a writer of both, over the queue's verdict", both, "ci/queue", kPub, "ok"},
      {"a writer of both, over the node's record", both, "ci/lint", kPub, kKeptForNode},
      {"a node writer, over o/priv's record", node_writer, "ci/build", std::nullopt, "ok"},
      {"a node writer, over the node's record", node_writer, "ci/lint", std::nullopt, "ok"},
      {"no grant limits the submitter (no ACL, the node's own ops)", nullptr, "ci/build", kPub, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, because an accepted case overwrites a record that later cases rely on.
    DeciderRig rig;
    land_records(rig);
    // Taken as a copy, so the comparison after the check is with the earlier state and not with
    // the live map.
    const std::map<std::string, CheckRecord> before = rig.cells.view->lock().view().checks;
    SequencerRequest request = with_grants(
        signed_request("ops/bob", view_op(check_of(7, c.check, "outsider's", "ops/bob", c.target_ref,
                                                   CheckStatus::Failed)),
                       rig.bob),
        c.grants);
    // The check only gives a verdict; an accepted op changes the view when it is appended and
    // applied below.
    EXPECT_EQ(rig.check(request), c.expected);
    if (c.expected != "ok") {
      EXPECT_EQ(rig.cells.view->lock().view().checks, before) << "a refused op changed a record";
      continue;
    }
    rig.append_and_apply(std::move(request));
    const std::map<std::string, CheckRecord> checks = rig.cells.view->lock().view().checks;
    // Records are keyed by commit and check name together, so the replacement is found under the
    // key the old record had.
    auto it = checks.find(check_key(commit_id(7), c.check));
    ASSERT_NE(it, checks.end());
    // The record is replaced whole, including whom it is kept for. After a writer of both
    // repositories overwrites ci/build with kPub as target, the record belongs to o/pub and no
    // longer to o/priv.
    EXPECT_EQ(it->second, (CheckRecord{CheckStatus::Failed, "outsider's", "ops/bob", c.target_ref}));
  }
}

// Two submissions classified before either landed: the second is decided
// against the record the first left, not the view its request was read
// against.
TEST(CheckReplacement, EachOpOfABatchIsWeighedAgainstTheRecordTheOpsBeforeItLeft) {
  // Nothing is landed on commit 9 before the batch, so judged against the starting view bob's op
  // would count as a new name and pass, as ci/new does above.
  PlatformRig rig;
  const Signer& node = rig.node;
  auto owner = std::make_shared<const Writes>(std::set<std::string>{"o/priv"}, false);
  auto outsider = std::make_shared<const Writes>(std::set<std::string>{"o/pub"}, false);
  std::vector<SequencerRequest> requests;
  // Order matters: alice's op must come first so that her record exists by the time bob's is
  // decided.
  requests.push_back(with_grants(
      signed_request("ops/alice", view_op(check_of(9, "ci/build", "owner's evidence", "ops/alice", kPriv)), node),
      owner));
  // Both requests are signed with the node's key, yet bob's is still limited, because the attached
  // grants decide and not the signer.
  requests.push_back(with_grants(
      signed_request("ops/bob",
                     view_op(check_of(9, "ci/build", "outsider's", "ops/bob", kPub, CheckStatus::Failed)), node),
      outsider));
  std::vector<SequencerReply> replies = submit_batch_to_sequencer(*rig.platform->handle, std::move(requests));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].as_accepted(), nullptr);
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(replies[1].as_refused(), nullptr);
  EXPECT_EQ(replies[1].as_refused()->text, kept_for_repo("ci/build", "o/priv"));
  const std::map<std::string, CheckRecord> checks = rig.platform->cells.view->lock().view().checks;
  auto it = checks.find(check_key(commit_id(9), "ci/build"));
  ASSERT_NE(it, checks.end());
  // Alice's record stands with its Passed status, so the refused op left no trace although it
  // shared her batch.
  EXPECT_EQ(it->second, (CheckRecord{CheckStatus::Passed, "owner's evidence", "ops/alice", std::string(kPriv)}));
}

}  // namespace
}  // namespace orvel::testing
