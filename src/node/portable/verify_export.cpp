#include "node/portable/verify_export.h"

#include <optional>

#include "common/file_text.h"
#include "node/portable/export_git.h"
#include "node/portable/export_manifest.h"

namespace orvel {

namespace {

std::optional<uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The member's value as compact JSON, "null" when absent.
std::string member_text(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end()) return "null";
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `path`, a path below `dir` as list_export_files gives it, as it reads below `shown_dir`.
std::string shown_below(const std::string& path, const std::string& dir, const std::string& shown_dir) {
  if (dir == shown_dir || !path.starts_with(dir)) return path;
  std::string_view rest = std::string_view(path).substr(dir.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return join_path(shown_dir, rest);
}

}  // namespace

Result<ExportSummary, std::string> verify_export(const std::string& export_dir, const VerifyExportOptions& options) {
  FileSystem& fs = *options.fs;
  const std::string& shown_dir = options.shown_dir.empty() ? export_dir : options.shown_dir;

  Result<std::string, IoError> text = read_file_bytes(join_path(export_dir, "manifest.json"), fs);
  if (!text) return Err(plain_path(shown_dir) + ": no manifest.json (" + text.error().text() + ")");
  Result<nlohmann::json, std::string> parsed = parse_manifest_json(*text);
  if (!parsed) return Err("manifest.json does not parse: " + parsed.error());
  const nlohmann::json& manifest = *parsed;

  std::optional<uint64_t> version;
  if (manifest.is_object()) {
    if (auto it = manifest.find("format_version"); it != manifest.end()) version = non_negative_integer(*it);
  }
  if (version != kExportFormatVersion)
    return Err("export format_version is " + (version ? std::to_string(*version) : std::string("absent")) +
               ", this build reads " + std::to_string(kExportFormatVersion));

  const std::string log_path = join_path(export_dir, "ops.jsonl");
  if (!is_regular_file(log_path)) return Err(std::string("export holds no ops.jsonl"));

  VerifiedLog log;
  bool reused = false;
  if (options.known_log) {
    Result<CopiedBytes, IoError> content = hash_file(fs, log_path);
    if (content && *content == options.known_log->content) {
      log = *options.known_log;
      reused = true;
    }
  }
  std::optional<std::string> fold_error;
  if (!reused) {
    LogPassOptions pass_options;
    pass_options.fold = true;
    pass_options.progress = options.progress;
    LogPass pass = read_log_for_export(log_path, fs, pass_options);
    Result<LogScan, std::string> scan = log_scan_outcome(pass, join_path(shown_dir, "ops.jsonl"));
    if (!scan) return Err(std::move(scan.error()));
    log.content = pass.content;
    log.scan = std::move(*scan);
    if (pass.refs) log.refs = std::move(*pass.refs);
    else fold_error = std::move(pass.refs.error());
  }

  std::optional<uint64_t> claimed_records;
  if (auto it = manifest.find("records"); it != manifest.end()) claimed_records = non_negative_integer(*it);
  if (claimed_records != log.scan.records)
    return Err("manifest claims " + member_text(manifest, "records") + " records, the log verifies " +
               std::to_string(log.scan.records));

  auto head = manifest.find("head");
  const bool head_agrees =
      log.scan.head ? head != manifest.end() && head->is_string() && head->get_ref<const std::string&>() == *log.scan.head
                    : head == manifest.end() || !head->is_string();
  if (!head_agrees)
    return Err("manifest claims head " + member_text(manifest, "head") + ", the log ends at " +
               (log.scan.head ? *log.scan.head : std::string("nothing")));

  Result<ManifestRows, std::string> rows = parse_manifest_repos(manifest);
  if (!rows) return Err(std::move(rows.error()));
  if (fold_error) return Err(std::move(*fold_error));

  for (const auto& [name, refs] : log.refs) {
    if (!rows->contains(name))
      return Err("the log names " + std::to_string(refs.size()) + " refs for " + name +
                 ", which the manifest does not list");
  }

  ExportSummary summary;
  summary.head = log.scan.head;
  summary.records = log.scan.records;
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
    const std::string bundle = bundle_path_in(export_dir, name);
    if (!is_regular_file(bundle)) return Err(name + ": the manifest names a bundle that is not here");
    Result<RefMap, std::string> heads = parse_bundle_heads(bundle);
    if (!heads) return Err(std::move(heads.error()));
    ++summary.bundles;
    for (const auto& [ref, oid] : log_refs) {
      auto found = heads->find(ref);
      if (found == heads->end())
        return Err(name + ": the log names " + ref + " at " + oid + ", the bundle does not carry it");
      if (found->second != oid)
        return Err(name + ": the log has " + ref + " at " + oid + ", the bundle has it at " + found->second);
      ++summary.refs_matched;
    }
    summary.ahead_of_log += count_unlisted_refs(*heads, log_refs);
  }

  Result<std::vector<std::string>, std::string> files = list_export_files(export_dir);
  if (!files) return Err(std::move(files.error()));
  for (const std::string& path : *files) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (is_secret_file_name(last))
      return Err(plain_path(shown_below(path, export_dir, shown_dir)) + " is a secret and an export must not carry one");
  }

  if (options.verified_log) *options.verified_log = std::move(log);
  return summary;
}

}  // namespace orvel
