/*
 * Writes the handoff text so that a reader of the path finds either the previous file or a
 * complete new one. render_ssh_handoff builds the text; write_ssh_handoff splits the path, makes
 * the parent, fills a secret sibling file and renames it over the target. The sibling must sit in
 * the same directory, since a rename cannot cross file systems.
 */
#include "node/startup/ssh_handoff.h"

#include <unistd.h>

#include <chrono>

#include "oplog/durable_replace.h"

namespace orvel {

std::string render_ssh_handoff(const SshHandoff& h) {
  std::string out =
      "# orvel ssh handoff, rewritten on every start. Not a file to share: the secret line authenticates the "
      "sequencer callback.\n";
  out += "api " + h.listen_scheme + "://127.0.0.1:" + std::to_string(h.port) + "\n";
  out += "secret " + h.internal_token + "\n";
  if (h.acl_path) out += "acl " + *h.acl_path + "\n";
  if (h.accounts_path) out += "accounts " + *h.accounts_path + "\n";
  return out;
}

Status<IoError> write_ssh_handoff(const std::string& path, const SshHandoff& handoff, FileSystem& fs) {
  size_t slash = path.find_last_of('/');
  // Keeps the slash when it is the whole parent: "/x" gives "/" and "x", "a/b" gives "a" and "b",
  // and a bare "x" gives an empty parent, meaning the current directory.
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // An empty name comes from an empty path or one ending in "/".
  if (name.empty() || name == "." || name == "..")
    return Err(IoError::custom(IoError::Kind::InvalidInput, "ssh handoff path has no file name"));
  if (!parent.empty()) {
    if (Status<IoError> made = create_dirs(fs, parent, 0777); !made) return made;
  }

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string tmp_name = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
  std::string tmp = parent.empty() ? tmp_name : (parent == "/" ? "/" : parent + "/") + tmp_name;

  Result<FileHandle, IoError> file = create_secret_file(tmp, fs);
  if (!file) {
    // create_secret_file keeps a file it made but could not restrict.
    if (file.error().kind != IoError::Kind::AlreadyExists) (void)fs.unlink(tmp);
    return Err(std::move(file.error()));
  }
  Status<IoError> status = write_all(fs, file->fd(), render_ssh_handoff(handoff));
  if (status) status = fs.fsync(file->fd());
  if (status) status = file->close();
  file->reset();
  // Reached only once the bytes are written, synced and the file closed; a failure at any step
  // leaves the old file in place and drops the sibling below.
  if (status) status = fs.rename(tmp, path);
  if (!status) (void)fs.unlink(tmp);
  return status;
}

}  // namespace orvel
