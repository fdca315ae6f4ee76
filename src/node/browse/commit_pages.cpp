#include "node/browse/commit_pages.h"

#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "node/browse/browse_pages.h"
#include "node/browse/git_records.h"
#include "node/browse/git_runner.h"
#include "node/browse/page_validator.h"
#include "node/browse/patch_read.h"
#include "node/browse/repo_header.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

// Every field ends at a NUL and so does every record (git_records.h): an
// author name or a subject may hold 0x1F, a tab or a line feed as pushed.
constexpr std::string_view kLogFormat = "--format=%H%x00%an%x00%aI%x00%s";
constexpr std::size_t kLogFields = 4;

std::string_view first_bytes(std::string_view text, std::size_t n) { return text.substr(0, n); }

// Output cut mid-stream may end in half a record; keep whole pieces only.
std::string_view whole_pieces(const GitText& out) {
  if (out.cut == GitCut::None) return out.text;
  const std::size_t nul = out.text.rfind('\0');
  return nul == std::string::npos ? std::string_view() : std::string_view(out.text).substr(0, nul + 1);
}

void finish_page(std::string& page) {
  page.append("</section></main><footer>").append(kPageFooter).append("</footer></body></html>");
}

void append_commit_row(std::string& page, std::string_view repo, const std::vector<std::string_view>& f) {
  const std::string_view hash = f[0];
  const std::string_view date = f[2];
  const std::size_t t = date.find('T');
  page.append("<tr><td class=\"mono\"><a href=\"/r/").append(escape_html(repo)).append("/commit/");
  page.append(escape_html(hash)).append("\">").append(escape_html(first_bytes(hash, 12))).append("</a></td>");
  page.append("<td>").append(escape_html(f[3])).append("</td>");
  page.append("<td class=\"muted\">").append(escape_html(f[1])).append("</td>");
  page.append("<td class=\"when muted mono\">");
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
  // "HEAD" is never asked for this way: git's lookup of it would go on to a
  // ref named refs/heads/HEAD while HEAD's branch does not exist yet.
  if (route.rev != "HEAD" && !route.rev.starts_with('-')) {
    GitTextOutput direct =
        run_git_text(repo_dir, {"log", "-z", max_count, std::string(kLogFormat), route.rev + "^{commit}", "--"});
    if (direct) {
      const std::string_view first = std::string_view(direct->text).substr(0, direct->text.find('\0'));
      if (is_object_id_text(first)) {
        resolved = ResolvedRevision{std::string(first), std::nullopt};
        log = std::move(direct);
      }
    }
  }
  if (!resolved) {
    auto slow = resolve_revision(repo_dir, route.rev);
    if (!slow) return render_no_such_revision(route.repo, route.rev, slow.error(), notice_chrome);
    resolved = std::move(*slow);
  }
  const std::string& commit = resolved->commit;
  const ShownRevision shown = shown_revision(route.rev, *resolved);
  std::optional<std::string> etag = page_etag(commit, "commits\x1f" + shown.label, notice_chrome, ctx.base_url);
  if (!ctx.body_request.wants_body(etag)) return body_omitted_page(std::move(etag), 200);

  if (!log) {
    log = run_git_text(repo_dir, {"log", "-z", max_count, std::string(kLogFormat), commit});
    if (!*log) return render_no_such_revision(route.repo, route.rev, log->error(), notice_chrome);
  }
  const std::vector<std::vector<std::string_view>> lines = split_nul_records(whole_pieces(**log), kLogFields);

  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = route.repo;
  chrome.rev = shown.link;
  std::string page = begin_page(route.repo + ": commits", chrome);
  render_repo_header(page, RepoHeader{route.repo, shown, commit, "", "commits", ctx.base_url});
  page.append(
      "<section><table class=\"stack commits\"><thead><tr><th>commit</th><th>subject</th><th>author</th><th>when</th></tr></thead><tbody>");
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
  PageWhole whole;
  whole.cut_if((*log)->cut == GitCut::TimeLimit);
  return whole.page(std::move(page), std::move(etag));
}

BrowsePage render_commit_page(const std::filesystem::path& repo_dir, const BrowseRoute::Commit& route,
                              const BrowseContext& ctx) {
  const RequestChrome notice_chrome = request_chrome_for(ctx);
  // Resolved as a commit: a tree or blob id is no commit page.
  const std::string wanted = route.oid + "^{commit}";
  auto whole_run = [&] {
    return read_commit_and_patch(repo_dir, kLogFormat, kLogFields, wanted, kPatchReadByteCap,
                                 [](const std::vector<std::string>&) { return true; });
  };
  // A plain GET needs the whole page: one git prints the header and then the
  // diff. A HEAD or a conditional request reads the header alone first (git
  // prints a huge commit's header only once its numstat block is done), and
  // the diff only when its answer needs a body; so does a GET whose one run
  // printed no header within the time limit.
  std::vector<std::string> f;
  std::optional<Result<PatchRead, std::string>> diff;
  if (!ctx.body_request.head && !ctx.body_request.if_none_match) {
    Result<CommitRead, std::string> read = whole_run();
    if (read && read->header.size() == kLogFields && !read->header[0].empty()) {
      f = std::move(read->header);
      diff = std::move(read->diff);
    } else if (read && read->run_cut == PatchReadCut::kTimeLimit) {
      // A second run would wait as long: the page says git took too long.
      PatchRead late;
      late.numstat_cut = PatchReadCut::kTimeLimit;
      late.patch_cut = PatchReadCut::kTimeLimit;
      diff = std::move(late);
    }
  }
  if (f.empty()) {
    const auto header = run_git_text(repo_dir, {"show", "--no-patch", "-z", std::string(kLogFormat), wanted, "--"});
    const std::vector<std::vector<std::string_view>> records =
        header ? split_nul_records(header->text, kLogFields) : std::vector<std::vector<std::string_view>>{};
    if (records.empty() || records.front().empty() || records.front()[0].empty()) {
      // The resolution's own words for what is wrong with the address.
      auto commit = rev_parse_commit(repo_dir, route.oid);
      if (!commit) return render_no_such_revision(route.repo, route.oid, commit.error(), notice_chrome);
      return render_no_such_revision(route.repo, route.oid,
                                     header ? std::string("git printed no commit") : header.error(), notice_chrome);
    }
    f.assign(records.front().begin(), records.front().end());
  }
  // A commit git prints with fields missing shows them empty.
  f.resize(kLogFields);
  const std::string& hash = f[0];
  const std::string& author = f[1];
  const std::string& date = f[2];
  const std::string& subject = f[3];
  std::optional<std::string> etag = page_etag(hash, "commit", notice_chrome, ctx.base_url);
  // The patch is the costly part: a HEAD or a matching If-None-Match needs none of it.
  if (!ctx.body_request.wants_body(etag)) return body_omitted_page(std::move(etag), 200);
  if (!diff) {
    Result<CommitRead, std::string> read = whole_run();
    if (read) {
      diff = std::move(read->diff);
    } else {
      diff = Err(std::move(read.error()));
    }
  }

  PageChrome chrome = page_chrome_for(ctx);
  chrome.repo = route.repo;
  chrome.rev = hash;
  std::string page = begin_page(route.repo + ": " + std::string(first_bytes(hash, 12)), chrome);
  render_repo_header(page, RepoHeader{route.repo, ShownRevision{hash, hash}, hash, "", "commit", ctx.base_url});
  page.append("<section><h2>").append(escape_html(subject)).append("</h2>");
  page.append("<p class=\"muted\">").append(escape_html(author)).append(" \u00b7 ").append(escape_html(date));
  page.append("</p>");

  const bool timed_out = *diff && patch_read_timed_out(**diff);
  if (*diff) {
    render_patch(page, **diff, "Clone /" + route.repo + ".git and run git show " + hash + " to read it all.");
  } else {
    page.append("<p class=\"empty\">").append(escape_html(diff->error())).append("</p>");
  }
  finish_page(page);
  // A patch cut by the clock, or one git could not print just then (the
  // commit itself was read), is of this moment.
  PageWhole whole;
  whole.cut_if(timed_out || !*diff);
  return whole.page(std::move(page), std::move(etag));
}

}  // namespace orvel
