/*
 * Builds three complete HTML pages by appending to one string: how to propose a change, the
 * reviews aimed at one repository, and the reviews waiting on the caller. Each page opens with
 * begin_page, writes its own header and main section, and ends with finish_page, so the markup in
 * between has to leave exactly those elements open. The two review pages take their data out of
 * the shared view before they write a row. Repository names, ids and refs are escaped as they are
 * appended, and in link paths they are percent-encoded first and escaped second.
 */
#include "node/browse/review_lists.h"

#include <string>
#include <vector>

#include "common/json_members.h"
#include "node/browse/git_runner.h"
#include "node/browse/review_display.h"
#include "node/platform/platform_cells.h"
#include "node/pages/page_shell.h"

namespace orvel {
namespace {

using Json = nlohmann::json;

// "1 review", "{n} reviews".
std::string count_words(size_t n) { return std::to_string(n) + (n == 1 ? " review" : " reviews"); }

// Closes what the caller left open, so it must come last, with one section and the main element
// still open and any list or table inside them already ended.
void finish_page(std::string& page) {
  page += "</section></main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
}

// <a href="/r/{repo}/review/{id}" title="{id}">{short id}</a>
void append_review_link(std::string& page, std::string_view repo, std::string_view id) {
  page += "<a href=\"/r/";
  page += escape_html(percent_encode_path(repo));
  page += "/review/";
  page += escape_html(percent_encode_path(id));
  page += "\" title=\"";
  page += escape_html(id);
  page += "\">";
  page += escape_html(short_colon_id(id));
  page += "</a>";
}

// The cell is written even when the review has no text target_ref. Leaving it out would shift the
// later cells of that row one column to the left.
void append_target_ref_cell(std::string& page, const Json& review) {
  page += "<td class=\"mono muted\">";
  if (const std::string* target_ref = json_text_member(review, "target_ref")) page += escape_html(*target_ref);
  page += "</td>";
}

// One step of the contribute page's list: the heading with its number and
// command, the paragraph, the command block and the usage line. `block` is
// already markup; the other texts are plain and escaped here.
void append_step(std::string& page, std::string_view number, std::string_view command, std::string_view paragraph,
                 std::string_view block, std::string_view usage) {
  page += "<li><h3><span class=\"step\">";
  page += number;
  page += "</span> <code>";
  page += escape_html(command);
  page += "</code></h3><p>";
  page += escape_html(paragraph);
  page += "</p><pre class=\"cmd\">";
  page += block;
  page += "</pre><p class=\"muted mono\">";
  page += escape_html(usage);
  page += "</p></li>";
}

}  // namespace

// The page is fixed text with four things filled in: the repository name, the node's address, the
// default branch and the wording for this node's settings. reviewer_pool picks the wording in
// three places, the lede, the plain git section and the closing list, and these must keep telling
// the same story. Git is asked only for the branch name.
BrowsePage render_contribute_page(const std::filesystem::path& repo_dir, std::string_view repo,
                                  const BrowseContext& ctx, bool reviewer_pool) {
  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = repo;
  chrome.rev = "HEAD";
  std::string page = begin_page(std::string(repo) + ": how to contribute", chrome);
  // Two forms of the same name: repo_html is for visible text and the clone command, repo_link for
  // href values. Both are already escaped, so they are appended as they stand; escaping them again
  // would show the entities as text.
  const std::string repo_html = escape_html(repo);
  const std::string repo_link = escape_html(percent_encode_path(repo));
  page += "<header class=\"top\"><h1><a href=\"/r/";
  page += repo_link;
  page += "\">";
  page += repo_html;
  page += "</a></h1><div class=\"sub\"><span class=\"pill\">how to contribute</span><span class=\"pill\"><a href=\"/r/";
  page += repo_link;
  page += "/reviews\">reviews</a></span></div></header><main id=\"main\"><section>";
  page += "<p class=\"lede\">There is no fork and no pull request. You push a branch and the node opens a proposal for ";
  // Both variants finish the sentence begun above, so each has to start with "it" and end with a
  // full stop.
  page += reviewer_pool ? "it, drawing your reviewers itself."
                        : "it; this node has no reviewer pool, so you name your reviewers.";
  page += " Three commands, and only the third is run more than once.</p>";

  // The node's address as the commands print it. base_url is present only
  // for a plain Host, so nothing a client sends can add markup or a second
  // shell word; the texts are assembled directly (never by replacing
  // placeholders), so a host or name holding a placeholder's letters stays
  // itself.
  const std::string node = escape_html(ctx.base_url ? std::string_view(*ctx.base_url) : "<this node>");
  // The blocks passed below are markup, so quotes and ampersands appear in them as entities, and
  // node and repo_html are already escaped. Without a base_url, the second step for team/tools
  // reads: git clone <this node>/team/tools.git.
  page += "<ol class=\"steps\">";
  // The single quotes around the link are part of the command. The link holds an ampersand, which
  // a shell would otherwise take as the end of the command, losing the second parameter.
  append_step(page, "1", "orvel join",
              "Paste the whole link your operator sent you, quotes included. This mints your key, stores your token, "
              "and points git at that token for this node -- so the clone below needs no credential in its URL. "
              "There is no registration, and no second message to wait for.",
              "orvel join &#39;" + node + "/join?i=\xE2\x80\xA6&amp;k=\xE2\x80\xA6&#39;",
              "orvel join <link> | <api> <invite-file> <key-file>  [--user <name>] [--channel <name>] "
              "[--key-file <path>] [--ssh-key <path>] [--token-file <path>]");
  append_step(page, "2", "orvel git-credential",
              "Clone normally. The token stays in the file `orvel join` wrote and never enters the URL, so it cannot "
              "leak through `git remote -v` or a pasted clone line. This command is here for anybody who would "
              "rather wire that up by hand.",
              "git clone " + node + "/" + repo_html + ".git",
              "orvel git-credential <auth-file> [--auth-user <name>] get|store|erase");
  // The three commands are parted by newlines, which the pre element keeps, so they are pasted as
  // three separate lines.
  append_step(page, "3", "orvel propose",
              "Commit on a branch as you always would, then run this from inside the checkout, with no arguments. It "
              "creates the change, pushes it, publishes the revision and requests review. Run it again after an "
              "amend and it updates the same proposal rather than opening a second one -- the branch name is what "
              "identifies the change.",
              "git checkout -b fix-the-thing\ngit commit -am &#39;fix the thing&#39;\norvel propose",
              "orvel propose [reviewer]... [--key-file <path>] [--channel <name>] [--api <url>] [--repo "
              "<owner/repo>] [--remote <name>] [--onto <branch>] [--change <id>] [--path <prefix>]...");
  page += "</ol>";

  page +=
      "<h2>Or: git and nothing else</h2><p>If you would rather not install anything, push to the magic refspec. The "
      "node opens the review";
  // The text above stops in the middle of a sentence, so each variant supplies its own punctuation
  // and a trailing space before the next sentence.
  page += reviewer_pool ? " and draws the reviewers itself. "
                        : "; with no reviewer pool here it draws nobody, so the review stays unassigned until it is "
                          "requested again naming its reviewers. ";
  page +=
      "Your own name comes first, then a topic: together they "
      "make the proposal yours rather than a ref shared with everyone else proposing onto the same branch, so both "
      "are required. A contributor holding <code>propose</code> is held to this; anyone with <code>write</code> is "
      "not, and should still follow it.</p>";
  page += "<pre class=\"cmd\">git push origin HEAD:refs/for/";
  // An empty repository has no branch yet: name the one its HEAD will make.
  std::optional<std::string> onto = default_branch(repo_dir);
  if (!onto) onto = head_branch(repo_dir);
  // When neither lookup gives a name, "main" stands in, so the command is still complete. The name
  // is escaped because git allows characters such as & and < in a branch name.
  page += escape_html(onto.value_or("main"));
  page += "/your-name/my-topic</pre>";
  page +=
      "<p class=\"muted\">Pushing the same topic again updates that proposal. You still need a credential to push, "
      "which is what step 1 gets you.</p>";

  page +=
      "<h2>Three things that work differently here</h2><ul>";
  page += reviewer_pool
              ? "<li><strong>You do not choose your reviewers.</strong> Name none and the node draws them. A review "
                "with no reviewers never counts as approved, and it will not draw anyone who shares your operator "
                "prefix.</li>"
              : "<li><strong>You name your reviewers.</strong> This node has no reviewer pool, so it draws nobody: a "
                "review that names none stays unassigned, and an unassigned review never counts as approved.</li>";
  page +=
      "<li><strong>A merge conflict is a value, not an error.</strong> A conflicted merge is a committed state you "
      "can build on. Commit it, keep working, and resolve it in a later commit.</li>"
      "<li><strong>Never force-push over a rejection.</strong> Every push is compare-and-set against one total "
      "order. A rejection means somebody moved the ref first: fetch, rebase, and propose again.</li></ul>";
  // The callout text carries code elements and entities of its own, so it is handed over as
  // markup. Anything taken from data would have to be escaped before being joined to it.
  append_next_callout(
      page, ctx.invites
                ? "No invite yet? Admission is invite-only and there is no registration to fill in \xE2\x80\x94 ask "
                  "the operator of this node for one. That is the only step here a person has to perform for you."
                : "This node issues no invites, so <code>orvel join</code> has nothing to redeem here. Ask the "
                  "operator for a credential and to register your key \xE2\x80\x94 <code>orvel key &lt;key-file&gt; "
                  "&lt;your-channel&gt;</code> prints the line they need. Steps 2 and 3 are unchanged once you hold "
                  "one.");
  finish_page(page);
  return BrowsePage{std::move(page), std::nullopt, 200};
}

// The reviews and then the names are copied first, and the table is written from those copies. The
// two are read at different moments, so a name may be newer than the review it is shown with.
BrowsePage render_repo_reviews_page(std::string_view repo, const std::optional<ViewAccess>& view,
                                    const BrowseContext& ctx) {
  // This test has to come first, because the next line dereferences view->view. It covers both an
  // absent ViewAccess and one that holds no view.
  if (!view || !view->view) return render_reviews_disabled(repo, request_chrome_for(ctx));
  const std::vector<std::pair<std::string, Json>> reviews = list_repo_reviews(*view->view, repo);
  const DisplayNames names = snapshot_display_names(view->accounts.get());

  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = repo;
  chrome.rev = "HEAD";
  std::string page = begin_page(std::string(repo) + ": reviews", chrome);
  page += "<header class=\"top\"><h1><a href=\"/r/";
  page += escape_html(percent_encode_path(repo));
  page += "\">";
  page += escape_html(repo);
  page += "</a></h1><div class=\"sub\"><span class=\"pill\">";
  // The count is the length of the same list the table is built from, so the two agree: 0 gives "0
  // reviews", 1 gives "1 review".
  page += count_words(reviews.size());
  page += "</span><span class=\"pill\"><a href=\"/r/\">all repositories</a></span></div></header>"
          "<main id=\"main\"><section>";
  // An empty list is still a normal page with status 200. It gets an explanation and a next step
  // in place of a table with no rows.
  if (reviews.empty()) {
    page +=
        "<p class=\"lede\">No review proposes to land on this repository. Reviews are listed here by the ref they "
        "target, so one that named no destination ref will not appear even though it exists.</p>";
    std::string next =
        "Request one with <code>orvel review &lt;api&gt; &lt;key-file&gt; &lt;channel&gt; &lt;id&gt; "
        "&lt;git-oid&gt; --ref &lt;repo&gt;:&lt;refname&gt;</code>. ";
    // Completes the callout with what happens if no reviewers are named, which depends on whether
    // this node can draw them.
    next += view->reviewer_pool ? "Name no reviewers and this node draws them for you."
                                : "Name its reviewers in the request: this node has no reviewer pool, so a review "
                                  "naming none stays unassigned.";
    append_next_callout(page, next);
  } else {
    page +=
        "<table class=\"stack reviews\"><thead><tr><th>review</th><th>onto</th><th>state</th><th class=\"num\">weight</th>"
        "<th>verdicts</th></tr></thead><tbody>";
    // Each row must have five cells, matching the five headings above, whatever the review lacks;
    // a missing value changes what a cell says, not whether it is there.
    for (const auto& [id, review] : reviews) {
      page += "<tr><td>";
      append_review_link(page, repo, id);
      page += "</td>";
      append_target_ref_cell(page, review);
      page += "<td>";
      review_state_tag(page, review);
      page += "</td><td class=\"num\">";
      // A review that is not an object yields its own end(), so the test below treats it just like
      // an object without the key.
      const auto weight = review.is_object() ? review.find("approval_weight") : review.end();
      // The weight is printed as JSON whatever its type, so 3 shows as 3 and a text would keep its
      // quotes, which is why the result is escaped. The replace handler matters: by default dump
      // throws on text that is not valid UTF-8, and one bad value would then cost the whole page.
      page += escape_html(weight == review.end()
                              ? std::string("null")
                              : weight->dump(-1, ' ', false, Json::error_handler_t::replace));
      page += "</td><td>";
      const auto reviewers = review.is_object() ? review.find("reviewers") : review.end();
      // A missing list, a value that is not an array and an empty array all end as "unassigned".
      // The check also keeps a review with verdicts but no reviewers away from
      // render_verdicts_cell, which would leave its cell blank.
      if (reviewers != review.end() && reviewers->is_array() && !reviewers->empty()) {
        page += "<details><summary>";
        // The count is the visible part and the names unfold beneath it. With three reviewers
        // listed and one verdict given, the summary reads "1 of 3".
        page += answered_text(answered_count(review));
        page += "</summary>";
        render_verdicts_cell(page, review, names);
        page += "</details>";
      } else {
        page += "<span class=\"muted\">unassigned</span>";
      }
      page += "</td></tr>";
    }
    page += "</tbody></table>";
  }
  finish_page(page);
  return BrowsePage{std::move(page), std::nullopt, 200};
}

// Collects the caller's open reviews under the view lock, drops those in repositories the caller
// may not read, then renders what is left. The list spans repositories, so each row links through
// its own item's repository.
BrowsePage render_reviews_owed_page(const RepoFilter& readable, const std::optional<ViewAccess>& view,
                                    const BrowseContext& ctx) {
  PageChrome chrome = page_chrome_for(ctx);
  chrome.site_mode = false;
  std::string page = begin_page("orvel: reviews you owe", chrome);
  page += "<header class=\"top\"><h1>Reviews you owe</h1>";
  // Unlike the repository's review list, a node without the platform answers here with status 200
  // and a sentence. This branch closes the header element itself, since it is still open at this
  // point.
  if (!view || !view->view) {
    page +=
        "</header><main id=\"main\"><section><p class=\"lede\">This node serves git, but its platform API is "
        "switched off, so it holds no reviews to owe you.</p>";
    finish_page(page);
    return BrowsePage{std::move(page), std::nullopt, 200};
  }

  // Declared outside the locked block so that the collected items outlive the guard.
  std::vector<OwedReview> owed;
  {
    // state and cursor refer into the guarded view, so they are confined to this block and must
    // not be used once the guard is gone.
    ViewCell::Guard guard = view->view->lock();
    const MaterializedView& state = guard.view();
    ReviewCursor cursor = state.reviews.begin();
    // Each call resumes from cursor and moves it on, and an empty result ends the walk. Rendering
    // inside this loop would keep the view locked for as long as the page takes to write.
    while (std::optional<OwedReview> item = next_review_owed(state, ctx.grants.get(), ctx.user, cursor)) {
      owed.push_back(std::move(*item));
    }
  }
  // Filtered after the lock is released: a grant check never holds the view.
  if (readable) std::erase_if(owed, [&](const OwedReview& item) { return !readable(item.repo); });

  page += "<div class=\"sub\"><span class=\"pill\">";
  // Counted after the filter, so the number matches the rows: three owed reviews with one in an
  // unreadable repository give "2 reviews waiting on you".
  page += count_words(owed.size());
  page += " waiting on you</span></div></header><main id=\"main\"><section>";
  if (owed.empty()) {
    page +=
        "<p class=\"lede\">Nothing is waiting on you. A review appears here when you are drawn for it and leaves the "
        "moment you answer.</p>";
  } else {
    page +=
        "<table><thead><tr><th>review</th><th>repository</th><th>onto</th><th>state</th><th>answered</th></tr>"
        "</thead><tbody>";
    for (const OwedReview& item : owed) {
      page += "<tr><td>";
      append_review_link(page, item.repo, item.id);
      page += "</td><td><a href=\"/r/";
      page += escape_html(percent_encode_path(item.repo));
      page += "\">";
      page += escape_html(item.repo);
      page += "</a></td>";
      append_target_ref_cell(page, item.review);
      page += "<td>";
      review_state_tag(page, item.review);
      page += "</td><td class=\"num\">";
      // Only the count is shown, so this page needs no copy of the accounts' display names.
      page += answered_text(answered_count(item.review));
      page += "</td></tr>";
    }
    page += "</tbody></table>";
  }
  finish_page(page);
  return BrowsePage{std::move(page), std::nullopt, 200};
}

}  // namespace orvel
