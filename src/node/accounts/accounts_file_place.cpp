/*
 * Checks the path given for the accounts file and follows its links to the real file.
 * place_accounts_file first has link_to_nothing walk the path from the top, so a dangling link is
 * refused before anything is resolved; then it follows links at the last component by hand and
 * derives the retirements path from where they end.
 */
#include "node/accounts/accounts_file_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/io_error.h"
#include "node/accounts/retirements.h"

namespace orvel {

namespace {

// As the kernel's own bound on the links one look-up follows (ELOOP).
constexpr int kMaxLinks = 40;

bool lstat_exists(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

Result<std::string, IoError> link_text(const std::string& path) {
  std::string target(256, '\0');
  ssize_t n = 0;
  // readlink cuts a long target short without an error and adds no terminator, so a full buffer
  // may be a cut one. A 256-byte target fills the first buffer, is read again into 512 bytes and
  // then passes.
  while ((n = ::readlink(path.c_str(), target.data(), target.size())) == static_cast<ssize_t>(target.size())) {
    target.resize(target.size() * 2);
  }
  if (n < 0) return Err(IoError::from_errno(errno));
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

std::optional<DanglingLink> link_to_nothing(const std::string& path) {
  std::string prefix;
  size_t at = 0;
  if (path.starts_with('/')) {
    prefix = "/";
    at = 1;
  }
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) {
      if (!prefix.empty() && !prefix.ends_with('/')) prefix.push_back('/');
      prefix.append(path, at, end - at);
      struct stat st {};
      // Nothing here: nothing below it either, and no link on the way.
      if (!lstat_exists(prefix, st)) return std::nullopt;
      // lstat saw the link itself; stat follows it. Failures other than ENOENT and ENOTDIR do not
      // show that the target is gone, so the walk goes on.
      if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        Result<std::string, IoError> target = link_text(prefix);
        return DanglingLink{prefix, target ? *target : std::string("(unreadable)")};
      }
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return std::nullopt;
}

Result<AccountsFilePlace, std::string> place_accounts_file(const std::string& given) {
  if (std::optional<DanglingLink> nothing = link_to_nothing(given)) {
    const std::string what = nothing->link == given
                                 ? "a link to " + nothing->target
                                 : nothing->link + ", on its way, is a link to " + nothing->target;
    return Err(given + ": " + what +
               ", which does not exist; mount the volume it is on, or restore what it points to from a backup, "
               "before starting: a start never writes a new accounts file in place of one it cannot find. For a "
               "node that has issued no accounts yet, create " +
               (nothing->link == given ? std::string("that file empty") : std::string("that directory")) + " first");
  }
  AccountsFilePlace place{given, given, {}};
  for (int links = 0;; ++links) {
    struct stat st {};
    // A plain missing file ends the loop without an error: the place is then the path reached so
    // far.
    if (!lstat_exists(place.file, st) || !S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return Err(given + ": too many symbolic links");
    Result<std::string, IoError> target = link_text(place.file);
    if (!target) return Err(place.file + ": " + target.error().text());
    const std::filesystem::path to(*target);
    // A relative target counts from the link's own directory: /etc/a.json -> ../vol/b.json gives
    // /etc/../vol/b.json, left unnormalized.
    place.file = to.is_absolute() ? to.string() : (std::filesystem::path(place.file).parent_path() / to).string();
  }
  place.retired = retirements_path_for(place.file);
  return place;
}

}  // namespace orvel
