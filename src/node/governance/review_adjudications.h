// The review adjudications file (--review-adjudications): the operator's
// judgement of reviews requested by new actors, one JSON object per line,
//
//   {"classification":"valid","format_version":1,"review_id":"for-main-t"}
//
// classification one of "valid", "invalid", "slop", "unclear" (exactly);
// at most one line per review; the review must exist in the view (archived
// ones included). Blank lines are skipped and still counted; no comments.
// The node only creates the file (empty, 0600) and re-reads it per report.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "node/platform/evaluation_inputs.h"
#include "node/platform/platform_state.h"
#include "view/materialized_view.h"

namespace orvel {

// Start-up: creates the file when missing (mode 0600) and records its path.
Status<std::string> open_review_adjudications(PlatformState& platform, const std::filesystem::path& path);

// The file as read for one report.
struct ReviewAdjudications {
  bool configured = false;
  std::optional<std::string> error;  // set when unusable
  std::map<std::string, ReviewClassification> by_review;
  std::optional<std::string> snapshot_hash;  // of the bytes read, when loaded
  bool loaded() const { return configured && !error; }
};

// Reads the file and makes every check that needs no view. Takes no lock
// and needs none: the view document calls it before "view lock".
ReviewAdjudicationFile parse_review_adjudications(const std::optional<std::filesystem::path>& path);

// One line of the file read alone: the line, or what the file's error says
// after "review adjudication line N" (": <JSON error>", " needs review_id").
Result<ReviewAdjudicationLine, std::string> read_review_adjudication_row(uint64_t number, std::string_view text);

// The rest of the checks, against the view's reviews (archived included),
// in line order: the first failing line, whichever check it fails, makes the
// whole file unusable.
ReviewAdjudications check_review_adjudications(const ReviewAdjudicationFile& file, const MaterializedView& view);

// Both steps at once.
ReviewAdjudications read_review_adjudications(const std::optional<std::filesystem::path>& path,
                                              const MaterializedView& view);

}  // namespace orvel
