// What the platform API and the git callbacks use of review governance:
// reviewer assignment, review retention, ref snapshots and the newcomer
// audit. The node installs the governance subsystem's functions at start;
// until then (and on a node without these features) the defaults below
// answer as the features do when they are off:
//
//   record_ref_snapshot      sequences the pushed op, attests nothing
//   attest_ref_state         attests nothing
//   assign_reviewers         Err("no reviewer pool configured")
//   archive_lapsed_reviews   nothing archived, no errors
//   record_newcomer_attempt  adds no key (no audit)
//   file_appeal              404 {"error":"no such endpoint"}
//   report_concentration     the section's frame, "indeterminate", not complete
//   report_new_actor_reviews the section's frame (format 2), "indeterminate"
//   report_newcomer_harm     the not-configured section of a node without audit
//
// The three reports are called by the view document with no lock held:
// report_concentration and report_new_actor_reviews on copies of the view and
// the tally taken together under "view lock", "concentration lock" and "key
// names lock"; report_newcomer_harm takes "newcomer audit lock" itself.
//
// Every other function is called without any lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "node/platform/api_reply.h"
#include "node/platform/evaluation_inputs.h"
#include "sequencer/tallies.h"
#include "view/materialized_view.h"
#include "view/view_op.h"

namespace orvel {

struct PlatformState;
struct NewcomerAuditSlot;

// What review retention reports: the ids archived, and for each archiving
// the sequencer refused, the refusal's JSON object with `review` set.
struct RetentionOutcome {
  std::vector<std::string> archived;
  std::vector<nlohmann::json> errors;
};

// One submission's outcome as the newcomer audit sees it.
struct NewcomerAttempt {
  std::string key_id;        // the signing actor key's id text
  bool accepted = false;     // landed, or a duplicate of a landed entry
  std::string refusal_code;  // the refusal's code when not accepted
  uint64_t started_ms = 0;   // Unix milliseconds when the attempt began
};

// Who pushed, as the pre-receive hook reports it.
struct PushOrigin {
  std::string user;         // the authenticated pushing user
  std::string cert_status;  // git's push-certificate status: "G" for a good signature
  std::string signer;       // git's push-certificate signer
};

struct GovernanceServices {
  // Sequences an op recording a ref change that came through git, on behalf
  // of the pusher, and once it landed attests the ref state; gives the
  // pushed op's refusal text only. Used by the git callbacks and start-up
  // reconciliation.
  std::function<Status<std::string>(const PlatformState&, OpKind, const PushOrigin&)> record_ref_snapshot;
  // Attests the ref state as it is now, once: what record_ref_snapshot does
  // after its op. Reconciliation sequences its many moves without a snapshot
  // each and calls this after every chunk of them, so that a pass over N refs
  // writes O(N) bytes rather than N snapshots of every ref.
  std::function<void(const PlatformState&)> attest_ref_state;
  std::function<Result<std::vector<std::string>, std::string>(const PlatformState&, std::string_view review_id,
                                                              std::string_view author_channel)>
      assign_reviewers;
  std::function<RetentionOutcome(PlatformState&)> archive_lapsed_reviews;
  // Adds `newcomer_attempt_id` or `newcomer_audit_error` to the answer when
  // the author is a newcomer under audit.
  std::function<void(const PlatformState&, const NewcomerAttempt&, nlohmann::json& answer)> record_newcomer_attempt;
  // POST /api/appeal.
  std::function<ApiReply(const PlatformState&, std::string_view body)> file_appeal;

  // The view document's evaluation sections, each a JSON object.
  std::function<nlohmann::json(const ConcentrationTally&, const ConcentrationAttribution&,
                               const ProtectedPolicySnapshot&)>
      report_concentration;
  // Reads the review adjudications file (--review-adjudications; none: not
  // configured) with no lock held, for report_new_actor_reviews.
  std::function<ReviewAdjudicationFile(const std::optional<std::filesystem::path>&)> read_review_adjudications;
  // `cohort` is none without an active audit; `adjudications` is the file as
  // read_review_adjudications gave it, checked here against the view.
  std::function<nlohmann::json(const ConcentrationTally&, const MaterializedView&,
                               const std::optional<CohortKeys>& cohort, const ReviewAdjudicationFile& adjudications)>
      report_new_actor_reviews;
  // The platform's audit slot; the report takes its lock and finds no audit
  // there on a node without --newcomer-audit.
  std::function<nlohmann::json(NewcomerAuditSlot&)> report_newcomer_harm;
};

GovernanceServices default_governance_services();

}  // namespace orvel
