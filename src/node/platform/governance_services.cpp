#include "node/platform/governance_services.h"

#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"

namespace orvel {

GovernanceServices default_governance_services() {
  GovernanceServices services;
  services.record_ref_snapshot = [](const PlatformState& platform, OpKind kind,
                                    const PushOrigin& origin) -> Status<std::string> {
    Result<LandedOp, std::string> landed = sequence_push_op(platform, std::move(kind), origin);
    if (!landed) return Err(std::move(landed.error()));
    return Ok{};
  };
  services.assign_reviewers = [](const PlatformState&, std::string_view,
                                 std::string_view) -> Result<std::vector<std::string>, std::string> {
    return Err(std::string("no reviewer pool configured"));
  };
  services.archive_lapsed_reviews = [](PlatformState&) { return RetentionOutcome{}; };
  services.record_newcomer_attempt = [](const PlatformState&, const NewcomerAttempt&, nlohmann::json&) {};
  services.file_appeal = [](const PlatformState&, std::string_view) {
    return api_error(404, "no such endpoint");
  };
  return services;
}

}  // namespace orvel
