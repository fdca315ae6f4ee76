#include "node/browse/blob_page.h"

#include <limits>
#include <string>

#include "common/utf8.h"
#include "node/browse/blob_lines.h"
#include "node/browse/browse_pages.h"
#include "node/browse/git_batch_reader.h"
#include "node/browse/git_runner.h"
#include "node/browse/page_validator.h"
#include "node/browse/repo_header.h"
#include "node/pages/page_shell.h"

namespace orvel {

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

uint64_t parse_git_size(std::string_view text) {
  std::string_view digits = trim_unicode_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

namespace {

void append_too_large(std::string& page, std::string_view size_text) {
  page.append("<p class=\"note\">").append(escape_html(format_byte_size(size_text)));
  page.append(" \u2014 too large to show. Clone the repository to read it.</p>");
}

// The page for a path that the resolved revision does not hold: the
// repository's header with the breadcrumbs of that path, and a notice naming
// it. Status 404 and no validator, as for a revision that does not resolve.
BrowsePage render_missing_path(const BrowseRoute::Blob& route, const BrowseContext& ctx, const ShownRevision& shown,
                               std::string_view commit, std::string_view git_error) {
  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = route.repo;
  chrome.rev = shown.link;
  std::string page = begin_page(route.repo + ": " + route.path, chrome);
  render_repo_header(page, RepoHeader{route.repo, shown, std::string(commit), route.path, "blob", ctx.base_url});
  page.append("<section><p class=\"lede\">Nothing at <code>").append(escape_html(route.path));
  page.append(
      "</code> in this revision. The path is spelled correctly enough to be a path, but this commit's tree does "
      "not contain it.</p>");
  if (!git_error.empty()) page.append("<p class=\"note\">git says: ").append(escape_html(git_error)).append("</p>");
  append_next_callout(page, kMissingPathCallout);
  page.append("</section></main><footer>").append(kPageFooter).append("</footer></body></html>");
  return BrowsePage{std::move(page), std::nullopt, 404};
}

}  // namespace

BrowsePage render_blob_page(const std::filesystem::path& repo_dir, const BrowseRoute::Blob& route,
                            const BrowseContext& ctx) {
  const RequestChrome notice_chrome = request_chrome_for(ctx);
  // One cat-file session answers the revision, the size and the content; a
  // question it cannot answer goes to its own git run, whose error text the
  // page shows.
  GitBatchReader batch(repo_dir);
  const auto resolved = resolve_revision(batch, repo_dir, route.rev);
  if (!resolved) return render_no_such_revision(route.repo, route.rev, resolved.error(), notice_chrome);
  const std::string& commit = resolved->commit;
  const ShownRevision shown = shown_revision(route.rev, *resolved);
  const std::string object = commit + ":" + route.path;

  // One question gives the size and, for a file the page can show, the bytes.
  // The revision resolved, so an object name git cannot find is a path this
  // revision does not hold.
  std::optional<GitObjectInfo> known;
  std::optional<std::string> known_bytes;
  if (auto found = batch.contents(object, kBlobDisplayLimit); found && *found) {
    known = std::move((*found)->info);
    if (!(*found)->too_large) known_bytes = std::move((*found)->bytes);
  } else if (found) {
    return render_missing_path(route, ctx, shown, commit, "");
  }
  std::string size_text;
  if (known) {
    size_text = std::to_string(known->size);
  } else {
    const auto size_out = run_git_text(repo_dir, {"cat-file", "-s", object});
    if (!size_out) return render_missing_path(route, ctx, shown, commit, size_out.error());
    size_text = std::string(trim_unicode_white_space(size_out->text));
  }
  const uint64_t size = parse_git_size(size_text);

  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = route.repo;
  chrome.rev = shown.link;
  std::string page = begin_page(route.repo + ": " + route.path, chrome);
  render_repo_header(page, RepoHeader{route.repo, shown, commit, route.path, "blob", ctx.base_url});
  page.append("<section>");
  bool timed_out = false;
  if (size > kBlobDisplayLimit) {
    append_too_large(page, size_text);
  } else {
    // One byte past the limit is enough to know a file is too large, should
    // the size have read as 0.
    GitLimits limits;
    limits.byte_cap = kBlobDisplayLimit + 1;
    std::optional<GitOutput> read;
    if (known && known->type == "blob" && known_bytes) read = GitBytes{std::move(*known_bytes), GitCut::None};
    // Anything but a blob (a directory asked for as a file) gets git's own
    // refusal from `cat-file blob`.
    if (!read) read = run_git(repo_dir, {"cat-file", "blob", object}, limits);
    const GitOutput& content = *read;
    timed_out = content && content->cut == GitCut::TimeLimit;
    if (!content) {
      page.append(
          "<p class=\"lede\">This revision holds nothing readable at that path. A directory asked for as a file "
          "lands here.</p>");
      page.append("<p class=\"note\">git says: ").append(escape_html(content.error())).append("</p>");
      append_next_callout(page,
                          "Use the breadcrumb above to walk to it as a directory, or check the spelling against the "
                          "listing it came from.");
    } else if (content->bytes.size() > kBlobDisplayLimit) {
      append_too_large(page, size_text);
    } else if (looks_binary(content->bytes)) {
      page.append("<p class=\"note\">Binary file, ").append(escape_html(format_byte_size(size_text))).append(".</p>");
    } else {
      list_blob_text(page, utf8_lossy(content->bytes));
      if (timed_out) {
        page.append("<p class=\"note\">git took longer than this page waits; the file is shown only as far as it was "
                    "read. Clone the repository to read it.</p>");
      }
    }
  }
  page.append("</section></main><footer>").append(kPageFooter).append("</footer></body></html>");
  // A file cut by the clock is not this page's lasting content: no validator.
  PageWhole whole;
  whole.cut_if(timed_out);
  std::string key = "blob\x1f" + shown.label + "\x1f" + route.path;
  return whole.page(std::move(page), page_etag(commit, key, notice_chrome, ctx.base_url));
}

}  // namespace orvel
