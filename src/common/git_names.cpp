/*
 * Checks ref names, repository names and the log keys that join them, answering with the first
 * broken rule as a fixed text. Both kinds of ref name go through ref_rules, which differs between
 * them just in asking for the "refs/" prefix. A log key is cut at its first colon and each half is
 * handed to the matching check. Names that are well formed but reserved are judged separately, so
 * a caller that must refuse them has to ask both questions.
 */
#include "common/git_names.h"

#include "common/utf8.h"

namespace orvel {
namespace {

// A byte git refuses anywhere in a ref name: controls, DEL, space and the
// characters that mean something to revision syntax or globbing.
bool forbidden_ref_byte(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
      return true;
    default:
      return false;
  }
}

// The order of the tests decides which text a name with several faults gets. It also carries the
// later steps: the empty test comes first because front() and back() need a byte to look at.
std::optional<std::string_view> ref_rules(std::string_view ref, bool one_level) {
  if (ref.empty()) return "a ref name is not empty";
  if (ref.size() > kMaxRefNameBytes) return "a ref name is at most 1024 bytes";
  if (!utf8_valid(ref)) return "a ref name is UTF-8";
  for (char c : ref) {
    const auto byte = static_cast<unsigned char>(c);
    // forbidden_ref_byte covers these bytes too; testing them first gives them their own message.
    if (byte < 0x20 || byte == 0x7f) return "a ref name holds no control character";
    if (forbidden_ref_byte(byte)) return "a ref name holds no space, `~`, `^`, `:`, `?`, `*`, `[` or `\\`";
  }
  if (ref.front() == '-') return "a ref name does not begin with `-`";
  if (ref == "@") return "a ref name is not `@`";
  if (ref.find("..") != std::string_view::npos) return "a ref name holds no `..`";
  if (ref.find("@{") != std::string_view::npos) return "a ref name holds no `@{`";
  if (ref.front() == '/' || ref.back() == '/' || ref.find("//") != std::string_view::npos)
    return "a ref name neither begins nor ends with `/` and holds no `//`";
  if (ref.back() == '.') return "a ref name does not end with `.`";
  if (!one_level) {
    if (!ref.starts_with("refs/")) return "a full ref name begins with `refs/`";
  }
  // "refs/heads/x" gives pieces starting at 0, 5 and 11; the last one sets start to 13, past the
  // size of 12, which ends the loop. No piece is empty, as front() needs, because leading,
  // trailing and doubled slashes were refused above. The rules hold for each piece, so
  // "refs/heads/x.lock/y" fails as well.
  for (size_t start = 0; start < ref.size();) {
    size_t slash = ref.find('/', start);
    if (slash == std::string_view::npos) slash = ref.size();
    const std::string_view piece = ref.substr(start, slash - start);
    if (piece.front() == '.') return "no component of a ref name begins with `.`";
    if (piece.ends_with(".lock")) return "no component of a ref name ends with `.lock`";
    if (piece.size() > kMaxRefComponentBytes) return "no component of a ref name is longer than 250 bytes";
    start = slash + 1;
  }
  return std::nullopt;
}

bool repo_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::optional<std::string_view> ref_name_fault(std::string_view ref) { return ref_rules(ref, false); }

std::optional<std::string_view> one_level_ref_name_fault(std::string_view ref) { return ref_rules(ref, true); }

bool repo_name_piece_ok(std::string_view piece) {
  if (piece.empty() || piece.size() > kMaxRepoNamePieceBytes || piece.front() == '.') return false;
  for (char c : piece) {
    if (!repo_name_char(c)) return false;
  }
  return true;
}

std::optional<std::string_view> repo_name_fault(std::string_view name) {
  if (name.empty()) return "a repository name is not empty";
  if (name.size() > kMaxRepoNameBytes) return "a repository name is at most 1024 bytes";
  if (name.front() == '/') return "a repository name does not begin with `/`";
  if (name.back() == '/' || name.find("//") != std::string_view::npos)
    return "a repository name has no empty piece: it neither ends with `/` nor holds `//`";
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view piece = name.substr(start, last ? std::string_view::npos : slash - start);
    if (piece.empty()) return "a repository name has no empty piece: it neither ends with `/` nor holds `//`";
    if (piece.size() > kMaxRepoNamePieceBytes) return "each piece of a repository name is at most 100 bytes";
    for (char c : piece) {
      if (!repo_name_char(c)) return "a repository name holds only ASCII letters, digits, `-`, `.`, `_` and `/`";
    }
    if (piece.front() == '.') return "a repository name piece does not begin with `.`";
    // The last piece returns before the ".git" test, so "team/site.git" passes while "site.git/x"
    // is refused.
    if (last) return std::nullopt;
    if (piece.ends_with(".git")) return "a repository never lies inside another: only the last piece ends in `.git`";
    start = slash + 1;
  }
}

std::optional<std::string_view> log_ref_name_fault(std::string_view key) {
  // Neither half may hold a colon, so cutting at the first is unambiguous: in
  // "a.git:refs/heads/x:y" the second colon lands in the ref and is refused there.
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return one_level_ref_name_fault(key);
  // The repository half is judged first, so its fault is the one reported when both halves are
  // wrong.
  if (std::optional<std::string_view> fault = repo_name_fault(key.substr(0, colon))) return fault;
  return ref_name_fault(key.substr(colon + 1));
}

std::optional<std::string_view> reserved_ref_name_fault(std::string_view ref) {
  if (ref == "refs/heads/HEAD") {
    return "no branch is named `HEAD`: git reads that name as the repository's own HEAD, so the branch would stand in "
           "for HEAD on every page and in every clone";
  }
  // What follows the branch name after a further slash is matched too. The slash in the prefix
  // keeps "refs/for/HEADS" allowed.
  if (ref == "refs/for/HEAD" || ref.starts_with("refs/for/HEAD/")) {
    return "no proposal targets a branch named `HEAD`: git reads that name as the repository's own HEAD";
  }
  if (ref == "refs/heads/@") {
    return "no branch is named `@`: git reads `@` as HEAD, so the branch could never be named on a command line or "
           "in a page's address";
  }
  if (ref == "refs/for/@" || ref.starts_with("refs/for/@/")) {
    return "no proposal targets a branch named `@`: git reads `@` as HEAD";
  }
  return std::nullopt;
}

// Looks at the ref half alone; a faulty repository name is not noticed here and is left to
// log_ref_name_fault.
std::optional<std::string_view> reserved_log_ref_name_fault(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return reserved_ref_name_fault(key.substr(colon + 1));
}

}  // namespace orvel
