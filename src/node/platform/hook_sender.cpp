/*
 * Turns an op that lands a ref into the event offered to webhook subscribers. hook_event_for
 * visits the op's kind for the ref and its two values, then adds what the log entry knows; other
 * kinds yield nothing.
 */
#include "node/platform/hook_sender.h"

#include <type_traits>
#include <variant>

namespace orvel {

std::string hook_object_id(const ContentHash& hash) {
  if (auto hex = git_oid_hex(hash)) return std::move(*hex);
  return digest_text(hash);
}

std::optional<HookEvent> hook_event_for(const ViewOp& op, const OpEntry& entry, const ContentHash& entry_hash) {
  // An absent hash stays absent, so an op that states no previous value gives an event with an
  // empty `old`.
  auto object_id = [](const std::optional<ContentHash>& h) -> std::optional<std::string> {
    if (!h) return std::nullopt;
    return hook_object_id(*h);
  };
  HookEvent event;
  bool lands_ref = std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, op::SetRef> || std::is_same_v<K, op::Submit>) {
          event.ref_key = k.name;
          event.old = object_id(k.prev);
          event.new_ = hook_object_id(k.commit);
          return true;
        } else if constexpr (std::is_same_v<K, op::DeleteRef>) {
          event.ref_key = k.name;
          event.old = object_id(k.prev);
          return true;
        } else {
          return false;
        }
      },
      op.kind);
  if (!lands_ref) return std::nullopt;
  // These fields do not depend on the op's kind.
  event.entry = digest_text(entry_hash);
  event.actor = entry.workspace;
  if (entry.author_sig) event.key_id = entry.author_sig->key_id;
  event.seq = entry.seq;
  return event;
}

}  // namespace orvel
