/*
 * Runs webhook delivery on a detached thread fed by a queue. start_webhooks parses the
 * subscriptions, moves them with the queue's receiver and the runtime into a HookWorker, and hands
 * that to the thread. For each event the thread reloads the subscriptions if their file changed,
 * delivers to the matching ones and then reports drops. The worker belongs to the thread, so its
 * fields need no lock; the drop counter is read atomically.
 */
#include "node/hooks/hook_worker.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "node/hooks/hook_delivery.h"
#include "node/hooks/hook_journal.h"

namespace orvel {

namespace {

class RealPauser final : public HookPauser {
 public:
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<HookPauser> real_hook_pauser() {
  static const std::shared_ptr<HookPauser> pauser = std::make_shared<RealPauser>();
  return pauser;
}

void log_hook_line_to_stderr(const std::string& line) {
  // The newline joins a copy of the line so that both go out in one fwrite; with two calls,
  // another thread's output could land between them.
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::optional<HookFileTime> hook_file_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return HookFileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

void report_dropped_events(HookWorker& worker) {
  if (!worker.dropped) return;
  // Relaxed order is enough: the number alone is used, and no other data is read on the strength
  // of it.
  uint64_t total = worker.dropped->load(std::memory_order_relaxed);
  if (total == worker.reported_total) return;
  // With 5 counted and 3 reported before, this journals dropped 2 and dropped_total 5.
  uint64_t dropped = total - worker.reported_total;
  worker.reported_total = total;
  nlohmann::json record = nlohmann::json::object();
  record["dropped"] = dropped;
  record["dropped_total"] = total;
  record["event"] = "dropped";
  record["format_version"] = 1;
  record["queue_capacity"] = kHookQueueCapacity;
  append_hook_journal(worker.journal_path, record, worker.runtime);
  worker.runtime.log("webhooks: dropped " + std::to_string(dropped) + " event(s) with a full queue (" +
                     std::to_string(total) + " total); a receiver is slower than this node produces refs");
}

void reload_hook_subscriptions(HookWorker& worker) {
  std::optional<HookFileTime> now = hook_file_time(worker.hooks_path);
  // A file that cannot be read leaves both the list and the remembered time as they are.
  if (!now) return;
  // Compares for equality, not for a later time, so a file put back with an older time is also
  // read again.
  if (worker.hooks_mtime && *worker.hooks_mtime == *now) return;
  // Remembered before the parse, so an unusable file is logged once and not again at each event
  // until its time changes.
  worker.hooks_mtime = now;
  Result<std::vector<HookSubscription>, std::string> parsed =
      parse_hook_subscriptions(worker.hooks_path, *worker.runtime.fs);
  if (!parsed) {
    std::string why = worker.runtime.name_fault ? worker.runtime.name_fault(std::move(parsed.error()))
                                                : std::move(parsed.error());
    worker.runtime.log("webhooks: file unusable, keeping previous: " + why);
    return;
  }
  worker.subscriptions = std::move(*parsed);
  worker.runtime.log("webhooks: reloaded (" + std::to_string(worker.subscriptions.size()) + " subscriptions)");
}

void run_webhook_thread(HookWorker worker) {
  // Taken out first so that it runs after the inner block has destroyed the worker, including its
  // receiver.
  std::function<void()> on_end = std::move(worker.runtime.on_thread_end);
  {
    HookWorker w = std::move(worker);
    for (;;) {
      HookReceipt receipt = w.receiver.receive_until(std::chrono::steady_clock::now() + kHookReceiveDeadline);
      if (std::holds_alternative<HookTimedOut>(receipt)) {
        report_dropped_events(w);
        continue;
      }
      if (std::holds_alternative<HookQueueClosed>(receipt)) {
        report_dropped_events(w);
        break;
      }
      const HookEvent& event = std::get<HookEvent>(receipt);
      reload_hook_subscriptions(w);
      // The matches are copied, so the delivery loop does not depend on the list inside w, which
      // is passed along to each delivery.
      std::vector<HookSubscription> selected;
      for (const HookSubscription& sub : w.subscriptions) {
        if (hook_target_matches(sub.target, event.ref_key)) selected.push_back(sub);
      }
      for (const HookSubscription& sub : selected) deliver_hook_event(w, event, sub);
      report_dropped_events(w);
    }
  }
  if (on_end) on_end();
}

Status<std::string> start_webhooks(HookSenderSlot& slot, const std::string& hooks_path,
                                   const std::string& journal_path, HookRuntime runtime) {
  Result<std::vector<HookSubscription>, std::string> subs = parse_hook_subscriptions(hooks_path, *runtime.fs);
  if (!subs) return Err(std::move(subs.error()));
  auto [sender, receiver] = make_hook_queue();
  size_t count = subs->size();
  // The count and the log function are taken now because the list and the runtime are moved into
  // the worker below.
  auto log = runtime.log;
  HookWorker worker{std::move(receiver), hooks_path, std::move(*subs), journal_path,
                    hook_file_time(hooks_path), sender.dropped(), 0, std::move(runtime)};
  try {
    // The lambda is mutable because it moves its captured worker on into the thread's body.
    std::thread thread([w = std::move(worker)]() mutable { run_webhook_thread(std::move(w)); });
    ::pthread_setname_np(thread.native_handle(), "orvel-hooks");
    thread.detach();
  } catch (const std::system_error& e) {
    return Err("could not start the webhook delivery thread: " + e.code().message());
  }
  log("webhooks enabled (" + std::to_string(count) + " subscriptions)");
  // Installed last, once the thread runs, so the error returns above leave the slot's present
  // sender in place.
  slot.install(std::move(sender));
  return Ok{};
}

}  // namespace orvel
