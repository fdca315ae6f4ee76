/*
 * Checks the whole name first, then its bytes, then each component between slashes, and refuses at
 * the first rule broken.
 */
#include "queue/branch_name.h"

namespace orvel {

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name == "HEAD" || name == "@" || name.front() == '-') return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  if (name.find("//") != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos)
    return false;
  for (char ch : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control-byte
    // test.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\': return false;
      default: break;
    }
  }
  // Components.
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    // front() needs a non-empty part: the checks above already refused leading, trailing and
    // doubled slashes.
    if (part.front() == '.') return false;
    if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock") return false;
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
  }
  return true;
}

}  // namespace orvel
