/*
 * Answers point lookups from a view's secondary indexes, so callers need no scan of the primary
 * maps, and builds the text key of `checks`. The set lookups go through one helper and return a
 * pointer into the index itself, not a copy. A key with no entry gives null, which callers read as
 * the empty set.
 */
#include "view/materialized_view.h"

#include "common/repo_name.h"

namespace orvel {

namespace {

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

const std::set<std::string, std::less<>>* MaterializedView::live_keys_of_operator(std::string_view op) const {
  return find_in(index_.live_keys_by_operator, op);
}

const std::set<std::string, std::less<>>* MaterializedView::keys_bound_to_channel(
    std::string_view channel) const {
  return find_in(index_.keys_by_channel, channel);
}

const std::set<std::string, std::less<>>* MaterializedView::changes_with_idempotency_key(
    std::string_view owner, std::string_view key) const {
  // An owner without an entry ends the lookup here, before the idempotency key is looked at.
  const TextMap<TextSet>* by_key = find_in(index_.changes_by_idempotency, owner);
  return by_key ? find_in(*by_key, key) : nullptr;
}

const std::set<std::string, std::less<>>* MaterializedView::changes_active_in(std::string_view workspace) const {
  return find_in(index_.active_changes_by_workspace, workspace);
}

bool MaterializedView::review_has_comment(std::string_view review, std::string_view comment) const {
  const TextSet* ids = find_in(index_.comment_ids_by_review, review);
  return ids && ids->find(comment) != ids->end();
}

std::string check_key(const ContentHash& subject, std::string_view name,
                      const std::optional<std::string>& target_ref) {
  const std::optional<std::string> repo = target_ref ? repo_of_ref_key(*target_ref) : std::nullopt;
  std::string key;
  // The 5 covers the digest text's "11-" and up to two ':' separators; the digest bytes take two
  // hex digits apiece.
  key.reserve(5 + subject.digest.size() * 2 + name.size() + (repo ? repo->size() : 0));
  append_digest_text(key, subject);
  key.push_back(':');
  key.append(name);
  if (repo) {
    key.push_back(':');
    key.append(*repo);
  }
  return key;
}

}  // namespace orvel
