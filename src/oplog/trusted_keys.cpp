/*
 * Turns key lines into the entries, tables and text that signature checks consult. The parser
 * yields a list of TrustedKey, and a scratch KeyRing vets each key on the way. keys_in_force
 * merges such a list with the bindings of accounts into another list of the same type, so
 * build_key_registry and allowed_signers_content take a parsed or a merged list alike. Only
 * write_allowed_signers changes the disk, and it renders the whole content before it opens a file.
 */
#include "oplog/trusted_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base64.h"
#include "common/file_text.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "oplog/channel.h"
#include "oplog/signatures.h"
#include "oplog/sodium_init.h"

namespace orvel {

namespace {

constexpr std::string_view kLineFormat = "keys file lines are `<hex>` or `<name> <hex>`, 64 hex chars";

IoError invalid_data(std::string message) { return IoError::custom(IoError::Kind::InvalidData, std::move(message)); }

// The per-process key of KeyedContentHashHasher.
const unsigned char* hasher_key() {
  // The key has to stay fixed for the life of the process, since a table finds an entry again only
  // if its hash comes out the same. libsodium is initialized before its random generator is used.
  static const auto key = [] {
    ensure_sodium_initialized();
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key.data();
}

}  // namespace

size_t KeyedContentHashHasher::operator()(const ContentHash& h) const noexcept {
  // The codec byte then the digest; digests of the known codecs fit the stack buffer.
  unsigned char small[64];
  std::string large;
  unsigned char* input = small;
  size_t len = 1 + h.digest.size();
  // A 32-byte digest needs 33 bytes here; a longer one moves to the heap string, so the copy below
  // stays in bounds.
  if (len > sizeof small) {
    large.resize(len);
    input = reinterpret_cast<unsigned char*>(large.data());
  }
  input[0] = h.codec;
  std::memcpy(input + 1, h.digest.data(), h.digest.size());
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, input, len, hasher_key());
  uint64_t v;
  std::memcpy(&v, out, sizeof v);
  return static_cast<size_t>(v);
}

Result<TrustedKeys, IoError> parse_trusted_keys_text(std::string_view text) {
  // Checking the whole text first means the decoding loop below meets only complete sequences. A
  // bad byte on the last line is therefore reported ahead of a bad key on the first.
  if (!utf8_valid(text)) return Err(invalid_data("stream did not contain valid UTF-8"));
  // A scratch ring: registration is the point check of each key.
  KeyRing scratch;
  TrustedKeys entries;
  std::set<std::string, std::less<>> names;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;

    std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    // The key field follows the last white-space character.
    size_t key_at = 0;
    size_t space_at = std::string_view::npos;
    // Steps by code point, as white space can take several bytes. For "ops/agent", two spaces and
    // a key, the last space is at 10 and the key starts at 11; the name is cut from the first 10
    // bytes and trimmed to "ops/agent". The line is already trimmed, so a name found this way is
    // never empty.
    for (size_t i = 0; i < trimmed.size();) {
      uint32_t cp;
      size_t n = decode_utf8_at(trimmed, i, cp);
      if (is_unicode_white_space(cp)) {
        space_at = i;
        key_at = i + n;
      }
      i += n;
    }
    std::string_view key_field = trimmed.substr(key_at);
    std::optional<std::string> name;
    if (space_at != std::string_view::npos) name = std::string(trim_unicode_white_space(trimmed.substr(0, space_at)));

    std::optional<std::string> key = hex_decode(key_field);
    if (!key || key->size() != 32) return Err(invalid_data(std::string(kLineFormat)));
    // Only the name is compared, so a repeated name is refused even with the same key, and before
    // the key's point check.
    if (name && names.contains(*name))
      return Err(invalid_data("keys file binds " + *name + " to more than one key"));
    Result<ContentHash, SignatureError> hash = register_key(scratch, *key);
    if (!hash) return Err(invalid_data(hash.error().debug()));
    if (name) names.insert(*name);
    // The name and key bytes are moved out last, after the set and the ring have used them.
    entries.push_back(TrustedKey{digest_text(*hash), std::move(name), std::move(*key)});
  }
  return entries;
}

Result<TrustedKeys, IoError> parse_trusted_keys(const std::filesystem::path& path) {
  Result<std::string, IoError> text = read_file_bytes(path.string());
  if (!text) return Err(std::move(text.error()));
  return parse_trusted_keys_text(*text);
}

bool RevokedKeys::contains(std::string_view channel, const TrustedKey& key) const {
  if (keys.contains({std::string(channel), key.key_id})) return true;
  return lookup && lookup->revoked(channel, key.public_key);
}

TrustedKeys keys_in_force(const TrustedKeys& operator_lines, const BoundKeys& bound) {
  TrustedKeys out;
  out.reserve(operator_lines.size() + bound.live.size());
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> key_ids;
  for (const TrustedKey& line : operator_lines) {
    // Name and key must both match the revoked binding. The skipped line records neither, so a
    // live binding may still claim that channel with a new key.
    if (line.name && bound.revoked.contains(*line.name, line)) continue;
    if (line.name) names.insert(*line.name);
    // Lines without a name count too: a bare key in the file keeps out a live binding of that key.
    key_ids.insert(line.key_id);
    out.push_back(line);
  }
  for (const TrustedKey& key : bound.live) {
    // A line that gives the same binding already stands for it.
    if (!key.name || names.contains(*key.name) || key_ids.contains(key.key_id)) continue;
    // Recorded so that the first of two live bindings sharing a name or a key wins.
    names.insert(*key.name);
    key_ids.insert(key.key_id);
    out.push_back(key);
  }
  return out;
}

KeyRegistry build_key_registry(const TrustedKeys& entries) {
  KeyRegistry registry;
  std::set<std::string> all_key_ids;
  for (const TrustedKey& entry : entries) {
    all_key_ids.insert(entry.key_id);
    if (!entry.name) continue;
    registry.name_of_key.insert_or_assign(ed25519_key_hash(entry.public_key), *entry.name);
    registry.names_of_key_id[entry.key_id].insert(*entry.name);
    registry.names.insert(*entry.name);
    registry.names_of_operator[std::string(operator_of_channel(*entry.name))][*entry.name] = entry.key_id;
  }
  // Names may share an operator part: a key named "ops" and "ops/agent" gets the single operator
  // "ops".
  for (const auto& [key_id, names] : registry.names_of_key_id) {
    std::set<std::string>& operators = registry.operators_of_key_id[key_id];
    for (const std::string& name : names) operators.insert(std::string(operator_of_channel(name)));
  }
  // Runs after all entries are seen, because a key on a bare line may gain a name from a later
  // one.
  for (const std::string& key_id : all_key_ids) {
    if (!registry.names_of_key_id.contains(key_id)) registry.unnamed_key_ids.insert(key_id);
  }
  registry.configured = true;
  registry.available = true;
  registry.attributed_from_log = false;
  return registry;
}

std::string ssh_ed25519_line(std::string_view public_key) {
  static constexpr char kType[] = "ssh-ed25519";
  std::string blob;
  blob.reserve(4 + 11 + 4 + 32);
  // The explicit lengths are needed: the literals begin with zero bytes, at which a plain C-string
  // append would stop. The second prefix is fixed at 32, so the caller must pass exactly 32 key
  // bytes.
  blob.append("\x00\x00\x00\x0b", 4);
  blob.append(kType, 11);
  blob.append("\x00\x00\x00\x20", 4);
  blob.append(public_key);
  return std::string(kType) + " " + base64_encode(blob);
}

std::string allowed_signers_content(const TrustedKeys& entries) {
  std::string out;
  out.reserve(entries.size() * 149);
  for (const TrustedKey& entry : entries) {
    out += entry.key_id;
    out.push_back(' ');
    out += ssh_ed25519_line(entry.public_key);
    out.push_back('\n');
  }
  return out;
}

Result<std::filesystem::path, IoError> write_allowed_signers(const std::filesystem::path& root,
                                                             const TrustedKeys& entries) {
  std::filesystem::path dir = root / ".orvel";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));
  std::string content = allowed_signers_content(entries);

  std::filesystem::path target = dir / "allowed_signers";
  // A sibling in the same directory, so the rename replaces the file in one step.
  std::filesystem::path temp = dir / ("allowed_signers.tmp-" + std::to_string(::getpid()));
  int fd = -1;
  // O_EXCL fails on any existing name, links included, so nothing is written through a leftover. A
  // second failure returns, hence the loop ends only with an open descriptor.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A leftover of an earlier process with the same pid: remove it (as a
    // link if it is one) and try once more.
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(temp.c_str());
    else if (fd < 0) return Err(IoError::from_errno(errno));
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The error is captured before close and unlink, which may overwrite errno.
      IoError e = w < 0 ? IoError::from_errno(errno)
                        : IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer");
      ::close(fd);
      ::unlink(temp.c_str());
      return Err(std::move(e));
    }
    done += static_cast<size_t>(w);
  }
  // A close can report a delayed write error, so it is checked before the rename publishes the
  // file.
  if (::close(fd) != 0) {
    IoError e = IoError::from_errno(errno);
    ::unlink(temp.c_str());
    return Err(std::move(e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    IoError e = IoError::from_errno(errno);
    ::unlink(temp.c_str());
    return Err(std::move(e));
  }
  return target;
}

}  // namespace orvel
