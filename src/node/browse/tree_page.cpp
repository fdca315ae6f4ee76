#include "node/browse/tree_page.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <future>
#include <system_error>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "node/access/acl.h"
#include "node/browse/browse_caches.h"
#include "node/browse/browse_pages.h"
#include "node/browse/git_batch_reader.h"
#include "node/browse/browse_text.h"
#include "node/browse/git_runner.h"
#include "node/browse/page_validator.h"
#include "node/browse/repo_header.h"
#include "node/browse/reviews_pane.h"
#include "node/pages/page_shell.h"
#include "node/readme/readme.h"

namespace orvel {
namespace {

void append_footer(std::string& page) {
  page += "<footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
}

// The push that gives an empty repository its first commit names the branch
// its HEAD names (git's default where the repository was made, or whatever an
// adopted repository brought): a push to any other branch leaves a later clone
// with a HEAD that names nothing, and nothing checked out.
BrowsePage render_empty_repository(const std::filesystem::path& repo_dir, std::string_view repo,
                                   const RequestChrome& request) {
  PageChrome chrome = page_chrome_for(request);
  chrome.site_mode = false;  // the empty page names no repository in its bar
  std::string page = begin_page(std::string(repo) + ": empty", chrome);
  page += "<header class=\"top\"><h1>";
  page += escape_html(repo);
  page += "</h1><div class=\"sub\"><span class=\"pill\">empty</span> <span class=\"pill\"><a href=\"/r/\">all "
          "repositories</a></span></div></header><main id=\"main\"><section><p class=\"lede\">No commits yet. This "
          "repository exists and you may read it; nobody has pushed to it.</p>";
  append_next_callout(page, "Clone it, commit, and push \xE2\x80\x94 <code>git push origin HEAD:" +
                                escape_html(head_branch(repo_dir).value_or("main")) +
                                "</code>. The tree, the history and the diffs all appear here on the first push.");
  page += "</section></main>";
  append_footer(page);
  return BrowsePage{std::move(page), std::nullopt, 200};
}

// Below a listing that git's answer was cut short for.
void append_cut_note(std::string& page) {
  page += "<p class=\"muted\">The listing stops here: this directory is larger than a page reads. Clone the "
          "repository to see all of it.</p>";
}

// The picker's groups and the count of each.
struct RefLists {
  std::vector<RefTip> branches;
  std::vector<RefTip> tags;
  bool cut = false;  // git failed or ran out of time: the lists are empty for now
};

// Below a listing longer than a page shows.
void append_left_out_note(std::string& page, size_t shown, size_t total) {
  page += "<p class=\"muted\">The first ";
  page += group_thousands(shown);
  page += " of ";
  page += group_thousands(total);
  page += " entries are listed; ";
  page += group_thousands(total - shown);
  page += total - shown == 1 ? " more is" : " more are";
  page += " left out. Clone the repository to see all of them.</p>";
}

// The branches and tags of the picker, from one for-each-ref run (git lists
// refs/heads/ before refs/tags/); both empty when git fails, and `cut` when
// that is of this moment (a failure, the clock) rather than the byte cap.
RefLists list_branches_and_tags(const std::filesystem::path& repo_dir) {
  RefLists refs;
  GitTextOutput out = run_git_text(
      repo_dir, {"for-each-ref", "--format=%(refname)%00%(refname:short)%00%(objectname)%00%(*objectname)",
                 "refs/heads/", "refs/tags/"});
  if (!out || out->cut == GitCut::TimeLimit) {
    refs.cut = true;
    return refs;
  }
  if (out->cut != GitCut::None) return refs;
  std::string_view text = out->text;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view field[4];
    size_t n = 0;
    while (n < 3) {
      const size_t nul = line.find('\0');
      if (nul == std::string_view::npos) break;
      field[n++] = line.substr(0, nul);
      line.remove_prefix(nul + 1);
    }
    if (n < 3 || field[1].empty()) continue;
    field[3] = line;
    std::vector<RefTip>* list = field[0].starts_with("refs/heads/") ? &refs.branches
                                : field[0].starts_with("refs/tags/") ? &refs.tags
                                                                     : nullptr;
    if (list == nullptr) continue;
    list->push_back(RefTip{std::string(field[1]), std::string(field[3].empty() ? field[2] : field[3])});
  }
  return refs;
}

// A listed directory's README as far as git is concerned: what the page
// reads under its page-git permit, before it shows the README
// (readme_section) with the permit given back.
struct ReadmeRead {
  std::string file_name;
  std::string blob_id;
  ReadmeKept kept;
  std::optional<std::string> markdown;  // read when kept.needs_bytes()
  // git could not give the bytes just now: the page shows no README and is
  // not whole, so that a reload tries again.
  bool unreadable = false;
};

enum class ReadmeUnread : uint8_t { TooLarge, Unreadable };

// The README of a listed directory, or nothing when it has none or it is
// larger than kReadmeMaxBytes. Its outcome is kept by the README's blob id
// (find_kept_readme): a README kept rendered costs no read.
std::optional<ReadmeRead> read_readme(GitBatchReader& batch, const std::filesystem::path& repo_dir,
                                      std::string_view commit, std::string_view dir_path,
                                      const std::optional<ListingEntry>& readme, BrowseCaches& caches) {
  if (!readme) return std::nullopt;
  ReadmeRead out;
  out.file_name = std::string(listing_entry_name(*readme));
  const std::string name = std::string(commit) + ":" + readme->path;
  if (auto info = batch.info(name); info && *info) {
    if ((*info)->size > kReadmeMaxBytes) return std::nullopt;
    out.blob_id = (*info)->oid;
  }
  auto read = [&]() -> Result<std::string, ReadmeUnread> {
    if (!out.blob_id.empty()) {
      if (auto blob = batch.contents(name, kReadmeMaxBytes); blob && *blob && !(*blob)->too_large) {
        return std::move((*blob)->bytes);
      }
    }
    // Without the session: one run reads the blob, capped one byte past the
    // limit, so a longer README is known by the cut without a run for its size.
    GitOutput blob =
        run_git(repo_dir, {"cat-file", "blob", name}, GitLimits{page_git_time_limit(), kReadmeMaxBytes + 1});
    if (!blob || blob->cut == GitCut::TimeLimit) return Err(ReadmeUnread::Unreadable);
    if (blob->cut == GitCut::ByteCap || blob->bytes.size() > kReadmeMaxBytes) return Err(ReadmeUnread::TooLarge);
    return std::move(blob->bytes);
  };
  std::optional<std::string> bytes;
  auto take = [&](Result<std::string, ReadmeUnread> got) -> bool {
    if (!got) {
      if (got.error() == ReadmeUnread::TooLarge) return false;
      out.unreadable = true;
      return true;
    }
    bytes = std::move(*got);
    return true;
  };
  if (out.blob_id.empty()) {
    // Without the session's id the bytes name the blob.
    if (!take(read())) return std::nullopt;
    if (out.unreadable) return out;
    const std::array<uint8_t, 32> digest = blake3_digest(*bytes);
    out.blob_id = "blake3:" + hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
  out.kept = find_kept_readme(caches, out.blob_id, dir_path);
  if (!out.kept.needs_bytes()) return out;
  if (!bytes) {
    if (!take(read())) return std::nullopt;
    if (out.unreadable) return out;
  }
  out.markdown = utf8_lossy(*bytes);
  return out;
}

// The README section of what read_readme read, or nothing when it could not
// be read; runs no git, and may wait for a render slot. Cuts `whole` when
// what it shows (or leaves out) is of this moment only.
std::optional<std::string> readme_section(const ReadmeRead& read, std::string_view repo, std::string_view link_rev,
                                          std::string_view dir_path, BrowseCaches& caches, PageWhole& whole) {
  if (read.unreadable) {
    whole.cut();
    return std::nullopt;
  }
  const ReadmeShown shown =
      show_readme(caches, read.blob_id, ReadmeLinkContext{repo, link_rev, dir_path}, read.kept, read.markdown);
  whole.cut_if(shown.transient);
  std::string section = "<section class=\"readme\"><h2>";
  section += escape_html(read.file_name);
  section += "</h2>";
  section += shown.html;
  section += "</section>";
  return section;
}

void append_ref_group(std::string& page, std::string_view label, std::string_view repo_html,
                      const std::vector<RefTip>& refs) {
  if (refs.empty()) return;
  page += "<h3>";
  page += label;
  page += "</h3><ul>";
  for (const RefTip& ref : refs) {
    page += "<li><a href=\"/r/";
    page += repo_html;
    page += "/tree/";
    page += escape_html(percent_encode_path(linkable_revision(ref.name, ref.commit)));
    page += "\">";
    page += escape_html(ref.name);
    page += "</a></li>";
  }
  page += "</ul>";
}

void append_repobar(std::string& page, std::string_view repo_html, const ShownRevision& shown, const RefLists& refs,
                    const std::optional<uint64_t>& commit_count) {
  page += "<div class=\"repobar\"><details class=\"picker\"><summary>";
  page += escape_html(shown.label);
  page += "</summary>";
  append_ref_group(page, "Branches", repo_html, refs.branches);
  append_ref_group(page, "Tags", repo_html, refs.tags);
  page += "</details><span class=\"counts\">";
  if (commit_count) {
    page += "<a href=\"/r/";
    page += repo_html;
    page += "/commits/";
    page += escape_html(shown.link);
    page += "\">";
    page += group_thousands(*commit_count);
    page += *commit_count == 1 ? " commit" : " commits";
    page += "</a> ";
  }
  page += "<span class=\"muted\">";
  page += std::to_string(refs.branches.size());
  page += refs.branches.size() == 1 ? " branch" : " branches";
  page += "</span> <span class=\"muted\">";
  page += std::to_string(refs.tags.size());
  page += refs.tags.size() == 1 ? " tag" : " tags";
  page += "</span></span></div>";
}

// What the front page shows beyond its commit: the refs it lists (the picker,
// the counts and the reviews' behind counts all move with them).
std::string ref_lists_key(const RefLists& refs) {
  uint64_t hash = fnv1a64("refs");
  for (const auto* list : {&refs.branches, &refs.tags}) {
    for (const RefTip& ref : *list) {
      hash = fnv1a64(ref.name, hash);
      hash = fnv1a64(std::string_view("\x1f", 1), hash);
      hash = fnv1a64(ref.commit, hash);
      hash = fnv1a64(std::string_view("\x1e", 1), hash);
    }
    hash = fnv1a64(std::string_view("\x1d", 1), hash);
  }
  char hex[17];
  const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, hash, 16);
  return std::string(hex, end);
}

}  // namespace

BrowsePage render_tree_page(const std::filesystem::path& repo_dir, std::string_view repo, std::string_view rev,
                            std::string_view path, const std::optional<ViewAccess>& view,
                            const RequestChrome& chrome, const std::optional<std::string>& base_url,
                            const BodyRequest& body_request, const std::function<void()>& git_done) {
  // Resolution, and the repository nobody has pushed to. One cat-file
  // session answers the revision, the tree and the README.
  std::optional<GitBatchReader> session(std::in_place, repo_dir);
  GitBatchReader& batch = *session;
  Result<ResolvedRevision, std::string> resolved = resolve_revision(batch, repo_dir, rev);
  if (!resolved) {
    std::error_code ec;
    if (rev == "HEAD" && std::filesystem::is_directory(repo_dir, ec)) {
      return render_empty_repository(repo_dir, repo, chrome);
    }
    return render_no_such_revision(repo, rev, resolved.error(), chrome);
  }
  const std::string& commit = resolved->commit;
  const ShownRevision shown = shown_revision(rev, *resolved);

  const bool front = path.empty();
  // The session reads the tree too (the front page shows no sizes); ls-tree
  // answers what it cannot, with git's own error text.
  // A listing shows its first entries only, and only they get last commits.
  BrowseCaches& caches = node_browse_caches();
  std::optional<TreeListing> read = list_tree_entries(batch, commit, path, front ? 0 : kListingShownEntries,
                                                      kListingShownEntries, &caches.listings);
  Result<TreeListing, std::string> listing =
      read ? Result<TreeListing, std::string>(std::move(*read))
           : list_tree_entries(repo_dir, commit, path, GitLimits{}, kListingShownEntries);
  if (!listing) return render_no_such_revision(repo, shown.label, listing.error(), chrome);
  const std::vector<ListingEntry>& shown_entries = listing->entries;
  const size_t total = listing->total;
  // Every part below that a limit or a failure of this moment cuts (the
  // listing, the refs, the last commits, the commit count, the reviews
  // pane's behind counts, the README) makes the page go without its
  // validator: the reload shows the whole page once the node can build it.
  PageWhole whole;
  whole.cut_if(listing->cut_by_time);

  // The validator, settled before anything costly is read: the page's
  // commit, what it shows as its revision, its path, the hour (ages are
  // shown to the hour at best), and on the front page the refs it lists and
  // the view's sequence number (the reviews pane). A HEAD, or a conditional
  // request that already holds this page, gets its answer from it alone:
  // no last commits, no README, no reviews pane.
  const int64_t now = static_cast<int64_t>(unix_seconds_now());
  std::optional<RefLists> refs;
  std::string key = "tree\x1f" + shown.label + "\x1f" + std::string(path) + "@" + std::to_string(now / 3600);
  if (front) {
    refs = list_branches_and_tags(repo_dir);
    whole.cut_if(refs->cut);
    key += "#" + ref_lists_key(*refs);
    if (view && view->view) key += "+" + std::to_string(current_view_seq(*view->view));
  }
  std::optional<std::string> etag = page_etag(commit, key, chrome, base_url);
  if (!body_request.wants_body(etag)) return body_omitted_page(std::move(etag), 200);

  // The page start.
  PageChrome page_chrome = page_chrome_for(chrome);
  page_chrome.repo = repo;
  page_chrome.rev = shown.link;
  const std::string title = std::string(repo) + ": " + (front ? std::string("/") : std::string(path));
  std::string page = begin_page(title, page_chrome);
  std::optional<std::string_view> base;
  if (base_url) base = *base_url;
  render_repo_header(page, RepoHeader{repo, shown, commit, path, "tree", base});

  const std::string repo_html = escape_html(percent_encode_path(repo));
  // The front page's commit count walks the whole history once per commit:
  // it runs beside the last-commit walk rather than after it.
  std::future<CommitCount> count;
  if (front) {
    try {
      count = std::async(std::launch::async, [&repo_dir, &commit, &caches] {
        return commit_count(repo_dir, commit, caches.commit_counts);
      });
    } catch (const std::system_error&) {
      // No thread to spare: counted below, after the rest.
    }
  }
  const std::shared_ptr<const LastCommitCells> cells =
      find_last_commits(repo_dir, commit, path, shown_entries, caches.last_commits);
  whole.cut_if(!last_commits_whole(*cells, shown_entries));
  const LastCommitMap last_commits = found_last_commits(*cells);
  const std::optional<ReadmeRead> readme_read = read_readme(batch, repo_dir, commit, path, listing->readme, caches);
  // The README comes last: everything before it reads git, and a README
  // that must be rendered may wait for a render slot, which the page does
  // without its page-git permit.
  auto readme = [&]() -> std::optional<std::string> {
    session.reset();  // its git ends here too
    if (git_done) git_done();
    if (!readme_read) return std::nullopt;
    return readme_section(*readme_read, repo, shown.link, path, caches, whole);
  };

  if (front) {
    const CommitCount counted = count.valid() ? count.get() : commit_count(repo_dir, commit, caches.commit_counts);
    whole.cut_if(counted.cut);
    append_repobar(page, repo_html, shown, *refs, counted.count);
    page += "<div class=\"panes\">";
    whole.cut_if(!render_reviews_pane(page, view, repo, repo_dir));
    page += "<section class=\"pane pane-files\"><h2>";
    page += std::to_string(total);
    page += total == 1 ? " entry" : " entries";
    page += " <span class=\"mono muted\">";
    page += escape_html(commit.substr(0, 12));
    page += "</span></h2>";
    if (!shown_entries.empty()) {
      write_listing_table(page, repo, shown.link, shown_entries, last_commits, ListingForm::FrontPage, now);
      if (shown_entries.size() < total) append_left_out_note(page, shown_entries.size(), total);
      if (listing->cut) append_cut_note(page);
    } else {
      page += "<p class=\"lede\">This revision has no files in it. The commit exists; its tree is empty.</p>";
      append_next_callout(page, "Try another branch from the history above, or push a commit that adds something.");
    }
    page += "</section><section class=\"pane pane-content\">";
    if (const std::optional<std::string> section = readme()) {
      page += *section;
    } else {
      page += "<p class=\"lede\">No README at this revision. A <code>README.md</code> in the repository root "
              "renders here.</p>";
    }
    page += "</section></div>";
  } else {
    page += "<section>";
    if (!shown_entries.empty()) {
      write_listing_table(page, repo, shown.link, shown_entries, last_commits, ListingForm::Directory, now);
      if (shown_entries.size() < total) append_left_out_note(page, shown_entries.size(), total);
      if (listing->cut) append_cut_note(page);
    } else {
      page += "<p class=\"lede\">Nothing here at this revision. The path is spelled correctly enough to be a path, "
              "but this commit's tree does not contain it.</p>";
      append_next_callout(page, kMissingPathCallout);
    }
    page += "</section>";
    if (const std::optional<std::string> section = readme()) page += *section;
  }
  page += "</main>";
  append_footer(page);

  return whole.page(std::move(page), std::move(etag));
}

}  // namespace orvel
