/*
 * Decides from the text alone whether a repository name is acceptable and joins an accepted one to
 * the root. The disk is not consulted, so a name that passes may still have no repository behind
 * it.
 */
#include "node/repos/repo_names.h"

#include "common/utf8.h"

namespace orvel {

bool repo_pieces_are_plain(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view piece = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    // For "team/" this sets start to 5, the length of the text, so the next piece is empty and the
    // trailing slash is refused.
    start = slash + 1;
  }
}

bool holds_unsafe_name_character(std::string_view text) {
  if (!utf8_valid(text)) return true;
  if (text.find_first_of("\"\\") != std::string_view::npos) return true;
  return holds_control_character(text);
}

Result<std::string, IoError> validate_repo_name(std::string_view root, std::string_view name) {
  if (!repo_pieces_are_plain(name) || name.find_first_of("@*") != std::string_view::npos ||
      holds_unsafe_name_character(name)) {
    return Err(IoError::custom(IoError::Kind::InvalidInput, "bad repo name"));
  }
  std::string path(root);
  path += '/';
  path += name;
  return path;
}

}  // namespace orvel
