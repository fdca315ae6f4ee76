/*
 * Renders the page of a single review. The review is copied out of the shared view as JSON,
 * checked against the repository in the address or against the caller's grants, and everything
 * after that works from the copy. The sections follow in a fixed order: proposal, reviewers,
 * verdict buttons when the caller may still answer, the diff read from git, and the discussion.
 * The small lookup helpers return null for a missing value and the section writers test for it, so
 * an incomplete review still gets a page. Requests that fail the checks get the same 404 notice as
 * an unknown id.
 */
#include "node/browse/review_page.h"

#include <algorithm>
#include <vector>

#include "common/json_members.h"
#include "common/utf8.h"
#include "common/repo_name.h"
#include "node/api/read_documents.h"
#include "node/api/reviews.h"
#include "node/browse/browse_route.h"
#include "node/browse/browse_text.h"
#include "node/browse/commit_pages.h"
#include "node/browse/git_runner.h"
#include "node/browse/patch_read.h"
#include "node/browse/review_display.h"
#include "node/platform/api_helpers.h"
#include "node/platform/platform_cells.h"
#include "node/pages/page_shell.h"
#include "view/view_op.h"

namespace orvel {
namespace {

using Json = nlohmann::json;

// The result points into value, so it is good only while that JSON lives and is not changed. Null
// covers both a missing key and a value of another type, which spares callers a type check of
// their own.
const Json* object_member(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
// An empty array is returned as it is, not as null, so callers that need entries also test
// empty().
const Json* list_member(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// A value as the JSON writer prints it, "null" when absent. Text that is not
// valid UTF-8 is written with replacement characters rather than refused.
std::string json_shown(const Json* value) {
  // An absent value and a stored JSON null print the same. Texts come out with their quotes, so
  // callers escape the result before it enters the page.
  if (value == nullptr) return "null";
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The `verdict` text of reviewer `name`'s entry in `verdicts`, or null.
const std::string* verdict_of(const Json* verdicts, const std::string& name) {
  if (verdicts == nullptr) return nullptr;
  const Json* entry = json_member(*verdicts, name);
  // An entry without a text verdict gives null as well, so its reviewer counts as not having
  // answered.
  return entry != nullptr ? json_text_member(*entry, "verdict") : nullptr;
}

// Compares whole strings exactly. The type test has to come before get_ref, which throws on an
// entry that is not a string. A null or empty list gives false.
bool lists_text(const Json* list, std::string_view name) {
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(),
                     [&](const Json& e) { return e.is_string() && e.get_ref<const std::string&>() == name; });
}

// Serves an unknown id, a review that belongs to another repository and one the caller may not
// see. The wording is the same for all three, so the answer does not reveal that a hidden review
// exists.
BrowsePage no_such_review(std::string_view repo, std::string_view id, const RequestChrome& chrome) {
  Notice notice;
  notice.code = "no_such_review";
  notice.what_happened =
      "No review by that id is in this node's view. An id that was never requested and one whose review was "
      "archived away both land here.";
  notice.what_to_do =
      "Open the review list above \xE2\x80\x94 it names every review proposing to land on this repository, "
      "archived ones included.";
  notice.expected = "a review id this node has sequenced";
  notice.found = std::string(id);
  const std::string repo_link = percent_encode_path(repo);
  const std::vector<NoticeLink> links = {{"/r/" + repo_link + "/reviews", "this repository's reviews"},
                                         {"/r/" + repo_link, "this repository"}};
  BrowsePage page;
  page.html = render_notice_page(std::string(repo) + ": no such review", 404, notice, links, chrome);
  // The status is set here as well as passed to the renderer above, and the two have to stay
  // equal.
  page.status = 404;
  return page;
}

// The review's destination ref when git may be asked to diff against it:
// the text after the first ':' of `target_ref`, not empty, and passing
// check_ref_name (so never an option, whatever the view holds).
std::optional<std::string> diff_base(const std::string* target_ref) {
  if (target_ref == nullptr) return std::nullopt;
  const size_t colon = target_ref->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // For "team/tools:refs/heads/main" this checks "refs/heads/main". With the colon as the last
  // character, substr starts exactly at the end and yields an empty view, which is allowed and
  // does not throw.
  return check_ref_name(std::string_view(*target_ref).substr(colon + 1));
}

// Writes two independent parts: who was asked and what they said, then whose approval lands the
// change. The second part depends on owners alone, so an owner's verdict counts there even if that
// owner is not in the reviewer list.
void append_reviewers(std::string& page, const Json& review, const DisplayNames& names,
                      const std::vector<std::string>& owners, bool reviewer_pool) {
  const Json* reviewers = list_member(review, "reviewers");
  const Json* verdicts = object_member(review, "verdicts");
  const Json* slashes = object_member(review, "slashes");
  page += "<section><h2>Reviewers</h2>";
  if (reviewers != nullptr && !reviewers->empty()) {
    page +=
        "<table class=\"who\"><thead><tr><th>reviewer</th><th>verdict</th><th>note</th></tr></thead><tbody>";
    for (const Json& entry : *reviewers) {
      // get_ref below throws on anything but a string, so other entries are passed over first.
      if (!entry.is_string()) continue;
      const std::string& r = entry.get_ref<const std::string&>();
      page += "<tr><td class=\"mono\"><a href=\"";
      page += escape_html(profile_address(r));
      page += "\">";
      page += escape_html(display_channel(r, names.names));
      page += "</a></td><td class=\"said\">";
      // Only the exact words Approve and RequestChanges get a coloured tag. Any other verdict text
      // is shown as it stands, escaped, so an unfamiliar verdict stays visible and is not mistaken
      // for "waiting".
      const std::string* verdict = verdict_of(verdicts, r);
      if (verdict == nullptr) {
        page += "<b class=\"tag pending\">waiting</b>";
      } else if (*verdict == "Approve") {
        page += "<b class=\"tag ok\">approve</b>";
      } else if (*verdict == "RequestChanges") {
        page += "<b class=\"tag danger\">changes</b>";
      } else {
        page += escape_html(*verdict);
      }
      // Looked up apart from the verdict, so a reviewer who is still waiting can carry this tag
      // too. The text stored under the reviewer's name is shown next to it.
      if (const std::string* slash = slashes != nullptr ? json_text_member(*slashes, r) : nullptr) {
        page += " <b class=\"tag danger\">slashed</b> <span class=\"muted\">";
        page += escape_html(*slash);
        page += "</span>";
      }
      page += "</td><td class=\"remark\">";
      // The entry is fetched again because verdict_of returns just the verdict text. A note is
      // therefore shown even when its entry has no usable verdict.
      const Json* entry_verdict = verdicts != nullptr ? json_member(*verdicts, r) : nullptr;
      if (const std::string* note = entry_verdict != nullptr ? json_text_member(*entry_verdict, "note") : nullptr) {
        page += escape_html(*note);
      }
      page += "</td></tr>";
    }
    page += "</tbody></table>";
  } else {
    page +=
        "<p class=\"lede\">Nobody is assigned. This review cannot be approved in this state \xE2\x80\x94 an "
        "unassigned review never counts as approved, however many verdicts arrive.</p>";
    // Both callouts say how to get reviewers assigned; which one applies depends on whether this
    // node can draw them.
    if (reviewer_pool) {
      append_next_callout(page,
                          "Ask for the draw: a <code>RequestReview</code> naming no reviewers is answered by this "
                          "node with an assignment. On a node started <code>--require-assignment</code> that is the "
                          "only way a reviewer list is ever set.");
    } else {
      append_next_callout(page,
                          "Name the reviewers yourself: this node has no reviewer pool, so it draws nobody for a "
                          "<code>RequestReview</code> naming none. Request the review again under the same id with "
                          "its reviewers listed in the <code>RequestReview</code>.");
    }
  }
  page += "<p class=\"authority\">";
  if (!owners.empty()) {
    page +=
        "This repository has an owner, so an owner's assent is what lands it and no amount of other approval "
        "substitutes. ";
    // Holds the display names of those owners whose verdict is exactly Approve. Other verdicts,
    // and owners who have not answered, add nothing.
    std::vector<std::string> approvers;
    for (const std::string& owner : owners) {
      const std::string* verdict = verdict_of(verdicts, owner);
      if (verdict != nullptr && *verdict == "Approve") approvers.push_back(display_channel(owner, names.names));
    }
    // One approving owner is enough to change the sentence: with two owners and one approval it
    // names that one and no longer says who is being waited on.
    page += approvers.empty() ? "Waiting on " + bold_list(owners) : "Approved by " + bold_list(approvers);
    page += ".";
  } else {
    page +=
        "Nobody holds <b>own</b> on this repository, so approval weight is what lands it: this review stands at <b>";
    page += escape_html(json_shown(json_member(review, "approval_weight")));
    page += "</b>, from approvals by distinct operators.";
  }
  page += "</p></section>";
}

// The signed-in reviewer's verdict widget: one button per choice, each with
// the op bytes and the challenge the passkey signs.
void append_verdict_widget(std::string& page, std::string_view id, std::string_view user) {
  struct Choice {
    Verdict verdict;
    std::string_view label;
    std::string_view cls;
  };
  // The labels and classes are literals from this table, which is why they are appended below
  // without escaping.
  static constexpr Choice kChoices[] = {{Verdict::Approve, "Approve", "ok"},
                                        {Verdict::RequestChanges, "Request changes", "danger"}};
  page +=
      "<section><h2>Your verdict</h2><noscript><p class=\"note\">Casting a verdict needs a passkey, which the "
      "browser can only produce with scripting enabled. With it off, use <code>orvel verdict</code> \xE2\x80\x94 the "
      "CLI is the write path this page is an alternative to, never a replacement for.</p></noscript>"
      "<div id=\"verdict\" hidden data-user=\"";
  page += escape_html(user);
  page +=
      "\"><p class=\"note\">Signed by your passkey on this device. Nothing is sent until you approve the "
      "prompt.</p><div class=\"verdicts\">";
  // The verdict is part of the signed operation, so each button needs its own op, payload and
  // challenge; one shared payload could not stand for both choices. The note in the op is empty,
  // so a verdict cast here carries none.
  for (const Choice& choice : kChoices) {
    ViewOp op;
    op.kind = op::PostVerdict{std::string(id), std::string(user), choice.verdict, ""};
    const SigningRequest request = signing_request_for_op(user, op);
    page += "<button class=\"verdict ";
    page += choice.cls;
    page += "\" data-payload=\"";
    page += escape_html(request.payload_hex);
    page += "\" data-challenge=\"";
    page += escape_html(request.challenge);
    page += "\">";
    page += choice.label;
    page += "</button>";
  }
  page += "</div><p id=\"verdict-said\" class=\"note\" hidden></p></div></section>";
}

// The end of the Discussion section: the comment widget, nothing, or the
// read-only note.
std::string discussion_footer(std::string_view id, std::string_view user, bool browser_writes, bool archived) {
  // Returned as a string and not appended, because the caller also searches it to decide whether
  // the page needs the signing script.
  std::string out;
  // The order of the tests matters. With browser writes off, everyone sees the read-only note,
  // archived review or not. With writes on, the form goes to a signed-in user of a review that is
  // not archived, where an empty name and "anon" both count as not signed in; otherwise the result
  // is empty.
  if (!browser_writes) {
    out =
        "<p class=\"note\">This beta keeps browser access read-only. Use the signed CLI for verdicts and "
        "comments.</p>";
  } else if (!user.empty() && user != "anon" && !archived) {
    out =
        "<h3>Say something</h3><noscript><p class=\"note\">Commenting signs an operation with your passkey, which "
        "needs scripting. With it off, use <code>orvel comment</code>.</p></noscript><div id=\"comment\" hidden "
        "data-review=\"";
    out += escape_html(id);
    out += "\" data-user=\"";
    out += escape_html(user);
    out +=
        "\"><textarea id=\"comment-body\" rows=\"3\" maxlength=\"4096\" placeholder=\"What do you make of "
        "it?\"></textarea><p><button id=\"comment-go\">Sign and post</button></p><p id=\"comment-said\" "
        "class=\"note\" hidden></p></div>";
  }
  return out;
}

// Tests its inputs before git is run: no commit, then no destination, then the diff. A review
// lacking both is reported as naming no commit.
void append_changes(std::string& page, const std::filesystem::path& repo_dir, std::string_view repo,
                    const std::string& oid, const std::optional<std::string>& base) {
  page += "<section><h2>Changes</h2>";
  if (oid.empty()) {
    page += "<p class=\"empty\">This review names no commit.</p>";
  } else if (!base) {
    page +=
        "<p class=\"note\">This review names no destination ref, so there is nothing to diff it against. The "
        "commit itself is linked above.</p>";
  } else {
    // With three dots git compares the commit with its merge base with the destination. The diff
    // thus shows what the review adds and leaves out what the destination has gained since the
    // branch was made.
    const std::string range = *base + "..." + oid;
    // The marker before the range makes git read it as a revision and not as an option, whatever
    // it begins with. Both arguments have to stay in this order.
    const Result<PatchRead, std::string> diff =
        read_patch(repo_dir, {"diff"}, {"--end-of-options", range}, kPatchReadByteCap);
    // A failed diff costs only this section: git's message takes the place of the patch, and the
    // rest of the page is still rendered with status 200.
    if (!diff) {
      page += "<p class=\"note\">";
      page += escape_html(diff.error());
      page += "</p>";
    } else if (diff->numstat.empty() && trim_unicode_white_space(diff->patch).empty()) {
      // An empty diff is either a commit the destination already has, or one
      // that changes nothing (an empty commit, or changes that cancel out):
      // only git's answer about the history tells them apart.
      if (const Result<bool, std::string> contained = is_ancestor(repo_dir, oid, *base); contained && *contained) {
        // Reached only when git has confirmed the ancestry. If that query fails, the branch below
        // is taken, so the page does not claim the commit is already there without an answer.
        page += "<p class=\"empty\">Nothing to land: the destination already contains this commit.</p>";
      } else {
        page +=
            "<p class=\"empty\">This change changes no file: its diff against the destination is empty. Landing it "
            "adds its commit to the history and leaves every file as it is.</p>";
      }
    } else {
      render_patch(page, *diff, "Clone /" + std::string(repo) + ".git and run git diff " + range + " to read it all.");
    }
  }
  page += "</section>";
}

// Comments are shown in the order the review holds them. One without a text author or body still
// gets its entry, with that piece left empty, so the thread keeps its length.
void append_discussion(std::string& page, const Json& review, const DisplayNames& names, bool archived,
                       const std::string& footer) {
  page += "<section><h2>Discussion</h2>";
  const Json* comments = list_member(review, "comments");
  if (comments != nullptr && !comments->empty()) {
    page += "<ol class=\"thread\">";
    for (const Json& comment : *comments) {
      const std::string* author = json_text_member(comment, "author");
      const std::string* body = json_text_member(comment, "body");
      page += "<li><div class=\"who\"><span class=\"name\">";
      page += escape_html(display_channel(author != nullptr ? *author : std::string(), names.names));
      page += "</span><span class=\"mono\">op ";
      // The at value is printed as JSON, so 17 appears as "op 17" and a missing one as "op null".
      page += escape_html(json_shown(json_member(comment, "at")));
      page += "</span></div><p class=\"body\">";
      if (body != nullptr) page += escape_html(*body);
      page += "</p></li>";
    }
    page += "</ol>";
  } else if (archived) {
    // The archived flag is looked at only when there are no comments to show. It keeps an emptied
    // discussion from reading as one in which nobody ever spoke.
    page +=
        "<p class=\"empty\">This review was archived; its discussion was dropped with its verdicts. The log still "
        "holds every comment.</p>";
  } else {
    page += "<p class=\"empty\">Nothing said yet.</p>";
  }
  page += footer;
  page += "</section>";
}

}  // namespace

// Decides for a review whose target_ref names no repository, so there is no repository to compare
// with the address. Without a grant table every caller may see it.
bool review_without_repo_visible(const GrantTable* grants, const std::string& user, const std::string& id,
                                 const nlohmann::json& review) {
  if (grants == nullptr) return true;
  // The platform API's own filter decides, so the page and /api/view never
  // disagree about who may read such a review.
  Json doc = {{"reviews", Json::object({{id, review}})}};
  // Filters the one-review document in place, so the answer is read from what remains.
  filter_document_by_read_grants(*grants, user, doc);
  const auto reviews = doc.find("reviews");
  // Hidden means that either the whole reviews member or just this id was removed; both give
  // false.
  return reviews != doc.end() && reviews->is_object() && reviews->contains(id);
}

// Runs in a strict order: find the review, check that it may be shown here, gather names and
// owners, then write. No markup is produced before the checks have passed, so a refusal can still
// return a different page and status.
BrowsePage render_review_page(const std::filesystem::path& repo_dir, std::string_view repo, std::string_view id,
                              const std::optional<ViewAccess>& view, const ReviewPageInputs& in,
                              const RequestChrome& chrome) {
  if (!view || !view->view) return render_reviews_disabled(repo, chrome);

  // The review, copied out under "view lock".
  std::optional<Json> found;
  {
    // The iterator points into the guarded view, so the conversion to JSON has to happen inside
    // this block. The git commands and account lookups further down then run without holding the
    // lock.
    ViewCell::Guard guard = view->view->lock();
    const auto& reviews = guard.view().reviews;
    const auto it = reviews.find(std::string(id));
    if (it != reviews.end()) found = review_json(it->second);
  }
  const std::string id_text(id);
  const std::string user(in.user);
  if (found) {
    const std::string* target_ref = json_text_member(*found, "target_ref");
    // The text before the first colon names the review's repository. Without a target_ref, or
    // without a colon in it, there is no repository to compare and the grants decide instead.
    const size_t colon = target_ref != nullptr ? target_ref->find(':') : std::string::npos;
    if (colon != std::string::npos) {
      // A review opens only under its own repository. One aimed at
      // "team/tools.git:refs/heads/main" is found under team/tools, since the suffix is stripped
      // on both sides, but under team/docs it is dropped and ends in the 404. Grants are not
      // consulted in this branch.
      if (strip_git_suffix(std::string_view(*target_ref).substr(0, colon)) != strip_git_suffix(repo)) found.reset();
    } else if (!review_without_repo_visible(in.grants, user, id_text, *found)) {
      found.reset();
    }
  }
  if (!found) return no_such_review(repo, id, chrome);
  const Json& review = *found;

  const DisplayNames names = snapshot_display_names(view->accounts.get());
  // Both the pointer and the function it points to may be empty. The owner list is then empty too,
  // and the reviewers section names approval weight as what lands the change.
  const std::vector<std::string> owners =
      in.owners != nullptr && *in.owners ? (*in.owners)(repo) : std::vector<std::string>();

  // These pointers, like the ones below, refer into found, so it must not be reset or changed from
  // here on.
  const std::string* target = json_text_member(review, "target");
  const std::string* target_ref = json_text_member(review, "target_ref");
  // A missing target and one that cannot be read as a hash both become an empty oid, which
  // append_changes reports as a review that names no commit.
  const std::string oid = target != nullptr ? oid_from_hash_text(*target).value_or("") : "";
  const std::optional<std::string> base = diff_base(target_ref);
  const bool archived = review_flag(review, "archived");
  const Json* reviewers = list_member(review, "reviewers");
  const Json* verdicts = object_member(review, "verdicts");
  const std::string repo_html = escape_html(repo);
  const std::string repo_link = escape_html(percent_encode_path(repo));

  PageChrome page_chrome = page_chrome_for(chrome);
  page_chrome.repo = repo;
  page_chrome.rev = "HEAD";
  std::string page = begin_page(std::string(repo) + ": review " + id_text, page_chrome);

  // Header.
  page += "<header class=\"top\"><h1><a href=\"/r/";
  page += repo_link;
  page += "\">";
  page += repo_html;
  page += "</a> \xC2\xB7 review ";
  page += escape_html(short_colon_id(id));
  page += "</h1><div class=\"sub\">";
  review_state_tag(page, review);
  page += "<span class=\"pill\">weight ";
  page += escape_html(json_shown(json_member(review, "approval_weight")));
  page += "</span><span class=\"pill\"><a href=\"/r/";
  page += repo_link;
  page += "/reviews\">all reviews</a></span></div></header><main id=\"main\">";

  // Proposal.
  page += "<section><h2>Proposal</h2><p class=\"proposal\">Land <a class=\"mono\" href=\"/r/";
  page += repo_link;
  page += "/commit/";
  page += escape_html(oid);
  page += "\">";
  // Only the first 12 characters are shown; the link keeps the full id.
  page += escape_html(take_chars(oid, 12));
  page += "</a>";
  if (target_ref != nullptr && !target_ref->empty()) {
    page += " onto <span class=\"mono\">";
    page += escape_html(*target_ref);
    page += "</span>.";
  } else {
    page += " \xE2\x80\x94 this review names no destination ref.";
  }
  page += "</p><table class=\"kv\"><tbody><tr><td>change</td><td class=\"mono\">";
  page += escape_html(id);
  page += "</td></tr>";
  if (review_flag(review, "re_review_required")) {
    page += "<tr><td>re-review</td><td><b class=\"tag warn\">required</b></td></tr>";
  }
  page += "</tbody></table></section>";

  append_reviewers(page, review, names, owners, view->reviewer_pool);

  // The buttons appear only for a listed reviewer who has not answered, on an open review, with
  // browser writes on. Once that reviewer's verdict is in the view, the next load leaves them out.
  const bool verdict_widget = in.browser_writes && lists_text(reviewers, user) && !archived &&
                              verdict_of(verdicts, user) == nullptr;
  if (verdict_widget) append_verdict_widget(page, id, user);

  const std::string footer = discussion_footer(id, user, in.browser_writes, archived);
  append_changes(page, repo_dir, repo, oid, base);
  append_discussion(page, review, names, archived, footer);

  // The script is loaded only when the page has something to sign. The search relies on the exact
  // id attribute written by discussion_footer, closing quote included, so renaming that element
  // means changing this text too.
  if (verdict_widget || footer.find("id=\"comment\"") != std::string::npos) {
    page += "<script src=\"/static/webauthn.js\" defer></script>";
  }
  page += "</main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return BrowsePage{std::move(page), std::nullopt, 200};
}

}  // namespace orvel
