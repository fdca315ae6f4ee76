/*
 * Builds the HTML of the open reviews table and asks git how far each listed proposal trails its
 * target ref. The caller's view is copied once, then split into open and archived entries, and
 * only the open ones become rows. Fields are read through a helper that yields null for anything
 * missing or not a string, so an incomplete review costs part of a row, not the pane. A git time
 * limit hit in one row travels up as the false return value.
 */
#include "node/browse/reviews_pane.h"

#include <charconv>

#include "common/utf8.h"
#include "node/browse/browse_text.h"
#include "node/browse/git_runner.h"
#include "node/browse/review_display.h"
#include "node/pages/page_shell.h"

namespace orvel {
namespace {

// The pointer aims into `review` and holds only while that value lives unchanged. A value that is
// no object, an absent key and a non-string value all give null, so callers need one test.
const std::string* text_field(const nlohmann::json& review, const char* key) {
  if (!review.is_object()) return nullptr;
  const auto it = review.find(key);
  return it != review.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}


// The ref part of `target_ref` ("owner/name:refs/heads/main"): after its
// first ':', or the whole text without one.
std::string_view ref_shown(const std::string& target_ref) {
  // The result borrows from `target_ref`, so the string must outlive it. For "a/b:refs/heads/main"
  // the colon is at 3 and the view starts at 4.
  const size_t colon = target_ref.find(':');
  return colon == std::string::npos ? std::string_view(target_ref) : std::string_view(target_ref).substr(colon + 1);
}

// "{answered} of {listed}", or "unassigned".
std::string reviewer_tally(const nlohmann::json& review) {
  const AnsweredCount count = answered_count(review);
  return count.total == 0 ? "unassigned" : answered_text(count);
}

}  // namespace

// Asks git for the commits reachable from the target ref but not from the proposal: if the ref
// gained 3 commits since the proposal branched off, the count is 3. Each early return gives an
// empty result, which the pane shows as no tag.
BehindCount review_behind_count(const nlohmann::json& review, const std::filesystem::path& repo_dir) {
  const std::string* target = text_field(review, "target");
  const std::string* target_ref = text_field(review, "target_ref");
  if (target == nullptr || target_ref == nullptr) return {};
  const std::optional<std::string> oid = oid_from_hash_text(*target);
  const size_t colon = target_ref->find(':');
  // Stricter than ref_shown: without a colon there is no ref to hand to git, even though the row
  // still prints the whole text.
  if (!oid || colon == std::string::npos) return {};
  const std::string_view ref = std::string_view(*target_ref).substr(colon + 1);
  if (ref.empty() || ref[0] == '-') return {};  // never an option to git
  GitTextOutput out = run_git_text(repo_dir, {"rev-list", "--count", *oid + ".." + std::string(ref)});
  // This test must come before the next one, which would swallow a time limit along with the other
  // cuts and leave `cut` false.
  if (out && out->cut == GitCut::TimeLimit) return {std::nullopt, true};
  // A failure here is most often for good (a proposal git does not hold, a
  // ref that is gone), so it leaves the pane whole.
  if (!out || out->cut != GitCut::None) return {};
  const std::optional<uint64_t> count = parse_count(out->text);
  if (!count || *count == 0) return {};
  return {count, false};
}

bool render_reviews_pane(std::string& page, const std::optional<ViewAccess>& view, std::string_view repo,
                         const std::filesystem::path& repo_dir) {
  if (!view || !view->view) return write_reviews_pane(page, nullptr, repo, repo_dir);
  const RepoReviews reviews = list_repo_reviews(*view->view, repo);  // "view lock" only for the copy
  return write_reviews_pane(page, &reviews, repo, repo_dir);
}

bool write_reviews_pane(std::string& page, const RepoReviews* reviews, std::string_view repo,
                        const std::filesystem::path& repo_dir) {
  page += "<aside class=\"pane pane-reviews\"><h2>Reviews";
  if (reviews == nullptr) {
    page += "</h2><p class=\"muted\">This node runs without the platform, so it holds no reviews.</p></aside>";
    return true;
  }
  // Holds pointers into `*reviews`, which must stay unchanged until the rows are written.
  std::vector<const std::pair<std::string, nlohmann::json>*> open;
  size_t archived = 0;
  for (const auto& entry : *reviews) {
    if (review_flag(entry.second, "archived")) {
      ++archived;
    } else {
      open.push_back(&entry);
    }
  }
  page += " <span class=\"count\">";
  page += std::to_string(open.size());
  page += "</span>";
  if (archived > 0) {
    page += " <span class=\"muted\">+ ";
    page += std::to_string(archived);
    page += " archived</span>";
  }
  page += "</h2>";
  if (open.empty()) {
    page +=
        "<p class=\"muted\">Nothing proposes to land here yet. A review names the ref it targets, and appears in "
        "this pane from the moment it is requested.</p></aside>";
    return true;
  }
  bool whole = true;
  const std::string repo_link = escape_html(percent_encode_path(repo));
  page += "<table class=\"flight\"><tbody>";
  // The bound also limits the git runs. With 9 open reviews the heading says 9 while 6 rows are
  // written.
  for (size_t i = 0; i < open.size() && i < kReviewsPaneRows; ++i) {
    const auto& [id, review] = *open[i];
    page += "<tr><td><a href=\"/r/";
    page += repo_link;
    page += "/review/";
    page += escape_html(percent_encode_path(id));
    page += "\" title=\"";
    page += escape_html(id);
    page += "\">";
    page += escape_html(short_colon_id(id));
    page += "</a> <span class=\"why\">";
    review_state_tag(page, review);
    const BehindCount behind = review_behind_count(review, repo_dir);
    // One slow row marks the pane as not whole, and later rows are still written; nothing sets it
    // back to true.
    if (behind.cut) whole = false;
    if (behind.count) {
      page += " <b class=\"tag warn\">\xE2\x86\x93 ";
      page += std::to_string(*behind.count);
      page += " behind</b>";
    }
    page += "</span> <span class=\"why mono muted\">";
    if (const std::string* target_ref = text_field(review, "target_ref")) page += escape_html(ref_shown(*target_ref));
    page += "</span></td><td class=\"num muted\">";
    page += reviewer_tally(review);
    page += "</td></tr>";
  }
  page += "</tbody></table><p class=\"more\"><a href=\"/r/";
  page += repo_link;
  page += "/reviews\">";
  if (open.size() > kReviewsPaneRows) {
    page += "All ";
    // Counts archived reviews too: 7 open and 2 archived give "All 9 reviews".
    page += std::to_string(reviews->size());
    page += " reviews";
  } else {
    page += "All reviews";
  }
  page += "</a></p></aside>";
  return whole;
}

}  // namespace orvel
