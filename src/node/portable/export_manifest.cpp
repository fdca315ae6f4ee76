/*
 * Writes the export's manifest as JSON and reads it back. For writing, manifest_repo_rows builds
 * the array that the caller stores in ExportManifest::repos, and manifest_text wraps it with the
 * fixed members. For reading, parse_manifest_json yields the value that the two row parsers take:
 * parse_manifest_repos refuses malformed rows, while parse_manifest_heads passes over them and so
 * relies on the other having accepted the manifest first.
 */
#include "node/portable/export_manifest.h"

#include "common/debug_string.h"
#include "common/git_names.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/portable/export_files.h"

namespace orvel {

namespace {

// The node's own rule for repository names (the one the API's creation and
// the log's ref keys apply), and the ".git" ending adoption needs.
bool is_repository_path(std::string_view name) {
  return name.size() >= 4 && name.ends_with(".git") && !repo_name_fault(name);
}

// A refused name as messages show it: unchanged when it is plain text, else
// escaped as a string literal's content.
std::string shown_name(const std::string& name) {
  if (!holds_control_character(name) && utf8_valid(name)) return name;
  std::string quoted = debug_quoted(utf8_lossy(name));
  // Drops the literal's two enclosing quotes, since the messages put the name between backquotes
  // themselves.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

nlohmann::json manifest_repo_rows(const std::vector<ExportRepoRow>& rows, const LogRefs& log_refs) {
  nlohmann::json out = nlohmann::json::array();
  for (const ExportRepoRow& row : rows) {
    nlohmann::json r = nlohmann::json::object();
    // The path is relative to the export directory and must stay in step with bundle_path_in,
    // which builds the same "repos/<name>.bundle" below a given directory.
    r["bundle"] = row.has_bundle ? nlohmann::json("repos/" + row.name + ".bundle") : nlohmann::json(nullptr);
    r["head"] = row.head ? nlohmann::json(*row.head) : nlohmann::json(nullptr);
    r["name"] = row.name;
    auto refs = log_refs.find(row.name);
    // Counted from the log, not from git, so a row can have a bundle and still show 0 here.
    r["refs"] = refs == log_refs.end() ? uint64_t{0} : static_cast<uint64_t>(refs->second.size());
    out.push_back(std::move(r));
  }
  return out;
}

std::string manifest_text(const ExportManifest& m) {
  // nlohmann::json keeps object members sorted by key, so the order of these assignments does not
  // shape the output.
  nlohmann::json doc = nlohmann::json::object();
  doc["format_version"] = kExportFormatVersion;
  doc["head"] = m.head ? nlohmann::json(*m.head) : nlohmann::json(nullptr);
  doc["log_format_version"] = kExportLogFormatVersion;
  doc["policy_files"] = kExportPolicyFilesText;
  doc["records"] = m.records;
  doc["repos"] = m.repos;
  doc["secrets"] = kExportSecretsText;
  return json_text(doc, 2) + "\n";
}

std::string bundle_path_in(std::string_view export_dir, std::string_view name) {
  return join_path(export_dir, "repos/" + std::string(name) + ".bundle");
}

Result<nlohmann::json, std::string> parse_manifest_json(std::string_view text) {
  // Values are later written back into messages, which recurses once per
  // level, so a manifest nested deeper than any real one is refused here.
  struct TooDeep {};
  // Throwing ends the parse at once; answering false would only discard the value and read on.
  // TooDeep is no json exception, so it reaches its own handler below.
  auto limit_depth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kManifestMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit_depth);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  } catch (const TooDeep&) {
    return Err("nested deeper than " + std::to_string(kManifestMaxDepth) + " levels");
  }
}

Result<ManifestRows, std::string> parse_manifest_repos(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return Err(std::string("manifest names no repository list"));
  auto repos = manifest.find("repos");
  if (repos == manifest.end() || !repos->is_array()) return Err(std::string("manifest names no repository list"));
  ManifestRows rows;
  for (const nlohmann::json& row : *repos) {
    if (!row.is_object()) return Err(std::string("a manifest row names no repository"));
    auto name = row.find("name");
    if (name == row.end() || !name->is_string()) return Err(std::string("a manifest row names no repository"));
    const std::string& text = name->get_ref<const std::string&>();
    if (!is_repository_path(text))
      return Err("manifest names `" + shown_name(text) + "`, which is not a repository path");
    auto bundle = row.find("bundle");
    // A missing `bundle` and a null one both give false; a value of any other type gives true, as
    // its content is not looked at.
    rows.insert_or_assign(text, bundle != row.end() && !bundle->is_null());
  }
  return rows;
}

Result<ManifestHeads, std::string> parse_manifest_heads(const nlohmann::json& manifest) {
  ManifestHeads heads;
  if (!manifest.is_object()) return heads;
  auto repos = manifest.find("repos");
  if (repos == manifest.end() || !repos->is_array()) return heads;
  for (const nlohmann::json& row : *repos) {
    // Skipped rather than refused, because parse_manifest_repos already reports such rows.
    if (!row.is_object()) continue;
    auto name = row.find("name");
    if (name == row.end() || !name->is_string()) continue;
    const std::string& repo = name->get_ref<const std::string&>();
    auto head = row.find("head");
    if (head == row.end() || head->is_null()) {
      // A later row without a head also takes back what an earlier row of that name set, so the
      // last row decides: "refs/heads/main" followed by null for a.git leaves no entry for a.git.
      heads.erase(repo);
      continue;
    }
    // The offending value is printed with the `replace` handler, because dump would by default
    // throw on invalid UTF-8. It also recurses once per nesting level, which the depth limit of
    // parse_manifest_json keeps bounded.
    if (!head->is_string())
      return Err(repo + ": the manifest's head is " +
                 head->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 ", which is not a ref name; export the node again");
    const std::string& ref = head->get_ref<const std::string&>();
    // An engaged result means the name breaks a rule, and its text goes into the message.
    if (std::optional<std::string_view> fault = ref_name_fault(ref))
      return Err(repo + ": the manifest's head `" + shown_name(ref) + "` is not a ref name (" + std::string(*fault) +
                 "); export the node again");
    heads.insert_or_assign(repo, ref);
  }
  return heads;
}

}  // namespace orvel
