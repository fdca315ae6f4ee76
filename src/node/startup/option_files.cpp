/*
 * Opens each file the options name with the access its table row calls for, then looks at the open
 * descriptor, so a wrong path, type or permission is found without creating or changing the file.
 * One table drives both walks: the check, which stops at the first refusal, and the list of files
 * the node may write. Both skip the same rows when --keys-file is not given, so a path is never
 * listed as written when the check passed it over.
 */
#include "node/startup/option_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvel {

namespace {

// One row of the table below; its use decides the open flags, whether absence is accepted and
// whether the path counts as written.
struct FileOption {
  std::string_view name;
  OptionFileUse use;
  bool needs_keys_file;  // without --keys-file the option has no effect
};

// In the order the start-up reaches them (serving_start.cpp, feature_steps.cpp).
constexpr FileOption kFileOptions[] = {
    {"--keys-file", OptionFileUse::Read, true},
    {"--reviewer-conflict-graph", OptionFileUse::Read, true},
    {"--newcomer-audit", OptionFileUse::ReadWrite, true},
    {"--newcomer-adjudications", OptionFileUse::ReadWrite, true},
    {"--review-adjudications", OptionFileUse::ReadWrite, true},
    {"--journal", OptionFileUse::Written, true},
    {"--hooks-file", OptionFileUse::Read, true},
    {"--reviewers-file", OptionFileUse::Read, true},
    {"--protected-refs", OptionFileUse::Read, true},
    {"--ci-command", OptionFileUse::Read, true},
    {"--acl-file", OptionFileUse::Read, false},
    {"--accounts-file", OptionFileUse::ReadWrite, false},
    {"--ssh-authorized-keys", OptionFileUse::Written, false},
    {"--ssh-handoff", OptionFileUse::Written, false},
    {"--request-log", OptionFileUse::Written, false},
};

std::string refusal(std::string_view option, const std::string& path, std::string_view what) {
  return std::string(option) + " " + path + ": " + std::string(what);
}

std::string_view permission_hint(OptionFileUse use) {
  switch (use) {
    case OptionFileUse::Read: return "permission denied; the node must be able to read it";
    case OptionFileUse::Written: return "permission denied; the node must be able to write it";
    case OptionFileUse::ReadWrite: return "permission denied; the node must be able to read and write it";
  }
  return "permission denied";
}

// Neither O_CREAT nor O_TRUNC may be added here: the check must leave an absent file absent and an
// existing one with its content.
int open_flags(OptionFileUse use) {
  // Non-blocking, so that a FIFO or a device is looked at and refused rather
  // than waited on.
  const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (use) {
    case OptionFileUse::Read: return O_RDONLY | common;
    case OptionFileUse::Written: return O_WRONLY | common;
    case OptionFileUse::ReadWrite: return O_RDWR | common;
  }
  return O_RDONLY | common;
}

}  // namespace

Status<std::string> check_option_file(std::string_view option, const std::string& path, OptionFileUse use,
                                      FileSystem& fs) {
  constexpr std::string_view kNotRegular = "not a regular file; name the file itself";
  if (path.empty()) return Err(std::string(option) + " needs a path, not an empty value");
  // The mode is 0 because these flags never create a file.
  Result<FileHandle, IoError> file = fs.open_file(path, open_flags(use), 0);
  if (!file) {
    const IoError& e = file.error();
    switch (e.kind) {
      case IoError::Kind::NotFound:
        // The node creates a file it writes; one it only reads must be there.
        if (use != OptionFileUse::Read) return Ok{};
        return Err(refusal(option, path, "no such file"));
      case IoError::Kind::PermissionDenied: return Err(refusal(option, path, permission_hint(use)));
      case IoError::Kind::IsADirectory: return Err(refusal(option, path, kNotRegular));
      case IoError::Kind::NotADirectory:
        return Err(refusal(option, path, "no such file (a part of the path is not a directory)"));
      default:
        // A FIFO opened for writing with no reader, among others.
        if (e.os_code == ENXIO) return Err(refusal(option, path, kNotRegular));
        return Err(refusal(option, path, e.text()));
    }
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Err(refusal(option, path, IoError::from_errno(errno).text()));
  // The open alone proves too little: a directory opens with O_RDONLY, and so does a device such
  // as /dev/null. Asking the descriptor, not the path again, judges the very file that was opened.
  if (!S_ISREG(st.st_mode)) return Err(refusal(option, path, kNotRegular));
  return Ok{};
}

Status<std::string> check_option_files(OptionArgs options, FileSystem& fs) {
  const bool keys_file = has_option(options, "--keys-file");
  for (const FileOption& option : kFileOptions) {
    // With `--journal j` and no --keys-file, j is not looked at, even if it is a directory.
    if (option.needs_keys_file && !keys_file) continue;
    std::optional<std::string> path = option_value(options, option.name);
    if (!path) continue;
    if (Status<std::string> s = check_option_file(option.name, *path, option.use, fs); !s) return s;
  }
  return Ok{};
}

// The colon and space are part of the match: for path `k`, the error `k: bad line` stays as it is,
// while `keys: bad line` becomes `k: keys: bad line`.
std::string named_by_option(std::string_view option, const std::string& path, std::string error) {
  if (!error.starts_with(path + ": ")) error = path + ": " + error;
  return std::string(option) + " " + error;
}

// Paths come back as given, in table order. `--request-log r --journal j --acl-file a` yields only
// r; adding --keys-file yields j, then r. The ACL file is only read, so it is left out.
std::vector<std::string> option_files_written(OptionArgs options) {
  const bool keys_file = has_option(options, "--keys-file");
  std::vector<std::string> paths;
  for (const FileOption& option : kFileOptions) {
    if (option.use == OptionFileUse::Read || (option.needs_keys_file && !keys_file)) continue;
    if (std::optional<std::string> path = option_value(options, option.name)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace orvel
