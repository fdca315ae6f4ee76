#include "node/governance/governance_install.h"

#include "node/governance/newcomer_audit.h"
#include "node/governance/ref_snapshot.h"
#include "node/governance/review_retention.h"
#include "node/governance/reviewer_assignment.h"

namespace orvel {

GovernanceServices governance_services() {
  GovernanceServices services = default_governance_services();
  auto recorder = std::make_shared<RefSnapshotRecorder>();
  services.record_ref_snapshot = [recorder](const PlatformState& platform, OpKind kind, const PushOrigin& origin) {
    return recorder->record_ref_snapshot(platform, std::move(kind), origin);
  };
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
  return services;
}

void install_governance(PlatformState& platform) {
  platform.governance = std::make_shared<const GovernanceServices>(governance_services());
}

}  // namespace orvel
