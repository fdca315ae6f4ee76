// The landing gate: who may land what on a protected ref.
//
// With --require-review set, an update of a protected ref (protected_refs.h)
// lands only with an owner's assent, on a repository that somebody holds
// `own` over in the ACL file, or with an approval weight of 2 (approvals from
// two distinct operators) on every other repository. Under an ACL an
// approval counts only while its reviewer may still act on the repository:
// holds `read` there in the grants in force at the decision, account grants
// included (grant_source.h). The gate answers with
// the Authorization that admits the landing, or with a refusal:
//
//   owned repository, lander owns it          -> OwnerLanded{lander}, no approvers
//   owned, an owner approved ref and commit   -> OwnerApproved{owner}, [owner's key] for a Submit
//   not owned, weight 3 on ref and commit     -> ApprovalWeight{2, 3}, approvers for a Submit
//   otherwise                                  -> review_required
//
// A Submit carries such an Authorization and is admitted only when it is
// exactly the gate's own answer.
//
// Both policy files are read at every decision that reaches them, each
// through the node's one reader of it (policy_file.h): the protected refs
// through PolicyPathCell, the ACL through the AclState whose table the grants
// in force of requests come from. An operator's edit counts at the next
// decision, a rewrite in place caught midway after at most
// kPolicySettleTime. A file that cannot be read or understood refuses the
// decision with
// `policy_unavailable`: the gate fails closed. Only the ACL file's grants make
// an owner; account grants never do. Every refusal is the compact JSON text of
// a Refusal.
//
// Locks: "protected refs lock" while the protected-refs file is read and
// matched, "ownership acl lock" to take the AclState, then "acl file lock"
// while the ACL file is read and parsed (with "acl write lock" or "acl read
// lock" inside it), "key names
// lock" for one lookup, "view lock" for each view step; never two at once.
// Runs on the sequencer thread, inside the admission check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/access/grant_table.h"
#include "node/platform/platform_cells.h"
#include "oplog/content_hash.h"
#include "view/materialized_view.h"
#include "view/signed_payloads.h"
#include "view/view_op.h"

namespace orvel {

inline constexpr uint32_t kRequiredApprovalWeight = 2;

class LandingGate {
 public:
  explicit LandingGate(const PlatformCells& cells);

  // Stores the protected-refs path (start-up, for --protected-refs) and reads
  // the file once: the text in force a rewrite in place caught midway is
  // weighed against (PolicyPathCell). Each new text taken later is said as
  // "protected-refs: reloaded ({} rules)".
  void install_protected_refs(std::optional<std::filesystem::path> path);

  // Whether `name` (a ref key) is protected; a refusal when the file cannot be read.
  Result<bool, std::string> is_protected_ref(std::string_view name) const;

  // The Authorization that admits moving `name` to `commit`, or a refusal.
  // `review_id` is the review a Submit names (absent for a SetRef); `op` is
  // read for its provenance; `signer` is the verified author key id.
  Result<Authorization, std::string> landing_gate(std::string_view name, const ContentHash& commit,
                                                  const std::optional<std::string>& review_id,
                                                  std::string_view channel, const ViewOp& op,
                                                  const ContentHash& signer) const;

  // The admission of a Submit: its authorization must be the gate's own.
  Status<std::string> check_submit_landing(bool require_review, const std::string& review_id, std::string_view name,
                                           const ContentHash& commit, const Authorization& authorization,
                                           std::string_view channel, const ViewOp& op,
                                           const ContentHash& signer) const;

 private:
  std::shared_ptr<PolicyPathCell> protected_refs_path_;
  std::shared_ptr<AclCell> acl_;
  std::shared_ptr<GrantSourceCell> grant_source_;
  std::shared_ptr<SharedKeyRegistry> key_registry_;
  std::shared_ptr<ViewCell> view_;
  std::shared_ptr<const SequencerClock> clock_;
};

// What a newly taken protected-refs text holds, as the log says it:
// "reloaded (3 rules)", or the first line that is no rule.
std::string describe_protected_refs(const std::string& text);

// The approval weight of a live review counting only the approvals whose
// reviewer may act on `target` (holds `read` there by `grants`, as
// channel_holds_grant says): distinct operators among the unslashed
// approvals left. The reviewers of approvals not counted are added to
// `left_out`. An archived review, whose verdicts are gone, counts 0.
uint64_t acting_approval_weight(const ReviewRecord& review, const GrantTable& grants, const GrantTarget& target,
                                std::set<std::string>& left_out);

// "{basis} with {n} approver(s)": "landed by owner alice with 0 approver(s)",
// "approved by owner bob with 1 approver(s)",
// "approval weight 3 against a required 2 with 2 approver(s)".
std::string authorization_summary(const Authorization& authorization);

// The key ids the log bound to the review's unslashed approvers (one per
// operator, reviewer order) at the seq of each verdict, or the refusal naming
// the first that has none.
Result<std::vector<ContentHash>, std::string> approver_key_ids(const MaterializedView& view,
                                                               const ReviewRecord& review);

}  // namespace orvel
