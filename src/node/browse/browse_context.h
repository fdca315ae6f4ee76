// What the page server hands every repository page, what every page gives
// back, and the access questions the pages ask.
//
// Missing and forbidden are one answer in the repository browser: a
// repository the credential may not read gets the same "No repository here"
// notice, byte for byte, as one that does not exist.
//
// Locks: list_repo_reviews and current_view_seq take "view lock" for their own
// read and release it before returning; next_review_owed runs under the lock
// its caller holds. No function here holds "view lock" while it touches the
// accounts store, the file system or git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/access/grant_table.h"
#include "node/pages/notice_page.h"
#include "node/pages/page_shell.h"
#include "view/materialized_view.h"

namespace orvel {

class AccountService;
class ViewCell;

// What a page renderer returns. A page with an `etag` may be answered 304.
struct BrowsePage {
  std::string html;
  std::optional<std::string> etag;
  uint16_t status = 200;
  // Set by a page that stopped once it knew its status and tag, because the
  // request wants no body (BodyRequest): `html` is empty on purpose.
  bool body_omitted = false;
  // Cleared by a page some part of which a limit or a failure of this moment
  // cut (PageWhole): it has no `etag`, and is sent with Cache-Control
  // no-store, so a reload shows the whole page once the node can build it.
  bool complete = true;
};

// Whether a page shows all of what its inputs give it. Every part of a page
// that a limit or a failure of the moment can cut (a git run out of time or
// failed just then, a README not rendered for want of time or a slot) clears
// it; parts cut for good (a byte cap, the rows a page shows) do not, since
// every view of the same inputs shows them cut the same way.
//
//   PageWhole whole;
//   whole.cut_if(walk_was_cut);
//   return whole.page(std::move(html), std::move(etag));  // etag only when whole
class PageWhole {
 public:
  void cut() { whole_ = false; }
  void cut_if(bool cut_now) {
    if (cut_now) whole_ = false;
  }
  bool whole() const { return whole_; }
  // The page as it goes out: with `etag` when whole, else without a
  // validator and marked not complete.
  BrowsePage page(std::string html, std::optional<std::string> etag, uint16_t status = 200) const;

 private:
  bool whole_ = true;
};

// What decides whether a page's body is sent at all: a HEAD sends none, and a
// conditional GET whose first If-None-Match equals the page's tag byte for
// byte is answered 304. A page whose costly parts (the README, the last
// commits, the patch) come after its tag asks wants_body first and, when no
// body is wanted, returns body_omitted_page instead of building one.
struct BodyRequest {
  bool head = false;
  std::optional<std::string> if_none_match;  // the request's first If-None-Match, as sent

  bool wants_body(const std::optional<std::string>& etag) const;
};

// The page a renderer returns in place of a body nobody will read.
BrowsePage body_omitted_page(std::optional<std::string> etag, uint16_t status);

// May this credential read the repository "owner/name"?
using RepoFilter = std::function<bool(std::string_view repo)>;
// The users holding own on a repository, sorted, each once.
using RepoOwners = std::function<std::vector<std::string>(std::string_view repo)>;

// The node's view and accounts, absent on a node without the platform.
struct ViewAccess {
  std::shared_ptr<ViewCell> view;             // "view lock" inside
  std::shared_ptr<AccountService> accounts;   // absent without an accounts file
  // The node draws reviewers for a review that names none (--reviewers-file);
  // without a pool such a review stays unassigned.
  bool reviewer_pool = false;
};

struct BrowseContext {
  std::optional<std::string> site_repo;
  // "{scheme}://{Host}" from the first Host header, present only when that
  // header is a plain host (is_plain_host): it is printed in clone addresses.
  std::optional<std::string> base_url;
  std::optional<std::string> theme;     // from the theme cookie
  std::optional<std::string> docs_url;  // the operator's documentation link
  std::string user;
  std::string here;  // the request target before its first '?' or '#'
  RepoOwners owners;
  std::shared_ptr<const GrantTable> grants;  // the grants in force; absent without an ACL
  bool signed_in = false;
  bool browser_writes = false;
  bool invites = false;
  bool passkeys = false;
  bool operator_view = false;
  BodyRequest body_request;
  // Called by a page once it has run its last git command (the tree page,
  // before it shows a README that may wait for a render slot): gives the
  // page's permit of the page gate back. Empty when there is none.
  std::function<void()> git_done;
};

// The site bar of a repository page: theme, docs link, here, session mark
// (1 signed in, else 0), account link (passkeys) and operator flag from the
// context; site_mode when the node has a site repository. The caller sets the
// repository, revision and query. Views into `ctx`: it must outlive the result.
PageChrome page_chrome_for(const BrowseContext& ctx);
// The same context in the compact form the delegated renderers and notices take.
RequestChrome request_chrome_for(const BrowseContext& ctx);
// The site bar of a repository page from the compact form (the delegated
// renderers' side): the same fields, site_mode when a site repository is
// set. Views into `chrome`: it must outlive the result.
PageChrome page_chrome_for(const RequestChrome& chrome);

// The "No repository here" notice (404, no validator) with the reader's bar
// of `chrome` but not its address, so a refused repository and a missing one
// are answered alike.
BrowsePage render_no_such_repository(const RequestChrome& chrome);

// acl_allows_repo (node/access/grant_table.h) answers whether a user holds a
// level on "owner/name" (a trailing ".git" ignored).

// Readable when the node has no grants in force, else acl_allows_repo at read.
bool repo_readable_filter(const GrantTable* grants, std::string_view user, std::string_view repo);

// What decides whether a repository is visible to one request.
struct RepoViewer {
  std::optional<std::string> site_repo;      // --site-repo: the one repository the node presents
  std::shared_ptr<const GrantTable> grants;  // absent without an ACL
  std::string user;
};
// Whether the node presents "owner/name" (a trailing ".git" ignored): every
// repository without a site repository, else only that one.
bool site_presents(const std::optional<std::string>& site_repo, std::string_view repo);
// The one rule for every place that lists, links or searches repositories
// (the repository list, the reviews owed, /status, /api/search, the page
// server's read check): the node presents it and the credential may read it.
// Anything else is answered exactly as a repository that does not exist.
bool repo_visible(const RepoViewer& viewer, std::string_view repo);
// repo_visible as a RepoFilter.
RepoFilter make_repo_filter(RepoViewer viewer);
// The users holding own on `repo` or on every repository, sorted, each once;
// empty without grants in force.
std::vector<std::string> repo_owners(const GrantTable* grants, std::string_view repo);
RepoOwners make_repo_owners(std::shared_ptr<const GrantTable> grants);

// The repositories under `root` that a route can open and `accept` accepts,
// as "owner/name" in ascending byte order: owner and name pass
// check_repo_name_part, neither ends in ".git", and root/owner/name.git is a
// directory. Unreadable directories and entries are skipped in silence.
std::vector<std::string> list_repositories(const std::filesystem::path& root, const RepoFilter& accept);

// (review id, review JSON) of the reviews whose target ref lands on `repo`,
// in id order. Takes "view lock".
std::vector<std::pair<std::string, nlohmann::json>> list_repo_reviews(ViewCell& view, std::string_view repo);

// One review `user` owes: not archived, it lists a channel that is the
// user's own (user_answers_to: the name, an account's bound channel) and
// holds no standing verdict on that channel, and its target ref names a
// repository.
struct OwedReview {
  std::string id;
  std::string repo;  // "owner/name", without ".git"
  nlohmann::json review;
};
using ReviewCursor = std::map<std::string, ReviewRecord>::const_iterator;
// The next owed review at or after `cursor`, which is left past it; nothing at
// the end. `grants` are the grants in force (null: none), which know the
// accounts' own channels. The caller holds "view lock" for the whole walk.
std::optional<OwedReview> next_review_owed(const MaterializedView& view, const GrantTable* grants,
                                           std::string_view user, ReviewCursor& cursor);

// The number of ops the view has applied. Takes "view lock".
uint64_t current_view_seq(ViewCell& view);

}  // namespace orvel
