/*
 * Finds quarantine directories in repositories and removes them once no process that might own
 * them is left. The directories are listed before the processes, an order the reasoning about
 * owners depends on. QuarantineSweeper does this on its own thread: sweep and sweep_all only
 * record a request and wake run, which calls sweep_now for each repository. That either removes at
 * once or gives the owners' pidfds to owners_, whose last job removes the directories and queues
 * the repository again. The mutex guards the shared request state and is released during disk
 * work.
 */
#include "node/repos/push_quarantine.h"

#include <fstream>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "node/repos/receive_pack_processes.h"
#include "node/repos/repo_scan.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

bool quarantine_name(std::string_view name) {
  return name.starts_with("incoming-") || name.starts_with("tmp_objdir-incoming-");
}

// The quarantine directories in the repository's objects directory, by name.
std::set<std::string> quarantines_of(const std::string& repo_path) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(repo_path) / "objects", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // symlink_status does not follow links, so a symbolic link with a quarantine's name is not
    // taken for one.
    if (quarantine_name(name) && it->symlink_status(type_ec).type() == fs::file_type::directory) found.insert(name);
  }
  return found;
}

// Whether the environment of process `pid` names one of `names` (the last
// path component of its GIT_QUARANTINE_PATH or GIT_OBJECT_DIRECTORY).
bool names_one_of(const fs::path& proc_dir, const std::set<std::string>& names) {
  std::ifstream in(proc_dir / "environ", std::ios::binary);
  if (!in) return false;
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
      // Only the last component is compared: "/r/objects/incoming-ab12cd/" loses its slash and is
      // looked up as "incoming-ab12cd". The same name in another repository also matches, which
      // can only delay a removal.
      if (names.count(std::string(slash == std::string_view::npos ? value : value.substr(slash + 1)))) return true;
    }
  }
  return false;
}

// Every process that may own one of `names` in the repository at
// `repo_path` (see the header), held by a pidfd opened before it was
// checked.
std::vector<UniqueFd> possible_owners(const std::string& repo_path, const std::set<std::string>& names) {
  std::vector<UniqueFd> owners;
  std::set<pid_t> seen;
  for (auto& [pid, fd] : receive_packs_running({real_dir(repo_path)})) {
    seen.insert(pid);
    owners.push_back(std::move(fd));
  }
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // /proc also holds entries that are not processes. At most nine digits keeps the number within
    // a 32-bit pid_t and stops stol from throwing.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (seen.count(pid) || !names_one_of(it->path(), names)) continue;
    // Held first, then checked again, so that the process held is the one
    // that names the directory.
    std::optional<UniqueFd> held = open_process(pid);
    if (held && names_one_of(it->path(), names)) owners.push_back(std::move(*held));
  }
  return owners;
}

std::vector<std::string> remove_named(const std::string& repo_path, const std::set<std::string>& names) {
  std::vector<std::string> removed;
  const std::set<std::string> still = quarantines_of(repo_path);
  for (const std::string& name : names) {
    // git may have removed a directory since it was listed. remove_all reports no error for a
    // missing path, so without this check it would be returned as removed here.
    if (!still.count(name)) continue;
    std::error_code remove_ec;
    fs::remove_all(fs::path(repo_path) / "objects" / name, remove_ec);
    if (!remove_ec) removed.push_back("objects/" + name);
  }
  return removed;
}

}  // namespace

std::vector<std::string> remove_abandoned_quarantines(const std::string& repo_path) {
  const std::set<std::string> found = quarantines_of(repo_path);
  if (found.empty()) return {};
  // One possible owner keeps all the directories found, since owners are not matched to single
  // directories.
  if (!possible_owners(repo_path, found).empty()) return {};
  return remove_named(repo_path, found);
}

QuarantineSweeper::QuarantineSweeper(std::string root, std::chrono::milliseconds every)
    : root_(std::move(root)), every_(every) {
  thread_ = std::thread([this] { run(); });
}

QuarantineSweeper::~QuarantineSweeper() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the change cannot fall between run's test of its condition and
    // its going to sleep, where the wake-up would be lost.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void QuarantineSweeper::sweep(const std::string& repo_path) {
  {
    std::lock_guard lock(mutex_);
    asked_.insert(repo_path);
  }
  wake_.notify_all();
}

void QuarantineSweeper::sweep_all() {
  {
    std::lock_guard lock(mutex_);
    round_asked_ = true;
  }
  wake_.notify_all();
}

size_t QuarantineSweeper::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void QuarantineSweeper::run() {
  auto next_round = std::chrono::steady_clock::now() + every_;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_until(lock, next_round, [&] { return stopping_ || !asked_.empty() || round_asked_; });
    if (stopping_) return;
    std::set<std::string> repos = std::move(asked_);
    // A moved-from set has no specified contents, so it is emptied explicitly.
    asked_.clear();
    if (round_asked_ || std::chrono::steady_clock::now() >= next_round) {
      round_asked_ = false;
      // The next round is timed before the scan, so a failed scan is not retried at once; the
      // repositories asked for by name are still swept.
      next_round = std::chrono::steady_clock::now() + every_;
      lock.unlock();
      Result<RepoScan, std::string> scan = scan_repos(root_);
      lock.lock();
      if (scan) repos.insert(scan->repos.begin(), scan->repos.end());
    }
    for (const std::string& repo : repos) {
      // Skipping loses no request, because the job that clears waiting_ also puts the repository
      // back in asked_.
      if (waiting_.count(repo)) continue;  // swept again once its owners have ended
      lock.unlock();
      sweep_now(repo);
      lock.lock();
    }
  }
}

void QuarantineSweeper::sweep_now(const std::string& repo) {
  const std::string repo_path = root_ + "/" + repo;
  const std::set<std::string> found = quarantines_of(repo_path);
  if (found.empty()) return;
  std::vector<UniqueFd> owners = possible_owners(repo_path, found);
  if (owners.empty()) {
    remove_named(repo_path, found);
    return;
  }
  // Removed once the last of these has ended; then the repository is swept
  // again, for what was made meanwhile.
  struct Pending {
    size_t left;
    std::set<std::string> names;
  };
  // Shared by the jobs of all the owners. With two owners, left goes from 2 to 1 and the first job
  // returns; the second brings it to 0 and removes the directories.
  auto pending = std::make_shared<Pending>(Pending{owners.size(), found});
  {
    std::lock_guard lock(mutex_);
    // Must come before any job is registered: a job may run immediately on the other thread, and
    // an erase that came before this insert would leave the repository waiting for good.
    waiting_.insert(repo);
  }
  for (UniqueFd& owner : owners) {
    owners_.when_ended(std::move(owner), [this, pending, repo, repo_path] {
      // Jobs run one at a time on the watch's thread.
      if (--pending->left > 0) return;
      remove_named(repo_path, pending->names);
      {
        std::lock_guard lock(mutex_);
        waiting_.erase(repo);
        asked_.insert(repo);
      }
      wake_.notify_all();
    });
  }
}

}  // namespace orvel
