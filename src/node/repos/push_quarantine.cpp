#include "node/repos/push_quarantine.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

namespace orvel {
namespace {

namespace fs = std::filesystem;

bool quarantine_name(std::string_view name) {
  return name.starts_with("incoming-") || name.starts_with("tmp_objdir-incoming-");
}

// The last path component of every GIT_QUARANTINE_PATH and
// GIT_OBJECT_DIRECTORY in the environment of a running process that this
// process may read.
std::set<std::string> quarantines_in_use() {
  std::set<std::string> in_use;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    if (!in) continue;
    const std::string environ_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view rest(environ_text);
    while (!rest.empty()) {
      const size_t nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      for (std::string_view name : {std::string_view("GIT_QUARANTINE_PATH="), std::string_view("GIT_OBJECT_DIRECTORY=")}) {
        if (!entry.starts_with(name)) continue;
        std::string_view value = entry.substr(name.size());
        while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
        const size_t slash = value.rfind('/');
        in_use.emplace(slash == std::string_view::npos ? value : value.substr(slash + 1));
      }
    }
  }
  return in_use;
}

}  // namespace

std::vector<std::string> remove_abandoned_quarantines(const std::string& repo_path) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(repo_path) / "objects", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (quarantine_name(name) && it->symlink_status(type_ec).type() == fs::file_type::directory) found.push_back(name);
  }
  if (found.empty()) return {};
  const std::set<std::string> in_use = quarantines_in_use();
  std::vector<std::string> removed;
  for (const std::string& name : found) {
    if (in_use.count(name)) continue;
    std::error_code remove_ec;
    fs::remove_all(fs::path(repo_path) / "objects" / name, remove_ec);
    if (!remove_ec) removed.push_back("objects/" + name);
  }
  return removed;
}

}  // namespace orvel
