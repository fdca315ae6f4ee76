#include "node/browse/commit_pages.h"

#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "node/browse/browse_pages.h"
#include "node/browse/git_runner.h"
#include "node/browse/page_validator.h"
#include "node/browse/patch_render.h"
#include "node/browse/repo_header.h"
#include "node/browse/text_lines.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

constexpr std::string_view kLogFormat = "--format=%H%x1f%an%x1f%aI%x1f%s";
constexpr std::string_view kHeaderFormat = "--format=%H%x1f%an%x1f%aI%x1f%s%x1f%b";
// The header of the commit page's one run: the fields the page shows, then
// 0x01 to end it (no subject holds a NUL, so 0x01 and NUL never occur in it).
constexpr std::string_view kOneRunFormat = "--format=%H%x1f%an%x1f%aI%x1f%s%x1f%x01";

// The fields of a line split at every 0x1F.
std::vector<std::string_view> unit_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = line.find('\x1f', pos);
    if (sep == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, sep - pos));
    pos = sep + 1;
  }
}

std::string_view first_bytes(std::string_view text, std::size_t n) { return text.substr(0, n); }

// Output cut mid-stream may end in half a line; keep whole lines only.
std::string_view whole_lines(const GitText& out) {
  if (out.cut == GitCut::None) return out.text;
  const std::size_t nl = out.text.rfind('\n');
  return nl == std::string::npos ? std::string_view() : std::string_view(out.text).substr(0, nl + 1);
}

void finish_page(std::string& page) {
  page.append("</section></main><footer>").append(kPageFooter).append("</footer></body></html>");
}

void append_commit_row(std::string& page, std::string_view repo, std::string_view line) {
  const std::vector<std::string_view> f = unit_fields(line);
  if (f.size() < 4) return;
  const std::string_view hash = f[0];
  const std::string_view date = f[2];
  const std::size_t t = date.find('T');
  page.append("<tr><td class=\"mono\"><a href=\"/r/").append(escape_html(repo)).append("/commit/");
  page.append(escape_html(hash)).append("\">").append(escape_html(first_bytes(hash, 12))).append("</a></td>");
  page.append("<td>").append(escape_html(f[3])).append("</td>");
  page.append("<td class=\"muted\">").append(escape_html(f[1])).append("</td>");
  page.append("<td class=\"muted mono\">");
  page.append(escape_html(t == std::string_view::npos ? date : date.substr(0, t))).append("</td></tr>");
}

}  // namespace

BrowsePage render_commits_page(const std::filesystem::path& repo_dir, const BrowseRoute::Commits& route,
                               const BrowseContext& ctx) {
  const RequestChrome notice_chrome = request_chrome_for(ctx);
  const std::string max_count = "--max-count=" + std::to_string(kCommitsShown + 1);
  // One run resolves the revision and lists its commits: the first line is
  // the commit itself. A revision that run cannot take (a HEAD naming no
  // branch, a name git refuses) is resolved on its own, for the fallback and
  // for git's own error text.
  std::optional<ResolvedRevision> resolved;
  std::optional<GitTextOutput> log;
  if (!route.rev.starts_with('-')) {
    GitTextOutput direct =
        run_git_text(repo_dir, {"log", max_count, std::string(kLogFormat), route.rev + "^{commit}", "--"});
    if (direct) {
      const std::string_view first = std::string_view(direct->text).substr(0, direct->text.find('\x1f'));
      if (first.size() >= 40 && first.find('\n') == std::string_view::npos) {
        resolved = ResolvedRevision{std::string(first), std::nullopt};
        log = std::move(direct);
      }
    }
  }
  if (!resolved) {
    auto slow = resolve_revision(repo_dir, route.rev);
    if (!slow) return render_no_such_revision(route.repo, route.rev, slow.error(), notice_chrome);
    resolved = std::move(*slow);
    log = run_git_text(repo_dir, {"log", max_count, std::string(kLogFormat), resolved->commit});
    if (!*log) return render_no_such_revision(route.repo, route.rev, log->error(), notice_chrome);
  }
  const std::string& commit = resolved->commit;
  const ShownRevision shown = shown_revision(repo_dir, route.rev, *resolved);
  const std::vector<std::string_view> lines = split_text_lines(whole_lines(**log));

  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = route.repo;
  chrome.rev = shown.link;
  std::string page = begin_page(route.repo + ": commits", chrome);
  render_repo_header(page, RepoHeader{route.repo, shown, commit, "", "commits", ctx.base_url});
  page.append(
      "<section><table><thead><tr><th>commit</th><th>subject</th><th>author</th><th>when</th></tr></thead><tbody>");
  for (std::size_t i = 0; i < lines.size() && i < kCommitsShown; ++i) append_commit_row(page, route.repo, lines[i]);
  page.append("</tbody></table>");
  if (lines.size() > kCommitsShown) {
    page.append("<p class=\"muted\">\u2026 only the latest ").append(std::to_string(kCommitsShown));
    page.append(" commits are shown. Clone /").append(escape_html(route.repo)).append(".git for the full history.</p>");
  } else if ((*log)->cut != GitCut::None) {
    page.append("<p class=\"muted\">\u2026 the list stops early: ");
    page.append((*log)->cut == GitCut::TimeLimit ? "git took longer than this page waits"
                                              : "git printed more than this page reads");
    page.append(". Clone /").append(escape_html(route.repo)).append(".git for the full history.</p>");
  }
  finish_page(page);
  // A list cut by the clock is not this page's lasting content: no validator,
  // so a later complete answer is never replaced by a 304.
  if ((*log)->cut == GitCut::TimeLimit) return BrowsePage{std::move(page), std::nullopt, 200};
  return BrowsePage{std::move(page), page_etag(commit, "commits\x1f" + shown.label, notice_chrome, ctx.base_url), 200};
}

BrowsePage render_commit_page(const std::filesystem::path& repo_dir, const BrowseRoute::Commit& route,
                              const BrowseContext& ctx) {
  const RequestChrome notice_chrome = request_chrome_for(ctx);
  GitLimits patch_limits;
  patch_limits.byte_cap = kPatchReadByteCap;
  // One run gives the header and the patch: the header ends at the byte 0x01
  // and the NUL that -z puts after the format; what follows, less the one
  // line feed git writes after a header, is what `--format=` alone prints.
  // Resolved as a commit (^{commit}): a tree or blob id is no commit page.
  std::optional<GitTextOutput> patch;
  std::string header_text;
  if (!route.oid.starts_with('-')) {
    GitTextOutput both = run_git_text(
        repo_dir, {"show", "--numstat", "--patch", "-z", std::string(kOneRunFormat), route.oid + "^{commit}", "--"},
        patch_limits);
    const size_t end = both ? both->text.find(std::string_view("\x01\0", 2)) : std::string::npos;
    if (end != std::string::npos) {
      header_text = both->text.substr(0, end);
      size_t from = end + 2;
      if (from < both->text.size() && both->text[from] == '\n') ++from;
      both->text.erase(0, from);
      patch = std::move(both);
    }
  }
  if (!patch) {
    const auto commit = rev_parse_commit(repo_dir, route.oid);
    if (!commit) return render_no_such_revision(route.repo, route.oid, commit.error(), notice_chrome);
    const auto header = run_git_text(repo_dir, {"show", "--no-patch", std::string(kHeaderFormat), *commit});
    if (!header) return render_no_such_revision(route.repo, route.oid, header.error(), notice_chrome);
    header_text = header->text;
    std::string hash(trim_unicode_white_space(unit_fields(header_text)[0]));
    patch = run_git_text(repo_dir, {"show", "--numstat", "--patch", "-z", "--format=", hash.empty() ? *commit : hash},
                         patch_limits);
    if (hash.empty()) header_text = *commit + header_text;
  }
  const std::vector<std::string_view> f = unit_fields(header_text);
  const std::string hash(trim_unicode_white_space(f[0]));
  const std::string_view author = f.size() > 1 ? f[1] : std::string_view();
  const std::string_view date = f.size() > 2 ? f[2] : std::string_view();
  const std::string_view subject = f.size() > 3 ? f[3] : std::string_view();

  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = route.repo;
  chrome.rev = hash;
  std::string page = begin_page(route.repo + ": " + std::string(first_bytes(hash, 12)), chrome);
  render_repo_header(page, RepoHeader{route.repo, ShownRevision{hash, hash}, hash, "", "commit", ctx.base_url});
  page.append("<section><h2>").append(escape_html(subject)).append("</h2>");
  page.append("<p class=\"muted\">").append(escape_html(author)).append(" \u00b7 ").append(escape_html(date));
  page.append("</p>");

  const GitTextOutput& diff = *patch;
  const bool timed_out = diff && diff->cut == GitCut::TimeLimit;
  if (diff) {
    render_patch(page, diff->text, "Clone /" + route.repo + ".git and run git show " + hash + " to read it all.",
                 patch_cut_of(diff->cut));
  } else {
    page.append("<p class=\"empty\">").append(escape_html(diff.error())).append("</p>");
  }
  finish_page(page);
  if (timed_out) return BrowsePage{std::move(page), std::nullopt, 200};
  return BrowsePage{std::move(page), page_etag(hash, "commit", notice_chrome, ctx.base_url), 200};
}

}  // namespace orvel
