/*
 * Records which paths are absent before a start and later deletes those that appeared. The
 * constructor must run before anything is created, as its snapshot is the only evidence of what is
 * new. lock_taken_ then decides how far remove_created goes: files only with the lock, empty
 * directories either way.
 */
#include "node/startup/start_leftovers.h"

#include <filesystem>
#include <system_error>

#include "node/startup/option_files.h"

namespace orvel {

namespace {

namespace fs = std::filesystem;

// Does not follow links, so a dangling symbolic link counts as present and is not taken for
// something the start made.
bool exists_now(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

StartLeftovers::StartLeftovers(const std::string& root, OptionArgs options) {
  fs::path dir = fs::path(root).lexically_normal();
  if (!dir.empty() && !dir.has_filename()) dir = dir.parent_path();  // "r/" -> "r"
  // Climbs until an existing ancestor: for "a/b/c" with only "a" on disk this stores "a/b/c", then
  // "a/b".
  while (!dir.empty() && dir != dir.root_path() && !exists_now(dir)) {
    new_dirs_.push_back(dir.string());
    dir = dir.parent_path();
  }
  data_dir_ = (fs::path(root) / ".orvel").string();
  data_dir_existed_ = exists_now(data_dir_);
  if (data_dir_existed_) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      data_dir_names_.insert(it->path().filename().string());
    }
  }
  for (std::string& path : option_files_written(options)) {
    if (!exists_now(path)) new_option_files_.push_back(std::move(path));
  }
}

void StartLeftovers::remove_created() const {
  std::error_code ignored;
  if (lock_taken_) {
    std::vector<fs::path> created;
    // Paths are gathered first and removed afterwards, so the directory does not change under the
    // iterator.
    for (fs::directory_iterator it(data_dir_, ignored), end; !ignored && it != end; it.increment(ignored)) {
      const std::string name = it->path().filename().string();
      // The lock file is the lock's own business: released, or a newer node's.
      if (name != "wdlock" && !data_dir_names_.contains(name)) created.push_back(it->path());
    }
    for (const fs::path& path : created) fs::remove(path, ignored);
    for (const std::string& path : new_option_files_) fs::remove(path, ignored);
  }
  // Directories go only when empty: whatever another process put in them stays.
  if (!data_dir_existed_) fs::remove(data_dir_, ignored);
  // Deepest first, after the data directory inside the root, so each parent has lost its new child
  // before its own turn.
  for (const std::string& dir : new_dirs_) fs::remove(dir, ignored);
}

}  // namespace orvel
