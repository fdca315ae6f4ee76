/*
 * Runs git as a child process with a fixed argument prefix and environment, reads its two output
 * streams under a time and a size limit, and turns the end of the run into a value or an error
 * text. A run here goes through spawn_page_git, then collect, then a kill if reading stopped
 * early, then a close of both pipes and a wait. run_git gathers the output, while stream_git hands
 * it to a sink. The revision and branch helpers sit on top and read git's printed text or its exit
 * status.
 */
#include "node/browse/git_runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "common/utf8.h"
#include "node/repos/git_child.h"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

// Every occurrence of `needle` in `text` replaced by `with`.
void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  // An empty needle is found at every position, so the loop would keep inserting and never end.
  if (needle.empty()) return;
  size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), with);
    // Steps over the inserted text; a needle such as "repo" would otherwise be found again inside
    // the word repository without end.
    at += with.size();
  }
}

// The path is decoded the same way as git's text, so a path with invalid bytes can still match
// after both have gained replacement characters. An empty error stream gives an empty text.
std::string failure_text(std::string_view err, const std::filesystem::path& repo) {
  std::string text(trim_unicode_white_space(utf8_lossy(err)));
  replace_all(text, utf8_lossy(repo.native()), "<repository>");
  return text;
}

// The two streams git writes, read together until both end, the deadline
// passes or the output passes the cap.
struct Collected {
  std::string out;
  std::string err;
  GitCut cut = GitCut::None;
  std::optional<int> read_errno;
  bool stopped = false;  // the sink asked for no more
};

// With a sink, standard output goes to it as it arrives (the cap counts
// every byte handed over) instead of into `out`.
Collected collect(GitChild& child, GitLimits limits, const GitSink* sink = nullptr) {
  Collected got;
  size_t streamed = 0;
  // Fixed once for the whole run, so a git that keeps trickling output cannot extend its time.
  const Clock::time_point deadline = Clock::now() + limits.time;
  char buf[65536];
  while (child.out_fd() >= 0 || child.err_fd() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      got.cut = GitCut::TimeLimit;
      return got;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1;
    if (child.out_fd() >= 0) {
      out_slot = static_cast<int>(n);
      fds[n++] = {child.out_fd(), POLLIN, 0};
    }
    if (child.err_fd() >= 0) {
      err_slot = static_cast<int>(n);
      fds[n++] = {child.err_fd(), POLLIN, 0};
    }
    // The wait is clamped to 60,000 ms before it is narrowed to int. A wait that ends with nothing
    // ready leaves revents at 0, so the loop just checks the deadline again: a 150,000 ms limit on
    // a silent git takes waits of 60,000, 60,000 and about 30,000.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      got.read_errno = errno;
      return got;
    }
    for (int slot : {out_slot, err_slot}) {
      // Any event counts, not only POLLIN, because a hang-up or an error is learnt from the read
      // that follows.
      if (slot < 0 || fds[slot].revents == 0) continue;
      const bool is_out = slot == out_slot;
      const ssize_t r = ::read(fds[slot].fd, buf, sizeof buf);
      if (r > 0 && is_out && sink != nullptr) {
        streamed += static_cast<size_t>(r);
        // The piece is handed over before the cap is checked, so the sink can receive up to one
        // buffer more than the cap, and its refusal wins over a cut.
        if (!(*sink)(std::string_view(buf, static_cast<size_t>(r)))) {
          got.stopped = true;
          return got;
        }
        if (streamed > limits.byte_cap) {
          got.cut = GitCut::ByteCap;
          return got;
        }
      } else if (r > 0) {
        std::string& sink = is_out ? got.out : got.err;
        sink.append(buf, static_cast<size_t>(r));
        // Only output beyond the cap is a cut: with a cap of 10, 8 bytes held and 5 read make 13,
        // trimmed to 10 and marked, while exactly 10 stays unmarked.
        if (is_out && sink.size() > limits.byte_cap) {
          sink.resize(limits.byte_cap);
          got.cut = GitCut::ByteCap;
          return got;
        }
        // Standard error is only ever shown as a message: keep its head.
        if (!is_out && sink.size() > limits.byte_cap) sink.resize(limits.byte_cap);
      } else if (r == 0) {
        // At end of stream the closed descriptor drops out of the next round's poll, and once both
        // are closed the loop ends.
        is_out ? child.close_out() : child.close_err();
      } else if (errno != EINTR && errno != EAGAIN) {
        got.read_errno = errno;
        return got;
      }
    }
  }
  return got;
}

}  // namespace

std::chrono::milliseconds page_git_time_limit() {
  static const std::chrono::milliseconds limit = [] {
    const char* text = std::getenv(std::string(kPageGitTimeLimitVariable).c_str());
    if (text == nullptr) return kGitRunTimeLimit;
    const std::string_view value(text);
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole text must be the number: "250ms" parses as 250 but stops at the m, so the default
    // applies, as it does for 0 or 600001.
    if (ec != std::errc() || end != value.data() + value.size() || ms < 1 || ms > kMostPageGitTimeLimit.count()) {
      return kGitRunTimeLimit;
    }
    return std::chrono::milliseconds(ms);
  }();
  return limit;
}

Result<GitChild, std::string> spawn_page_git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                             ChildStream in) {
  GitCommand command;
  // git takes its global options before the subcommand, so the caller's arguments must come after
  // these.
  command.args = {"-c", "core.quotePath=false", "--git-dir", repo.native()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"GIT_PAGER", "cat"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_LITERAL_PATHSPECS", "1"}};
  command.in = in;
  command.out = ChildStream::Capture;
  command.err = ChildStream::Capture;
  Result<GitChild, IoError> spawned = spawn_git_child(command);
  if (!spawned) return Err("spawn git: " + spawned.error().text());
  return std::move(*spawned);
}

Result<GitStreamEnd, std::string> stream_git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                             const GitSink& sink, GitLimits limits) {
  Result<GitChild, std::string> spawned = spawn_page_git(repo, args, ChildStream::Discard);
  if (!spawned) return Err(std::move(spawned.error()));
  GitChild child = std::move(*spawned);
  Collected got = collect(child, limits, &sink);
  const bool stopped_early = got.stopped || got.cut != GitCut::None || got.read_errno.has_value();
  // Must precede the wait, which could otherwise hang on a git that still runs.
  if (stopped_early) child.kill();
  child.close_out();
  child.close_err();
  Result<int, IoError> status = child.wait();
  if (got.read_errno) return Err("read git output: " + IoError::from_errno(*got.read_errno).text());
  // Checked before the exit status, since a killed git's status says nothing about the request.
  if (got.stopped || got.cut != GitCut::None) return GitStreamEnd{got.stopped, got.cut};
  if (!status) return Err("wait for git: " + status.error().text());
  if (*status != 0) return Err(failure_text(got.err, repo));
  return GitStreamEnd{false, GitCut::None};
}

namespace {

// What one git run printed, and how it ended.
struct FinishedGit {
  Collected got;
  Result<int, IoError> status;
};

// Runs git and reads it under `limits`; git is killed when reading stops
// early (a limit or a read error), and always waited for.
Result<FinishedGit, std::string> run_git_to_end(const std::filesystem::path& repo,
                                                const std::vector<std::string>& args, GitLimits limits) {
  Result<GitChild, std::string> spawned = spawn_page_git(repo, args, ChildStream::Discard);
  if (!spawned) return Err(std::move(spawned.error()));
  GitChild child = std::move(*spawned);
  Collected got = collect(child, limits);
  const bool stopped_early = got.cut != GitCut::None || got.read_errno.has_value();
  if (stopped_early) child.kill();
  child.close_out();
  child.close_err();
  Result<int, IoError> status = child.wait();
  if (got.read_errno) return Err("read git output: " + IoError::from_errno(*got.read_errno).text());
  // The status is passed on unjudged because callers read it differently: for run_git 1 is a
  // failure, for is_ancestor it is the answer no.
  return FinishedGit{std::move(got), std::move(status)};
}

}  // namespace

GitOutput run_git(const std::filesystem::path& repo, const std::vector<std::string>& args, GitLimits limits) {
  Result<FinishedGit, std::string> run = run_git_to_end(repo, args, limits);
  if (!run) return Err(std::move(run.error()));
  if (run->got.cut != GitCut::None) return GitBytes{std::move(run->got.out), run->got.cut};
  if (!run->status) return Err("wait for git: " + run->status.error().text());
  if (*run->status != 0) return Err(failure_text(run->got.err, repo));
  return GitBytes{std::move(run->got.out), GitCut::None};
}

GitTextOutput run_git_text(const std::filesystem::path& repo, const std::vector<std::string>& args,
                           GitLimits limits) {
  GitOutput out = run_git(repo, args, limits);
  if (!out) return Err(std::move(out.error()));
  // Decoding follows the cut, so a character split at the cap turns into a replacement character,
  // and the text can outgrow the cap: a stray byte becomes three.
  return GitText{utf8_lossy(out->bytes), out->cut};
}

Result<std::string, std::string> rev_parse_commit(const std::filesystem::path& repo, std::string_view rev) {
  if (rev.starts_with('-')) return Err(std::string("no such revision"));
  GitTextOutput out = run_git_text(repo, {"rev-parse", "--verify", std::string(rev) + "^{commit}"});
  if (!out) return Err(std::move(out.error()));
  if (out->cut != GitCut::None) return Err(std::string("git did not answer in time"));
  std::string_view id = trim_unicode_white_space(out->text);
  if (id.empty()) return Err(std::string("no such revision"));
  return std::string(id);
}

Result<bool, std::string> is_ancestor(const std::filesystem::path& repo, std::string_view ancestor,
                                      std::string_view descendant) {
  // Goes below run_git, which would turn status 1 into an error. The end-of-options argument keeps
  // a name with a leading dash from being read as an option.
  Result<FinishedGit, std::string> run = run_git_to_end(
      repo, {"merge-base", "--is-ancestor", "--end-of-options", std::string(ancestor), std::string(descendant)},
      GitLimits{});
  if (!run) return Err(std::move(run.error()));
  if (run->got.cut != GitCut::None) return Err(std::string("git did not answer in time"));
  if (!run->status) return Err("wait for git: " + run->status.error().text());
  if (*run->status == 0) return true;
  if (*run->status == 1) return false;
  return Err(failure_text(run->got.err, repo));
}

Result<ResolvedRevision, std::string> resolve_revision(const std::filesystem::path& repo, std::string_view rev) {
  if (rev != "HEAD") {
    Result<std::string, std::string> commit = rev_parse_commit(repo, rev);
    if (!commit) return Err(std::move(commit.error()));
    return ResolvedRevision{std::move(*commit), std::nullopt};
  }
  // HEAD's branch is looked up by its own name, never as "HEAD": for an
  // unborn branch git would go on to a ref named refs/heads/HEAD.
  std::optional<std::string> named = head_branch(repo);
  Result<std::string, std::string> first = named ? rev_parse_commit(repo, *named) : rev_parse_commit(repo, "HEAD");
  if (first) return ResolvedRevision{std::move(*first), std::nullopt, std::move(named)};
  // Suppose HEAD names trunk, which has no commit yet, and only main exists. The lookup of trunk
  // fails, and main's commit comes back with fallback_branch set to main and head_branch unset.
  std::optional<std::string> branch = default_branch(repo);
  if (!branch) return Err(std::move(first.error()));
  Result<std::string, std::string> second = rev_parse_commit(repo, *branch);
  if (!second) return Err(std::move(second.error()));
  return ResolvedRevision{std::move(*second), std::move(branch)};
}

namespace {

// The lines of `text`, each trimmed, empty ones dropped.
std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trim_unicode_white_space(text.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    // The last line may lack a line feed. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string> list_branches(const std::filesystem::path& repo, std::string_view prefix) {
  GitTextOutput out = run_git_text(repo, {"for-each-ref", "--format=%(refname:short)", std::string(prefix)});
  if (!out) return {};
  return nonempty_lines(out->text);
}

std::vector<RefTip> list_ref_tips(const std::filesystem::path& repo, std::string_view prefix) {
  GitTextOutput out = run_git_text(
      repo, {"for-each-ref", "--format=%(refname:short)%00%(objectname)%00%(*objectname)", std::string(prefix)});
  if (!out) return {};
  std::vector<RefTip> tips;
  std::string_view text = out->text;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    const size_t a = line.find('\0');
    const size_t b = a == std::string_view::npos ? a : line.find('\0', a + 1);
    if (b != std::string_view::npos) {
      std::string_view name = line.substr(0, a);
      std::string_view object = line.substr(a + 1, b - a - 1);
      std::string_view peeled = line.substr(b + 1);
      // The third field is filled only for annotated tags. The line v1, NUL, aaa, NUL, bbb gives a
      // = 2 and b = 6, so v1 maps to bbb; main, NUL, ccc, NUL has an empty third field and maps to
      // ccc.
      if (!name.empty()) tips.push_back(RefTip{std::string(name), std::string(peeled.empty() ? object : peeled)});
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return tips;
}

std::optional<std::string> pick_default_branch(const std::vector<std::string>& branches) {
  // The wanted names drive the outer loop, so main wins even when master is listed before it.
  for (std::string_view wanted : {"main", "master"}) {
    for (const std::string& b : branches) {
      if (b == wanted) return b;
    }
  }
  for (const std::string& b : branches) {
    if (b != "HEAD") return b;
  }
  return std::nullopt;
}

std::optional<std::string> default_branch(const std::filesystem::path& repo) {
  return pick_default_branch(list_branches(repo, "refs/heads/"));
}

std::optional<std::string> head_branch(const std::filesystem::path& repo) {
  // With -q a detached HEAD gives a nonzero exit and no message, which run_git reports as a
  // failure and this function as nothing.
  GitTextOutput out = run_git_text(repo, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (!out || out->cut != GitCut::None) return std::nullopt;
  std::string_view name = trim_unicode_white_space(out->text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace orvel
