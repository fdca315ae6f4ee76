/*
 * Validates a file of ref rules and matches ref keys against it. Both public functions split at
 * line feeds, trim, and skip blank and `#` lines in the same way, and must keep doing so to agree
 * on what a rule is. protected_refs_fault judges each remaining line's form through rule_fault;
 * protected_refs_cover only compares bytes, so a malformed line shows there as no match, not as an
 * error.
 */
#include "node/platform/protected_refs.h"

#include "common/git_names.h"
#include "common/utf8.h"

namespace orvel {

namespace {

bool repo_prefix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

// Nothing when the repository part of a key names a repository the node serves.
std::optional<std::string> repository_fault(std::string_view repo) {
  if (std::optional<std::string_view> fault = repo_name_fault(repo)) return std::string(*fault);
  if (!repo.ends_with(".git")) return "the repository is named with its `.git`";
  return std::nullopt;
}

// Nothing when `line` (trimmed, not a comment) is a rule line.
std::optional<std::string> rule_fault(std::string_view line) {
  if (line == "*") return std::nullopt;
  const size_t colon = line.find(':');
  // back() needs a non-empty line, which protected_refs_fault ensures by skipping empty ones
  // first.
  if (line.back() == '*') {
    const std::string_view prefix = line.substr(0, line.size() - 1);
    if (colon == std::string_view::npos) {
      for (char c : prefix) {
        if (!repo_prefix_char(c)) return "no ref key begins with `" + std::string(prefix) + "`";
      }
      return std::nullopt;
    }
    if (std::optional<std::string> fault = repository_fault(prefix.substr(0, colon))) return fault;
    const std::string_view ref = prefix.substr(colon + 1);
    // The prefix may stop inside `refs/` itself, so either string may begin the other: `re` and
    // the empty text pass, `main` does not.
    if (!ref.starts_with("refs/") && !std::string_view("refs/").starts_with(ref))
      return "a ref name begins with `refs/`";
    // ref_name_fault is for whole names; a prefix may stop at `refs/heads/release/`, so only
    // single characters are refused here.
    if (ref.find_first_of(" \t*?[\\") != std::string_view::npos) return "a ref name holds no space, `*`, `?`, `[` or `\\`";
    return std::nullopt;
  }
  if (colon == std::string_view::npos) return "a ref key is the repository, `:` and the ref name";
  if (std::optional<std::string> fault = repository_fault(line.substr(0, colon))) return fault;
  if (std::optional<std::string_view> fault = ref_name_fault(line.substr(colon + 1))) return std::string(*fault);
  return std::nullopt;
}

}  // namespace

std::optional<ProtectedRefsFault> protected_refs_fault(std::string_view file_text) {
  if (!utf8_valid(file_text)) {
    size_t line = 1, pos = 0;
    // The first line that is not UTF-8.
    while (pos < file_text.size()) {
      const size_t lf = file_text.find('\n', pos);
      const size_t end = lf == std::string_view::npos ? file_text.size() : lf;
      // Splitting at line feeds cannot cut a multibyte character, whose bytes are all 0x80 or
      // above, so some line must fail here.
      if (!utf8_valid(file_text.substr(pos, end - pos))) break;
      pos = end + 1;
      ++line;
    }
    return ProtectedRefsFault{line, "not UTF-8"};
  }
  size_t pos = 0, number = 0;
  while (pos < file_text.size()) {
    // Counted before blank and comment lines are skipped, so the number matches what an editor
    // shows.
    ++number;
    size_t lf = file_text.find('\n', pos);
    std::string_view line = file_text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? file_text.size() : lf + 1;
    line = trim_unicode_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (std::optional<std::string> fault = rule_fault(line)) return ProtectedRefsFault{number, std::move(*fault)};
  }
  return std::nullopt;
}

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
