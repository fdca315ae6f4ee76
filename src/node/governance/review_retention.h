// Review retention: with --review-retention N the node keeps at most N
// reviews live by archiving, oldest first, the finished ones (every assigned
// reviewer has a verdict) and, with --review-lapse-after-secs S, the
// unfinished ones open for at least S seconds (archived as lapsed). Each
// archiving is an ArchiveReview signed with the node key on "node/archive".
//
// Lock order: "review prune lock" (the whole pass), then "view lock", then
// "review retention lock" (both only while choosing). The choices are
// submitted in batches of at most kArchiveBatchLimit, each after the replies
// of the one before, so that a long pass never fills the node key's
// admission quota and makes a push or another node-authored op fail.
#pragma once

#include <cstddef>

#include "node/platform/governance_services.h"
#include "node/platform/platform_state.h"

namespace orvel {

inline constexpr size_t kArchiveBatchLimit = 256;

// One pass. Never fails as a whole; each refused archiving is in `errors`.
RetentionOutcome archive_lapsed_reviews(PlatformState& platform);

}  // namespace orvel
