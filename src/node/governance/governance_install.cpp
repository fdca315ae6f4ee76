/*
 * Builds the table of callables that ties the platform's service slots to the governance
 * functions, and stores that table in a platform. The entries forward to a free function or to the
 * shared recorder; the concentration entry first reshapes its arguments into the report's own
 * input types. Adjudications are parsed through one entry and handed to another as a value, so a
 * caller can read the file well before it asks for the report.
 */
#include "node/governance/governance_install.h"

#include "node/governance/concentration_report.h"
#include "node/governance/new_actor_reviews.h"
#include "node/governance/newcomer_audit.h"
#include "node/governance/newcomer_harm.h"
#include "node/governance/review_adjudications.h"
#include "node/governance/ref_snapshot.h"
#include "node/governance/review_retention.h"
#include "node/governance/reviewer_assignment.h"

namespace orvel {

GovernanceServices governance_services() {
  // Slots that are not assigned below keep what the defaults put there.
  GovernanceServices services = default_governance_services();
  // Both recorder lambdas hold this pointer by value, so the recorder outlives this function and
  // lasts as long as any copy of either lambda.
  auto recorder = std::make_shared<RefSnapshotRecorder>();
  services.record_ref_snapshot = [recorder](const PlatformState& platform, OpKind kind, const PushOrigin& origin) {
    return recorder->record_ref_snapshot(platform, std::move(kind), origin);
  };
  services.attest_ref_state = [recorder](const PlatformState& platform) { recorder->attest_ref_state(platform); };
  services.assign_reviewers = [](const PlatformState& platform, std::string_view review_id,
                                 std::string_view author_channel) {
    return assign_reviewers(platform, review_id, author_channel);
  };
  services.archive_lapsed_reviews = [](PlatformState& platform) { return archive_lapsed_reviews(platform); };
  services.record_newcomer_attempt = [](const PlatformState& platform, const NewcomerAttempt& attempt,
                                        nlohmann::json& answer) { record_newcomer_attempt(platform, attempt, answer); };
  services.file_appeal = [](const PlatformState& platform, std::string_view body) {
    return file_appeal(platform, body);
  };
  services.report_concentration = [](const ConcentrationTally& tally, const ConcentrationAttribution& attribution,
                                     const ProtectedPolicySnapshot& policy) {
    // Built afresh for each call, so no attribution is carried from one report to the next.
    AttributionInputs inputs;
    inputs.key_operators = attribution.operators_by_key;
    inputs.key_channels = attribution.channels_by_key;
    inputs.unbound_keys = attribution.unbound_keys;
    inputs.configured = attribution.bindings_configured;
    inputs.available = attribution.bindings_available;
    inputs.source = attribution_source_name(attribution.attribution_source);
    return report_concentration(tally, inputs,
                                ProtectedPolicyInput{policy.configured, policy.readable, policy.digest, policy.patterns});
  };
  services.read_review_adjudications = [](const std::optional<std::filesystem::path>& path) {
    return parse_review_adjudications(path);
  };
  services.report_new_actor_reviews = [](const ConcentrationTally& tally, const MaterializedView& view,
                                         const std::optional<CohortKeys>& cohort,
                                         const ReviewAdjudicationFile& adjudications) {
    // Picks the overload that takes parsed adjudications, not the one that opens the file by path.
    return report_new_actor_reviews(tally, view, cohort, adjudications);
  };
  services.report_newcomer_harm = [](NewcomerAuditSlot& slot) { return report_newcomer_harm(slot); };
  return services;
}

void install_governance(PlatformState& platform) {
  // The table is complete before the pointer is replaced. Whoever still holds the previous pointer
  // keeps the previous table.
  platform.governance = std::make_shared<const GovernanceServices>(governance_services());
}

}  // namespace orvel
