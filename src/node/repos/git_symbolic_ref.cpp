#include "node/repos/git_symbolic_ref.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/git_names.h"
#include "common/io_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "node/repos/git_child.h"

namespace orvel {
namespace {

// A symbolic ref's file: "ref:", white space, a ref name, a line feed.
constexpr size_t kMostSymbolicRefBytes = 4 + 16 + kMaxRefNameBytes + 2;

// Whether `ref` is a path of components git could keep as files below the
// repository (no empty, "." or ".." component, no NUL).
bool path_of_components(std::string_view ref) {
  if (ref.empty() || ref.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = ref.find('/', start);
    const std::string_view piece = ref.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string errno_text(int code) { return IoError::from_errno(code).text(); }

// The target in a loose ref's bytes, as git reads them: "ref:" then white
// space, the name up to the end of the line, trailing white space dropped.
std::optional<std::string> target_in(std::string_view text) {
  if (!text.starts_with("ref:")) return std::nullopt;
  text.remove_prefix(4);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

Result<std::optional<std::string>, std::string> ask_git(const std::string& repo_dir, std::string_view ref) {
  Result<GitRun, IoError> run = run_git_child(git_in_repository(
      repo_dir, {"symbolic-ref", "-q", "--end-of-options", std::string(ref)}, ChildStream::Capture,
      ChildStream::Capture));
  if (!run) return Err("git symbolic-ref could not run: " + run.error().text());
  // -q: status 1, silently, for a name that is no symbolic ref (or no ref).
  if (run->exit_code == 1) return std::optional<std::string>();
  if (run->exit_code != 0) {
    return Err("git symbolic-ref exited with status " + std::to_string(run->exit_code) + ": " +
               std::string(trim_unicode_white_space(utf8_lossy(run->err))));
  }
  std::string_view target(run->out);
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.remove_suffix(1);
  if (target.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(target));
}

}  // namespace

Result<std::optional<std::string>, std::string> git_symbolic_ref_target(const std::string& repo_dir,
                                                                        std::string_view ref) {
  if (!path_of_components(ref)) return std::optional<std::string>();
  struct stat st{};
  if (::lstat((repo_dir + "/reftable").c_str(), &st) == 0) return ask_git(repo_dir, ref);

  const std::string path = repo_dir + "/" + std::string(ref);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    // No file of that name (or none there can be): no loose ref, and
    // packed-refs holds no symbolic ones.
    if (code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG) return std::optional<std::string>();
    if (code != ELOOP) return Err("cannot open " + utf8_lossy(ref) + ": " + errno_text(code));
    // A symbolic link: git's older form of a symbolic ref when its text
    // names a ref.
    char link[kMostSymbolicRefBytes];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return Err("cannot read the link " + utf8_lossy(ref) + ": " + errno_text(errno));
    }
    const std::string_view text(link, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof link && text.starts_with("refs/")) {
      return std::optional<std::string>(std::string(text));
    }
    return Err("git keeps " + utf8_lossy(ref) + " as a link to " + utf8_lossy(text) +
               ", which names no ref; the node does not follow it");
  }
  if (::fstat(fd.get(), &st) != 0) return Err("cannot stat " + utf8_lossy(ref) + ": " + errno_text(errno));
  // A directory of refs is no ref of that name.
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>();
  if (!S_ISREG(st.st_mode)) return Err(utf8_lossy(ref) + " is not a regular file, so it is no ref git can read");

  // Only the first bytes: enough for a symbolic ref's whole text, and for
  // any other ref to show it is none.
  char bytes[kMostSymbolicRefBytes + 1];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("cannot read " + utf8_lossy(ref) + ": " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const std::string_view text(bytes, got);
  std::optional<std::string> target = target_in(text);
  if (!target) return std::optional<std::string>();
  if (got == sizeof bytes) return Err("the symbolic ref " + utf8_lossy(ref) + " is longer than any ref name");
  if (target->empty()) return Err("the symbolic ref " + utf8_lossy(ref) + " names no ref");
  return std::optional<std::string>(std::move(*target));
}

}  // namespace orvel
