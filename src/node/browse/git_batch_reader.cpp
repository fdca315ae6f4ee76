#include "node/browse/git_batch_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/file_text.h"
#include "common/sigpipe_guard.h"
#include "node/browse/browse_route.h"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

// "<oid> <type> <size>"; nothing when the line has another shape.
std::optional<GitObjectInfo> parse_info_line(std::string_view line) {
  const size_t a = line.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  GitObjectInfo info{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)), 0};
  const std::string_view size = line.substr(b + 1);
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), info.size);
  if (ec != std::errc() || end != size.data() + size.size() || info.oid.empty() || info.type.empty()) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

GitBatchReader::GitBatchReader(std::filesystem::path repo, GitLimits limits)
    : repo_(std::move(repo)), limits_(limits), deadline_(Clock::now() + limits.time) {}

GitBatchReader::~GitBatchReader() {
  if (!child_) return;
  // End of input ends git; one that does not go is killed.
  child_->close_in();
  if (failed_) child_->kill();
  child_->close_out();
  child_->close_err();
  (void)child_->wait();
}

std::string GitBatchReader::fail(std::string text) {
  if (!failed_) failed_ = text;
  if (child_) child_->kill();
  return text;
}

bool GitBatchReader::fill(size_t n) {
  char buf[65536];
  while (buffered_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{child_->out_fd(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::read(child_->out_fd(), buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(r));
  }
  return true;
}

Result<std::optional<GitObjectInfo>, std::string> GitBatchReader::ask(std::string_view command,
                                                                      std::string_view name) {
  if (failed_) return Err(*failed_);
  if (name.find('\n') != std::string_view::npos) return Err(std::string("an object name holding a line feed"));
  if (!child_) {
    Result<GitChild, std::string> spawned = spawn_page_git(repo_, {"cat-file", "--batch-command"}, ChildStream::Capture);
    if (!spawned) return Err(fail(std::move(spawned.error())));
    child_ = std::move(*spawned);
  }
  std::string line(command);
  line += ' ';
  line += name;
  line += '\n';
  {
    SigpipeGuard sigpipe;
    std::string_view left = line;
    while (!left.empty()) {
      const ssize_t w = ::write(child_->in_fd(), left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w < 0 && errno == EPIPE) sigpipe.note_epipe();
        return Err(fail("git cat-file stopped reading its commands"));
      }
      left.remove_prefix(static_cast<size_t>(w));
    }
  }
  size_t nl;
  while ((nl = buffered_.find('\n')) == std::string::npos) {
    if (!fill(buffered_.size() + 1)) return Err(fail("git cat-file did not answer"));
  }
  const std::string header = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  // "<name> missing" (or "ambiguous"): the name ends the line before the word.
  if (header.size() > name.size() && header.starts_with(name) && header[name.size()] == ' ' &&
      header.find(' ', name.size() + 1) == std::string::npos) {
    return std::optional<GitObjectInfo>();
  }
  std::optional<GitObjectInfo> info = parse_info_line(header);
  if (!info) return Err(fail("git cat-file answered out of shape"));
  return info;
}

Result<std::optional<GitObjectInfo>, std::string> GitBatchReader::info(std::string_view name) {
  return ask("info", name);
}

Result<std::optional<GitObject>, std::string> GitBatchReader::contents(std::string_view name, size_t max_bytes) {
  Result<std::optional<GitObjectInfo>, std::string> info = ask("contents", name);
  if (!info) return Err(std::move(info.error()));
  if (!*info) return std::optional<GitObject>();
  const uint64_t size = (*info)->size;
  if (size > max_bytes || size > limits_.byte_cap) {
    fail("the object is larger than the page reads");
    return std::optional<GitObject>(GitObject{std::move(**info), {}, true});
  }
  // One allocation of the object's size: the buffer is grown to it before
  // reading and, when it holds just the object and its line feed (it does:
  // one command is asked at a time), handed over whole.
  const size_t whole = static_cast<size_t>(size) + 1;
  if (buffered_.capacity() < whole) buffered_.reserve(whole);
  if (!fill(whole)) return Err(fail("git cat-file did not answer"));
  GitObject object{std::move(**info), {}};
  if (buffered_.size() == whole) {
    buffered_.pop_back();
    object.bytes = std::move(buffered_);
    buffered_ = std::string();
  } else {
    object.bytes = buffered_.substr(0, static_cast<size_t>(size));
    buffered_.erase(0, whole);
  }
  return std::optional<GitObject>(std::move(object));
}

namespace {

// The branch a bare repository's HEAD file names ("ref: refs/heads/<name>\n"),
// read without starting git; nothing for any other form (detached, another
// ref namespace, an unreadable file), which resolve_revision then asks git
// about.
std::optional<std::string> head_file_branch(const std::filesystem::path& repo_dir) {
  FileReadOptions small;
  small.max_bytes = 4096;
  Result<std::string, IoError> head = read_file_bytes((repo_dir / "HEAD").native(), real_file_system(), small);
  if (!head) return std::nullopt;
  std::string_view text = *head;
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  if (!text.starts_with(kPrefix) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  text.remove_suffix(1);
  if (text.empty() || !check_ref_name(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

Result<ResolvedRevision, std::string> resolve_revision(GitBatchReader& batch, const std::filesystem::path& repo,
                                                       std::string_view rev) {
  if (rev == "HEAD") {
    // HEAD is asked for by its branch's full ref name, never as "HEAD": git's
    // own lookup would go on to a ref named refs/heads/HEAD when HEAD's branch
    // does not exist yet. An unborn branch or another form of HEAD goes to
    // resolve_revision, which falls back to the default branch.
    std::optional<std::string> branch = head_file_branch(repo);
    if (!branch) return resolve_revision(repo, rev);
    Result<std::optional<GitObjectInfo>, std::string> info = batch.info("refs/heads/" + *branch + "^{commit}");
    if (info && *info && (*info)->type == "commit") {
      return ResolvedRevision{std::move((*info)->oid), std::nullopt, std::move(branch)};
    }
    return resolve_revision(repo, rev);
  }
  if (!rev.empty() && !rev.starts_with('-')) {
    Result<std::optional<GitObjectInfo>, std::string> info = batch.info(std::string(rev) + "^{commit}");
    if (info && *info && (*info)->type == "commit") return ResolvedRevision{std::move((*info)->oid), std::nullopt};
  }
  return resolve_revision(repo, rev);
}

}  // namespace orvel
