// The export directory and its manifest.
//
// Layout (relative to the export directory):
//   ops.jsonl              byte copy of <root>/.orvel/ops.jsonl
//   node.fingerprint       byte copy of <root>/.orvel/node.fingerprint, when the root has one
//   refs.snapshot          byte copy of <root>/.orvel/refs.snapshot, when the root has one
//   repos/<name>.bundle    `git bundle create --all` of each repository that has refs;
//                          <name> keeps ".git": repos/infra/tools.git.bundle
//   manifest.json          the ExportManifest
// Nothing else: no node key, lock, journal or operator file.
//
// manifest.json holds one JSON object, keys in byte order, indented by two
// spaces per level, and one newline:
//   {
//     "format_version": 1,
//     "head": "1e-…",                 (null for an empty log)
//     "log_format_version": 1,
//     "policy_files": "not included: named by flags and stored outside the root",
//     "records": 3,
//     "repos": [
//       {
//         "bundle": "repos/acme/site.git.bundle",   (null when the repository had no refs)
//         "head": "refs/heads/main",                 (the branch HEAD names; null for a detached HEAD)
//         "name": "acme/site.git",
//         "refs": 2                                  (refs the log names for it, not git's count)
//       }
//     ],
//     "secrets": "not included: see docs/runbook-restore.md"
//   }
//
// A row's `head` is the ref the repository's HEAD names, followed through
// symbolic refs as git follows them (a `master` kept as a symbolic ref to
// `main` gives "refs/heads/main"), whether or not that ref exists (an empty
// repository's unborn branch) and whether or not the log names it. The
// import points HEAD at exactly that name. A row without `head` (an export
// of an earlier build) or with null leaves HEAD where git's clone put it.
// Readers of format_version 1 ignore row members they do not know, so an
// earlier build reads a row with `head` as it read rows before.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "node/portable/export_log.h"

namespace orvel {

inline constexpr uint64_t kExportFormatVersion = 1;
inline constexpr uint64_t kExportLogFormatVersion = 1;
inline constexpr std::string_view kExportPolicyFilesText = "not included: named by flags and stored outside the root";
inline constexpr std::string_view kExportSecretsText = "not included: see docs/runbook-restore.md";

// One repository found under the root, as the export recorded it.
struct ExportRepoRow {
  std::string name;  // path below the root, ending ".git"
  bool has_bundle = false;
  std::optional<std::string> head;  // the ref HEAD names; none when HEAD is detached
};

struct ExportManifest {
  std::optional<std::string> head;  // digest text of the log's last entry hash
  uint64_t records = 0;
  nlohmann::json repos = nlohmann::json::array();  // manifest_repo_rows
};

// The `repos` array: per row, in row order, `bundle` ("repos/{}.bundle" or
// null), `head` (the ref name or null), `name`, and `refs`, the number of
// refs `log_refs` holds for exactly that name (0 when none).
nlohmann::json manifest_repo_rows(const std::vector<ExportRepoRow>& rows, const LogRefs& log_refs);

// The bytes of manifest.json.
std::string manifest_text(const ExportManifest& manifest);

// The bundle path of a repository below an export directory: "{dir}/repos/{name}.bundle".
std::string bundle_path_in(std::string_view export_dir, std::string_view name);

// manifest.json as a JSON value; the failure is the JSON reader's text, or
// "nested deeper than 64 levels".
inline constexpr int kManifestMaxDepth = 64;
Result<nlohmann::json, std::string> parse_manifest_json(std::string_view text);

// The manifest's rows: repository name -> has_bundle (a `bundle` member that
// is not null), ordered by the bytes of the names; a later row of the same
// name replaces the earlier. Refused:
//   "manifest names no repository list"             no `repos` array
//   "a manifest row names no repository"            a row without a string `name`
//   "manifest names `{}`, which is not a repository path"
//       a name not ending ".git" or refused by the node's repository-name
//       rule (repo_name_fault, common/git_names.h: ASCII letters, digits,
//       '-', '.', '_' in pieces that are not empty and do not begin with '.',
//       only the last ending ".git"), as `--create` and the API refuse it;
//       control characters in the shown name are escaped
using ManifestRows = std::map<std::string, bool>;
Result<ManifestRows, std::string> parse_manifest_repos(const nlohmann::json& manifest);

// The rows' `head` records: repository name -> the ref its HEAD names, for
// the rows that carry one (a later row of the same name replaces the
// earlier, as in parse_manifest_repos, which must have accepted the
// manifest). A `head` is outside input: it becomes an argument of git, so it
// must be a full ref name git keeps unchanged (ref_name_fault,
// common/git_names.h). Refused:
//   "{repo}: the manifest's head is {json}, which is not a ref name; export the node again"
//       a value that is neither a string nor null (compact JSON)
//   "{repo}: the manifest's head `{}` is not a ref name ({rule}); export the node again"
//       a string git would refuse or alter as a ref name; control
//       characters in the shown name are escaped
using ManifestHeads = std::map<std::string, std::string>;
Result<ManifestHeads, std::string> parse_manifest_heads(const nlohmann::json& manifest);

}  // namespace orvel
