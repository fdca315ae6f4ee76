/*
 * Supplies what repository pages share: the site bar, the finished page with or without its
 * validator, and the answers to which repositories and reviews a visitor may see. Access questions
 * meet in repo_visible, which joins the site-repository test to the grant test; make_repo_filter
 * wraps it as the callback that list_repositories runs on each candidate. Review functions read
 * the materialized view under its lock, taken here or held by the caller. Repository names are
 * compared without a trailing ".git", so both spellings of an address get the same answer.
 */
#include "node/browse/browse_context.h"

namespace orvel {

bool BodyRequest::wants_body(const std::optional<std::string>& etag) const {
  if (head) return false;
  // A GET goes without its body only when both tags exist and are equal; a page that has no tag is
  // therefore sent in full.
  return !(etag && if_none_match && *if_none_match == *etag);
}

BrowsePage body_omitted_page(std::optional<std::string> etag, uint16_t status) {
  BrowsePage page;
  page.etag = std::move(etag);
  page.status = status;
  // The flag tells this empty html from a page that is really empty; `complete` stays true, so the
  // tag still counts.
  page.body_omitted = true;
  return page;
}

BrowsePage PageWhole::page(std::string html, std::optional<std::string> etag, uint16_t status) const {
  // Starts without a tag, so a cut page drops the one its caller passed in: a validator would let
  // a partial page be confirmed by a later 304.
  BrowsePage out{std::move(html), std::nullopt, status};
  if (whole_) {
    out.etag = std::move(etag);
  } else {
    out.complete = false;
  }
  return out;
}

PageChrome page_chrome_for(const BrowseContext& ctx) {
  PageChrome chrome;
  if (ctx.theme) chrome.theme = *ctx.theme;
  if (ctx.docs_url) chrome.docs_url = *ctx.docs_url;
  chrome.here = ctx.here;
  chrome.session = ctx.signed_in ? 1 : 0;
  chrome.account_page = ctx.passkeys;
  chrome.operator_view = ctx.operator_view;
  chrome.site_mode = ctx.site_repo.has_value();
  return chrome;
}

PageChrome page_chrome_for(const RequestChrome& chrome) {
  PageChrome out = page_chrome_of(chrome);
  out.site_mode = chrome.site_repo.has_value();
  return out;
}

// Copies the same context fields as page_chrome_for above; a field added to one belongs in the
// other too, or the two kinds of page show different bars.
RequestChrome request_chrome_for(const BrowseContext& ctx) {
  RequestChrome chrome;
  chrome.site_repo = ctx.site_repo;
  chrome.theme = ctx.theme;
  chrome.docs_url = ctx.docs_url;
  chrome.here = ctx.here;
  chrome.session = ctx.signed_in ? 1 : 0;
  chrome.account_page = ctx.passkeys;
  chrome.operator_view = ctx.operator_view;
  return chrome;
}

}  // namespace orvel

#include <algorithm>
#include <system_error>

#include "common/repo_name.h"
#include "node/api/reviews.h"
#include "node/browse/browse_route.h"
#include "node/platform/platform_cells.h"

namespace orvel {

BrowsePage render_no_such_repository(const RequestChrome& chrome) {
  // The reader's own bar, but not the address: a refused repository and a
  // missing one answer the same bytes.
  RequestChrome bare = chrome;
  bare.site_repo.reset();
  bare.here.clear();
  Notice notice{"no_such_repository",
                "Nothing readable by this credential is at that address. A repository that does not exist and one "
                "you were not granted look identical from here, on purpose \u2014 a credential is never told what it "
                "cannot read.",
                "Open the repository list \u2014 it names every repository this credential can read, and following "
                "a link from it always works. If what you wanted is missing, ask the operator for a read grant by "
                "name.",
                std::nullopt, std::nullopt};
  std::vector<NoticeLink> links = {{"/", "repositories you can read"}, {"/status", "node state"}};
  return BrowsePage{render_notice_page("No repository here", 404, notice, links, bare), std::nullopt, 404};
}

bool repo_readable_filter(const GrantTable* grants, std::string_view user, std::string_view repo) {
  // Null grants mean no access list is in force, so the test passes before the pointer is
  // dereferenced.
  return !grants || acl_allows_repo(*grants, user, repo, GrantLevel::Read);
}

bool site_presents(const std::optional<std::string>& site_repo, std::string_view repo) {
  // Only `repo` is stripped: with "ann/tool" as the site repository, "ann/tool.git" matches. The
  // site name is compared as it stands, so it must be held without the suffix.
  return !site_repo || strip_git_suffix(repo) == *site_repo;
}

bool repo_visible(const RepoViewer& viewer, std::string_view repo) {
  return site_presents(viewer.site_repo, repo) && repo_readable_filter(viewer.grants.get(), viewer.user, repo);
}

RepoFilter make_repo_filter(RepoViewer viewer) {
  // The closure owns the viewer, and with it a share of the grant table, so the filter may outlive
  // the request state it was made from and judges by that same table throughout.
  return [viewer = std::move(viewer)](std::string_view repo) { return repo_visible(viewer, repo); };
}

std::vector<std::string> repo_owners(const GrantTable* grants, std::string_view repo) {
  std::vector<std::string> owners;
  if (!grants) return owners;
  const std::string name = strip_git_suffix(repo);
  for (const auto& [user, held] : grants->users()) {
    // One matching grant is enough, so a user holding own both on every repository and on this one
    // is still added once.
    const bool owns = std::any_of(held.begin(), held.end(), [&](const LiveGrant& g) {
      if (g.level != GrantLevel::Own) return false;
      return g.target.kind == GrantTarget::Kind::EveryRepo ||
             (g.target.kind == GrantTarget::Kind::Repo && g.target.repo == name);
    });
    if (owns) owners.push_back(user);
  }
  return owners;  // the table's map keeps users in byte order, each once
}

RepoOwners make_repo_owners(std::shared_ptr<const GrantTable> grants) {
  return [grants = std::move(grants)](std::string_view repo) { return repo_owners(grants.get(), repo); };
}

std::vector<std::string> list_repositories(const std::filesystem::path& root, const RepoFilter& accept) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator owners(root, ec);
  if (ec) return names;
  for (auto it = owners; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string owner = it->path().filename().string();
    // The same tests a route makes: a name part a route can carry, and no
    // ".git" ending, which would turn the address into a git path.
    if (!check_repo_name_part(owner) || owner.ends_with(".git")) continue;
    // Separate from the outer `ec`, so an owner directory that cannot be read is skipped alone and
    // the walk goes on to the next.
    std::error_code owner_ec;
    if (!fs::is_directory(it->path(), owner_ec)) continue;
    fs::directory_iterator inner(it->path(), owner_ec);
    if (owner_ec) continue;
    for (auto jt = inner; jt != fs::directory_iterator(); jt.increment(owner_ec)) {
      if (owner_ec) break;
      const std::string entry = jt->path().filename().string();
      // The size test refuses a bare ".git", which would leave an empty name; "x.git" passes and
      // yields "x". A directory "x.git.git" yields "x.git" and is refused just below.
      if (entry.size() <= 4 || !entry.ends_with(".git")) continue;
      const std::string name = entry.substr(0, entry.size() - 4);
      if (!check_repo_name_part(name) || name.ends_with(".git")) continue;
      std::error_code entry_ec;
      if (!fs::is_directory(jt->path(), entry_ec)) continue;  // what the page dispatch opens
      std::string repo = owner + "/" + name;
      if (accept(repo)) names.push_back(std::move(repo));
    }
  }
  // Directory order is unspecified. The sort compares the joined string, so "a-b/x" comes before
  // "a/x", '-' being a lower byte than '/'.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The repository part of a target ref "owner/name[.git]:refs/...", or nothing.
std::optional<std::string> target_repo(const ReviewRecord& review) {
  if (!review.target_ref) return std::nullopt;
  // Splits at the first colon: "ann/tool.git:refs/heads/main" gives "ann/tool". The part before it
  // is not checked to be a valid repository name.
  const size_t colon = review.target_ref->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return strip_git_suffix(std::string_view(*review.target_ref).substr(0, colon));
}

}  // namespace

std::vector<std::pair<std::string, nlohmann::json>> list_repo_reviews(ViewCell& view, std::string_view repo) {
  const std::string name = strip_git_suffix(repo);
  std::vector<std::pair<std::string, nlohmann::json>> out;
  // Held until return, since the loop reads records in place; the JSON handed back is built while
  // they cannot change.
  ViewCell::Guard guard = view.lock();
  for (const auto& [id, review] : guard.view().reviews) {
    // An empty optional equals no string, so a review without a usable target is passed over here.
    if (target_repo(review) == name) out.emplace_back(id, review_json(review));
  }
  return out;
}

// Made to be called repeatedly with one cursor, so a caller can stop after as many reviews as it
// needs. The cursor points into `view.reviews` and must not be kept once the lock is released.
std::optional<OwedReview> next_review_owed(const MaterializedView& view, const GrantTable* grants,
                                           std::string_view user, ReviewCursor& cursor) {
  // A verdict stands on the channel that cast it, so each of the user's
  // listed channels is owed its own.
  auto owes = [&](const ReviewRecord& review) {
    return std::any_of(review.reviewers.begin(), review.reviewers.end(), [&](const std::string& reviewer) {
      return user_answers_to(grants, user, reviewer) && review.verdicts.find(reviewer) == review.verdicts.end();
    });
  };
  for (; cursor != view.reviews.end(); ++cursor) {
    const auto& [id, review] = *cursor;
    if (review.archived) continue;
    if (!owes(review)) continue;
    std::optional<std::string> repo = target_repo(review);
    if (!repo) continue;
    OwedReview owed{id, std::move(*repo), review_json(review)};
    // The return bypasses the loop's own increment; without this step the next call would give the
    // same review again.
    ++cursor;
    return owed;
  }
  return std::nullopt;
}

uint64_t current_view_seq(ViewCell& view) {
  // The lock ends with this function, so the number may already be behind when the caller uses it.
  ViewCell::Guard guard = view.lock();
  return guard.view().position;
}

}  // namespace orvel
