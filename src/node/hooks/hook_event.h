// HookEvent: one landed ref, as the sequencer's apply step announces it to the
// webhook delivery thread.
//
// Every op that moves a ref announces it the same way: a SetRef and a landed
// Submit give `ref_key` from the op's name, `old_value` from its prev and
// `new_value` from its commit; a DeleteRef gives `old_value` from its prev and
// no `new_value`. Ref values are git object ids in plain lower-case hex, or
// the digest text ("1e-...") of a value whose codec is not a git object id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

struct HookEvent {
  std::string ref_key;                   // repository name, ':', ref name, as the op names it
  std::optional<std::string> old_value;  // the event's `old`: the op's prev, absent when it states none
  std::optional<std::string> new_value;  // the event's `new`: absent for a deletion
  uint64_t seq = 0;                      // the landing entry's sequence number
  std::string entry;                     // that entry's hash, digest text
  std::string actor;                     // the channel the op was signed on (the entry's workspace)
  std::optional<std::string> key_id;     // the entry's author key id, when it carries a signature

  bool operator==(const HookEvent&) const = default;
};

// A ref value as events carry it: git_oid_hex for a git object id, else digest_text.
std::string hook_ref_value(const ContentHash& value);

// The event of the op carried by `entry`, which landed with hash `entry_hash`:
// SetRef and Submit pass (name, prev, commit), DeleteRef (name, prev, nothing).
HookEvent make_hook_event(const OpEntry& entry, const ContentHash& entry_hash, std::string ref_key,
                          const std::optional<ContentHash>& old_value, const std::optional<ContentHash>& new_value);

}  // namespace orvel
