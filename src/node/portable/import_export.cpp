#include "node/portable/import_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crash_point.h"
#include "common/file_text.h"
#include "common/utf8.h"
#include "node/portable/export_files.h"
#include "node/portable/export_git.h"
#include "node/portable/export_log.h"
#include "node/portable/export_manifest.h"
#include "node/portable/export_staging.h"
#include "node/portable/import_staging.h"
#include "node/portable/locked_marker.h"
#include "node/portable/verify_export.h"

namespace orvel {

namespace {

constexpr const char* kPlacedFiles[] = {"node.fingerprint", "refs.snapshot"};

// Anything at the name, a dangling link included.
bool anything_at(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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

bool is_taken(const IoError& e) {
  return e.kind == IoError::Kind::AlreadyExists || e.os_code == EEXIST || e.os_code == ENOTEMPTY;
}

// Renames `from` to `to` unless something is at `to` (AlreadyExists). Where
// the file system cannot refuse a replacement itself, a directory is moved
// onto an empty directory made exclusively for it.
Status<IoError> move_no_replace(FileSystem& fs, const std::string& from, const std::string& to) {
  crash_point("import-fs");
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

// The lines of a journal; a line cut by a kill was never acted on.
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

// One move a placement made: `to` holds what was at `from`; `previous` is
// where the file it replaced was kept, when it replaced one.
struct PlacedMove {
  std::string from;
  std::string to;
  std::string previous;
};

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
  void made_marker(std::string path, UniqueFd lock) {
    marker_ = std::move(path);
    marker_lock_ = std::move(lock);
  }
  void made_staging(std::string dir) { staging_ = std::move(dir); }
  void moved(PlacedMove move) { moves_.push_back(std::move(move)); }
  void hold(std::shared_ptr<void> lock) { lock_ = std::move(lock); }
  void keep() { kept_ = true; }
  int marker_fd() const { return marker_lock_.get(); }

 private:
  // Moves back what this run placed, newest first. When a move cannot be
  // undone, the staging area and its marker ("placing") stay, so that the
  // same import run again carries the placement on.
  void undo() {
    bool whole = true;
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      if (::rename(it->to.c_str(), it->from.c_str()) != 0) {
        whole = false;
        continue;
      }
      if (!it->previous.empty() && anything_at(it->previous)) (void)::rename(it->previous.c_str(), it->to.c_str());
    }
    if (whole) {
      if (!staging_.empty()) (void)remove_import_tree(staging_);
      if (!marker_.empty()) ::unlink(marker_.c_str());
    }
    marker_lock_.reset();
    lock_.reset();
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  }

  FileSystem& fs_;
  std::vector<std::string> dirs_;  // removed when empty, last made first
  std::string marker_;
  UniqueFd marker_lock_;
  std::string staging_;
  std::vector<PlacedMove> moves_;
  std::shared_ptr<void> lock_;
  bool kept_ = false;
};

// Makes the moves a journal lists from the staging area into the root, in
// its order, skipping each one made already (its source is gone). `work`,
// when given, learns each move and makes the missing parents.
Status<std::string> place_from_journal(FileSystem& fs, const std::string& root, const std::string& staging,
                                       const std::vector<std::string>& lines, ImportWork* work) {
  const std::string orvel_dir = join_path(root, ".orvel");
  const std::string staged_orvel = join_path(staging, ".orvel");
  const std::string work_dir = join_path(staging, kImportWorkDir);
  size_t placed = 0;
  for (const std::string& line : lines) {
    if (line == "log") {
      const std::string from = join_path(staged_orvel, "ops.jsonl");
      const std::string to = join_path(orvel_dir, "ops.jsonl");
      if (same_file(join_path(work_dir, kImportLogPin), to)) continue;
      crash_point("import-fs");
      if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return Err(holds_a_log(orvel_dir));
        return Err(copy_failure(from, to, IoError::from_errno(errno)));
      }
      if (Status<IoError> s = sync_directory(fs, orvel_dir); !s)
        return Err("sync " + quoted_path(orvel_dir) + ": " + s.error().text());
      continue;
    }
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string name = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (name.empty() || (kind != "file" && kind != "repo" && kind != "entry"))
      return Err(plain_path(join_path(work_dir, kImportJournal)) + " holds `" + line +
                 "`, which is no move an import makes");
    if (kind == "file") {
      const std::string from = join_path(staged_orvel, name);
      const std::string to = join_path(orvel_dir, name);
      const std::string previous = join_path(work_dir, "previous." + name);
      if (!anything_at(from)) continue;
      PlacedMove move{from, to, {}};
      if (anything_at(to)) {
        move.previous = previous;
        crash_point("import-fs");
        if (!anything_at(previous) && ::link(to.c_str(), previous.c_str()) != 0)
          return Err(copy_failure(from, to, IoError::from_errno(errno)));
      }
      crash_point("import-fs");
      if (Status<IoError> s = fs.rename(from, to); !s) return Err(copy_failure(from, to, s.error()));
      if (work) work->moved(std::move(move));
      if (Status<IoError> s = sync_directory(fs, orvel_dir); !s)
        return Err("sync " + quoted_path(orvel_dir) + ": " + s.error().text());
      continue;
    }
    const std::string from = join_path(staging, name);
    const std::string to = join_path(root, name);
    if (!anything_at(from)) continue;
    if (kind == "repo") {
      Status<IoError> made = work ? work->make_dirs(parent_of(to)) : create_dirs(fs, parent_of(to), 0777);
      if (!made) return Err("create " + quoted_path(parent_of(to)) + ": " + made.error().text());
    }
    if (Status<IoError> s = move_no_replace(fs, from, to); !s) {
      if (is_taken(s.error()))
        return Err(name == ".orvel" && anything_at(join_path(to, "ops.jsonl")) ? holds_a_log(to) : already_exists(to));
      return Err("rename " + quoted_path(from) + " to " + quoted_path(to) + ": " + s.error().text());
    }
    if (work) work->moved(PlacedMove{from, to, {}});
    if (Status<IoError> s = sync_directory(fs, parent_of(to)); !s)
      return Err("sync " + quoted_path(parent_of(to)) + ": " + s.error().text());
    if (++placed == 1) crash_point("import-placing");
  }
  return Ok{};
}

// Once the log is in place: the marker says so first, and only then is the
// staging area removed and the marker after it. A failure here leaves a
// finished import's leftovers, which the next start or import clears.
void finish_placed(FileSystem& fs, const std::string& staging, const std::string& marker, int marker_fd) {
  if (!append_to_marker(marker_fd, kImportFinishedLine)) return;
  if (!remove_import_tree(staging)) return;
  crash_point("import-fs");
  if (::unlink(marker.c_str()) != 0) return;
  (void)sync_directory(fs, parent_of(marker));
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


// The same import run again after one cut off while it placed its entries:
// the export must be the one the cut import was building (the same log), and
// the journal is then carried on from where it stopped. Nothing the cut
// import placed is removed.
Result<ExportSummary, std::string> carry_on_placing(const std::string& export_dir, const std::string& root,
                                                    FoundImport& cut, const ImportOptions& options) {
  FileSystem& fs = *options.fs;
  const std::string orvel_dir = join_path(root, ".orvel");
  std::shared_ptr<void> root_lock;
  if (options.lock_root && parent_of(cut.staging) == orvel_dir) {
    Result<std::shared_ptr<void>, std::string> lock = options.lock_root(orvel_dir);
    if (!lock) return Err(std::move(lock.error()));
    root_lock = std::move(*lock);
  }
  VerifyExportOptions verify_options;
  verify_options.fs = &fs;
  verify_options.progress = options.progress;
  Result<ExportSummary, std::string> summary = verify_export(export_dir, verify_options);
  if (!summary) return summary;

  const std::string work_dir = join_path(cut.staging, kImportWorkDir);
  Result<LogScan, std::string> staged = scan_log_for_export(join_path(work_dir, kImportLogPin), fs);
  if (!staged || staged->records != summary->records || staged->head != summary->head) {
    const std::string ends = staged ? (staged->head ? "ends at " + *staged->head : "is empty") : "cannot be read";
    return Err(plain_path(cut.staging) + ": an import of another export into " + plain_path(root) +
               " was cut off while it moved repositories into place; run --import again with that export, whose "
               "log " + ends);
  }
  if (options.progress)
    options.progress->print("moving the rest of the import cut off in " + plain_path(cut.staging) + " into place");
  const std::vector<std::string> lines = journal_lines(fs, join_path(work_dir, kImportJournal));
  if (Status<std::string> s = place_from_journal(fs, root, cut.staging, lines, nullptr); !s)
    return Err(std::move(s.error()));
  crash_point("import-placed");
  finish_placed(fs, cut.staging, cut.marker, cut.lock.get());
  return summary;
}

}  // namespace

Result<ExportSummary, std::string> import_export(const std::string& export_dir, const std::string& repo_root,
                                                 const ImportOptions& options) {
  FileSystem& fs = *options.fs;
  const std::string root = import_root_path(repo_root);
  const std::string orvel_dir = join_path(root, ".orvel");
  const std::string log_path = join_path(orvel_dir, "ops.jsonl");

  // What earlier imports into this root left: a running one refuses this
  // one; one cut off while it placed its entries is carried on; the staging
  // of any other dead one is removed (nothing of it is in the root).
  std::vector<FoundImport> found = find_imports(root);
  for (const FoundImport& f : found)
    if (f.state == ImportState::Running)
      return Err(plain_path(f.staging) + ": another import into " + plain_path(root) + " is running");
  FoundImport* cut = nullptr;
  for (FoundImport& f : found) {
    if (f.state == ImportState::Placing) {
      if (!cut) cut = &f;
      continue;
    }
    if (Status<IoError> s = clear_import(f); !s)
      return Err("remove " + quoted_path(f.staging) + ": " + s.error().text());
  }
  if (cut) return carry_on_placing(export_dir, root, *cut, options);

  // A root that is missing is built whole beside it; an empty directory
  // (a new volume's mount point, say) is built inside itself, on its own
  // file system; one with content is built below its .orvel under its lock.
  struct stat root_stat;
  const bool root_present = ::lstat(root.c_str(), &root_stat) == 0;
  const bool inside = root_present && S_ISDIR(root_stat.st_mode) && is_empty_directory(root);
  const ImportPlace place = inside                                        ? ImportPlace::InsideEmpty
                            : !root_present || !fs.is_directory(root) ? ImportPlace::Beside
                                                                        : ImportPlace::UnderData;

  ImportWork work(fs);
  if (place == ImportPlace::Beside) {
    const std::string parent = parent_of(root);
    if (Status<IoError> s = work.make_dirs(parent); !s)
      return Err("create " + quoted_path(parent) + ": " + s.error().text());
  } else if (place == ImportPlace::UnderData) {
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
  }
  Result<std::string, IoError> token = new_export_token();
  if (!token) return Err("draw a token for the import: " + token.error().text());
  const ImportStagingNames names = import_staging_names(root, place, *token);
  const std::string& staging = names.staging;
  Result<UniqueFd, IoError> marker = make_locked_marker(names.dir, names.marker, import_marker_head(*token));
  if (!marker) {
    if (marker.error().os_code == EROFS) return Err(read_only(root));
    return Err("create " + quoted_path(names.marker) + ": " + marker.error().text());
  }
  work.made_marker(names.marker, std::move(*marker));
  if (Status<IoError> s = fs.mkdir(staging, place == ImportPlace::Beside ? 0777 : 0700); !s) {
    if (s.error().os_code == EROFS) return Err(read_only(root));
    return Err("create " + quoted_path(staging) + ": " + s.error().text());
  }
  work.made_staging(staging);
  const std::string work_dir = join_path(staging, kImportWorkDir);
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
    // HEAD names the branch the export recorded, whatever other ref stands at
    // its commit and whether or not that branch exists; without a record
    // (an earlier build's export) it stays where git's clone put it.
    if (auto head = verified.heads.find(name); head != verified.heads.end()) {
      Result<std::string, std::string> pointed = run_export_git({"symbolic-ref", "HEAD", "--", head->second}, target);
      if (!pointed) return Err(std::move(pointed.error()));
    }
    if (++restored == 1) crash_point("import-restored");
    if (options.progress && options.progress->due())
      options.progress->print(std::to_string(restored) + " of " + std::to_string(verified.rows.size()) +
                              " repositories restored");
  }
  crash_point("import-built");

  if (Status<IoError> s = remove_import_tree(join_path(work_dir, "bundles")); !s)
    return Err("remove " + quoted_path(join_path(work_dir, "bundles")) + ": " + s.error().text());
  if (place == ImportPlace::Beside) {
    if (Status<IoError> s = remove_import_tree(work_dir); !s)
      return Err("remove " + quoted_path(work_dir) + ": " + s.error().text());
  }
  if (Status<IoError> s = sync_tree(fs, staging); !s) return Err("sync " + quoted_path(staging) + ": " + s.error().text());

  if (place == ImportPlace::Beside) {
    // One rename puts the whole root in place; anything at the name refuses it.
    Status<IoError> placed = move_no_replace(fs, staging, root);
    if (!placed) {
      const IoError& e = placed.error();
      if (is_taken(e) || e.kind == IoError::Kind::NotADirectory || e.kind == IoError::Kind::IsADirectory)
        return Err(already_exists(root));
      return Err("rename " + quoted_path(staging) + " to " + quoted_path(root) + ": " + e.text());
    }
    work.keep();
    crash_point("import-placed");
    if (Status<IoError> s = sync_directory(fs, parent_of(root)); !s)
      return Err("sync " + quoted_path(parent_of(root)) + ": " + s.error().text());
    // The staging area is the root now: only the marker is left.
    crash_point("import-fs");
    ::unlink(names.marker.c_str());
    return summary;
  }

  // The journal of the moves, the log's last: into an empty root each entry
  // of the staging area (the directory itself stays: a mount point cannot be
  // renamed onto), into a root with content each repository and file.
  std::string journal;
  if (place == ImportPlace::InsideEmpty) {
    std::vector<std::string> entries;
    for (std::string& name : entries_of(staging))
      if (name != kImportWorkDir && name != ".orvel") entries.push_back(std::move(name));
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) journal += "entry " + name + "\n";
    journal += "entry .orvel\n";
  } else {
    for (const auto& [name, has_bundle] : verified.rows) journal += "repo " + name + "\n";
    for (const char* name : kPlacedFiles)
      if (anything_at(join_path(staged_orvel, name))) journal += std::string("file ") + name + "\n";
    journal += "log\n";
  }
  const std::string pin = join_path(work_dir, kImportLogPin);
  crash_point("import-fs");
  if (::link(join_path(staged_orvel, "ops.jsonl").c_str(), pin.c_str()) != 0)
    return Err(copy_failure(join_path(staged_orvel, "ops.jsonl"), pin, IoError::from_errno(errno)));
  const std::string journal_path = join_path(work_dir, kImportJournal);
  if (Status<IoError> s = write_synced_file(fs, journal_path, journal); !s)
    return Err("write " + quoted_path(journal_path) + ": " + s.error().text());
  if (Status<IoError> s = sync_directory(fs, work_dir); !s)
    return Err("sync " + quoted_path(work_dir) + ": " + s.error().text());
  if (Status<IoError> s = append_to_marker(work.marker_fd(), kImportPlacingLine); !s)
    return Err("write " + quoted_path(names.marker) + ": " + s.error().text());

  const std::vector<std::string> lines = journal_lines(fs, journal_path);
  if (Status<std::string> s = place_from_journal(fs, root, staging, lines, &work); !s) return Err(std::move(s.error()));
  work.keep();
  crash_point("import-placed");
  finish_placed(fs, staging, names.marker, work.marker_fd());
  return summary;
}

}  // namespace orvel
