#include "node/portable/export_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/crash_point.h"
#include "common/utf8.h"
#include "node/portable/export_files.h"
#include "node/portable/export_git.h"
#include "node/portable/export_log.h"
#include "node/portable/export_manifest.h"
#include "node/portable/export_staging.h"
#include "node/repos/git_symbolic_ref.h"
#include "node/repos/repo_scan.h"
#include "node/portable/verify_export.h"

namespace orvel {

namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// What the export has made so far, undone by `discard` unless `keep` was called.
class ExportWork {
 public:
  explicit ExportWork(FileSystem& fs) : fs_(fs) {}
  ExportWork(const ExportWork&) = delete;
  ExportWork& operator=(const ExportWork&) = delete;
  ~ExportWork() {
    if (!kept_) discard();
  }

  // Makes every missing ancestor of an absolute path, remembering each.
  Status<IoError> make_parents(const std::string& dir) {
    std::string prefix;
    size_t pos = 1;
    while (pos <= dir.size()) {
      size_t slash = dir.find('/', pos);
      if (slash == std::string::npos) slash = dir.size();
      prefix = dir.substr(0, slash);
      pos = slash + 1;
      if (prefix.empty() || fs_.is_directory(prefix)) continue;
      Status<IoError> made = fs_.mkdir(prefix, 0777);
      if (!made) {
        if (made.error().kind == IoError::Kind::AlreadyExists && fs_.is_directory(prefix)) continue;
        return made;
      }
      made_parents_.push_back(prefix);
    }
    return Ok{};
  }
  void claimed(ExportClaim claim, std::string final_dir) {
    claim_ = std::move(claim);
    final_ = std::move(final_dir);
  }
  void renamed_into_place() {
    claim_.moved_into_place();
    renamed_ = true;
  }
  void keep() {
    kept_ = true;
    claim_.finish();
  }

 private:
  void discard() {
    if (renamed_) {
      std::error_code ignored;
      std::filesystem::remove_all(final_, ignored);
    }
    claim_.discard(final_);
    for (auto it = made_parents_.rbegin(); it != made_parents_.rend(); ++it) ::rmdir(it->c_str());
  }

  FileSystem& fs_;
  std::vector<std::string> made_parents_;
  ExportClaim claim_;  // its marker locked until the export returns (or the process ends)
  std::string final_;
  bool renamed_ = false;
  bool kept_ = false;
};

// The ref a repository's HEAD names, followed through symbolic refs as git
// follows them, so that a `master` kept as a symbolic ref to `main` records
// `main`, the branch clones of the repository check out. Git reads at most
// five names from HEAD on and fails when the fifth is symbolic too. Nothing
// for a detached HEAD.
constexpr int kMostNamesGitReads = 5;
Result<std::optional<std::string>, std::string> repository_head(const std::string& repo_dir, const std::string& name) {
  std::optional<std::string> named;
  std::string at = "HEAD";
  for (int read = 0; read < kMostNamesGitReads; ++read) {
    Result<std::optional<std::string>, std::string> target = git_symbolic_ref_target(repo_dir, at);
    if (!target) return Err(name + ": read " + at + ": " + target.error());
    if (!*target) return named;
    named = std::move(**target);
    at = *named;
  }
  return Err(name + ": HEAD leads through " + std::to_string(kMostNamesGitReads) +
             " symbolic refs, more than git follows; point it at a branch (git symbolic-ref HEAD refs/heads/<branch>) "
             "and export again");
}

Status<IoError> write_new_file(FileSystem& fs, const std::string& path, std::string_view bytes) {
  Result<FileHandle, IoError> f = fs.open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!f) return Err(std::move(f.error()));
  if (Status<IoError> s = write_all(fs, f->fd(), bytes); !s) return s;
  if (Status<IoError> s = fs.fsync(f->fd()); !s) return s;
  return f->close();
}

}  // namespace

Result<ExportSummary, std::string> export_node(const std::string& repo_root, const std::string& export_dir,
                                               const ExportOptions& options) {
  FileSystem& fs = *options.fs;
  const std::string orvel_dir = join_path(repo_root, ".orvel");
  const std::string log_path = join_path(orvel_dir, "ops.jsonl");
  if (!is_regular_file(log_path))
    return Err(plain_path(repo_root) +
               " holds no op log at .orvel/ops.jsonl; a node started without --keys-file runs no sequencer and "
               "writes none");
  // The directory: built in a hidden sibling while an empty placeholder holds
  // the final name, every file of it named by this run's locked marker
  // (export_staging.h). What killed exports to the same path left is cleared
  // first; anything else at the final name is in the way. Git is given
  // absolute paths below it. A failure to make it is reported after the
  // log's own failures.
  const std::string create_failure_prefix = "create " + quoted_path(export_dir) + ": ";
  ExportWork work(fs);
  std::optional<std::string> create_failure;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(export_dir, ec);
  const std::string final_dir = without_trailing_slashes(absolute.string());
  const std::string parent = parent_of(final_dir);
  const std::string final_name = final_dir.substr(final_dir.rfind('/') + 1);
  if (!ec) clear_cut_exports(parent, final_name, final_dir);
  // What a killed export of an earlier build left beside the path: never
  // removed here (nothing proves it an export's own), named in a refusal.
  auto leftovers_note = [&]() -> std::string {
    std::string note;
    if (ec) return note;
    for (const std::string& left : earlier_build_leftovers(parent, final_name))
      note += "; " + plain_path(left) + " may be what an export of an earlier build left when it was cut off: if so, remove it";
    return note;
  };
  auto in_the_way = [&]() -> std::string {
    if (std::optional<std::string> holder = export_holding(parent, final_name, final_dir))
      return plain_path(export_dir) + " is being written by another export, which holds " + plain_path(*holder) +
             "; wait for it to end, or end it and run this again";
    if (std::optional<std::string> marker = unproven_placeholder_marker(parent, final_name, final_dir))
      return plain_path(export_dir) + " already exists and may be the empty directory of an export that was cut " +
             "off, which " + plain_path(*marker) + " records without proving it: if you did not make " +
             plain_path(export_dir) + ", remove it and " + plain_path(*marker) + ", then run this again" +
             leftovers_note();
    return plain_path(export_dir) + " already exists; an export writes a new directory rather than into one" +
           leftovers_note();
  };
  if (path_exists(export_dir)) return Err(in_the_way());

  std::string staging;
  if (ec) {
    create_failure = create_failure_prefix + IoError::from_errno(ec.value()).text();
  } else if (final_name.size() > kMaxExportNameBytes) {
    create_failure = plain_path(export_dir) + ": its last part is " + std::to_string(final_name.size()) +
                     " bytes, longer than the " + std::to_string(kMaxExportNameBytes) +
                     " an export's directory may have, since the marker an export keeps beside it adds " +
                     std::to_string(255 - kMaxExportNameBytes) + " bytes to a name of at most 255" +
                     leftovers_note();
  } else if (Status<IoError> s = work.make_parents(parent); !s) {
    create_failure = create_failure_prefix + s.error().text();
  } else if (Result<ExportClaim, ClaimFailure> claim = claim_export_dir(parent, final_name, final_dir, fs); !claim) {
    if (claim.error().final_name_taken) return Err(in_the_way());
    create_failure = create_failure_prefix + claim.error().error.text() + leftovers_note();
  } else {
    staging = claim->siblings().staging;
    work.claimed(std::move(*claim), final_dir);
    if (Status<IoError> repos = fs.mkdir(join_path(staging, "repos"), 0777); !repos)
      create_failure = create_failure_prefix + repos.error().text();
  }
  crash_point("export-begun");

  // One pass over the live log checks it, folds it and copies exactly the
  // bytes it checked.
  const std::string copy_shown = join_path(export_dir, "ops.jsonl");
  Result<FileHandle, IoError> copy = Err(IoError::custom(IoError::Kind::Other, "not begun"));
  if (!create_failure) copy = fs.open_file(join_path(staging, "ops.jsonl"), O_WRONLY | O_CREAT | O_EXCL, 0666);
  LogPassOptions pass_options;
  pass_options.fold = true;
  pass_options.progress = options.progress;
  pass_options.copy_to_fd = copy ? copy->fd() : -1;
  LogPass pass = read_log_for_export(log_path, fs, pass_options);
  Result<LogScan, std::string> scan = log_scan_outcome(pass, log_path);
  if (!scan) return Err(std::move(scan.error()));
  if (!pass.refs) return Err(std::move(pass.refs.error()));
  if (create_failure) return Err(std::move(*create_failure));
  if (!copy) return Err(copy_failure(log_path, copy_shown, copy.error()));
  if (pass.copy_error) return Err(copy_failure(log_path, copy_shown, *pass.copy_error));
  if (Status<IoError> s = fs.fsync(copy->fd()); !s) return Err(copy_failure(log_path, copy_shown, s.error()));
  if (Status<IoError> s = copy->close(); !s) return Err(copy_failure(log_path, copy_shown, s.error()));

  for (const char* name : {"node.fingerprint", "refs.snapshot"}) {
    const std::string from = join_path(orvel_dir, name);
    if (!is_regular_file(from)) continue;
    if (Result<CopiedBytes, IoError> copied = copy_new_file(fs, from, join_path(staging, name)); !copied)
      return Err(copy_failure(from, join_path(export_dir, name), copied.error()));
  }

  // An export holds every repository or fails: a directory the scan could
  // not read is this export's failure, not a repository left out.
  Result<RepoScan, std::string> repo_scan = scan_repos(repo_root);
  if (!repo_scan) return Err(std::move(repo_scan.error()));
  if (!repo_scan->skipped.empty()) return Err(std::move(repo_scan->skipped.front()));
  const std::vector<std::string>* repos = &repo_scan->repos;
  std::vector<ExportRepoRow> rows;
  rows.reserve(repos->size());
  for (const std::string& name : *repos) {
    const std::string bundle = bundle_path_in(staging, name);
    const std::string bundle_dir = parent_of(bundle);
    if (Status<IoError> s = create_dirs(fs, bundle_dir, 0777); !s)
      return Err("create " + quoted_path(parent_of(bundle_path_in(export_dir, name))) + ": " + s.error().text());
    const std::string repo_dir = join_path(repo_root, name);
    Result<std::optional<std::string>, std::string> head = repository_head(repo_dir, name);
    if (!head) return Err(std::move(head.error()));
    Result<std::string, std::string> listed = run_export_git({"for-each-ref", "--format=%(refname)"}, repo_dir);
    if (!listed) return Err(std::move(listed.error()));
    const bool has_refs = !trimmed(*listed).empty();
    if (has_refs) {
      if (!utf8_valid(bundle)) return Err(std::string("bundle path is not utf-8"));
      Result<std::string, std::string> made = run_export_git({"bundle", "create", "--", bundle, "--all"}, repo_dir);
      if (!made) return Err(std::move(made.error()));
    }
    rows.push_back(ExportRepoRow{name, has_refs, std::move(*head)});
    if (has_refs) crash_point("export-bundled");
    if (options.progress && options.progress->due())
      options.progress->print(std::to_string(rows.size()) + " of " + std::to_string(repos->size()) +
                              " repositories bundled");
  }

  ExportManifest manifest;
  manifest.head = scan->head;
  manifest.records = scan->records;
  manifest.repos = manifest_repo_rows(rows, *pass.refs);
  if (Status<IoError> s = write_new_file(fs, join_path(staging, "manifest.json"), manifest_text(manifest)); !s)
    return Err("write manifest: " + s.error().text());
  if (Status<IoError> s = sync_tree(fs, staging); !s) return Err(create_failure_prefix + s.error().text());

  VerifiedLog known{pass.content, *scan, std::move(*pass.refs)};
  VerifyExportOptions verify_options;
  verify_options.shown_dir = export_dir;
  verify_options.known_log = &known;
  verify_options.fs = &fs;
  verify_options.progress = options.progress;
  Result<ExportSummary, std::string> summary = verify_export(staging, verify_options);
  if (!summary) return summary;
  crash_point("export-verified");

  // The placeholder is ours and empty, so the rename replaces nothing else.
  if (Status<IoError> s = fs.rename(staging, final_dir); !s) return Err(create_failure_prefix + s.error().text());
  work.renamed_into_place();
  if (Status<IoError> s = sync_directory(fs, parent); !s) return Err(create_failure_prefix + s.error().text());
  work.keep();
  return summary;
}

}  // namespace orvel
