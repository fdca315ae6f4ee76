// ContentHash: the one digest type of the system (op and entry hashes, key ids,
// signed digests, snapshot digests, git object ids).
//
// Codecs: 17 (0x11) git SHA-1 object id, 20 bytes; 18 (0x12) git SHA-256 object
// id, 32 bytes; 30 (0x1e) BLAKE3-256, 32 bytes. The type itself accepts any
// codec and any digest length.
//
// Text forms:
//   digest text:  codec as two lower-case hex digits, '-', digest in lower-case
//                 hex: "1e-" + 64 hex digits for BLAKE3; "05-0aff".
//   git oid hex:  the digest alone in lower-case hex, for codecs 17 and 18.
// JSON form (compact, binding for every hash computed over it):
//   {"codec":30,"digest":[7,0,255]}
// Decoders also accept the array form [30,[7,0,255]].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_reader.h"

namespace orvel {

inline constexpr uint8_t kCodecGitSha1 = 17;
inline constexpr uint8_t kCodecGitSha256 = 18;
inline constexpr uint8_t kCodecBlake3 = 30;

struct ContentHash {
  uint8_t codec = 0;
  std::string digest;  // raw bytes

  bool operator==(const ContentHash&) const = default;
  auto operator<=>(const ContentHash&) const = default;
};

struct ContentHashHasher {
  size_t operator()(const ContentHash& h) const noexcept;
};

ContentHash blake3_content_hash(std::string_view bytes);
std::string digest_text(const ContentHash& h);
void append_digest_text(std::string& out, const ContentHash& h);
std::optional<std::string> git_oid_hex(const ContentHash& h);
std::optional<ContentHash> parse_git_oid(std::string_view text);
std::optional<ContentHash> parse_digest_text(std::string_view text);

// The JSON form as a value (keys sorted: codec, digest).
nlohmann::json content_hash_value(const ContentHash& h);
// Appends the compact JSON form.
void encode_content_hash(std::string& out, const ContentHash& h);

Result<ContentHash, json::Error> decode_content_hash(json::Reader& r);
// null gives nothing; anything else is read as decode_content_hash reads it.
Result<std::optional<ContentHash>, json::Error> decode_optional_content_hash(json::Reader& r);

// Debug form inside error debug forms: ContentHash { codec: 30, digest: [1, 2] }
std::string content_hash_debug(const ContentHash& h);

}  // namespace orvel
