#include "node/portable/import_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crash_point.h"
#include "common/file_text.h"
#include "common/utf8.h"
#include "node/portable/export_files.h"
#include "node/portable/export_git.h"
#include "node/portable/export_manifest.h"
#include "node/portable/verify_export.h"

namespace orvel {

namespace {

// Below a staging directory: the import's own scratch files, never moved into the root.
constexpr const char* kWorkDir = ".import-work";
// In the scratch directory: the list of what a placement moves, one "repo {name}" or "file {name}" a line.
constexpr const char* kJournal = "placing";
// In the scratch directory of a staging inside an empty root: the entries of
// the staging that a placement moves into the root, one name a line, ".orvel"
// last.
constexpr const char* kInsideJournal = "placing-into-root";
// The staging directory inside an empty root: "{root}/.orvel-import-{pid}".
constexpr std::string_view kInsidePrefix = ".orvel-import-";
constexpr const char* kPlacedFiles[] = {"node.fingerprint", "refs.snapshot"};

std::string root_without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Anything at the name, a dangling link included.
bool anything_at(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool process_gone(const std::string& digits) {
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(digits));
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::string already_exists(const std::string& path) {
  return plain_path(path) + " already exists: import into a fresh root";
}

std::string read_only(const std::string& root) {
  return plain_path(root) + " is on a read-only file system: import into a root the node can write";
}

std::string holds_a_log(const std::string& orvel_dir) {
  return plain_path(orvel_dir) +
         " already holds a log: import into a fresh root, or move the existing log aside first, because nothing "
         "here overwrites one";
}

// Renames `from` to `to` unless something is at `to` (AlreadyExists). Where
// the file system cannot refuse a replacement itself, a directory is moved
// onto an empty directory made exclusively for it.
Status<IoError> move_no_replace(FileSystem& fs, const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok{};
  if (errno != EINVAL && errno != ENOSYS) return Err(IoError::from_errno(errno));
  if (Status<IoError> made = fs.mkdir(to, 0700); !made) return made;
  if (Status<IoError> moved = fs.rename(from, to); !moved) {
    ::rmdir(to.c_str());
    return moved;
  }
  return Ok{};
}

Status<IoError> write_synced_file(FileSystem& fs, const std::string& path, std::string_view bytes) {
  Result<FileHandle, IoError> f = fs.open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f) return Err(std::move(f.error()));
  if (Status<IoError> s = write_all(fs, f->fd(), bytes); !s) return s;
  if (Status<IoError> s = fs.fsync(f->fd()); !s) return s;
  return f->close();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Takes back what a journaled placement from `staging` into `root` moved,
// unless the log is in place, which completes the import. Best effort: what
// cannot be moved back stays where it is.
void take_back_placement(FileSystem& fs, const std::string& root, const std::string& staging) {
  const std::string work = join_path(staging, kWorkDir);
  Result<std::string, IoError> journal = read_file_bytes(join_path(work, kJournal), fs);
  if (!journal) return;
  const std::string orvel_dir = join_path(root, ".orvel");
  if (same_file(join_path(staging, ".orvel/ops.jsonl"), join_path(orvel_dir, "ops.jsonl"))) return;
  size_t pos = 0;
  while (pos < journal->size()) {
    size_t nl = journal->find('\n', pos);
    if (nl == std::string::npos) break;  // a line cut by a kill was never acted on
    const std::string line = journal->substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("file ")) {
      const std::string name = line.substr(5);
      if (anything_at(join_path(staging, ".orvel/" + name))) continue;  // not moved yet
      const std::string placed = join_path(orvel_dir, name);
      const std::string previous = join_path(work, "previous." + name);
      if (anything_at(previous)) (void)fs.rename(previous, placed);
      else (void)fs.unlink(placed);
    } else if (line.starts_with("repo ")) {
      const std::string name = line.substr(5);
      const std::string staged = join_path(staging, name);
      const std::string placed = join_path(root, name);
      if (anything_at(staged) || !anything_at(placed)) continue;
      if (create_dirs(fs, parent_of(staged), 0700)) (void)fs.rename(placed, staged);
    }
  }
}

// The names a journal lists, one a line; a line cut by a kill was never acted on.
std::vector<std::string> journal_lines(FileSystem& fs, const std::string& path) {
  std::vector<std::string> out;
  Result<std::string, IoError> journal = read_file_bytes(path, fs);
  if (!journal) return out;
  size_t pos = 0;
  while (pos < journal->size()) {
    size_t nl = journal->find('\n', pos);
    if (nl == std::string::npos) break;
    out.push_back(journal->substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Takes back what a placement from a staging inside the root moved into it,
// unless its ".orvel" (which holds the log and moves last) is in place, which
// completes the import. Only a name the staging no longer holds and the root
// does is moved back: a name the placement did not move was never its own.
void take_back_inside(FileSystem& fs, const std::string& root, const std::string& staging) {
  const std::vector<std::string> names = journal_lines(fs, join_path(join_path(staging, kWorkDir), kInsideJournal));
  if (names.empty() || !anything_at(join_path(staging, ".orvel"))) return;
  for (const std::string& name : names) {
    if (name.empty() || name.find('/') != std::string::npos) continue;
    const std::string staged = join_path(staging, name);
    const std::string placed = join_path(root, name);
    if (anything_at(staged) || !anything_at(placed)) continue;
    (void)fs.rename(placed, staged);
  }
}

// The entries of a directory other than "." and "..".
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(std::move(name));
    }
    ::closedir(d);
  }
  return out;
}

// Whether the root directory holds nothing but the stagings of imports into it.
bool holds_only_inside_stagings(const std::string& root) {
  for (const std::string& name : entries_of(root))
    if (!name.starts_with(kInsidePrefix)) return false;
  return true;
}

// Removes what killed imports into the empty root left inside it: each
// staging of a process that is gone, after taking back what it had moved.
void remove_inside_leftovers(FileSystem& fs, const std::string& root) {
  for (const std::string& name : entries_of(root)) {
    if (!name.starts_with(kInsidePrefix) || !process_gone(name.substr(kInsidePrefix.size()))) continue;
    const std::string staging = join_path(root, name);
    struct stat st;
    if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    take_back_inside(fs, root, staging);
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
  }
}

// Moves every entry of a staging inside the root into the root by renames
// within that one file system, ".orvel" last, never replacing a name. The
// moves are journaled first so that a kill part way is taken back.
Status<std::string> place_inside(FileSystem& fs, const std::string& root, const std::string& staging,
                                 const std::string& work_dir) {
  std::vector<std::string> names;
  for (std::string& name : entries_of(staging))
    if (name != kWorkDir && name != ".orvel") names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  names.emplace_back(".orvel");
  std::string journal;
  for (const std::string& name : names) journal += name + "\n";
  const std::string journal_path = join_path(work_dir, kInsideJournal);
  if (Status<IoError> s = write_synced_file(fs, journal_path, journal); !s)
    return Err("write " + quoted_path(journal_path) + ": " + s.error().text());
  if (Status<IoError> s = sync_directory(fs, work_dir); !s)
    return Err("sync " + quoted_path(work_dir) + ": " + s.error().text());
  size_t placed = 0;
  for (const std::string& name : names) {
    const std::string from = join_path(staging, name);
    const std::string to = join_path(root, name);
    if (Status<IoError> s = move_no_replace(fs, from, to); !s) {
      if (s.error().kind == IoError::Kind::AlreadyExists || s.error().os_code == EEXIST ||
          s.error().os_code == ENOTEMPTY)
        return Err(anything_at(join_path(to, "ops.jsonl")) ? holds_a_log(to) : already_exists(to));
      return Err("rename " + quoted_path(from) + " to " + quoted_path(to) + ": " + s.error().text());
    }
    if (++placed == 1) crash_point("import-placing");
  }
  return Ok{};
}

// What the import made so far; undone unless `keep` was called.
class ImportWork {
 public:
  explicit ImportWork(FileSystem& fs) : fs_(fs) {}
  ImportWork(const ImportWork&) = delete;
  ImportWork& operator=(const ImportWork&) = delete;
  ~ImportWork() {
    if (!kept_) undo();
  }

  // Makes the directory and every missing ancestor, remembering each one made.
  Status<IoError> make_dirs(const std::string& dir) {
    if (dir.empty() || fs_.is_directory(dir)) return Ok{};
    if (Status<IoError> s = make_dirs(parent_of(dir)); !s) return s;
    Status<IoError> made = fs_.mkdir(dir, 0777);
    if (!made) {
      if (made.error().kind == IoError::Kind::AlreadyExists && fs_.is_directory(dir)) return Ok{};
      return made;
    }
    dirs_.push_back(dir);
    return Ok{};
  }
  void made_dir(std::string dir) { dirs_.push_back(std::move(dir)); }
  void made_staging(std::string dir) { staging_ = std::move(dir); }
  void placing_into(std::string root) { placing_root_ = std::move(root); }
  void placing_inside(std::string root) { inside_root_ = std::move(root); }
  void hold(std::shared_ptr<void> lock) { lock_ = std::move(lock); }
  void keep() { kept_ = true; }

 private:
  void undo() {
    std::error_code ignored;
    if (!placing_root_.empty()) take_back_placement(fs_, placing_root_, staging_);
    if (!inside_root_.empty()) take_back_inside(fs_, inside_root_, staging_);
    if (!staging_.empty()) std::filesystem::remove_all(staging_, ignored);
    lock_.reset();
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  }

  FileSystem& fs_;
  std::vector<std::string> dirs_;  // removed when empty, last made first
  std::string staging_;
  std::string placing_root_;
  std::string inside_root_;
  std::shared_ptr<void> lock_;
  bool kept_ = false;
};

// Removes what killed imports left: hidden siblings ".{base}.import-{pid}" of
// a process that is gone (a fresh root), or, under the root's lock, every
// staging below <root>/.orvel after taking back what it had moved.
void remove_leftovers(FileSystem& fs, const std::string& dir, const std::string& prefix, const std::string* root) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      if (root || process_gone(name.substr(prefix.size()))) found.push_back(join_path(dir, name));
    }
    ::closedir(d);
  }
  for (const std::string& staging : found) {
    if (root) take_back_placement(fs, *root, staging);
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
  }
}

// "oid ref" lines of git for-each-ref as a map.
RefMap refs_of_listing(std::string_view listing) {
  RefMap out;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string_view line = listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? listing.size() : nl + 1;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) out[std::string(line.substr(space + 1))] = std::string(line.substr(0, space));
  }
  return out;
}

// A repository restored from the copy of its bundle, holding exactly the refs the log names.
Status<std::string> restore_from_bundle(FileSystem& fs, const std::string& name, const std::string& bundle_copy,
                                        const std::string& target, const std::string& work_dir,
                                        const RefMap& bundle_heads, const RefMap& logged, ProgressReporter* progress) {
  if (Result<std::string, std::string> r = run_export_git({"clone", "--mirror", "--quiet", "--", bundle_copy, target}, ".");
      !r)
    return Err(std::move(r.error()));
  if (Result<std::string, std::string> r = run_export_git({"remote", "remove", "origin"}, target); !r)
    return Err(std::move(r.error()));
  std::string deletions;
  uint64_t left_out = 0;
  std::string first_left_out;
  for (const auto& [ref, oid] : bundle_heads) {
    if (logged.contains(ref)) continue;
    deletions += "delete " + ref + "\n";
    if (left_out++ == 0) first_left_out = ref;
  }
  if (!deletions.empty()) {
    const std::string list = join_path(work_dir, "deletions");
    (void)fs.unlink(list);
    if (Status<IoError> s = write_synced_file(fs, list, deletions); !s)
      return Err("write " + plain_path(list) + ": " + s.error().text());
    Result<FileHandle, IoError> in = fs.open_file(list, O_RDONLY | O_CLOEXEC, 0);
    if (!in) return Err("read " + plain_path(list) + ": " + in.error().text());
    if (Result<std::string, std::string> r =
            run_export_git_reading({"update-ref", "--no-deref", "--stdin"}, target, in->fd(),
                                   {"update-ref", "--no-deref", "--stdin"});
        !r)
      return Err(std::move(r.error()));
    if (progress)
      progress->print(name + ": left out " + std::to_string(left_out) + " refs the log does not name (" +
                      first_left_out + (left_out > 1 ? ", ..." : "") + ")");
  }
  Result<std::string, std::string> listed = run_export_git({"for-each-ref", "--format=%(objectname) %(refname)"}, target);
  if (!listed) return Err(std::move(listed.error()));
  const RefMap held = refs_of_listing(*listed);
  for (const auto& [ref, oid] : held) {
    auto it = logged.find(ref);
    if (it == logged.end()) return Err(name + ": the restored repository holds " + ref + ", which the log does not name");
    if (it->second != oid)
      return Err(name + ": the restored repository holds " + ref + " at " + oid + ", the log has it at " + it->second);
  }
  for (const auto& [ref, oid] : logged)
    if (!held.contains(ref)) return Err(name + ": the restored repository lacks " + ref + ", which the log names");
  return Ok{};
}

}  // namespace

std::optional<std::string> import_cut_off_in(const std::string& repo_root) {
  const std::string root = root_without_trailing_slashes(repo_root);
  const std::string orvel_dir = join_path(root, ".orvel");
  std::optional<std::string> found;
  if (!anything_at(join_path(orvel_dir, "ops.jsonl"))) {
    for (const std::string& name : entries_of(root)) {
      if (!name.starts_with(kInsidePrefix)) continue;
      const std::string staging = join_path(root, name);
      if (!anything_at(join_path(staging, std::string(kWorkDir) + "/" + kInsideJournal))) continue;
      return plain_path(staging) + ": an import into " + plain_path(root) +
             " was cut off while it moved repositories into place; run the same --import again, which takes back "
             "what it moved and then imports whole";
    }
  }
  if (DIR* d = ::opendir(orvel_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!name.starts_with(".import-")) continue;
      const std::string staging = join_path(orvel_dir, name);
      if (!anything_at(join_path(staging, std::string(kWorkDir) + "/" + kJournal))) continue;
      if (same_file(join_path(staging, ".orvel/ops.jsonl"), join_path(orvel_dir, "ops.jsonl"))) continue;
      found = plain_path(staging) + ": an import into " + plain_path(root) +
              " was cut off while it moved repositories into place; run the same --import again, which takes back "
              "what it moved and then imports whole";
      break;
    }
    ::closedir(d);
  }
  return found;
}

Result<ExportSummary, std::string> import_export(const std::string& export_dir, const std::string& repo_root,
                                                 const ImportOptions& options) {
  FileSystem& fs = *options.fs;
  const std::string root = root_without_trailing_slashes(repo_root);
  const std::string orvel_dir = join_path(root, ".orvel");
  const std::string log_path = join_path(orvel_dir, "ops.jsonl");

  // A root that is missing is built whole beside it; an empty directory
  // (a new volume's mount point, say) is built inside itself, on its own
  // file system; one with content is built below its .orvel under its lock.
  struct stat root_stat;
  const bool root_present = ::lstat(root.c_str(), &root_stat) == 0;
  const bool root_is_dir = root_present && S_ISDIR(root_stat.st_mode);
  if (root_is_dir) remove_inside_leftovers(fs, root);
  const bool inside = root_is_dir && holds_only_inside_stagings(root);
  const bool fresh_root = !root_present || inside || !fs.is_directory(root);
  const std::string pid = std::to_string(::getpid());

  ImportWork work(fs);
  std::string staging;
  if (inside) {
    staging = join_path(root, std::string(kInsidePrefix) + pid);
    if (Status<IoError> s = fs.mkdir(staging, 0700); !s) {
      if (s.error().os_code == EROFS) return Err(read_only(root));
      return Err("create " + quoted_path(staging) + ": " + s.error().text());
    }
  } else if (fresh_root) {
    const std::string parent = parent_of(root);
    if (Status<IoError> s = work.make_dirs(parent); !s)
      return Err("create " + quoted_path(parent) + ": " + s.error().text());
    const std::string prefix = "." + base_name(root) + ".import-";
    remove_leftovers(fs, parent, prefix, nullptr);
    staging = join_path(parent, prefix + pid);
    if (Status<IoError> s = fs.mkdir(staging, 0777); !s) {
      if (s.error().os_code == EROFS) return Err(read_only(root));
      return Err("create " + quoted_path(staging) + ": " + s.error().text());
    }
  } else {
    const bool had_orvel = anything_at(orvel_dir);
    if (options.lock_root) {
      Result<std::shared_ptr<void>, std::string> lock = options.lock_root(orvel_dir);
      if (!had_orvel && anything_at(orvel_dir)) work.made_dir(orvel_dir);
      if (!lock) return Err(std::move(lock.error()));
      work.hold(std::move(*lock));
    } else if (!had_orvel) {
      if (Status<IoError> s = work.make_dirs(orvel_dir); !s)
        return Err("create " + quoted_path(orvel_dir) + ": " + s.error().text());
    }
    remove_leftovers(fs, orvel_dir, ".import-", &root);
    staging = join_path(orvel_dir, ".import-" + pid);
    if (Status<IoError> s = fs.mkdir(staging, 0700); !s)
      return Err("create " + quoted_path(staging) + ": " + s.error().text());
  }
  work.made_staging(staging);
  const std::string work_dir = join_path(staging, kWorkDir);
  const std::string staged_orvel = join_path(staging, ".orvel");
  for (const std::string& dir : {work_dir, join_path(work_dir, "bundles")})
    if (Status<IoError> s = fs.mkdir(dir, 0700); !s) return Err("create " + quoted_path(dir) + ": " + s.error().text());
  if (Status<IoError> s = fs.mkdir(staged_orvel, 0777); !s)
    return Err("create " + quoted_path(staged_orvel) + ": " + s.error().text());

  // The check copies what it reads; from here on only the copies are used.
  ExportCopyTarget copies{staged_orvel, join_path(work_dir, "bundles")};
  VerifiedExport verified;
  VerifyExportOptions verify_options;
  verify_options.fs = &fs;
  verify_options.progress = options.progress;
  verify_options.copy_to = &copies;
  verify_options.verified = &verified;
  Result<ExportSummary, std::string> summary = verify_export(export_dir, verify_options);
  if (!summary) return summary;
  crash_point("import-verified");

  if (anything_at(log_path)) return Err(holds_a_log(orvel_dir));
  for (const auto& [name, has_bundle] : verified.rows)
    if (anything_at(join_path(root, name))) return Err(already_exists(join_path(root, name)));

  size_t restored = 0;
  const RefMap no_refs;
  for (const auto& [name, has_bundle] : verified.rows) {
    const std::string target = join_path(staging, name);
    if (!utf8_valid(target)) return Err(std::string("repository path is not utf-8"));
    if (Status<IoError> s = create_dirs(fs, parent_of(target), 0777); !s)
      return Err("create " + quoted_path(parent_of(join_path(root, name))) + ": " + s.error().text());
    if (has_bundle) {
      auto logged = verified.refs.find(name);
      if (Status<std::string> s = restore_from_bundle(fs, name, verified.bundle_copies.at(name), target, work_dir,
                                                      verified.bundle_heads.at(name),
                                                      logged == verified.refs.end() ? no_refs : logged->second,
                                                      options.progress);
          !s)
        return Err(std::move(s.error()));
    } else {
      Result<std::string, std::string> made = run_export_git({"init", "--bare", "--quiet", "--", target}, ".");
      if (!made) return Err(std::move(made.error()));
    }
    if (++restored == 1) crash_point("import-restored");
    if (options.progress && options.progress->due())
      options.progress->print(std::to_string(restored) + " of " + std::to_string(verified.rows.size()) +
                              " repositories restored");
  }
  crash_point("import-built");

  std::error_code ec;
  std::filesystem::remove_all(join_path(work_dir, "bundles"), ec);
  if (ec) return Err("remove " + quoted_path(join_path(work_dir, "bundles")) + ": " + IoError::from_errno(ec.value()).text());
  if (fresh_root && !inside) {
    std::filesystem::remove_all(work_dir, ec);
    if (ec) return Err("remove " + quoted_path(work_dir) + ": " + IoError::from_errno(ec.value()).text());
  }
  if (Status<IoError> s = sync_tree(fs, staging); !s) return Err("sync " + quoted_path(staging) + ": " + s.error().text());

  if (inside) {
    // The directory itself stays (a mount point cannot be renamed onto);
    // its new entries move into it one by one, the log's last.
    work.placing_inside(root);
    if (Status<std::string> s = place_inside(fs, root, staging, work_dir); !s) return Err(std::move(s.error()));
    work.keep();
    crash_point("import-placed");
    std::filesystem::remove_all(staging, ec);
    if (Status<IoError> s = sync_directory(fs, root); !s)
      return Err("sync " + quoted_path(root) + ": " + s.error().text());
    return summary;
  }
  if (fresh_root) {
    // One rename puts the whole root in place; anything at the name refuses it.
    Status<IoError> placed = move_no_replace(fs, staging, root);
    if (!placed) {
      const IoError& e = placed.error();
      if (e.kind == IoError::Kind::AlreadyExists || e.kind == IoError::Kind::NotADirectory ||
          e.kind == IoError::Kind::IsADirectory || e.os_code == ENOTEMPTY || e.os_code == EEXIST)
        return Err(already_exists(root));
      return Err("rename " + quoted_path(staging) + " to " + quoted_path(root) + ": " + e.text());
    }
    work.keep();
    crash_point("import-placed");
    if (Status<IoError> s = sync_directory(fs, parent_of(root)); !s)
      return Err("sync " + quoted_path(parent_of(root)) + ": " + s.error().text());
    return summary;
  }

  // Into a root with content: the moves are journaled first, the log moves last.
  std::string journal;
  for (const auto& [name, has_bundle] : verified.rows) journal += "repo " + name + "\n";
  std::vector<std::string> files;
  for (const char* name : kPlacedFiles)
    if (anything_at(join_path(staged_orvel, name))) files.emplace_back(name);
  for (const std::string& name : files) journal += "file " + name + "\n";
  if (Status<IoError> s = write_synced_file(fs, join_path(work_dir, kJournal), journal); !s)
    return Err("write " + quoted_path(join_path(work_dir, kJournal)) + ": " + s.error().text());
  if (Status<IoError> s = sync_directory(fs, work_dir); !s)
    return Err("sync " + quoted_path(work_dir) + ": " + s.error().text());
  work.placing_into(root);

  size_t placed = 0;
  for (const auto& [name, has_bundle] : verified.rows) {
    const std::string target = join_path(root, name);
    if (Status<IoError> s = work.make_dirs(parent_of(target)); !s)
      return Err("create " + quoted_path(parent_of(target)) + ": " + s.error().text());
    if (Status<IoError> s = move_no_replace(fs, join_path(staging, name), target); !s) {
      if (s.error().kind == IoError::Kind::AlreadyExists || s.error().os_code == EEXIST ||
          s.error().os_code == ENOTEMPTY)
        return Err(already_exists(target));
      return Err("rename " + quoted_path(join_path(staging, name)) + " to " + quoted_path(target) + ": " +
                 s.error().text());
    }
    if (Status<IoError> s = sync_directory(fs, parent_of(target)); !s)
      return Err("sync " + quoted_path(parent_of(target)) + ": " + s.error().text());
    if (++placed == 1) crash_point("import-placing");
  }
  for (const std::string& name : files) {
    const std::string to = join_path(orvel_dir, name);
    const std::string from = join_path(staged_orvel, name);
    if (anything_at(to) && ::link(to.c_str(), join_path(work_dir, "previous." + name).c_str()) != 0)
      return Err(copy_failure(from, to, IoError::from_errno(errno)));
    if (Status<IoError> s = fs.rename(from, to); !s) return Err(copy_failure(from, to, s.error()));
  }
  if (::link(join_path(staged_orvel, "ops.jsonl").c_str(), log_path.c_str()) != 0) {
    if (errno == EEXIST) return Err(holds_a_log(orvel_dir));
    return Err(copy_failure(join_path(staged_orvel, "ops.jsonl"), log_path, IoError::from_errno(errno)));
  }
  work.keep();
  crash_point("import-placed");
  Status<IoError> synced = sync_directory(fs, orvel_dir);
  std::filesystem::remove_all(staging, ec);
  if (!synced) return Err("sync " + quoted_path(orvel_dir) + ": " + synced.error().text());
  return summary;
}

}  // namespace orvel
