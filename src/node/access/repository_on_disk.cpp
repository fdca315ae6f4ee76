/*
 * Walks the repository name one component at a time below the root, using lstat so that a symbolic
 * link at any level counts as no directory and ends the walk with false.
 */
#include "node/access/repository_on_disk.h"

#include <sys/stat.h>

namespace orvel {

bool repository_on_disk(const std::string& root, std::string_view relative) {
  std::string path = root;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    std::string_view piece = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                     : slash - start);
    path += "/";
    path += piece;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  struct stat head {};
  // Unlike the walk, stat follows a link here.
  return ::stat((path + "/HEAD").c_str(), &head) == 0 && S_ISREG(head.st_mode);
}

}  // namespace orvel
