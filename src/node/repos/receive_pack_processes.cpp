/*
 * Finds running receive-packs by comparing each process's working directory in /proc with a set of
 * repository paths, which callers first resolve through real_dir.
 */
#include "node/repos/receive_pack_processes.h"

#include <filesystem>
#include <optional>

#include "common/process_end_watch.h"

namespace orvel {

namespace fs = std::filesystem;

std::string real_dir(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // A path that cannot be resolved comes back unchanged.
  return ec ? path : real.string();
}

std::vector<std::pair<pid_t, UniqueFd>> receive_packs_running(const std::set<std::string>& dirs) {
  std::vector<std::pair<pid_t, UniqueFd>> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Nine digits at most, so the number fits pid_t.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", link_ec);
    if (link_ec || !dirs.count(cwd.string())) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Opened before the program check: the other way round, a pid reused in between would put an
    // unchecked process under the handle.
    std::optional<UniqueFd> held = open_process(pid);
    if (held && runs_git_receive_pack(pid)) found.emplace_back(pid, std::move(*held));
  }
  return found;
}

}  // namespace orvel
