#include <algorithm>
#include <array>
#include <optional>

#include "common/json_text.h"
#include "node/api/read_documents.h"
#include "node/platform/api_helpers.h"

namespace orvel {

namespace {

constexpr std::array<std::string_view, 13> kUntouched = {
    "log",          "build",           "paging",           "refs_omitted",     "workspaces_omitted",
    "provenance_omitted", "reviews_omitted", "changes_omitted", "bindings_omitted", "vouches_omitted",
    "witnessed_omitted",  "pending_omitted", "checks_omitted"};

enum class RepoOf { RefKeyOfKey, NameOfKey, WorkspaceIdField, TargetRefField };

// Every entry of these sections follows the read grant on its repository
// alone. Nobody keeps one for being named in it (a review's reviewer, a
// verdict's or comment's author, a receipt's viewer): the grant is what lets
// a reader see a repository, and taking it away must hide the repository's
// reviews from that moment, the review page's rule.
struct FilteredSection {
  std::string_view name;
  RepoOf repo_of;
};

constexpr std::array<FilteredSection, 7> kFiltered = {{
    {"refs", RepoOf::RefKeyOfKey},
    {"workspaces", RepoOf::NameOfKey},
    {"provenance", RepoOf::NameOfKey},
    {"reviews", RepoOf::TargetRefField},
    {"pending", RepoOf::TargetRefField},
    {"checks", RepoOf::TargetRefField},
    {"changes", RepoOf::WorkspaceIdField},
}};

bool is_untouched(std::string_view key) {
  return std::find(kUntouched.begin(), kUntouched.end(), key) != kUntouched.end();
}

bool is_filtered(std::string_view key) {
  return std::any_of(kFiltered.begin(), kFiltered.end(), [&](const FilteredSection& s) { return s.name == key; });
}

const std::string* string_field(const nlohmann::json& value, const char* field) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(field);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::string> repo_of_entry(RepoOf how, const std::string& key, const nlohmann::json& value) {
  switch (how) {
    case RepoOf::RefKeyOfKey:
      return repo_of_ref_key(key);
    case RepoOf::NameOfKey:
      return owner_repo_of(key);
    case RepoOf::WorkspaceIdField: {
      const std::string* w = string_field(value, "workspace_id");
      return w ? owner_repo_of(*w) : std::nullopt;
    }
    case RepoOf::TargetRefField: {
      const std::string* t = string_field(value, "target_ref");
      return t ? repo_of_ref_key(*t) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Erases, from every filtered section of `doc`, the entries `keep` refuses;
// `keep` sees the entry's repository, if it names one.
template <typename Keep>
void erase_filtered_entries(nlohmann::json& doc, const Keep& keep) {
  for (const FilteredSection& section : kFiltered) {
    auto found = doc.find(std::string(section.name));
    if (found == doc.end() || !found->is_object()) continue;
    nlohmann::json& entries = *found;
    for (auto it = entries.begin(); it != entries.end();) {
      const std::optional<std::string> repo = repo_of_entry(section.repo_of, it.key(), it.value());
      if (keep(repo)) {
        ++it;
      } else {
        it = entries.erase(it);
      }
    }
  }
}

}  // namespace

std::string filter_by_read_grants(const GrantTable& grants, const std::string& user, std::string_view target,
                                  std::string body) {
  if (!target.starts_with("/api/view") && !target.starts_with("/api/reviews")) return body;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return body;
  filter_document_by_read_grants(grants, user, doc);
  return json_text(doc);
}

void filter_document_by_read_grants(const GrantTable& grants, const std::string& user, nlohmann::json& doc) {
  if (!doc.is_object()) return;
  const bool node_wide = acl_allows(grants, user, GrantTarget::node(), GrantLevel::Auditor);
  if (!node_wide) {
    for (auto it = doc.begin(); it != doc.end();) {
      if (is_untouched(it.key()) || is_filtered(it.key())) {
        ++it;
      } else {
        it = doc.erase(it);
      }
    }
  }

  erase_filtered_entries(doc, [&](const std::optional<std::string>& repo) {
    return repo ? acl_allows(grants, user, GrantTarget::repository(*repo), GrantLevel::Read) : node_wide;
  });
}

void filter_document_by_repository(nlohmann::json& doc, const std::function<bool(std::string_view)>& keep) {
  if (!doc.is_object()) return;
  erase_filtered_entries(doc, [&](const std::optional<std::string>& repo) { return !repo || keep(*repo); });
}

}  // namespace orvel
