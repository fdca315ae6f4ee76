#include "node/portable/import_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "common/file_text.h"
#include "common/utf8.h"
#include "node/portable/export_files.h"
#include "node/portable/export_git.h"
#include "node/portable/export_manifest.h"
#include "node/portable/verify_export.h"

namespace orvel {

namespace {

// What the import has made or replaced so far, undone unless `keep` was called.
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
  void made_file(std::string path) { files_.push_back(std::move(path)); }
  void replaced_file(std::string path, std::string old_bytes) {
    replaced_.emplace_back(std::move(path), std::move(old_bytes));
  }
  void made_repository(std::string path) { repos_.push_back(std::move(path)); }
  void keep() { kept_ = true; }

 private:
  void undo() {
    std::error_code ignored;
    for (auto it = repos_.rbegin(); it != repos_.rend(); ++it) std::filesystem::remove_all(*it, ignored);
    for (const auto& [path, bytes] : replaced_) {
      const std::string tmp = path + ".import-undo";
      (void)fs_.unlink(tmp);
      Result<FileHandle, IoError> f = fs_.open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (f && write_all(fs_, f->fd(), bytes) && fs_.fsync(f->fd()) && f->close()) (void)fs_.rename(tmp, path);
      else (void)fs_.unlink(tmp);
    }
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) (void)fs_.unlink(*it);
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  }

  FileSystem& fs_;
  std::vector<std::string> dirs_;
  std::vector<std::string> files_;
  std::vector<std::pair<std::string, std::string>> replaced_;
  std::vector<std::string> repos_;
  bool kept_ = false;
};

}  // namespace

Result<ExportSummary, std::string> import_export(const std::string& export_dir, const std::string& repo_root,
                                                 const ImportOptions& options) {
  FileSystem& fs = *options.fs;
  VerifiedLog verified;
  VerifyExportOptions verify_options;
  verify_options.verified_log = &verified;
  verify_options.fs = &fs;
  verify_options.progress = options.progress;
  Result<ExportSummary, std::string> summary = verify_export(export_dir, verify_options);
  if (!summary) return summary;

  Result<std::string, IoError> text = read_file_bytes(join_path(export_dir, "manifest.json"), fs);
  if (!text) return Err(text.error().text());
  Result<nlohmann::json, std::string> manifest = parse_manifest_json(*text);
  if (!manifest) return Err(std::move(manifest.error()));
  Result<ManifestRows, std::string> rows = parse_manifest_repos(*manifest);
  if (!rows) return Err(std::move(rows.error()));

  const std::string orvel_dir = join_path(repo_root, ".orvel");
  const std::string log_path = join_path(orvel_dir, "ops.jsonl");
  if (path_exists(log_path))
    return Err(plain_path(orvel_dir) +
               " already holds a log: import into a fresh root, or move the existing log aside first, because "
               "nothing here overwrites one");
  for (const auto& [name, has_bundle] : *rows) {
    const std::string target = join_path(repo_root, name);
    if (path_exists(target)) return Err(plain_path(target) + " already exists: import into a fresh root");
  }

  ImportWork work(fs);
  if (Status<IoError> s = work.make_dirs(orvel_dir); !s)
    return Err("create " + quoted_path(orvel_dir) + ": " + s.error().text());

  // Exactly the bytes the verification read, in a file no one else has made.
  const std::string export_log = join_path(export_dir, "ops.jsonl");
  Result<CopiedBytes, IoError> copied = copy_new_file(fs, export_log, log_path, verified.content.bytes);
  if (copied) work.made_file(log_path);
  if (copied && *copied != verified.content)
    copied = Err(IoError::custom(IoError::Kind::InvalidData, "the export's log changed after it was verified"));
  if (!copied) return Err(copy_failure(export_log, log_path, copied.error()));

  for (const char* name : {"node.fingerprint", "refs.snapshot"}) {
    const std::string from = join_path(export_dir, name);
    if (!is_regular_file(from)) continue;
    const std::string to = join_path(orvel_dir, name);
    const std::string staged = to + ".import-" + std::to_string(::getpid());
    std::optional<std::string> previous;
    if (path_exists(to)) {
      Result<std::string, IoError> old = read_file_bytes(to, fs);
      if (!old) return Err(copy_failure(from, to, old.error()));
      previous = std::move(*old);
    }
    Result<CopiedBytes, IoError> staged_copy = copy_new_file(fs, from, staged);
    if (!staged_copy) return Err(copy_failure(from, to, staged_copy.error()));
    if (Status<IoError> s = fs.rename(staged, to); !s) {
      (void)fs.unlink(staged);
      return Err(copy_failure(from, to, s.error()));
    }
    if (previous) work.replaced_file(to, std::move(*previous));
    else work.made_file(to);
  }
  if (Status<IoError> s = sync_directory(fs, orvel_dir); !s) return Err(copy_failure(export_log, log_path, s.error()));

  size_t restored = 0;
  for (const auto& [name, has_bundle] : *rows) {
    const std::string target = join_path(repo_root, name);
    if (!utf8_valid(target)) return Err(std::string("repository path is not utf-8"));
    if (Status<IoError> s = work.make_dirs(parent_of(target)); !s)
      return Err("create " + quoted_path(parent_of(target)) + ": " + s.error().text());
    if (Status<IoError> s = fs.mkdir(target, 0777); !s) {
      if (s.error().kind == IoError::Kind::AlreadyExists)
        return Err(plain_path(target) + " already exists: import into a fresh root");
      return Err("create " + quoted_path(target) + ": " + s.error().text());
    }
    work.made_repository(target);
    if (has_bundle) {
      const std::string bundle = bundle_path_in(export_dir, name);
      if (!utf8_valid(bundle)) return Err(std::string("bundle path is not utf-8"));
      Result<std::string, std::string> cloned =
          run_export_git({"clone", "--bare", "--quiet", "--", bundle, target}, ".");
      if (!cloned) return Err(std::move(cloned.error()));
      Result<std::string, std::string> unlinked = run_export_git({"remote", "remove", "origin"}, target);
      if (!unlinked) return Err(std::move(unlinked.error()));
    } else {
      Result<std::string, std::string> made = run_export_git({"init", "--bare", "--quiet", "--", target}, ".");
      if (!made) return Err(std::move(made.error()));
    }
    ++restored;
    if (options.progress && options.progress->due())
      options.progress->print(std::to_string(restored) + " of " + std::to_string(rows->size()) +
                              " repositories restored");
  }
  work.keep();
  return summary;
}

}  // namespace orvel
