#include "common/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel {
namespace {

struct ProcessState {
  pid_t parent = 0;
  char state = '?';  // the state letter of /proc/<pid>/stat
};

// The parent and state of `pid`, read from /proc/<pid>/stat: the fields after
// the command name, which ends at the last ')'.
std::optional<ProcessState> read_state(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 > text.size()) return std::nullopt;
  ProcessState s;
  s.state = text[close + 2];
  long parent = 0;
  for (size_t i = close + 4; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    parent = parent * 10 + (text[i] - '0');
  }
  s.parent = static_cast<pid_t>(parent);
  return s;
}

// Every process of the system whose parent is in `parents` and that is not
// in `known` yet.
std::vector<pid_t> new_children(const std::vector<pid_t>& parents, const std::vector<pid_t>& known) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos || name.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
    if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
    const std::optional<ProcessState> s = read_state(pid);
    if (s && std::find(parents.begin(), parents.end(), s->parent) != parents.end()) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

bool stopped_or_ended(pid_t pid) {
  const std::optional<ProcessState> s = read_state(pid);
  return !s || s->state == 'T' || s->state == 't' || s->state == 'Z' || s->state == 'X';
}

}  // namespace

void kill_process_tree(pid_t pid) {
  if (pid <= 0) return;
  std::vector<pid_t> tree = {pid};
  ::kill(pid, SIGSTOP);
  // A process that sleeps in the kernel stops only when it wakes: the stop is
  // waited for this long, then the tree is killed as far as it is known.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < give_up) {
    std::vector<pid_t> found = new_children(tree, tree);
    for (pid_t child : found) ::kill(child, SIGSTOP);
    tree.insert(tree.end(), found.begin(), found.end());
    if (!found.empty()) continue;
    if (std::all_of(tree.begin(), tree.end(), stopped_or_ended)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (pid_t member : tree) ::kill(member, SIGKILL);
}

}  // namespace orvel
