#include "oplog/canonical_entry.h"

#include <cstring>
#include <string>

#include "common/utf8.h"

namespace orvel {

namespace {

// A cursor over the record that only moves forward over what the canonical
// encoding allows at each place; any other byte ends the read with false.
// Past the end it sees NUL, which nothing here accepts.
class CanonicalCursor {
 public:
  explicit CanonicalCursor(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool at_end() const { return p_ == end_; }

  bool literal(std::string_view text) {
    if (static_cast<size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0) return false;
    p_ += text.size();
    return true;
  }

  bool next_is(char c) const { return p_ != end_ && *p_ == c; }

  // An unsigned number as append_u64 writes it, not above `max`.
  bool number(uint64_t max, uint64_t& out) {
    unsigned d = digit();
    if (d > 9) return false;
    ++p_;
    uint64_t v = d;
    if (d != 0) {
      while ((d = digit()) <= 9) {
        if (v > (max - d) / 10) return false;  // above max, or would overflow
        v = v * 10 + d;
        ++p_;
      }
    } else if (digit() <= 9) {
      return false;  // a leading zero
    }
    if (v > max) return false;
    out = v;
    return true;
  }

  // A list of byte values as append_byte_list writes it; with `out`, the bytes.
  bool byte_list(std::string* out) {
    if (out) out->clear();
    if (!literal("[")) return false;
    if (next_is(']')) {
      ++p_;
      return true;
    }
    while (true) {
      unsigned v = digit();
      if (v > 9) return false;
      ++p_;
      if (v != 0) {
        if (unsigned d1 = digit(); d1 <= 9) {
          v = v * 10 + d1;
          ++p_;
          if (unsigned d2 = digit(); d2 <= 9) {
            v = v * 10 + d2;
            ++p_;
            if (v > 255) return false;
          }
        }
      }
      if (out) out->push_back(static_cast<char>(v));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // A string without escapes or control characters, valid UTF-8: the form
  // append_json_string gives every string that needs no escape.
  bool string(std::string* out) {
    if (!literal("\"")) return false;
    const char* const start = p_;
    unsigned char high = 0;
    while (true) {
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20 || c == '\\') return false;
      high |= c;
      ++p_;
    }
    const std::string_view text(start, static_cast<size_t>(p_ - start));
    ++p_;
    if ((high & 0x80) && !utf8_valid(text)) return false;
    if (out) out->assign(text.data(), text.size());
    return true;
  }

  bool witness(Witness* w) {
    if (!literal("{\"key_id\":") || !string(w ? &w->key_id : nullptr) || !literal(",\"signature\":") ||
        !byte_list(w ? &w->signature : nullptr))
      return false;
    if (w) {
      w->scheme.reset();
      w->authenticator_data.reset();
      w->client_data_json.reset();
      w->credential_key.reset();
    }
    if (literal(",\"scheme\":")) {
      uint64_t scheme = 0;
      if (!number(65535, scheme)) return false;
      if (w) w->scheme = static_cast<uint16_t>(scheme);
    }
    if (literal(",\"authenticator_data\":") && !optional_bytes(w ? &w->authenticator_data : nullptr)) return false;
    if (literal(",\"client_data_json\":") && !optional_bytes(w ? &w->client_data_json : nullptr)) return false;
    if (literal(",\"credential_key\":") && !optional_bytes(w ? &w->credential_key : nullptr)) return false;
    return literal("}");
  }

 private:
  unsigned digit() const { return p_ != end_ ? static_cast<unsigned>(static_cast<unsigned char>(*p_)) - '0' : 10u; }

  bool optional_bytes(std::optional<std::string>* out) {
    if (!out) return byte_list(nullptr);
    return byte_list(&out->emplace());
  }

  const char* p_;
  const char* const end_;
};

bool read_canonical_parent(CanonicalCursor& in, CanonicalLinks& links) {
  links.has_parent = false;
  if (in.literal("null")) return true;
  uint64_t codec = 0;
  if (!in.literal("{\"codec\":") || !in.number(255, codec) || !in.literal(",\"digest\":")) return false;
  // The digest goes to a fixed buffer; a longer one is declined (the
  // general decoder takes it).
  thread_local std::string digest;
  if (!in.byte_list(&digest) || !in.literal("}") || digest.size() > kMaxInlineParentDigest) return false;
  links.has_parent = true;
  links.parent_codec = static_cast<uint8_t>(codec);
  links.parent_len = static_cast<uint8_t>(digest.size());
  std::memcpy(links.parent_digest, digest.data(), digest.size());
  return true;
}

}  // namespace

bool CanonicalLinks::parent_is(const uint8_t* digest) const {
  return has_parent && parent_codec == kCodecBlake3 && parent_len == 32 &&
         std::memcmp(parent_digest, digest, 32) == 0;
}

std::optional<ContentHash> CanonicalLinks::parent() const {
  if (!has_parent) return std::nullopt;
  return ContentHash{parent_codec, std::string(reinterpret_cast<const char*>(parent_digest), parent_len)};
}

bool read_canonical_entry(std::string_view line, CanonicalLinks& links, OpEntry* entry) {
  CanonicalCursor in(line);
  if (!in.literal("{\"format_version\":1,\"parent\":") || !read_canonical_parent(in, links) ||
      !in.literal(",\"seq\":") || !in.number(UINT64_MAX, links.seq) || !in.literal(",\"workspace\":") ||
      !in.string(entry ? &entry->workspace : nullptr) || !in.literal(",\"payload\":") ||
      !in.byte_list(entry ? &entry->payload : nullptr) || !in.literal(",\"witnesses\":["))
    return false;
  if (entry) entry->witnesses.clear();
  if (!in.next_is(']')) {
    while (true) {
      Witness* w = entry ? &entry->witnesses.emplace_back() : nullptr;
      if (!in.witness(w)) return false;
      if (in.literal("]")) break;
      if (!in.literal(",")) return false;
    }
  } else {
    in.literal("]");
  }
  if (entry) entry->author_sig.reset();
  if (in.literal(",\"author_sig\":") && !in.witness(entry ? &entry->author_sig.emplace() : nullptr)) return false;
  if (!in.literal("}") || !in.at_end()) return false;
  if (entry) {
    entry->format_version = 1;
    entry->seq = links.seq;
    entry->parent = links.parent();
  }
  return true;
}

}  // namespace orvel
