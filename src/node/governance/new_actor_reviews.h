// The new-actor review outcomes section: for every review requested by a key
// of the new-actor cohort (the keys with a first attempt in the newcomer
// audit), where it stands (approved, sent back, pending, archived) and, from
// the operator's review adjudications, whether it was valid, invalid, slop
// or unclear. A census without a declared window or tripwire subject, so its
// status is always "indeterminate".
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "node/platform/evaluation_inputs.h"
#include "sequencer/tallies.h"
#include "view/materialized_view.h"

namespace orvel {

// `adjudications` as parse_review_adjudications read it, before the caller
// took "view lock"; its review ids are checked here.
nlohmann::json report_new_actor_reviews(const ConcentrationTally& tally, const MaterializedView& view,
                                        const std::optional<std::set<std::string>>& cohort,
                                        const ReviewAdjudicationFile& adjudications);

// Reads the file itself (none: not configured).
nlohmann::json report_new_actor_reviews(const ConcentrationTally& tally, const MaterializedView& view,
                                        const std::optional<std::set<std::string>>& cohort,
                                        const std::optional<std::filesystem::path>& adjudications);

}  // namespace orvel
