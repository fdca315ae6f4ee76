#include "node/repos/pack_upkeep.h"

#include <dirent.h>

#include <string_view>

#include "common/utf8.h"
#include "node/repos/git_child.h"

namespace orvel {

namespace {

bool is_hex_pair(std::string_view name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

// Calls `each` with the name of every entry of `dir` until it returns false.
template <class Each>
void for_each_entry(const std::string& dir, Each&& each) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    if (!each(std::string_view(e->d_name))) break;
  }
  ::closedir(d);
}

}  // namespace

bool needs_repack(const std::string& repo_dir) {
  const std::string objects = repo_dir + "/objects";
  bool loose = false;
  for_each_entry(objects, [&](std::string_view name) {
    if (!is_hex_pair(name)) return true;
    for_each_entry(objects + "/" + std::string(name), [&](std::string_view file) {
      if (file.size() >= 38 && file.find('.') == std::string_view::npos) loose = true;
      return !loose;
    });
    return !loose;
  });
  if (loose) return true;
  std::size_t packs = 0, cruft = 0;
  for_each_entry(objects + "/pack", [&](std::string_view name) {
    if (name.starts_with("pack-") && name.ends_with(".pack")) ++packs;
    if (name.starts_with("pack-") && name.ends_with(".mtimes")) ++cruft;
    return true;
  });
  return packs > cruft + 1;
}

Status<std::string> keep_objects_packed(const std::string& repo_dir) {
  if (!needs_repack(repo_dir)) return Ok{};
  GitCommand command =
      git_in_repository(repo_dir, {"repack", "-d", "--cruft", "-b", "-q"}, ChildStream::Discard, ChildStream::Capture);
  Result<GitRun, IoError> run = run_git_child(command);
  if (!run) return Err(run.error().text());
  if (run->exit_code == 0) return Ok{};
  std::string said(trim_unicode_white_space(utf8_lossy(run->err)));
  if (said.empty()) said = "git repack exited with " + std::to_string(run->exit_code);
  return Err(std::move(said));
}

}  // namespace orvel
