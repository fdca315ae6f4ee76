/*
 * Checks one export directory by playing three sources against each other: the manifest's claims,
 * what a pass over the log establishes, and the heads read from each bundle. The manifest is
 * parsed first, because its rows then decide which bundles are opened. The log yields a record
 * count, a head and a map of refs per repository, and those refs are looked up in the bundle
 * heads. Results gather in locals and reach the caller's output pointers only after the last
 * check. Files are opened under the real directory, while messages are built from the shown one.
 */
#include "node/portable/verify_export.h"

#include <fcntl.h>

#include <optional>
#include <tuple>

#include "common/file_text.h"
#include "node/portable/export_git.h"
#include "node/portable/export_manifest.h"
#include "oplog/log_scan_settings.h"

namespace orvel {

namespace {

// Takes integers only, with no conversion: 3 gives 3, while -1, 1.0 and "3" give nothing. The sign
// is tested before the cast, since a negative value would otherwise wrap to a huge count.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The member's value as compact JSON, "null" when absent.
std::string member_text(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end()) return "null";
  // The replace handler matters because dump throws on invalid UTF-8 by default, and this text
  // goes into an error message.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `path`, a path below `dir` as list_export_files gives it, as it reads below `shown_dir`.
std::string shown_below(const std::string& path, const std::string& dir, const std::string& shown_dir) {
  // With dir "/t/work" and shown_dir "/out", "/t/work/repos/a.bundle" becomes
  // "/out/repos/a.bundle". The slash left at the front of the rest is dropped before joining; a
  // path that does not start with dir is returned as it is.
  if (dir == shown_dir || !path.starts_with(dir)) return path;
  std::string_view rest = std::string_view(path).substr(dir.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return join_path(shown_dir, rest);
}

}  // namespace

Result<ExportSummary, std::string> verify_export(const std::string& export_dir, const VerifyExportOptions& options) {
  FileSystem& fs = *options.fs;
  const std::string& shown_dir = options.shown_dir.empty() ? export_dir : options.shown_dir;
  const ExportCopyTarget* copy_to = options.copy_to;

  Result<ExportFile, ExportFileFault> manifest_file =
      open_export_file(fs, export_dir, shown_dir, "manifest.json", kManifestMaxBytes);
  if (!manifest_file) {
    // Only a missing manifest gets the "no manifest.json" wording; another fault keeps the text it
    // came with.
    if (!manifest_file.error().missing) return Err(std::move(manifest_file.error().text));
    return Err(plain_path(shown_dir) + ": no manifest.json (" + manifest_file.error().text + ")");
  }
  Result<std::string, IoError> text = read_to_end(fs, manifest_file->file.fd(), kManifestMaxBytes);
  if (!text) return Err(plain_path(shown_dir) + ": no manifest.json (" + text.error().text() + ")");
  manifest_file->file.reset();
  Result<nlohmann::json, std::string> parsed = parse_manifest_json(*text);
  // The parsed tree owns its strings, so the source text can be released here instead of staying
  // in memory beside the tree for the rest of the run.
  text->clear();
  text->shrink_to_fit();
  if (!parsed) return Err("manifest.json does not parse: " + parsed.error());
  const nlohmann::json& manifest = *parsed;

  std::optional<uint64_t> version;
  if (manifest.is_object()) {
    if (auto it = manifest.find("format_version"); it != manifest.end()) version = non_negative_integer(*it);
  }
  // An empty optional is unequal to every number, so a manifest that is no object, or whose
  // version is "1" or -1, is refused here as "absent". Past this point the manifest is known to be
  // an object.
  if (version != kExportFormatVersion)
    return Err("export format_version is " + (version ? std::to_string(*version) : std::string("absent")) +
               ", this build reads " + std::to_string(kExportFormatVersion));

  const std::string log_path = join_path(export_dir, "ops.jsonl");
  Result<ExportFile, ExportFileFault> log_file = open_export_file(fs, export_dir, shown_dir, "ops.jsonl");
  if (!log_file) {
    const ExportFileFault& fault = log_file.error();
    // The null test has to come first: building a string_view from a null pointer is undefined.
    if (fault.missing || (fault.kind && std::string_view(fault.kind) == "a directory"))
      return Err(std::string("export holds no ops.jsonl"));
    return Err(fault.text);
  }

  VerifiedLog log;
  bool reused = false;
  // Reuse is ruled out with a copy target, because the copy of ops.jsonl is written only by the
  // pass below. A hash that fails or differs is no error here; it just leads to the full pass.
  if (options.known_log && !copy_to) {
    Result<CopiedBytes, IoError> content = hash_file(fs, log_path);
    if (content && *content == options.known_log->content) {
      log = *options.known_log;
      reused = true;
    }
  }
  // A fold failure is held back rather than returned at once, so that a wrong record count, head
  // or row is reported ahead of it.
  std::optional<std::string> fold_error;
  if (!reused) {
    const std::string log_copy = copy_to ? join_path(copy_to->files_dir, "ops.jsonl") : std::string();
    // Without a copy target this stays a successful result holding an empty handle, so the error
    // test below passes.
    Result<FileHandle, IoError> copy = FileHandle();
    // O_EXCL makes the open fail if the name already exists, so a copy never overwrites a file.
    if (copy_to) copy = fs.open_file(log_copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!copy) return Err(copy_failure(join_path(shown_dir, "ops.jsonl"), log_copy, copy.error()));
    LogPassOptions pass_options;
    pass_options.fold = true;
    pass_options.progress = options.progress;
    pass_options.read_fd = log_file->file.fd();
    pass_options.copy_to_fd = copy_to ? copy->fd() : -1;
    // One pass scans, folds and, when asked, copies, reading from the descriptor opened above.
    LogPass pass = read_log_for_export(log_path, fs, pass_options);
    Result<LogScan, std::string> scan = log_scan_outcome(pass, join_path(shown_dir, "ops.jsonl"));
    if (!scan) return Err(std::move(scan.error()));
    if (copy_to) {
      // The first error among writing, syncing and closing is the one reported, and later steps
      // are skipped after it. Sync and close are checked because a write error may surface only
      // there.
      std::optional<IoError> copy_error = pass.copy_error;
      if (!copy_error)
        if (Status<IoError> s = fs.fsync(copy->fd()); !s) copy_error = std::move(s.error());
      if (!copy_error)
        if (Status<IoError> s = copy->close(); !s) copy_error = std::move(s.error());
      if (copy_error) return Err(copy_failure(join_path(shown_dir, "ops.jsonl"), log_copy, *copy_error));
    }
    log.content = pass.content;
    log.scan = std::move(*scan);
    if (pass.refs) log.refs = std::move(*pass.refs);
    else fold_error = std::move(pass.refs.error());
  }
  log_file->file.reset();

  std::optional<uint64_t> claimed_records;
  if (auto it = manifest.find("records"); it != manifest.end()) claimed_records = non_negative_integer(*it);
  // A missing or non-integer claim is unequal even to a log of 0 records. The message prints the
  // raw JSON, so a claim of "5" in quotes shows its quotes beside the verified 5.
  if (claimed_records != log.scan.records)
    return Err("manifest claims " + member_text(manifest, "records") + " records, the log verifies " +
               std::to_string(log.scan.records));

  auto head = manifest.find("head");
  // The type is tested before get_ref, which throws on a value that is not a string. For an empty
  // log the head may be absent, null or another non-string, but any string is refused, ""
  // included.
  const bool head_agrees =
      log.scan.head ? head != manifest.end() && head->is_string() && head->get_ref<const std::string&>() == *log.scan.head
                    : head == manifest.end() || !head->is_string();
  if (!head_agrees)
    return Err("manifest claims head " + member_text(manifest, "head") + ", the log ends at " +
               (log.scan.head ? *log.scan.head : std::string("nothing")));

  Result<ManifestRows, std::string> rows = parse_manifest_repos(manifest);
  if (!rows) return Err(std::move(rows.error()));
  Result<ManifestHeads, std::string> repo_heads = parse_manifest_heads(manifest);
  if (!repo_heads) return Err(std::move(repo_heads.error()));
  if (fold_error) return Err(std::move(*fold_error));

  // The row loop below visits only the manifest's names, so a repository that only the log knows
  // would go unnoticed without this pass.
  for (const auto& [name, refs] : log.refs) {
    if (!rows->contains(name))
      return Err("the log names " + std::to_string(refs.size()) + " refs for " + name +
                 ", which the manifest does not list");
  }

  ExportSummary summary;
  summary.head = log.scan.head;
  summary.records = log.scan.records;
  VerifiedExport verified;
  // A named empty map gives both arms of the conditional below the same lvalue type, so the
  // reference binds without a copy.
  const RefMap no_refs;
  for (const auto& [name, has_bundle] : *rows) {
    auto logged = log.refs.find(name);
    const RefMap& log_refs = logged == log.refs.end() ? no_refs : logged->second;
    if (!has_bundle) {
      if (!log_refs.empty())
        return Err("the log names " + std::to_string(log_refs.size()) + " refs for " + name +
                   ", which the export carries no bundle for");
      continue;
    }
    const std::string relative = "repos/" + name + ".bundle";
    const std::string shown_bundle = join_path(shown_dir, relative);
    Result<ExportFile, ExportFileFault> bundle = open_export_file(fs, export_dir, shown_dir, relative);
    if (!bundle) {
      if (bundle.error().missing) return Err(name + ": the manifest names a bundle that is not here");
      return Err(std::move(bundle.error().text));
    }
    Result<RefMap, std::string> heads = RefMap{};
    // The number in the copy's name is the count of bundles finished so far, raised only once the
    // heads are read: with bundles for rows a and c but not b, a gets 0.bundle and c gets
    // 1.bundle.
    if (copy_to) {
      // The copy is what the heads are read from and what the import restores.
      const std::string copy = join_path(copy_to->bundles_dir, std::to_string(summary.bundles) + ".bundle");
      Result<CopiedBytes, IoError> copied = copy_fd_to_new_file(fs, bundle->file.fd(), copy, 0600);
      if (!copied) return Err(copy_failure(shown_bundle, copy, copied.error()));
      Result<FileHandle, IoError> reopened = fs.open_file(copy, O_RDONLY | O_CLOEXEC, 0);
      if (!reopened) return Err(copy_failure(shown_bundle, copy, reopened.error()));
      heads = parse_bundle_heads(reopened->fd(), shown_bundle);
      verified.bundle_copies[name] = copy;
    } else {
      heads = parse_bundle_heads(bundle->file.fd(), shown_bundle);
    }
    if (!heads) {
      // This depends on the wording parse_bundle_heads uses: the prefix picks out the message that
      // needs the repository's name put in front. Changing the text there means changing it here.
      if (heads.error().starts_with("the bundle lists ")) return Err(name + ": " + heads.error());
      return Err(std::move(heads.error()));
    }
    ++summary.bundles;
    // If the log has main at X and the bundle has main at X and dev at Y, refs_matched grows by
    // one here and dev goes to the count after the loop.
    for (const auto& [ref, oid] : log_refs) {
      auto found = heads->find(ref);
      if (found == heads->end())
        return Err(name + ": the log names " + ref + " at " + oid + ", the bundle does not carry it");
      if (found->second != oid)
        return Err(name + ": the log has " + ref + " at " + oid + ", the bundle has it at " + found->second);
      ++summary.refs_matched;
    }
    summary.ahead_of_log += count_unlisted_refs(*heads, log_refs);
    // Moved last, since the heads are still needed for the counting above. The keys of this map
    // later decide which files repos/ may hold.
    verified.bundle_heads[name] = std::move(*heads);
  }

  // The node's own files: optional, but when present a plain file within its bound.
  for (const auto& [file_name, bound, present] :
       {std::tuple{"node.fingerprint", kFingerprintMaxBytes, &verified.fingerprint},
        std::tuple{"refs.snapshot", kRefSnapshotMaxBytes, &verified.snapshot}}) {
    Result<ExportFile, ExportFileFault> file = open_export_file(fs, export_dir, shown_dir, file_name, bound);
    if (!file) {
      // Absence leaves the flag false and is no failure; any other fault ends the verification.
      if (file.error().missing) continue;
      return Err(std::move(file.error().text));
    }
    *present = true;
    if (copy_to) {
      const std::string copy = join_path(copy_to->files_dir, file_name);
      Result<CopiedBytes, IoError> copied = copy_fd_to_new_file(fs, file->file.fd(), copy, 0666, bound);
      if (!copied) return Err(copy_failure(join_path(shown_dir, file_name), copy, copied.error()));
    }
  }

  Result<std::vector<std::string>, std::string> files = list_export_files(export_dir);
  if (!files) return Err(std::move(files.error()));
  const std::string repos_prefix = join_path(export_dir, "repos/");
  // Secrets are looked for in the whole listing before stray files are, so a secret under repos/
  // is reported as a secret. Only the last path component is tested.
  for (const std::string& path : *files) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (is_secret_file_name(last))
      return Err(plain_path(shown_below(path, export_dir, shown_dir)) + " is a secret and an export must not carry one");
  }
  for (const std::string& path : *files) {
    if (!path.starts_with(repos_prefix)) continue;
    std::string_view rest = std::string_view(path).substr(repos_prefix.size());
    // For "repos/a/x.git.bundle" the rest is "a/x.git.bundle", and cutting the 7 bytes of
    // ".bundle" leaves the key "a/x.git". The suffix test runs first, which keeps the subtraction
    // from wrapping on a short name. A bundle file for a row marked as having none is refused too,
    // as such rows never enter bundle_heads.
    const bool named = rest.ends_with(".bundle") && verified.bundle_heads.contains(
                                                        std::string(rest.substr(0, rest.size() - 7)));
    if (!named)
      return Err(plain_path(shown_below(path, export_dir, shown_dir)) +
                 " is not part of this export: repos/ holds only the bundles its manifest names; export the node "
                 "again");
  }

  if (options.verified) {
    verified.rows = std::move(*rows);
    verified.heads = std::move(*repo_heads);
    // Copied, not moved: the log is handed over whole just below and must still hold its refs.
    verified.refs = log.refs;
    *options.verified = std::move(verified);
  }
  if (options.verified_log) *options.verified_log = std::move(log);
  return summary;
}

}  // namespace orvel
