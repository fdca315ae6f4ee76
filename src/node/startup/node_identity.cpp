/*
 * Loads or makes the node's signing key and holds it against the fingerprint pinned beside it. The
 * key comes first because the fingerprint is derived from it. A missing pin is then written, while
 * one that differs ends the load with an explanation.
 */
#include "node/startup/node_identity.h"

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "common/file_text.h"
#include "common/utf8.h"
#include "oplog/durable_replace.h"
#include "oplog/sodium_init.h"

namespace orvel {

namespace {

// Adds the slash only when it is missing: "data" and "data/" both give "data/node.key", and an
// empty directory gives the bare name.
std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

Result<NodeKeyPair, std::string> load_or_create_key(const std::string& path, FileSystem& fs) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, before another call can overwrite errno.
    int error = errno;
    // Only a key that is not there is made anew; a key that cannot be looked
    // at is still this node's key.
    if (error != ENOENT) return Err(IoError::from_errno(error).text());
    ensure_sodium_initialized();
    std::array<uint8_t, kEd25519SeedBytes> seed;
    randombytes_buf(seed.data(), seed.size());
    // The outcome is looked at only after the wipe below, so a failed write leaves no seed in this
    // buffer either. The derived keys are then dropped, not used unsaved.
    Status<IoError> written = durable_replace_secret(path, seed, fs);
    NodeKeyPair keys = node_signing_key(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
    sodium_memzero(seed.data(), seed.size());
    if (!written) return Err(written.error().text());
    return keys;
  }
  Result<std::string, IoError> seed = read_file_bytes(path, fs);
  if (!seed) return Err(seed.error().text());
  // A seed with a trailing newline (33 bytes) is refused, not trimmed; the bytes read are wiped
  // first.
  if (seed->size() != kEd25519SeedBytes) {
    sodium_memzero(seed->data(), seed->size());
    return Err(std::string("node.key must be 32 bytes"));
  }
  NodeKeyPair keys = node_signing_key(*seed);
  sodium_memzero(seed->data(), seed->size());
  return keys;
}

}  // namespace

Result<NodeIdentity, std::string> load_node_identity(const std::string& data_dir, FileSystem& fs) {
  Result<NodeKeyPair, std::string> keys = load_or_create_key(join(data_dir, "node.key"), fs);
  if (!keys) return Err(std::move(keys.error()));
  NodeIdentity identity{*keys, keys->key_id()};

  const std::string pin_path = join(data_dir, "node.fingerprint");
  Result<std::string, IoError> pinned = read_file_text(pin_path, fs);
  if (!pinned) {
    // Only a missing pin may be written: one that exists but cannot be read may hold another
    // fingerprint, and replacing it would hide the mismatch.
    if (pinned.error().kind != IoError::Kind::NotFound) return Err(pinned.error().text());
    if (Status<IoError> written = durable_replace(pin_path, identity.fingerprint + "\n", fs); !written)
      return Err(written.error().text());
    return identity;
  }
  std::string_view pin = trim_unicode_white_space(*pinned);
  if (pin != identity.fingerprint)
    return Err("node identity changed: " + pin_path + " pins " + std::string(pin) + ", but the loaded key is " +
               identity.fingerprint +
               ". The op log was almost certainly moved without its key. Restore the original key, or if the change "
               "is intended, delete " +
               pin_path + " and accept that the log changes author here.");
  return identity;
}

}  // namespace orvel
