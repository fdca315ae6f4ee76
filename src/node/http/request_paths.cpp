/*
 * Sorts request paths into git traffic and browser pages by text alone, without looking at any
 * repository. split_git_path is the base: is_git_service_path examines what follows the part it
 * finds, and is_page_path rejects any path in which it finds one.
 */
#include "node/http/request_paths.h"

#include <algorithm>

namespace orvel::http {

std::optional<std::string> split_git_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  size_t end;
  size_t dot_git = path.find(".git/");
  if (dot_git != std::string_view::npos) {
    // For "/owner/name.git/info/refs" the match is at 11, so end is 15 and the result is the 14
    // characters "owner/name.git".
    end = dot_git + 4;
  } else if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") {
    end = path.size();
  } else {
    return std::nullopt;
  }
  // Both branches above need at least four characters, so path[0] exists and end - 1 cannot wrap.
  if (static_cast<unsigned char>(path[0]) >= 0x80) return std::nullopt;
  return std::string(path.substr(1, end - 1));
}

namespace {

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_git_fetch_file(std::string_view tail) {
  if (tail == "HEAD" || tail == "info/refs" || tail == "objects/info/alternates" ||
      tail == "objects/info/http-alternates" || tail == "objects/info/packs") {
    return true;
  }
  if (tail.starts_with("objects/pack/pack-")) {
    // 18 is the length of "objects/pack/pack-".
    std::string_view rest = tail.substr(18);
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view id = rest.substr(0, dot), ext = rest.substr(dot);
    return (id.size() == 40 || id.size() == 64) && is_lower_hex(id) && (ext == ".pack" || ext == ".idx");
  }
  // The length test comes first so that tail[10] exists; the two directory digits sit at 8 and 9.
  if (tail.starts_with("objects/") && tail.size() > 11 && tail[10] == '/') {
    std::string_view dir = tail.substr(8, 2), file = tail.substr(11);
    return is_lower_hex(dir) && (file.size() == 38 || file.size() == 62) && is_lower_hex(file);
  }
  return false;
}

bool is_git_service_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  const std::optional<std::string> repo = split_git_path(path);
  if (!repo) return false;
  // The 1 restores the dropped first character: "p/name.git" has 10, so the tail starts at 11.
  std::string_view tail = path.substr(std::min(path.size(), repo->size() + 1));
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  return tail == "git-upload-pack" || tail == "git-receive-pack" || is_git_fetch_file(tail);
}

bool is_page_path(std::string_view path) {
  // Tested first, so "/r/name.git" is no page despite its "/r/".
  if (split_git_path(path)) return false;
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return false;
  if (path == "/" || path == "/r" || path == "/theme" || path == "/status" || path == "/reviews" ||
      path == "/index.html") {
    return true;
  }
  return path.substr(0, 3) == "/r/";
}

}  // namespace orvel::http
