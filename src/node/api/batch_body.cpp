#include "node/api/batch_body.h"

#include <cstdint>

namespace orvel {
namespace {

// A cursor over the body that only ever moves forward; every step that finds
// something outside the plain form answers false.
class PlainCursor {
 public:
  explicit PlainCursor(std::string_view in) : in_(in) {}

  void skip_space() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // White space, then `c`, taken.
  bool take(char c) {
    skip_space();
    if (pos_ >= in_.size() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // White space, then whether `c` is next (not taken).
  bool next_is(char c) {
    skip_space();
    return pos_ < in_.size() && in_[pos_] == c;
  }
  // White space, then a text of printable ASCII without escapes; its bytes
  // between the quotes.
  std::optional<std::string_view> text() {
    if (!take('"')) return std::nullopt;
    const size_t start = pos_;
    while (pos_ < in_.size()) {
      const auto c = static_cast<uint8_t>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return in_.substr(start, pos_ - 1 - start);
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++pos_;
    }
    return std::nullopt;
  }
  // Only white space left.
  bool at_end() {
    skip_space();
    return pos_ == in_.size();
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// The member slot a key names, or nothing for a key outside the plain form.
std::optional<std::string_view>* plain_slot(EnvelopeFields& fields, std::string_view key) {
  if (key == "channel") return &fields.channel;
  if (key == "workspace") return &fields.workspace;
  if (key == "payload_hex") return &fields.payload_hex;
  if (key == "key_id") return &fields.key_id;
  if (key == "signature_hex") return &fields.signature_hex;
  return nullptr;
}

// One element: an object of plain members, each at most once.
bool read_plain_envelope(PlainCursor& in, EnvelopeFields& fields) {
  if (!in.take('{')) return false;
  if (in.next_is('}')) return in.take('}');
  do {
    std::optional<std::string_view> key = in.text();
    if (!key) return false;
    std::optional<std::string_view>* slot = plain_slot(fields, *key);
    if (!slot || *slot || !in.take(':')) return false;
    *slot = in.text();
    if (!*slot) return false;
  } while (in.take(','));
  return in.take('}');
}

}  // namespace

std::optional<std::vector<EnvelopeFields>> read_plain_batch(std::string_view body, size_t limit) {
  PlainCursor in(body);
  if (!in.take('{')) return std::nullopt;
  std::optional<std::string_view> key = in.text();
  if (!key || *key != "ops" || !in.take(':') || !in.take('[')) return std::nullopt;
  std::vector<EnvelopeFields> elements;
  elements.reserve(limit < 256 ? limit : 256);
  if (!in.next_is(']')) {
    do {
      if (elements.size() == limit) return std::nullopt;
      if (!read_plain_envelope(in, elements.emplace_back())) return std::nullopt;
    } while (in.take(','));
  }
  if (!in.take(']') || !in.take('}') || !in.at_end()) return std::nullopt;
  return elements;
}

}  // namespace orvel
