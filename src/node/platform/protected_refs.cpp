#include "node/platform/protected_refs.h"

#include "common/utf8.h"

namespace orvel {

bool protected_refs_cover(std::string_view file_text, std::string_view ref_key) {
  size_t pos = 0;
  while (pos < file_text.size()) {
    size_t lf = file_text.find('\n', pos);
    std::string_view line = file_text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? file_text.size() : lf + 1;
    line = trim_unicode_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '*') {
      if (ref_key.starts_with(line.substr(0, line.size() - 1))) return true;
    } else if (ref_key == line) {
      return true;
    }
  }
  return false;
}

}  // namespace orvel
