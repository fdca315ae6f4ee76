/*
 * Decides whether a commit may land on a protected ref, and states the basis on which it may.
 * is_protected_ref answers from the operator's list; landing_gate then asks for owner assent where
 * the ACL gives the repository an owner, and for approval weight otherwise. check_submit_landing
 * runs both and admits a submit only when its claimed Authorization equals the gate's own. Policy
 * that cannot be read or understood gives a refusal, not a pass. Reviews are read under the view's
 * lock, and what is needed later is copied out before the guard goes.
 */
#include "node/platform/landing_gate.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <type_traits>
#include <variant>

#include "common/io_error.h"
#include "node/access/acl.h"
#include "node/access/grant_table.h"
#include "node/platform/api_helpers.h"
#include "node/platform/decider_refusal.h"
#include "node/platform/protected_refs.h"
#include "oplog/channel.h"
#include "view/view_queries.h"

namespace orvel {

namespace {

// Serves both refusals of is_protected_ref: a list that cannot be read and one with a line that is
// no rule.
constexpr std::string_view kProtectedUnreadableHint =
    "this is an operator problem, not a client one: the gate fails closed rather than guessing. Retry after "
    "the operator restores the file";
constexpr std::string_view kAclUnreadableHint =
    "this is an operator problem, not a client one: the ownership gate fails closed rather than guessing. "
    "Retry once the operator restores the file";
constexpr std::string_view kAclUnparseableHint =
    "ask the operator to repair the ACL file; the ownership gate refuses rather than enforcing a table it only "
    "partly understands";
constexpr std::string_view kApproversHint =
    "a merge records who approved it as actor ids, which it reads from the log's own key bindings. Ask the "
    "operator to bind that reviewer's key (`orvel bind-key`), then merge again";
// Chosen over kOwnerHint when the op's provenance is PushCertified, since landing_gate resolves no
// identity for such a push and landing "as an owner yourself" would not help.
constexpr std::string_view kSignedPushHint =
    "a signed push cannot assert repository ownership: its channel names the push certificate's key rather "
    "than an ACL user. Push without `--signed`, or have an owner approve a review naming this ref and commit";
constexpr std::string_view kOwnerHint =
    "have an owner of this repository approve a review naming this ref and commit, or land it as an owner "
    "yourself. An owner submitting directly must have their key bound to their name in the trusted-keys file, "
    "or the node cannot tell the key is theirs";
constexpr std::string_view kWeightHint =
    "open a review naming this ref and commit (`orvel review ... --ref <repo:ref>`), obtain approvals from two "
    "distinct operators, then push again";
// Relies on the refusal carrying encode_authorization of the gate's answer as its expected value,
// so keep the two together.
constexpr std::string_view kMismatchHint =
    "sign and resubmit with the authorization in `expected`, verbatim. It is the gate's own answer and a client "
    "cannot assert it";
constexpr std::string_view kNotGatedHint =
    "move the ref with an ordinary `SetRef`, or ask the operator to protect this ref and enable "
    "`--require-review`";

// A time at or before the epoch gives 0; without the clamp a negative count would wrap to a huge
// unsigned time and upset whatever is judged against `now`.
uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s <= 0 ? 0 : static_cast<uint64_t>(s);
}

bool holds_own(const GrantTable& table, std::string_view user, std::string_view repo) {
  return acl_allows_repo(table, user, repo, GrantLevel::Own);
}

// Both must match, so an approval given for one commit does not carry over to a later commit on
// the same ref, and a review that names no ref matches nothing.
bool names_ref_and_commit(const ReviewRecord& review, std::string_view name, const ContentHash& commit) {
  return review.target_ref && *review.target_ref == name && review.target == commit;
}

// An owner's approval found on a review of the ref and commit.
struct OwnerApproval {
  std::string reviewer;
  // Where in the log the approval stands; landing_gate looks up the reviewer's key as bound at
  // this point.
  uint64_t seq = 0;
};

// Returns the first approval in the map's order that passes the three checks, so the answer is
// stable for a given review. With approvals from "ann", who holds no Own grant, and "bob", who
// does, the result is bob with bob's seq. The verdict's key is used as the ACL user name as it
// stands. The result holds its own string, so it may outlive the view's lock.
std::optional<OwnerApproval> owner_approval_in(const ReviewRecord& review, const GrantTable& table,
                                               std::string_view repo) {
  for (const auto& [reviewer, standing] : review.verdicts) {
    if (standing.verdict != Verdict::Approve) continue;
    if (review_map_has_operator(review, reviewer)) continue;
    if (!holds_own(table, reviewer, repo)) continue;
    return OwnerApproval{reviewer, standing.seq};
  }
  return std::nullopt;
}

}  // namespace

// Counts distinct operators, not channels: two approving channels of one operator add 1. A
// reviewer who lacks Read on the target is not counted and goes into `left_out`, which is added to
// and never cleared here, so one set can gather names over several reviews.
uint64_t acting_approval_weight(const ReviewRecord& review, const GrantTable& grants, const GrantTarget& target,
                                std::set<std::string>& left_out) {
  // An archived review keeps no verdicts, so who approved it cannot be asked.
  if (review.archived) return 0;
  // Slashes are gathered before any verdict is looked at, because a slash on one channel voids the
  // approvals of every channel of the same operator. The sets hold views, so what they point at
  // must stay in place until the count is returned.
  std::set<std::string_view> slashed;
  for (const auto& [channel, reason] : review.slashes) slashed.insert(operator_of_channel(channel));
  std::set<std::string_view> operators;
  for (const auto& [channel, standing] : review.verdicts) {
    if (standing.verdict != Verdict::Approve) continue;
    const std::string_view op = operator_of_channel(channel);
    // Tested before the grant, so a slashed operator is not also reported as left out by the ACL.
    if (slashed.count(op)) continue;
    if (!channel_holds_grant(grants, channel, target, GrantLevel::Read)) {
      left_out.insert(channel);
      continue;
    }
    operators.insert(op);
  }
  return operators.size();
}

LandingGate::LandingGate(const PlatformCells& cells)
    : protected_refs_path_(cells.protected_refs_path),
      acl_(cells.ownership_acl),
      grant_source_(cells.grant_source),
      key_registry_(cells.key_registry),
      view_(cells.view),
      clock_(cells.clock) {}

void LandingGate::install_protected_refs(std::optional<std::filesystem::path> path) {
  protected_refs_path_->set(std::move(path), describe_protected_refs);
}

// Gives the one-line status of the list's text. It first asks protected_refs_fault, the same check
// is_protected_ref makes, so a text reported as reloaded is one the gate accepts.
std::string describe_protected_refs(const std::string& text) {
  if (std::optional<ProtectedRefsFault> fault = protected_refs_fault(text)) {
    return "file unusable: line " + std::to_string(fault->line) + ": " + fault->what +
           "; every decision on a protected ref is refused until it is mended";
  }
  // Counts lines that are neither blank nor start with '#' after leading blanks. The '\r' is
  // stripped too, so an empty line with a Windows ending is not taken for a rule: "# a\r\n\r\nx\n"
  // gives 1.
  size_t rules = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#') ++rules;
    // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never advance.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "reloaded (" + std::to_string(rules) + " rules)";
}

Result<bool, std::string> LandingGate::is_protected_ref(std::string_view name) const {
  // The text in force (a rewrite in place caught midway is set aside for a
  // moment: policy_file.h).
  std::optional<Result<std::string, IoError>> text = protected_refs_path_->read_text();
  // No text at all is different from a failed read: without a list no ref is protected, while a
  // list that fails to read is an error.
  if (!text) return false;
  if (!*text) {
    return Err(refusal_text(RefusalCode::PolicyUnavailable,
                            "protected-ref list unreadable: " + text->error().text(), kProtectedUnreadableHint));
  }
  // A line that is no rule leaves the operator's intent unknown: the
  // gate refuses as for an unreadable file, until the file is mended.
  if (std::optional<ProtectedRefsFault> fault = protected_refs_fault(**text)) {
    return Err(refusal_text(RefusalCode::PolicyUnavailable,
                            "protected-ref list unusable: line " + std::to_string(fault->line) + ": " + fault->what +
                                "; a line is " + std::string(kProtectedRefsLineForm),
                            kProtectedUnreadableHint));
  }
  return protected_refs_cover(**text, name);
}

// Steps 1 to 7 settle an owned repository, and step 8 all the rest. `review_id` narrows the search
// to one review and makes the result name approver keys; without it every review in the view is
// considered and the approver list stays empty. A refusal comes back as the error text.
Result<Authorization, std::string> LandingGate::landing_gate(std::string_view name, const ContentHash& commit,
                                                             const std::optional<std::string>& review_id,
                                                             std::string_view channel, const ViewOp& op,
                                                             const ContentHash& signer) const {
  // 1. The ACL file's grants: the text in force of the node's one reader of
  // the file, the one the grants in force of requests come from.
  const uint64_t now = unix_seconds(clock_->wall_now());
  std::shared_ptr<const AclTable> file;
  // Three outcomes: no ACL gives an empty optional and the gate goes on without owners, a fault
  // refuses the landing, and a table gives the grants. Only the last sets `file`, which step 8
  // uses to tell whether an ACL applies.
  auto grants = [&]() -> Result<std::optional<GrantTable>, std::string> {
    std::shared_ptr<AclState> acl = acl_->get();
    if (!acl) return std::optional<GrantTable>();
    Result<std::shared_ptr<const AclTable>, AclState::Fault> table = acl->table_in_force(now, stderr);
    if (!table) {
      if (table.error().unreadable) {
        return Err(refusal_text(RefusalCode::PolicyUnavailable, "acl file unreadable: " + table.error().text,
                                kAclUnreadableHint));
      }
      return Err(refusal_text(RefusalCode::PolicyUnavailable, "acl file unparseable: " + table.error().text,
                              kAclUnparseableHint));
    }
    file = *table;
    return std::optional<GrantTable>(build_grant_table(**table, now));
  }();
  if (!grants) return Err(std::move(grants.error()));
  const std::optional<GrantTable>& table = *grants;

  // 2, 3. The repository, and whether somebody owns it.
  const std::optional<std::string> repo = repo_of_ref_key(name);
  // Stays false without an ACL, or when the name yields no repository, and the landing is then
  // judged on approval weight.
  bool owned = false;
  if (table && repo) {
    for (const auto& entry : table->users()) {
      if (holds_own(*table, entry.first, *repo)) {
        owned = true;
        break;
      }
    }
  }

  // Each path through this block returns, so approval weight, however high, cannot stand in for an
  // owner's assent.
  if (owned) {
    // 4. The lander's identity.
    std::optional<std::string> identity;
    // An op without provenance is identified by its signer's key through the registry. For a
    // transport push the name follows the "git/" prefix of the channel, so "git/ann" gives "ann".
    // Anything else leaves the identity empty, and only an owner's approval can then admit the
    // landing.
    if (!op.provenance) {
      std::shared_ptr<const KeyRegistry> registry = key_registry_->load();
      if (auto it = registry->name_of_key.find(signer); it != registry->name_of_key.end()) identity = it->second;
    } else if (*op.provenance == OpProvenance::PushTransport && channel.starts_with("git/")) {
      identity = std::string(channel.substr(4));
    }
    if (identity && holds_own(*table, *identity, *repo)) {
      return Authorization{1, BasisOwnerLanded{*identity}, {}};
    }

    // 5. An owner's approval of this ref and commit.
    std::optional<OwnerApproval> approval;
    {
      // The scope ends the guard before step 6, which takes the lock again.
      auto guard = view_->lock();
      const MaterializedView& view = guard.view();
      auto consider = [&](const ReviewRecord& review) {
        if (names_ref_and_commit(review, name, commit)) approval = owner_approval_in(review, *table, *repo);
      };
      if (review_id) {
        if (auto it = view.reviews.find(*review_id); it != view.reviews.end()) consider(it->second);
      } else {
        for (const auto& [id, review] : view.reviews) {
          consider(review);
          if (approval) break;
        }
      }
    }

    // 6. Admitted on it.
    if (approval) {
      // Without a review id the approver list is left empty and no key is looked up. With one, the
      // key is taken as bound at the approval's own seq, and a reviewer with no such key blocks
      // the landing even though the approval stands.
      if (!review_id) return Authorization{1, BasisOwnerApproved{approval->reviewer}, {}};
      Result<ContentHash, std::string> key = [&] {
        auto guard = view_->lock();
        return key_bound_at_seq(guard.view(), approval->reviewer, approval->seq);
      }();
      if (!key) {
        return Err(refusal_text(RefusalCode::ReviewRequired, "this landing cannot name its approvers: " + key.error(),
                                kApproversHint));
      }
      return Authorization{1, BasisOwnerApproved{approval->reviewer}, {std::move(*key)}};
    }

    // 7. No owner assent.
    const bool certified = op.provenance == OpProvenance::PushCertified;
    std::string actual = identity ? "a landing by " + *identity + ", who does not own " + *repo
                                  : std::string("a landing by an identity the node cannot resolve to an ACL user");
    return Err(refusal_text(RefusalCode::ReviewRequired,
                            std::string(name) + " is protected and " + *repo + " is owned; no owner has assented to this commit",
                            certified ? kSignedPushHint : kOwnerHint, "owner assent for " + digest_text(commit),
                            std::move(actual)));
  }

  // 8. Approval weight. Under an ACL an approval counts only while its
  // reviewer may still act on the repository, by the grants in force read
  // now over the file's text the owner path read; who sent the verdict does
  // not matter. The Authorization still states the weight the log proves,
  // which the view checks a Submit's record against.
  std::shared_ptr<const GrantTable> acting;
  // Stays null without an ACL or without a repository, and `count` then falls back to the plain
  // logged weight. It is fetched before the view is locked.
  if (file && repo) acting = grant_source_->grants_in_force(*file, now);
  const GrantTarget reach = repo ? GrantTarget::repository(*repo) : GrantTarget::node();
  // `counted` decides admission and `weight` is what gets recorded. With three approvals in the
  // log, one from a reviewer who has lost access, counted is 2 and weight is 3.
  uint64_t weight = 0;
  uint64_t counted = 0;
  std::set<std::string> left_out;
  bool archived_left_out = false;
  std::vector<ContentHash> approvers;
  {
    auto guard = view_->lock();
    const MaterializedView& view = guard.view();
    auto count = [&](const ReviewRecord& review) -> uint64_t {
      if (!acting) return approval_weight(review);
      if (review.archived && approval_weight(review) != 0) archived_left_out = true;
      return acting_approval_weight(review, *acting, reach, left_out);
    };
    if (review_id) {
      // An unknown id, a review of another ref or commit, and a review not approved all leave the
      // counts at 0, and so end in the refusal below.
      auto it = view.reviews.find(*review_id);
      if (it != view.reviews.end() && names_ref_and_commit(it->second, name, commit) &&
          review_is_approved(it->second)) {
        auto keys = approver_key_ids(view, it->second);
        if (!keys) return Err(std::move(keys.error()));
        approvers = std::move(*keys);
        weight = approval_weight(it->second);
        counted = count(it->second);
      }
    } else {
      for (const auto& [id, review] : view.reviews) {
        if (!names_ref_and_commit(review, name, commit) || !review_is_approved(review)) continue;
        const uint64_t c = count(review);
        // The best single review wins; weights are not summed across reviews. Ties on the counted
        // weight go to the higher logged weight: of (counted 2, weight 2) and (2, 3) the second is
        // kept, while (1, 5) loses to both.
        if (c > counted || (c == counted && approval_weight(review) > weight)) {
          counted = c;
          weight = approval_weight(review);
        }
      }
    }
  }
  if (counted >= kRequiredApprovalWeight) {
    // Caps the 64-bit weight before narrowing, as a plain cast could wrap to a small number.
    const uint32_t met = static_cast<uint32_t>(std::min<uint64_t>(weight, std::numeric_limits<uint32_t>::max()));
    return Authorization{1, BasisApprovalWeight{kRequiredApprovalWeight, met}, std::move(approvers)};
  }
  std::string message = std::string(name) + " is protected and this commit has approval weight " +
                        std::to_string(counted) + ", below the required " + std::to_string(kRequiredApprovalWeight);
  // Names are gathered only when `acting` is set, which needs a repository, so `*repo` holds a
  // value here.
  if (!left_out.empty()) {
    std::string names;
    for (const std::string& reviewer : left_out) names += (names.empty() ? "" : ", ") + reviewer;
    message += "; not counted, as the ACL no longer lets them act on " + *repo + ": " + names;
  }
  if (archived_left_out) {
    message += "; an archived review counts for nothing here, as its approvers are no longer on record to check "
               "against the ACL";
  }
  return Err(refusal_text(RefusalCode::ReviewRequired, std::move(message), kWeightHint,
                          "approval weight " + std::to_string(kRequiredApprovalWeight) + " for " + digest_text(commit),
                          "approval weight " + std::to_string(counted)));
}

// Success has one path: review is required, the ref is protected, and the gate run afresh gives
// exactly the claimed authorization. A claim that merely overstates the weight is refused too.
// Turning the review requirement off does not let a submit through; it falls to the last refusal,
// as does an unprotected ref.
Status<std::string> LandingGate::check_submit_landing(bool require_review, const std::string& review_id,
                                                      std::string_view name, const ContentHash& commit,
                                                      const Authorization& authorization, std::string_view channel,
                                                      const ViewOp& op, const ContentHash& signer) const {
  if (require_review) {
    auto protected_ref = is_protected_ref(name);
    if (!protected_ref) return Err(std::move(protected_ref.error()));
    if (*protected_ref) {
      auto gate = landing_gate(name, commit, review_id, channel, op, signer);
      if (!gate) return Err(std::move(gate.error()));
      if (*gate == authorization) return Ok{};
      return Err(refusal_text(RefusalCode::ReviewRequired,
                              "the authorization on this submit is not the one " + std::string(name) +
                                  "'s gate produced: it admits this landing as " + authorization_summary(*gate) +
                                  ", and the submit claims " + authorization_summary(authorization),
                              kMismatchHint, encode_authorization(*gate), encode_authorization(authorization)));
    }
  }
  return Err(refusal_text(RefusalCode::ReviewRequired,
                          std::string(name) +
                              " is not gated on this node, so a landing record for it would assert a review that "
                              "nothing performed",
                          kNotGatedHint));
}

// Readable form for refusal messages, for example "approval weight 3 against a required 2 with 3
// approver(s)". The last branch takes any basis that is not one of the owner kinds, so a new kind
// needs its own branch.
std::string authorization_summary(const Authorization& authorization) {
  std::string basis = std::visit(
      [](const auto& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, BasisOwnerLanded>) {
          return "landed by owner " + b.owner;
        } else if constexpr (std::is_same_v<B, BasisOwnerApproved>) {
          return "approved by owner " + b.owner;
        } else {
          return "approval weight " + std::to_string(b.met) + " against a required " + std::to_string(b.required);
        }
      },
      authorization.basis);
  return basis + " with " + std::to_string(authorization.approvers.size()) + " approver(s)";
}

// All or nothing: one reviewer without a key bound at the verdict's seq fails the whole call, so a
// record never lists only some of its approvers. Call it with the view's lock held, as
// landing_gate does.
Result<std::vector<ContentHash>, std::string> approver_key_ids(const MaterializedView& view,
                                                               const ReviewRecord& review) {
  std::vector<ContentHash> keys;
  for (const auto& [reviewer, seq] : reviewers_with_verdict(review, true)) {
    auto key = key_bound_at_seq(view, reviewer, seq);
    if (!key) {
      return Err(refusal_text(RefusalCode::ReviewRequired, "this landing cannot name its approvers: " + key.error(),
                              kApproversHint));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace orvel
