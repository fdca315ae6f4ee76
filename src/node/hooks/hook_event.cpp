/*
 * Builds the plain-text event for a landed ref from its log entry. Each ref value that is present
 * becomes text through hook_ref_value, and an absent one stays absent, so a deletion has no
 * new_value.
 */
#include "node/hooks/hook_event.h"

namespace orvel {

std::string hook_ref_value(const ContentHash& value) {
  if (std::optional<std::string> oid = git_oid_hex(value)) return std::move(*oid);
  return digest_text(value);
}

HookEvent make_hook_event(const OpEntry& entry, const ContentHash& entry_hash, std::string ref_key,
                          const std::optional<ContentHash>& old_value, const std::optional<ContentHash>& new_value) {
  HookEvent event;
  event.ref_key = std::move(ref_key);
  if (old_value) event.old_value = hook_ref_value(*old_value);
  if (new_value) event.new_value = hook_ref_value(*new_value);
  event.seq = entry.seq;
  event.entry = digest_text(entry_hash);
  event.actor = entry.workspace;
  // An entry may carry no signature, and key_id then stays unset.
  if (entry.author_sig) event.key_id = entry.author_sig->key_id;
  return event;
}

}  // namespace orvel
