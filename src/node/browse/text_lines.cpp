/*
 * Cuts a text into line views in one forward pass, copying no bytes; a "\r" at the end of an
 * unterminated last line stays in that line.
 */
#include "node/browse/text_lines.h"

namespace orvel {

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (nl != std::string_view::npos && end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = next;
  }
  return lines;
}

}  // namespace orvel
