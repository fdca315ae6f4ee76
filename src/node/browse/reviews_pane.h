// The front page's reviews pane: the open reviews that propose to land in the
// repository, each with its state, how far its proposal lags behind the ref
// it targets, the ref, and how many reviewers have answered.
//
// At most kReviewsPaneRows rows are written, so one pane runs git (one
// `rev-list --count` per row) at most that many times, whatever the number
// of open reviews. Review ids and the repository name are percent-encoded in
// links: an id may hold any character a review was requested with.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/browse/browse_context.h"

namespace orvel {

inline constexpr size_t kReviewsPaneRows = 6;

using RepoReviews = std::vector<std::pair<std::string, nlohmann::json>>;

// Appends <aside class="pane pane-reviews">: the reviews of `repo` copied out
// of the view (list_repo_reviews), or, without the platform, a line saying
// the node holds no reviews. Never fails: a review missing a field loses only
// the piece that needs it. False when a behind count was cut by git's time
// limit: the pane is of this moment, and the page showing it not whole.
bool render_reviews_pane(std::string& page, const std::optional<ViewAccess>& view, std::string_view repo,
                         const std::filesystem::path& repo_dir);

// The same pane over reviews already copied (id order); null: no platform.
bool write_reviews_pane(std::string& page, const RepoReviews* reviews, std::string_view repo,
                        const std::filesystem::path& repo_dir);

// How far a review's proposal lags behind the ref it targets.
struct BehindCount {
  // The commits on the review's targeted ref that its proposal (`target`, a
  // git object id digest text) does not hold; nothing when the review does
  // not name both, git fails, or the count is 0.
  std::optional<uint64_t> count;
  bool cut = false;  // git did not answer in time
};
BehindCount review_behind_count(const nlohmann::json& review, const std::filesystem::path& repo_dir);

}  // namespace orvel
