#include "node/http/request_paths.h"

namespace orvel::http {

std::optional<std::string> split_git_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  size_t end;
  size_t dot_git = path.find(".git/");
  if (dot_git != std::string_view::npos) {
    end = dot_git + 4;
  } else if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") {
    end = path.size();
  } else {
    return std::nullopt;
  }
  if (static_cast<unsigned char>(path[0]) >= 0x80) return std::nullopt;
  return std::string(path.substr(1, end - 1));
}

bool is_page_path(std::string_view path) {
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
