// The webhook delivery thread "orvel-hooks": takes landed-ref events from the
// bounded queue one at a time, re-reads the subscriptions file when its
// modification time changed, and delivers each event to every matching
// subscription in file order (hook_delivery.h), journalling every outcome in
// hooks.jsonl. Events that found the queue full are reported as drops:
//
//   {"dropped":1,"dropped_total":1,"event":"dropped","format_version":1,"queue_capacity":256}
//   webhooks: dropped 1 event(s) with a full queue (1 total); a receiver is slower than this node produces refs
//
// The thread is detached and lives until its queue closes (the sender in the
// slot dropped or replaced); it then delivers what is still queued, makes a
// last drop report and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "node/hooks/hook_queue.h"
#include "node/hooks/hook_runtime.h"
#include "node/hooks/hook_subscriptions.h"

namespace orvel {

// A file's modification time as stat(2) gives it.
struct HookFileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const HookFileTime&) const = default;
};

// The delivery thread's state, owned by that thread alone.
struct HookWorker {
  HookReceiver receiver;
  std::string hooks_path;
  std::vector<HookSubscription> subscriptions;  // the list in force
  std::string journal_path;
  std::optional<HookFileTime> hooks_mtime;      // absent when the last read of it failed
  HookDropCounter dropped;
  uint64_t reported_total = 0;                  // the counter at the last drop report
  HookRuntime runtime;
};

// How long the thread waits for an event before it looks at the drop counter.
inline constexpr std::chrono::milliseconds kHookReceiveDeadline{200};

// The modification time of `path`, or nothing when it cannot be read.
std::optional<HookFileTime> hook_file_time(const std::string& path);

// Parses the subscriptions file, makes the queue, starts the detached thread
// "orvel-hooks", prints "webhooks enabled ({} subscriptions)" and installs the
// sender in `slot` (dropping any sender installed before, which ends its
// thread). Errors: the parse's message unchanged, or "could not start the
// webhook delivery thread: {}"; nothing is installed then.
Status<std::string> start_webhooks(HookSenderSlot& slot, const std::string& hooks_path,
                                   const std::string& journal_path, HookRuntime runtime = {});

// The thread's body; returns once the queue is closed and drained.
void run_webhook_thread(HookWorker worker);

// Journals and reports the drops counted since the last report, if any.
void report_dropped_events(HookWorker& worker);

// The reload rule: when the file's modification time differs from the one
// last read (or none was), re-parse it; keep the list when it is unusable.
void reload_hook_subscriptions(HookWorker& worker);

}  // namespace orvel
