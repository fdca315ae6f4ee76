/*
 * Settles which revision a page names and which one its links carry, then appends the HTML that
 * shows them. shown_revision turns the address's revision into a label and a link, and
 * render_repo_header prints both from the RepoHeader it is given. The revision picker applies the
 * same link rule, linkable_revision, to each branch and tag. The render functions append to the
 * caller's page string, except the notice for an unresolved revision, which is a page of its own.
 */
#include "node/browse/repo_header.h"

#include "common/file_text.h"
#include "node/browse/browse_route.h"
#include "node/pages/page_shell.h"

namespace orvel {

std::string linkable_revision(std::string_view name, std::string_view commit) {
  if (name.find('/') == std::string_view::npos && check_ref_name(name)) return std::string(name);
  return std::string(commit);
}

ShownRevision shown_revision(std::string_view rev, const ResolvedRevision& resolved) {
  std::string label;
  if (rev != "HEAD") {
    label = std::string(rev);
  } else if (resolved.fallback_branch) {
    label = *resolved.fallback_branch;
  } else if (resolved.head_branch) {
    label = *resolved.head_branch;
  } else {
    label = resolved.commit;  // detached: the commit is all HEAD names
  }
  // The link must be made before the label is moved out on the next line. With HEAD on "feature/x"
  // the label stays "feature/x" while the link is the commit id.
  std::string link = linkable_revision(label, resolved.commit);
  return ShownRevision{std::move(label), std::move(link)};
}

void render_repo_header(std::string& page, const RepoHeader& h) {
  const std::string repo = escape_html(h.repo);
  const std::string link = escape_html(h.rev.link);
  page += "<header class=\"top\"><h1><a href=\"/r/";
  page += repo;
  page += "\">";
  page += repo;
  page += "</a></h1><div class=\"sub\"><span class=\"pill\">";
  page += escape_html(h.rev.label);
  page += "</span><span class=\"pill mono\">";
  page += escape_html(take_chars(h.commit, 12));
  page += "</span>";
  // The history link leads to the commits page, so that page leaves it out.
  if (h.kind != "commits") {
    page += "<span class=\"pill\"><a href=\"/r/" + repo + "/commits/" + link + "\">history</a></span>";
  }
  page += "<span class=\"pill\"><a href=\"/r/" + repo + "/reviews\">reviews</a></span>";
  page += "<span class=\"pill\"><a href=\"/r/" + repo + "/contribute\">how to contribute</a></span>";
  // The address may break after any slash that ends a run of them (never
  // inside a host or a name) on a narrow screen; <wbr> adds nothing to
  // what is copied.
  page += "<span class=\"pill mono clone\">clone ";
  std::string address = h.base_url ? escape_html(*h.base_url) : std::string();
  address += "/" + repo + ".git";
  // The loop reads the escaped address and writes to the page, so the tags it adds are never
  // scanned. Without a base_url, "/owner/name.git" gets a break after its first slash and another
  // after "owner/".
  for (size_t i = 0; i < address.size(); ++i) {
    page += address[i];
    if (address[i] == '/' && (i + 1 == address.size() || address[i + 1] != '/')) page += "<wbr>";
  }
  page += "</span></div>";
  if (!h.path.empty()) {
    const std::string tree = "/r/" + repo + "/tree/" + link;
    page += "<nav class=\"crumbs\"><a href=\"" + tree + "\">root</a>";
    std::string_view rest = h.path;
    // Length of the part of h.path that the current crumb links to. For "src/node/a.cpp" it is 3
    // for "src", then 4 past the slash, then 8 for "src/node"; "a.cpp" is the last segment and
    // stays plain text.
    size_t prefix_end = 0;
    while (true) {
      const size_t slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      page += " / ";
      if (slash == std::string_view::npos) {
        page += escape_html(segment);
        break;
      }
      prefix_end += segment.size();
      // Percent-encoding comes first because it makes the path fit an address; HTML escaping then
      // makes that address fit the attribute.
      page += "<a href=\"" + tree + "/" + escape_html(percent_encode_path(h.path.substr(0, prefix_end))) + "\">";
      page += escape_html(segment);
      page += "</a>";
      // Steps over the slash, keeping prefix_end in line with where rest now starts in h.path.
      prefix_end += 1;
      rest.remove_prefix(slash + 1);
    }
    page += "</nav>";
  }
  page += "</header><main id=\"main\">";
}

void render_revision_picker(std::string& page, std::string_view repo, std::string_view shown_label,
                            const std::vector<RefTip>& branches, const std::vector<RefTip>& tags) {
  const std::string tree = "/r/" + escape_html(repo) + "/tree/";
  page += "<details class=\"picker\"><summary>";
  page += escape_html(shown_label);
  page += "</summary>";
  // The pairs hold pointers, so the two lists are walked without being copied.
  for (const auto& [label, refs] : {std::pair{"Branches", &branches}, std::pair{"Tags", &tags}}) {
    if (refs->empty()) continue;
    page += "<h3>";
    page += label;
    page += "</h3><ul>";
    for (const RefTip& ref : *refs) {
      page += "<li><a href=\"" + tree + escape_html(percent_encode_path(linkable_revision(ref.name, ref.commit))) +
              "\">" + escape_html(ref.name) + "</a></li>";
    }
    page += "</ul>";
  }
  page += "</details>";
}

BrowsePage render_no_such_revision(std::string_view repo, std::string_view rev, std::string_view git_error,
                                   const RequestChrome& chrome) {
  std::string title(repo);
  title += ": no such revision";
  std::string found(rev);
  found += " \u2014 git says: ";
  found += git_error;
  Notice notice{"no_such_revision",
                "You may read this repository, but nothing in it resolves to what the address asked for.",
                "Open the repository above and read the branch names off its front page. A shortened object id will "
                "not work here; browsing wants the whole one.",
                std::string("a branch, a tag, or a full object id this repository holds"), std::move(found)};
  std::vector<NoticeLink> links = {{"/r/" + std::string(repo), "this repository"}, {"/r/", "all repositories"}};
  // The 404 is given twice: once to the notice's renderer and once as the status of the returned
  // page.
  return BrowsePage{render_notice_page(title, 404, notice, links, chrome), std::nullopt, 404};
}

}  // namespace orvel
