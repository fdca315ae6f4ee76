/*
 * Claims the final name of an export, hands the claim back to the running export, and clears what
 * a killed one left. claim_export_dir works through a marker file, a hold directory, the rename of
 * the hold to the final name, and a staging directory, and notes each step in the ExportClaim so
 * that discard can undo exactly what was made. A later run goes the other way: it lists marker
 * names, tries their locks, parses them with read_marker and compares the recorded FileIdentity
 * with what stands on disk. The marker's lock tells a running export from a dead one, so it has to
 * outlive everything else the claim made.
 */
#include "node/portable/export_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "common/file_system.h"
#include "common/crash_point.h"
#include "common/hex.h"
#include "node/portable/locked_marker.h"

namespace orvel {

namespace {

constexpr std::string_view kMarkerHead = "orvel-export ";
constexpr std::string_view kPlaceholderHead = "placeholder ";

struct StagingDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OpenStagingDir = std::unique_ptr<DIR, StagingDirCloser>;

// Joins without doubling the slash, so "/" and ".x" give "/.x" while "/backup" and ".x" give
// "/backup/.x". An empty parent yields a relative path.
std::string sibling_path(const std::string& parent, std::string_view file) {
  std::string out = parent;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += file;
  return out;
}

// The token of a marker's file name ".{name}.export-{token}.lock"; nothing
// for any other name.
std::optional<std::string> marker_token(std::string_view file, std::string_view name) {
  return marker_file_token(file, "." + std::string(name) + ".export-");
}

// A symbolic link is not followed, so a link to a directory has no identity here and can never
// match a recorded placeholder. A path that is missing or cannot be read gives nullopt as well.
std::optional<FileIdentity> identity_of(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0 ||
      !S_ISDIR(stx.stx_mode))
    return std::nullopt;
  FileIdentity id{makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino), std::nullopt};
  // The mask says whether the file system really supplied a birth time. Without this test an
  // unfilled field would pass for a genuine time and make an unprovable directory look proven.
  if (stx.stx_mask & STATX_BTIME) id.birth = std::make_pair(int64_t{stx.stx_btime.tv_sec}, stx.stx_btime.tv_nsec);
  return id;
}

bool is_real_directory(const std::string& path) { return identity_of(path).has_value(); }

// Whether a directory has the device and inode numbers recorded, whatever its birth.
bool same_number(const std::optional<FileIdentity>& found, const FileIdentity& recorded) {
  return found && found->dev == recorded.dev && found->ino == recorded.ino;
}

struct Marker {
  bool proven = false;  // its first line names its own token
  std::optional<FileIdentity> placeholder;
  bool placeholder_proven = false;  // recorded with its birth time
};

// Reads an open marker. A line cut short by a kill counts as absent.
Marker read_marker(int fd, const std::string& token) {
  // The first line takes 13 + 32 + 1 = 46 bytes and a placeholder line at most 86, so 256 bytes
  // cover both.
  const std::string bytes = read_marker_bytes(fd, 256);
  std::string_view text(bytes);
  Marker out;
  const std::string first = std::string(kMarkerHead) + token + "\n";
  // The token in the file must equal the one in its name, so a file that merely has a marker's
  // name, or a copy under another token, stays unproven.
  if (!text.starts_with(first)) return out;
  out.proven = true;
  text.remove_prefix(first.size());
  // The newline shows the line was written whole. Without it, an inode 3456 cut to "34" would
  // still parse as a number and name the wrong directory.
  if (!text.starts_with(kPlaceholderHead) || text.find('\n') == std::string_view::npos) return out;
  text.remove_prefix(kPlaceholderHead.size());
  const char* end = text.data() + text.size();
  unsigned long long dev = 0, ino = 0;
  auto [after_dev, dev_ec] = std::from_chars(text.data(), end, dev);
  // The end test comes before the dereference, since the number may run up to the last byte read.
  if (dev_ec != std::errc() || after_dev == end || *after_dev != ' ') return out;
  auto [after_ino, ino_ec] = std::from_chars(after_dev + 1, end, ino);
  if (ino_ec != std::errc() || after_ino == end) return out;
  FileIdentity id{static_cast<dev_t>(dev), static_cast<ino_t>(ino), std::nullopt};
  if (*after_ino == '\n') {  // the build before birth times: nothing proves the directory
    out.placeholder = id;
    return out;
  }
  if (*after_ino != ' ') return out;
  std::string_view birth(after_ino + 1, static_cast<size_t>(end - after_ino - 1));
  const size_t nl = birth.find('\n');
  birth = birth.substr(0, nl);
  if (birth != "none") {
    const size_t dot = birth.find('.');
    if (dot == std::string_view::npos) return out;
    int64_t sec = 0;
    uint32_t nsec = 0;
    auto [after_sec, sec_ec] = std::from_chars(birth.data(), birth.data() + dot, sec);
    auto [after_nsec, nsec_ec] = std::from_chars(birth.data() + dot + 1, birth.data() + birth.size(), nsec);
    // Both parts must be consumed entirely, so "12.5x" or "12.5.6" is rejected. Returning here
    // leaves placeholder unset, as if nothing had been recorded.
    if (sec_ec != std::errc() || after_sec != birth.data() + dot || nsec_ec != std::errc() ||
        after_nsec != birth.data() + birth.size() || dot + 1 == birth.size())
      return out;
    id.birth = std::make_pair(sec, nsec);
  }
  out.placeholder = id;
  out.placeholder_proven = id.birth.has_value();
  return out;
}

Status<IoError> record_placeholder(int fd, const FileIdentity& id) {
  std::string birth = "none";
  if (id.birth) {
    char nsec[16];
    // Nine padded digits keep the text a true decimal fraction: 5000000 ns is written "005000000"
    // and read_marker parses it back to 5000000.
    std::snprintf(nsec, sizeof nsec, "%09u", static_cast<unsigned>(id.birth->second));
    birth = std::to_string(id.birth->first) + "." + nsec;
  }
  const std::string line = std::string(kPlaceholderHead) + std::to_string(static_cast<unsigned long long>(id.dev)) +
                           " " + std::to_string(static_cast<unsigned long long>(id.ino)) + " " + birth + "\n";
  // Appending leaves the first line as it was, and that line is what proves the marker.
  if (::lseek(fd, 0, SEEK_END) < 0) return Err(IoError::from_errno(errno));
  return write_all(real_file_system(), fd, line);
}

// Removes the placeholder recorded in a marker when it still stands, empty,
// at the final name. Whether nothing of it is left.
bool remove_placeholder(const std::string& final_dir, const FileIdentity& recorded) {
  std::optional<FileIdentity> at_final = identity_of(final_dir);
  // A missing directory, or one with another identity, means the placeholder is already gone, so
  // there is nothing to do. This also keeps a finished export that was renamed over the
  // placeholder.
  if (!at_final || !(*at_final == recorded)) return true;
  // rmdir refuses a directory with entries, so anything put into the placeholder survives and the
  // result is false.
  return ::rmdir(final_dir.c_str()) == 0 || errno == ENOENT;
}

bool remove_tree(const std::string& path) {
  // Anything but a real directory at the path, a symbolic link included, is left alone and counts
  // as nothing to remove.
  if (!is_real_directory(path)) return true;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

}  // namespace

ExportSiblings export_siblings(const std::string& parent, const std::string& name, const std::string& token) {
  const std::string base = sibling_path(parent, "." + name + ".export-" + token);
  return ExportSiblings{base + std::string(kMarkerLockSuffix), base + ".hold", base};
}

Result<std::string, IoError> new_export_token() {
  uint8_t bytes[kMarkerTokenDigits / 2];
  size_t have = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has until the buffer is full.
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    have += static_cast<size_t>(n);
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void ExportClaim::discard(const std::string& final_dir) {
  // The lock doubles as the sign of a live claim: a default-made claim, or one already discarded
  // or finished, does nothing here, so a second call is harmless.
  if (!lock_) return;
  if (staging_made_) remove_tree(siblings_.staging);
  if (placeholder_) remove_placeholder(final_dir, *placeholder_);
  if (hold_made_) ::rmdir(siblings_.hold.c_str());
  ::unlink(siblings_.lock.c_str());
  // Released only after the unlink. In the other order another run could take the lock while the
  // marker still has its name, and treat this export as killed.
  lock_.reset();
}

void ExportClaim::finish() {
  if (!lock_) return;
  ::unlink(siblings_.lock.c_str());
  lock_.reset();
}

Result<ExportClaim, ClaimFailure> claim_export_dir(const std::string& parent, const std::string& name,
                                                   const std::string& final_dir, FileSystem& fs) {
  auto failed = [](IoError e, bool taken = false) { return Err(ClaimFailure{std::move(e), taken}); };
  Result<std::string, IoError> token = new_export_token();
  if (!token) return failed(std::move(token.error()));
  ExportClaim claim;
  claim.siblings_ = export_siblings(parent, name, *token);
  const ExportSiblings& at = claim.siblings_;
  // A failure below undoes what the claim made before it.
  auto undo = [&claim, &final_dir](IoError e, bool taken = false) {
    claim.discard(final_dir);
    return Err(ClaimFailure{std::move(e), taken});
  };

  Result<UniqueFd, IoError> lock = make_locked_marker(parent, at.lock, std::string(kMarkerHead) + *token + "\n");
  // Nothing is held yet, so there is nothing for undo to remove.
  if (!lock) return failed(std::move(lock.error()));
  claim.lock_ = std::move(*lock);
  crash_point("export-lock-made");

  if (Status<IoError> s = fs.mkdir(at.hold, 0777); !s) return undo(std::move(s.error()));
  claim.hold_made_ = true;
  crash_point("export-hold-made");
  std::optional<FileIdentity> hold = identity_of(at.hold);
  if (!hold) return undo(IoError::from_errno(ENOENT));
  // A rename keeps a directory's inode and birth time, so the identity recorded for the hold is
  // also that of the placeholder. Recording it first means a kill right after the rename still
  // leaves a marker that names it.
  if (Status<IoError> s = record_placeholder(claim.lock_.get(), *hold); !s) return undo(std::move(s.error()));

  // A plain rename would silently replace an empty directory already at the final name, such as
  // one the operator made.
  if (::renameat2(AT_FDCWD, at.hold.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    if (code == EEXIST) return undo(IoError::from_errno(code), true);
    // These two codes mean that the kernel or file system lacks the flag; any other is a real
    // failure of the rename and ends the claim.
    if (code != EINVAL && code != ENOSYS) return undo(IoError::from_errno(code));
    // A file system without a replace-free rename: the placeholder is made
    // in place and recorded once it stands.
    ::rmdir(at.hold.c_str());
    claim.hold_made_ = false;
    // mkdir fails when the name exists, so it too can take the final name without replacing
    // anything.
    if (Status<IoError> s = fs.mkdir(final_dir, 0777); !s) {
      const bool taken = s.error().kind == IoError::Kind::AlreadyExists;
      return undo(std::move(s.error()), taken);
    }
    hold = identity_of(final_dir);
    if (!hold) return undo(IoError::from_errno(ENOENT));
    if (Status<IoError> s = record_placeholder(claim.lock_.get(), *hold); !s) {
      ::rmdir(final_dir.c_str());
      // placeholder_ is not set yet, so discard would not know of the new directory; that is why
      // it is removed directly first.
      return undo(std::move(s.error()));
    }
  }
  // The hold now stands under the final name, so from here discard must look for it there through
  // placeholder_ and not at the hold path.
  claim.hold_made_ = false;
  claim.placeholder_ = *hold;
  crash_point("export-placeholder-made");

  if (Status<IoError> s = fs.mkdir(at.staging, 0777); !s) return undo(std::move(s.error()));
  claim.staging_made_ = true;
  crash_point("export-staging-made");
  return claim;
}

CutExports clear_cut_exports(const std::string& parent, const std::string& name, const std::string& final_dir) {
  CutExports out;
  // Names are collected before anything is removed, because readdir makes no promise about entries
  // that change during the scan.
  std::vector<std::string> markers;
  {
    OpenStagingDir dir(::opendir(parent.c_str()));
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get()))
      if (marker_token(entry->d_name, name)) markers.push_back(entry->d_name);
  }
  for (const std::string& file : markers) {
    const std::string token = *marker_token(file, name);
    const std::string path = sibling_path(parent, file);
    std::optional<OpenedMarker> opened = open_locked_marker(path);
    // A held lock means the export still runs, so its files are not touched.
    if (!opened || opened->held) continue;
    const Marker marker = read_marker(opened->fd.get(), token);
    if (!marker.proven) continue;
    // The marker goes last, so a kill part way leaves it to prove the rest
    // to the next run.
    const ExportSiblings at = export_siblings(parent, name, token);
    bool whole = remove_tree(at.staging);
    // A placeholder the marker cannot prove its own (no birth time) is left,
    // and the marker with it, so that a refusal can name it.
    if (marker.placeholder && marker.placeholder_proven)
      whole = remove_placeholder(final_dir, *marker.placeholder) && whole;
    else if (marker.placeholder && same_number(identity_of(final_dir), *marker.placeholder))
      whole = false;
    // The removal stands left of && so that it runs even when an earlier step failed; a missing
    // hold is the normal case once it was renamed.
    whole = (::rmdir(at.hold.c_str()) == 0 || errno == ENOENT) && whole;
    // The lock is still held during the unlink and is freed when opened goes out of scope at the
    // end of the pass.
    if (whole && ::unlink(path.c_str()) == 0) ++out.cleared;
  }
  return out;
}

namespace {

// The first marker beside `final_dir` for `name` whose lock is held (`held`:
// its export runs) or free, as asked, and whose record `fits` what stands at
// `final_dir` now; its path. A lock taken here is released as it goes.
template <class Fits>
std::optional<std::string> find_marker(const std::string& parent, const std::string& name,
                                       const std::string& final_dir, bool held, Fits fits) {
  // Read once before the scan, so every marker is compared with the same directory. With no
  // directory at the final name no marker can fit.
  std::optional<FileIdentity> at_final = identity_of(final_dir);
  if (!at_final) return std::nullopt;
  OpenStagingDir dir(::opendir(parent.c_str()));
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::optional<std::string> token = marker_token(entry->d_name, name);
    if (!token) continue;
    const std::string path = sibling_path(parent, entry->d_name);
    std::optional<OpenedMarker> opened = open_locked_marker(path);
    if (!opened || opened->held != held) continue;
    // flock is advisory, so a marker locked by a running export can still be read.
    if (fits(read_marker(opened->fd.get(), *token), *at_final)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> export_holding(const std::string& parent, const std::string& name,
                                          const std::string& final_dir) {
  return find_marker(parent, name, final_dir, true, [](const Marker& marker, const FileIdentity& at_final) {
    // The whole identity is compared. Where the file system keeps no birth time both sides have
    // none and the numbers decide, which is enough to name a running export in a refusal, as
    // nothing is removed on this answer.
    return marker.proven && marker.placeholder == at_final;
  });
}

std::optional<std::string> unproven_placeholder_marker(const std::string& parent, const std::string& name,
                                                       const std::string& final_dir) {
  return find_marker(parent, name, final_dir, false, [](const Marker& marker, const FileIdentity& at_final) {
    return marker.proven && marker.placeholder && !marker.placeholder_proven &&
           same_number(at_final, *marker.placeholder);
  });
}

std::vector<std::string> earlier_build_leftovers(const std::string& parent, const std::string& name) {
  std::vector<std::string> out;
  const std::string prefix = "." + name + ".export-";
  OpenStagingDir dir(::opendir(parent.c_str()));
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view file = entry->d_name;
    if (!file.starts_with(prefix)) continue;
    std::string_view digits = file.substr(prefix.size());
    // A process id has at most 10 digits here, so ".x.export-4242" is listed, while a 32-digit
    // token is too long and a ".lock" or ".hold" name has other characters.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    out.push_back(sibling_path(parent, file));
  }
  // readdir gives no fixed order; sorting keeps the list the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_empty_directory(const std::string& path) {
  if (!is_real_directory(path)) return false;
  OpenStagingDir dir(::opendir(path.c_str()));
  // A directory that cannot be opened is reported as not empty, since its contents are unknown.
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
  }
  return true;
}

}  // namespace orvel
