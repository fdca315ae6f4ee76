// The one git runner of the repository pages and the search endpoint.
//
// Every run is `git -c core.quotePath=false --git-dir <repo> <args...>` with an
// explicit argument list (no shell), standard input closed, and the cleaned
// environment of node/repos/git_child.h plus GIT_PAGER=cat,
// GIT_OPTIONAL_LOCKS=0 (reads take no optional locks) and
// GIT_LITERAL_PATHSPECS=1 (a path from an address is always the file of that
// name, never a pattern or a magic pathspec). Standard output and standard
// error are read concurrently.
//
// Every run is bounded, so no address can make a page read without end:
//   - kGitRunTimeLimit: past it git is killed and what it wrote so far is
//     kept, marked GitCut::TimeLimit;
//   - kGitOutputByteCap: reading stops at that many bytes of standard output,
//     git is killed, and the output is marked GitCut::ByteCap.
// A cut output is a success: the page shows what it has and says it was cut.
// Callers that need a complete answer (rev_parse_commit) treat a cut as a
// failure. Nothing is cached between calls; any thread may call.
//
//   run_git_text(repo, {"log", "--max-count=101", "--format=%H", oid})
//     -> GitText{"<id>\n<id>\n…", GitCut::None}   or   Err("fatal: bad object …")
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/repos/git_child.h"

namespace orvel {

// The time one page's git run may take.
inline constexpr std::chrono::milliseconds kGitRunTimeLimit{10'000};
// The most standard output one run reads (8 MiB).
inline constexpr size_t kGitOutputByteCap = size_t{8} << 20;

// The environment variable a test sets to give the node's page git runs
// another time limit, in milliseconds (a whole number from 1 to
// kMostPageGitTimeLimit): shorter, so that a run cut by the clock costs the
// test little time, or longer, so that a parked run outlasts every other
// wait the test looks at. Read once, at the first call; unset or anything
// else leaves kGitRunTimeLimit. git children never see it (their
// environment drops every ORVEL_* variable).
inline constexpr std::string_view kPageGitTimeLimitVariable = "ORVEL_PAGE_GIT_TIME_LIMIT_MS";
inline constexpr std::chrono::milliseconds kMostPageGitTimeLimit{600'000};
// The time limit in force: kGitRunTimeLimit unless a test set another.
std::chrono::milliseconds page_git_time_limit();

struct GitLimits {
  std::chrono::milliseconds time = page_git_time_limit();
  size_t byte_cap = kGitOutputByteCap;
};

// Why an output is shorter than what git would have written.
enum class GitCut : uint8_t { None, ByteCap, TimeLimit };

struct GitBytes {
  std::string bytes;  // standard output as git wrote it
  GitCut cut = GitCut::None;
};

struct GitText {
  std::string text;  // standard output as UTF-8, invalid sequences as U+FFFD
  GitCut cut = GitCut::None;
};

// Success: git's standard output. Failure: "spawn git: {}" when git cannot be
// started; else git's standard error as UTF-8, trimmed, with the repository
// path written "<repository>" (empty when git said nothing).
using GitOutput = Result<GitBytes, std::string>;
using GitTextOutput = Result<GitText, std::string>;

GitOutput run_git(const std::filesystem::path& repo, const std::vector<std::string>& args, GitLimits limits = {});
GitTextOutput run_git_text(const std::filesystem::path& repo, const std::vector<std::string>& args,
                           GitLimits limits = {});

// Starts git with run_git's fixed arguments and environment, standard output
// and error as pipes and standard input as asked (Capture: a pipe the caller
// writes). Every git process of the pages starts here, the long-lived
// sessions (git_batch_reader.h) included; the caller reads, kills and reaps.
Result<GitChild, std::string> spawn_page_git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                             ChildStream in);

// Takes each piece of standard output as git writes it; false stops the run.
using GitSink = std::function<bool(std::string_view)>;
struct GitStreamEnd {
  bool stopped = false;      // the sink asked for no more; git was killed
  GitCut cut = GitCut::None;  // the limits ended it (byte_cap counts every byte handed over)
};
// run_git for output that is read as it comes and may be left unread: a walk
// that has found what it looks for stops git there. A stopped or cut run is a
// success; a failure has run_git's texts.
Result<GitStreamEnd, std::string> stream_git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                             const GitSink& sink, GitLimits limits = {});

// The full commit id `rev` names (`rev^{commit}`, so a tag gives its commit);
// "no such revision" for a revision beginning with '-' (git is not run).
Result<std::string, std::string> rev_parse_commit(const std::filesystem::path& repo, std::string_view rev);

// Whether the commit `ancestor` is reachable from the commit `descendant`
// (`git merge-base --is-ancestor`): git's exit status 0 is yes and 1 is no;
// any other end is a failure, with run_git's texts ("git did not answer in
// time" for a run the time limit ended).
Result<bool, std::string> is_ancestor(const std::filesystem::path& repo, std::string_view ancestor,
                                      std::string_view descendant);

struct ResolvedRevision {
  std::string commit;
  // Set when "HEAD" did not resolve and the default branch was used instead.
  std::optional<std::string> fallback_branch;
  // Set when "HEAD" resolved through the branch it names (head_branch).
  std::optional<std::string> head_branch = std::nullopt;
};
// rev_parse_commit, except for "HEAD": a symbolic HEAD is resolved through
// the branch it names (git's own lookup of "HEAD" would try refs/heads/HEAD
// next when that branch does not exist yet), and a HEAD naming a branch
// nobody pushed falls back to default_branch; the first failure is kept when
// there is no branch at all. A detached HEAD is its commit.
Result<ResolvedRevision, std::string> resolve_revision(const std::filesystem::path& repo, std::string_view rev);

// The short names of the refs under `prefix` ("refs/heads/", "refs/tags/"), in
// git's order; empty when git fails.
std::vector<std::string> list_branches(const std::filesystem::path& repo, std::string_view prefix);

// A ref with the commit it points to (an annotated tag peeled to its commit).
struct RefTip {
  std::string name;    // short name
  std::string commit;  // full commit id
};
// list_branches with each ref's commit; empty when git fails.
std::vector<RefTip> list_ref_tips(const std::filesystem::path& repo, std::string_view prefix);

// "main" if listed, else "master", else the first name other than "HEAD" (a
// branch of that name is never a default: git reads the name as HEAD);
// nothing when there is none.
std::optional<std::string> pick_default_branch(const std::vector<std::string>& branches);
// pick_default_branch of the repository's branches.
std::optional<std::string> default_branch(const std::filesystem::path& repo);
// The branch HEAD names when it is symbolic; nothing when detached or unreadable.
std::optional<std::string> head_branch(const std::filesystem::path& repo);

}  // namespace orvel
