// The trusted-keys file, the key registry of key names, and allowed_signers.
//
// Trusted-keys file (named by --keys-file, written by the operator), UTF-8:
//   # operators and agents
//   ops 3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c
//   ops/agent  FC51CD8E6218A1A38DA47ED00230F0580816ED13BA3303AC5DEB911548908025
//   d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
// Lines end at LF (a CR before it belongs to the line end) and are trimmed of
// Unicode White_Space at both ends; empty lines and lines starting with '#'
// are skipped. A key line is `<hex>` or `<name> <hex>`: the key field is the
// text after the last white-space character, the name the text before it,
// trimmed again (so a name may hold inner white space). The key field is
// exactly 64 hex digits of either case, a usable Ed25519 public key. A name
// stands on one key line at most; a key may stand on many.
//
// allowed_signers (under <root>/.orvel, read by git for ssh signature checks):
// one line per trusted-keys entry, in file order, the principal being the key
// id and never the name:
//   "{key id} ssh-ed25519 {base64 of the 51-byte key blob}\n"
// e.g. for the key d75a9801...f707511a:
//   "1e-6c31041268f471609c79f5f2dbcc38e4a4ab2f4d416109a4e09fcf50fd0f0062 ssh-ed25519
//    AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea\n"   (one line)
// Each line is 67 + 1 + 12 + 68 + 1 = 149 bytes. The key blob is the SSH wire
// form: uint32 11, "ssh-ed25519", uint32 32, the 32 key bytes; its base64 is
// the standard padded alphabet and, the blob being 51 bytes, has no padding.
//
// Tables read by many threads (the decider's registry) are immutable once
// built and replaced whole through SharedKeyRegistry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "oplog/content_hash.h"

namespace orvel {

// One key line of the trusted-keys file.
struct TrustedKey {
  std::string key_id;               // "1e-" + 64 lower-case hex digits
  std::optional<std::string> name;  // absent for a `<hex>` line; never empty
  std::string public_key;           // the 32 key bytes

  bool operator==(const TrustedKey&) const = default;
};

// The key lines in file order; a key on two lines gives two entries.
using TrustedKeys = std::vector<TrustedKey>;

// Reads and parses the trusted-keys file. Failures are I/O errors: the
// system's error for a file that cannot be opened or read, and InvalidData
// carrying one of these texts, for the first bad line (no line number, no path):
//   "stream did not contain valid UTF-8"
//   "keys file lines are `<hex>` or `<name> <hex>`, 64 hex chars"
//   "keys file binds {name} to more than one key"
//   "BadKey"   (64 hex digits that are not a usable Ed25519 public key)
Result<TrustedKeys, IoError> parse_trusted_keys(const std::filesystem::path& path);

// The same grammar over text already in memory (the file's content).
Result<TrustedKeys, IoError> parse_trusted_keys_text(std::string_view text);

// The keys the accounts store binds (--invite-binds-keys): each live
// account's actor key, named by its channel, and the (channel, key id) pairs
// of the keys revoked accounts had bound. The node keeps them in the accounts
// file and the retirements file beside it; it never writes them into the
// operator's trusted-keys file. The revoked bindings are many (they only
// grow), so the accounts store answers for them through a look-up rather
// than a copy.
class RevokedKeyLookup {
 public:
  virtual ~RevokedKeyLookup() = default;
  // Whether the binding of this key (its 32 bytes) to this channel was revoked.
  virtual bool revoked(std::string_view channel, std::string_view public_key) const = 0;
};

// The revoked bindings as (channel, key id): a set, and the look-up that
// answers for the rest, with how many it answers for (the number only grows,
// so an unchanged number is an unchanged answer).
struct RevokedKeys {
  std::set<std::pair<std::string, std::string>> keys;
  std::shared_ptr<const RevokedKeyLookup> lookup;
  uint64_t lookup_count = 0;

  RevokedKeys() = default;
  RevokedKeys(std::initializer_list<std::pair<std::string, std::string>> listed) : keys(listed) {}
  // `key` is the key line's: its id for the set, its bytes for the look-up.
  bool contains(std::string_view channel, const TrustedKey& key) const;
  // A look-up that answers for no key is as good as none.
  bool operator==(const RevokedKeys& other) const {
    return keys == other.keys && lookup_count == other.lookup_count && (lookup_count == 0 || lookup == other.lookup);
  }
};

struct BoundKeys {
  TrustedKeys live;
  RevokedKeys revoked;
  // Whether the two give the same keys in force.
  bool same_as(const BoundKeys& other) const { return live == other.live && revoked == other.revoked; }
};

// The keys in force: the operator's lines, but a line naming a revoked
// binding's channel with its key, then every live binding the lines do not
// already give. A binding whose channel a line names with another key, or
// whose key a line lists under another name, is left out: the operator's
// file decides, and the account's key then signs nothing.
TrustedKeys keys_in_force(const TrustedKeys& operator_lines, const BoundKeys& bound);

// Hashes a ContentHash with SipHash under a key drawn once per process, so
// that nobody can choose keys that collide in the table.
struct KeyedContentHashHasher {
  size_t operator()(const ContentHash& h) const noexcept;
};

// The key names the decider and the view document consult. Built whole by
// build_key_registry and never changed afterwards; text sets and maps are in
// byte order.
struct KeyRegistry {
  // Key hash -> name, for every named entry; the last line naming a key wins.
  std::unordered_map<ContentHash, std::string, KeyedContentHashHasher> name_of_key;
  // Key id -> operator parts of its names (text before the first '/').
  std::map<std::string, std::set<std::string>> operators_of_key_id;
  // Key id -> all of its names.
  std::map<std::string, std::set<std::string>> names_of_key_id;
  // Key ids that stand only on lines without a name.
  std::set<std::string> unnamed_key_ids;
  // Every name that stands on a key line: the channels the trusted keys own.
  std::set<std::string, std::less<>> names;
  // Operator part of every name (text before the first '/') -> each name
  // bearing it -> the key id on that name's line.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> names_of_operator;
  bool configured = false;           // a trusted-keys file is configured
  bool available = false;            // the file was read and parsed; the maps hold it
  bool attributed_from_log = false;  // attribution comes from the op log, not the file

  // A configured file that could not be read or parsed.
  static KeyRegistry unavailable() {
    KeyRegistry r;
    r.configured = true;
    return r;
  }
  // No keys file configured.
  static KeyRegistry not_configured() { return KeyRegistry{}; }
};

// The registry of a parsed file: configured and available, not from the log.
KeyRegistry build_key_registry(const TrustedKeys& entries);

// The decider's registry, shared between the run loop (which reloads it), the
// sequencer thread (which refreshes and reads it) and request threads (which
// read it for the view document). Readers take a snapshot and use it without
// the lock; writers build a new registry outside the lock and swap it in.
class SharedKeyRegistry {
 public:
  explicit SharedKeyRegistry(KeyRegistry initial)
      : registry_(std::make_shared<const KeyRegistry>(std::move(initial))) {}
  SharedKeyRegistry(const SharedKeyRegistry&) = delete;
  SharedKeyRegistry& operator=(const SharedKeyRegistry&) = delete;

  std::shared_ptr<const KeyRegistry> load() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return registry_;
  }
  // Puts `next` in place of the current registry; the old one lives on until
  // its last reader drops its snapshot.
  void replace(std::shared_ptr<const KeyRegistry> next) {
    if (!next) fatal("a key registry is always present");
    std::lock_guard<std::mutex> hold(mutex_);
    registry_.swap(next);
  }
  void replace(KeyRegistry next) { replace(std::make_shared<const KeyRegistry>(std::move(next))); }

 private:
  // "key names lock": guards `registry_`, the pointer only; the registry it
  // points to is immutable. Held for a pointer copy or swap, never while a
  // registry is built or read.
  mutable std::mutex mutex_;
  std::shared_ptr<const KeyRegistry> registry_;
};

// "ssh-ed25519 " and the standard base64 of the key's 51-byte blob (80 characters).
std::string ssh_ed25519_line(std::string_view public_key);

// The whole content of allowed_signers for the entries.
std::string allowed_signers_content(const TrustedKeys& entries);

// Writes <root>/.orvel/allowed_signers (creating the directory and its
// parents as needed) and returns its path. The file is replaced whole: the
// content goes to a new sibling file that is then renamed over it, so git,
// which may read it at any moment, sees the old or the new file and never a
// truncated one. On failure the previous file is left as it was.
// Runs on the main thread only: the file has one writer.
Result<std::filesystem::path, IoError> write_allowed_signers(const std::filesystem::path& root,
                                                             const TrustedKeys& entries);

}  // namespace orvel
