/*
 * Builds, prints, parses and JSON-codes the codec-plus-digest pairs that name hashed content. A
 * hash enters from bytes through BLAKE3, from text through the two parse functions, or from JSON
 * through a record reader, and leaves as hex text, JSON or debug text. The digest is kept as raw
 * bytes in a string, so code that prints numbers reads them as unsigned. The functions share no
 * state; malformed text gives nothing, while malformed JSON gives an error.
 */
#include "oplog/content_hash.h"

#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/json_writer.h"

namespace orvel {

namespace {

constexpr json::FieldSpec kFields[] = {
    {"codec", true, true},
    {"digest", true, true},
};
constexpr json::RecordShape kShape{"struct ContentHash", "struct ContentHash with 2 elements", kFields};

// Pairs of hex digits into bytes; nothing for any other character.
std::optional<std::string> hex_pairs(std::string_view text) { return hex_decode(text); }

}  // namespace

// Mixes in the codec because equality compares both fields: the same digest under two codecs is
// two different keys. Codec 0 adds nothing, leaving the digest's own hash.
size_t ContentHashHasher::operator()(const ContentHash& h) const noexcept {
  return std::hash<std::string_view>{}(h.digest) ^ (static_cast<size_t>(h.codec) * 0x9e3779b97f4a7c15ULL);
}

ContentHash blake3_content_hash(std::string_view bytes) {
  std::array<uint8_t, 32> d = blake3_digest(bytes);
  return ContentHash{kCodecBlake3, std::string(reinterpret_cast<const char*>(d.data()), d.size())};
}

void append_digest_text(std::string& out, const ContentHash& h) {
  char codec[1] = {static_cast<char>(h.codec)};
  append_hex_lower(out, std::string_view(codec, 1));
  out.push_back('-');
  append_hex_lower(out, h.digest);
}

std::string digest_text(const ContentHash& h) {
  std::string out;
  // The 3 covers two codec digits and the dash, so a 32-byte digest reserves 3 + 64 = 67
  // characters.
  out.reserve(3 + h.digest.size() * 2);
  append_digest_text(out, h);
  return out;
}

std::optional<std::string> git_oid_hex(const ContentHash& h) {
  if (h.codec != kCodecGitSha1 && h.codec != kCodecGitSha256) return std::nullopt;
  return hex_lower(h.digest);
}

// The length alone picks the codec, so any 64 hex digits become codec 18, even when they came from
// a BLAKE3 digest.
std::optional<ContentHash> parse_git_oid(std::string_view text) {
  uint8_t codec;
  if (text.size() == 40) codec = kCodecGitSha1;
  else if (text.size() == 64) codec = kCodecGitSha256;
  else return std::nullopt;
  std::optional<std::string> bytes = hex_pairs(text);
  if (!bytes) return std::nullopt;
  return ContentHash{codec, std::move(*bytes)};
}

std::optional<ContentHash> parse_digest_text(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view codec_part = text.substr(0, dash);
  std::string_view digest_part = text.substr(dash + 1);
  // "05-0aff" passes with codec part "05" and digest part "0aff", giving codec 5 and bytes 0a ff.
  // A second dash lands in the digest part and fails as a non-hex character.
  if (codec_part.size() != 2 || digest_part.empty() || digest_part.size() % 2 != 0) return std::nullopt;
  std::optional<std::string> digest = hex_pairs(digest_part);
  if (!digest) return std::nullopt;
  std::optional<std::string> codec = hex_pairs(codec_part);
  if (!codec) return std::nullopt;
  return ContentHash{static_cast<uint8_t>((*codec)[0]), std::move(*digest)};
}

nlohmann::json content_hash_value(const ContentHash& h) {
  nlohmann::json digest = nlohmann::json::array();
  // Through plain char, a byte such as 0xff could become -1 instead of 255.
  for (unsigned char b : h.digest) digest.push_back(b);
  return nlohmann::json{{"codec", h.codec}, {"digest", std::move(digest)}};
}

void encode_content_hash(std::string& out, const ContentHash& h) {
  out.append("{\"codec\":", 9);
  append_u64(out, h.codec);
  out.append(",\"digest\":", 10);
  append_byte_list(out, h.digest);
  out.push_back('}');
}

Result<ContentHash, json::Error> decode_content_hash(json::Reader& r) {
  ContentHash h;
  json::Status s = json::read_record(r, kShape, [&](json::Reader& rr, size_t field) -> json::Status {
    // The index follows the order of kFields: 0 is the codec, 1 the digest. The limit of 255 makes
    // the narrowing cast lossless.
    if (field == 0) {
      Result<uint64_t, json::Error> codec = rr.read_unsigned(255, "u8");
      if (!codec) return Err(std::move(codec.error()));
      h.codec = static_cast<uint8_t>(*codec);
      return Ok{};
    }
    return rr.read_byte_array(h.digest);
  });
  if (!s) return Err(std::move(s.error()));
  return h;
}

Result<std::optional<ContentHash>, json::Error> decode_optional_content_hash(json::Reader& r) {
  return json::read_optional<ContentHash>(r, decode_content_hash);
}

std::string content_hash_debug(const ContentHash& h) {
  std::string out = "ContentHash { codec: " + std::to_string(h.codec) + ", digest: [";
  for (size_t i = 0; i < h.digest.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(h.digest[i]));
  }
  out += "] }";
  return out;
}

}  // namespace orvel
