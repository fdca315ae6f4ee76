#include "oplog/durable_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "common/utf8.h"

namespace orvel {

namespace {

constexpr mode_t kSecretMode = 0600;

struct SplitPath {
  std::optional<std::string> parent;  // "" for a bare file name
  std::string name;
};

// Splits a target into its directory and last component. The empty path and
// the root have no parent; trailing slashes are ignored.
SplitPath split_target(const std::string& target) {
  SplitPath out;
  std::string t = target;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t.empty() || t == "/") return out;
  size_t slash = t.find_last_of('/');
  if (slash == std::string::npos) {
    out.parent = "";
    out.name = t;
    return out;
  }
  std::string parent = t.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  out.parent = parent.empty() ? "/" : parent;
  out.name = t.substr(slash + 1);
  return out;
}

uint64_t wall_clock_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::string temp_sibling(const std::string& parent, const std::string& name) {
  std::string tmp = "." + utf8_lossy(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(wall_clock_nanos());
  if (parent.empty()) return tmp;
  if (parent.back() == '/') return parent + tmp;
  return parent + "/" + tmp;
}

// Creates the secret file; `created` tells whether a file now exists that this call made.
Result<FileHandle, IoError> create_secret(const std::string& path, FileSystem& fs, bool& created) {
  created = false;
  Result<FileHandle, IoError> f = fs.open_file(path, O_WRONLY | O_CREAT | O_EXCL, kSecretMode);
  if (!f) return f;
  created = true;
  if (Status<IoError> s = fs.fchmod(f->fd(), kSecretMode); !s) return Err(std::move(s.error()));
  return f;
}

enum class Mode { Plain, Secret };

Status<IoError> replace(const std::string& target, std::string_view content, Mode mode, FileSystem& fs) {
  SplitPath split = split_target(target);
  if (!split.parent)
    return Err(IoError::custom(IoError::Kind::InvalidInput, "atomic write path has no parent"));
  if (Status<IoError> s = create_dirs(fs, *split.parent, 0777); !s) return s;
  if (split.name.empty() || split.name == "." || split.name == "..")
    return Err(IoError::custom(IoError::Kind::InvalidInput, "atomic write path has no file name"));

  const std::string tmp = temp_sibling(*split.parent, split.name);
  bool created = false;
  Result<FileHandle, IoError> file = mode == Mode::Secret
                                         ? create_secret(tmp, fs, created)
                                         : fs.open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (mode == Mode::Plain) created = file.ok();

  Status<IoError> status = Ok{};
  if (!file) status = Err(std::move(file.error()));
  if (status) status = write_all(fs, file->fd(), content);
  if (status) status = fs.fsync(file->fd());
  // The data is durable once fsync succeeded, so a close error changes nothing.
  if (file) file->reset();
  if (status) status = fs.rename(tmp, target);
  // The temporary name is removed only while this call owns it: a name that
  // was already taken belongs to someone else, and after the rename it is gone.
  if (!status && created) (void)fs.unlink(tmp);
  if (!status) return status;
  // A failure here is reported although the target already holds the new content.
  return fsync_path(split.parent->empty() ? "." : *split.parent, fs);
}

}  // namespace

Status<IoError> durable_replace(const std::string& target, std::string_view content, FileSystem& fs) {
  return replace(target, content, Mode::Plain, fs);
}

Status<IoError> durable_replace_secret(const std::string& target, std::span<const uint8_t, 32> secret,
                                       FileSystem& fs) {
  return replace(target, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                 Mode::Secret, fs);
}

Status<IoError> durable_replace_private(const std::string& target, std::string_view content, FileSystem& fs) {
  return replace(target, content, Mode::Secret, fs);
}

Result<FileHandle, IoError> create_secret_file(const std::string& path, FileSystem& fs) {
  bool created = false;
  return create_secret(path, fs, created);
}

Status<IoError> fsync_path(const std::string& path, FileSystem& fs) {
  Result<FileHandle, IoError> f = fs.open_file(path, O_RDONLY, 0);
  if (!f) return Err(std::move(f.error()));
  if (Status<IoError> s = fs.fsync(f->fd()); !s) return s;
  return f->close();
}

}  // namespace orvel
