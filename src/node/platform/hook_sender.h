// HookEvent and HookSender: how a landed ref reaches the webhook queue.
//
// Every op that lands a ref announces it: a SetRef, a Submit (which moves its
// ref as a SetRef would) and a DeleteRef each give one event. The sequencer's
// apply step builds the event; once the batch that appended the op is durable
// (Decider::after_durable) it offers the event to the installed sender without
// waiting, so no subscriber hears of an op that a failed sync may lose. An
// offer that fails (the queue holds its 256 events, or the delivery thread is
// gone) drops the event and adds one to the sender's dropped count.
//
// The slot is empty until the webhook subsystem installs a sender
// (--hooks-file); while it is empty nothing is built and nothing counted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "view/view_op.h"

namespace orvel {

inline constexpr size_t kHookQueueCapacity = 256;

struct HookEvent {
  std::string ref_key;              // "repo:ref", the op's name
  std::string entry;                // digest_text of the landing entry's hash
  std::string actor;                // the channel the op was signed on
  std::optional<std::string> old;   // the ref's value before, as the op states it
  std::optional<std::string> new_;  // `new`: the ref's value now; absent for a deletion
  std::optional<std::string> key_id;  // of the entry's author signature
  uint64_t seq = 0;

  bool operator==(const HookEvent&) const = default;
};

// The producing side of the bounded webhook queue.
class HookSender {
 public:
  virtual ~HookSender() = default;
  // Offers one event without blocking; false when the queue is full or its
  // reader is gone.
  virtual bool try_send(HookEvent event) = 0;
  // Adds one to the count of dropped events the delivery thread reports.
  virtual void count_dropped() = 0;
};

// The platform's hook-sender slot. The webhook subsystem installs a sender
// once the sequencer runs; a new sender replaces (and so closes) an old one.
struct HookSlot {
  // "hooks lock": guards `sender`. Taken alone, never while another lock is held.
  std::mutex mutex;
  std::unique_ptr<HookSender> sender;
};

// A git object id as plain lower-case hex; any other digest as its digest text.
std::string hook_object_id(const ContentHash& hash);

// The event of an op that lands a ref (SetRef, Submit, DeleteRef), or nothing.
std::optional<HookEvent> hook_event_for(const ViewOp& op, const OpEntry& entry, const ContentHash& entry_hash);

}  // namespace orvel
