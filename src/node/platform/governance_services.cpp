/*
 * Builds a GovernanceServices in which each member holds a callable, so callers can invoke any of
 * them without testing for an empty std::function, whose call would throw std::bad_function_call.
 * Only the ref snapshot callback reaches the sequencer; the others ignore their arguments or, for
 * the adjudications reader, look only at whether a path was given. Two of the reports share one
 * helper for their JSON frame, and the newcomer report builds its own.
 */
#include "node/platform/governance_services.h"

#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"

namespace orvel {

namespace {

// An evaluation section that evaluated nothing: neither a pass nor a breach.
nlohmann::json disabled_evaluation_section(int format_version) {
  return nlohmann::json{{"evaluation_complete", false},
                        {"format_version", format_version},
                        {"tripwire_observed", nullptr},
                        {"tripwire_status", "indeterminate"}};
}

}  // namespace

GovernanceServices default_governance_services() {
  GovernanceServices services;
  services.record_ref_snapshot = [](const PlatformState& platform, OpKind kind,
                                    const PushOrigin& origin) -> Status<std::string> {
    // The landed entry is dropped: callers of this slot get success or the refusal text, nothing
    // about the op's place in the log.
    Result<LandedOp, std::string> landed = sequence_push_op(platform, std::move(kind), origin);
    if (!landed) return Err(std::move(landed.error()));
    return Ok{};
  };
  services.attest_ref_state = [](const PlatformState&) {};
  services.assign_reviewers = [](const PlatformState&, std::string_view,
                                 std::string_view) -> Result<std::vector<std::string>, std::string> {
    // This error does not undo a push: assign_pushed_review prints it to stderr and the review
    // stays open without reviewers.
    return Err(std::string("no reviewer pool configured"));
  };
  services.archive_lapsed_reviews = [](PlatformState&) { return RetentionOutcome{}; };
  services.record_newcomer_attempt = [](const PlatformState&, const NewcomerAttempt&, nlohmann::json&) {};
  services.file_appeal = [](const PlatformState&, std::string_view) {
    return api_error(404, "no such endpoint");
  };
  services.report_concentration = [](const ConcentrationTally&, const ConcentrationAttribution&,
                                     const ProtectedPolicySnapshot&) { return disabled_evaluation_section(1); };
  services.read_review_adjudications = [](const std::optional<std::filesystem::path>& path) {
    ReviewAdjudicationFile file;
    // A given path sets only `configured`; the file is not opened, so `error`, `snapshot_hash` and
    // `lines` stay empty.
    file.configured = path.has_value();
    return file;
  };
  services.report_new_actor_reviews = [](const ConcentrationTally&, const MaterializedView&,
                                         const std::optional<CohortKeys>&, const ReviewAdjudicationFile&) {
    return disabled_evaluation_section(2);
  };
  services.report_newcomer_harm = [](NewcomerAuditSlot&) {
    return nlohmann::json{{"available", false},
                          {"configured", false},
                          {"evaluation_complete", false},
                          {"format_version", 1},
                          {"tripwire_status", "indeterminate"}};
  };
  return services;
}

}  // namespace orvel
