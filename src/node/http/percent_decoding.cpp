/*
 * Decodes percent escapes in one pass, with stricter decoders layered on top. Their checks run on
 * the decoded bytes, so an escaped character is judged like a literal one.
 */
#include "node/http/percent_decoding.h"

#include "common/hex.h"
#include "common/utf8.h"

namespace orvel::http {

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with 2 < 3, "%4" stops with 2 >= 2.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
    int lo = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Skips the digits so output is never decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::optional<std::string> decode_text_value(std::string_view text) {
  std::optional<std::string> bytes = percent_decode(text);
  if (!bytes || !utf8_valid(*bytes) || holds_control_character(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> decode_path_segment(std::string_view text) {
  std::optional<std::string> bytes = decode_text_value(text);
  if (!bytes || bytes->find('/') != std::string::npos) return std::nullopt;
  return bytes;
}

}  // namespace orvel::http
