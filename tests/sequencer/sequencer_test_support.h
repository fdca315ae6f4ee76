// Test doubles for the sequencer: an in-memory op log with fault injection, a
// decider driven by a rule, a recording lag sink, a clock the test moves, a
// gate that holds the sequencer thread inside a check, and a deadline so a
// hung submitter fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/io_error.h"
#include "oplog/op_entry.h"
#include "oplog/op_log_store.h"
#include "sequencer/decider.h"
#include "sequencer/lag_event.h"
#include "sequencer/sequencer.h"
#include "sequencer/sequencer_clock.h"

namespace orvel::testing {

// Runs `f` on its own thread; aborts the test binary (a failure under ctest)
// when it has not returned within `limit`.
template <class F>
auto within(std::chrono::milliseconds limit, F f) -> decltype(f()) {
  using R = decltype(f());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a call that must return did not return within %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  return done.get();
}

inline constexpr std::chrono::milliseconds kDeadline{10000};

// Polls `ready` until it holds or the deadline passes (then aborts).
inline void wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = kDeadline) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "condition not reached within %lld ms\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// One-way gate: the sequencer thread waits in it until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return entered_; })) {
      std::fprintf(stderr, "the sequencer never reached the gate\n");
      std::abort();
    }
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards entered_ and open_
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class ManualClock final : public SequencerClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ns_ += d.count();
    wall_ns_ += d.count();
  }
  void set_wall(std::chrono::nanoseconds since_epoch) { wall_ns_ = since_epoch.count(); }

 private:
  std::atomic<int64_t> mono_ns_{1'000'000'000'000};
  std::atomic<int64_t> wall_ns_{1'700'000'000'000'000'000};
};

// Everything that happened on the sequencer side, in order, for tests that
// care how events, syncs and deliveries interleave.
struct Timeline {
  std::mutex mu;  // guards steps
  std::vector<std::string> steps;
  void note(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return steps;
  }
};

// The waits of syncs taken in two halves, numbered from 1 in the order the
// store hands them out. A wait the test holds blocks until it is released and
// then answers the outcome the test gave it; any other wait answers Ok at once.
class HeldSyncs {
 public:
  void hold(int n, Status<OpLogError> outcome = Ok{}) {
    std::lock_guard lock(mu_);
    Wait& w = waits_[n];
    w.held = true;
    w.outcome = std::move(outcome);
  }
  void release(int n) {
    std::lock_guard lock(mu_);
    waits_[n].held = false;
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mu_);
    for (auto& [n, w] : waits_) w.held = false;
    cv_.notify_all();
  }
  // Until wait `n` runs (and, when held, blocks).
  void wait_entered(int n) { await(n, [](const Wait& w) { return w.entered; }, "entered"); }
  // Until wait `n` has answered.
  void wait_returned(int n) { await(n, [](const Wait& w) { return w.returned; }, "returned"); }
  bool returned(int n) {
    std::lock_guard lock(mu_);
    auto it = waits_.find(n);
    return it != waits_.end() && it->second.returned;
  }

  // The wait itself, run by whoever the sequencer hands it to.
  Status<OpLogError> run(int n) {
    std::unique_lock lock(mu_);
    Wait& w = waits_[n];
    w.entered = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !w.held; });
    w.returned = true;
    cv_.notify_all();
    return w.outcome;
  }

 private:
  struct Wait {
    bool held = false;
    bool entered = false;
    bool returned = false;
    Status<OpLogError> outcome = Ok{};
  };
  template <class Pred>
  void await(int n, Pred pred, const char* what) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return pred(waits_[n]); })) {
      std::fprintf(stderr, "sync wait %d never %s\n", n, what);
      std::abort();
    }
  }

  std::mutex mu_;  // guards waits_
  std::condition_variable cv_;
  std::map<int, Wait> waits_;
};

// The in-memory op log's observable state, shared with the test.
struct MemoryLogProbe {
  std::mutex mu;  // guards everything below
  std::vector<OpEntry> entries;
  size_t durable = 0;  // entries covered by a successful sync
  int append_calls = 0;
  int sync_calls = 0;
  int fail_append_at = 0;  // 1-based call number; 0 never
  int fail_sync_at = 0;    // 1-based call number; 0 never
  OpLogError append_error = OpLogError::from_io(IoError::from_errno(5));
  OpLogError sync_error = OpLogError::from_io(IoError::from_errno(5));
  bool hide_pending = false;  // break newest_pending_entry
  std::function<void()> on_sync;  // runs inside sync_log, before it answers
  std::shared_ptr<Timeline> timeline;
  // Set: start_sync hands out a wait run by these instead of syncing in
  // place. A failed wait, once finished, refuses every later sync and append.
  std::shared_ptr<HeldSyncs> held_syncs;
  int started_syncs = 0;  // waits handed out
  bool sync_failed = false;
  // Cleared: a failed wait is forgotten, and the next sync starts as usual.
  bool remembers_failed_sync = true;

  int started() {
    std::lock_guard lock(mu);
    return started_syncs;
  }

  int syncs() {
    std::lock_guard lock(mu);
    return sync_calls;
  }
  std::vector<OpEntry> all_entries() {
    std::lock_guard lock(mu);
    return entries;
  }
  size_t durable_count() {
    std::lock_guard lock(mu);
    return durable;
  }
};

class MemoryOpLog final : public OpLogStore {
 public:
  explicit MemoryOpLog(std::shared_ptr<MemoryLogProbe> probe) : p_(std::move(probe)) {}

  Result<ContentHash, OpLogError> append_entry(OpEntry entry) override {
    std::lock_guard lock(p_->mu);
    ++p_->append_calls;
    if (p_->append_calls == p_->fail_append_at) return Err(p_->append_error);
    if (p_->sync_failed) return Err(p_->sync_error);
    if (entry.parent != head_locked()) return Err(OpLogError::head_mismatch());
    auto hash = entry_hash(entry);
    p_->entries.push_back(std::move(entry));
    return hash;
  }
  std::optional<ContentHash> log_head() const override {
    std::lock_guard lock(p_->mu);
    return head_locked();
  }
  uint64_t log_len() const override {
    std::lock_guard lock(p_->mu);
    return p_->entries.size();
  }
  bool log_is_empty() const override { return log_len() == 0; }
  std::optional<OpEntry> read_entry(uint64_t seq) const override {
    std::lock_guard lock(p_->mu);
    if (seq >= p_->entries.size()) return std::nullopt;
    return p_->entries[seq];
  }
  Result<OpEntry, OpLogError> read_entry_checked(uint64_t seq) const override {
    auto e = read_entry(seq);
    if (!e) return Err(OpLogError::corrupt("past the end"));
    return *e;
  }
  const OpEntry* newest_pending_entry() const override {
    std::lock_guard lock(p_->mu);
    if (p_->hide_pending || p_->entries.size() == p_->durable) return nullptr;
    return &p_->entries.back();
  }
  Status<OpLogError> sync_log() override {
    std::function<void()> hook;
    std::shared_ptr<Timeline> timeline;
    {
      std::lock_guard lock(p_->mu);
      hook = p_->on_sync;
      timeline = p_->timeline;
    }
    if (hook) hook();
    if (timeline) timeline->note("sync");
    std::lock_guard lock(p_->mu);
    ++p_->sync_calls;
    if (p_->sync_calls == p_->fail_sync_at || p_->sync_failed) return Err(p_->sync_error);
    p_->durable = p_->entries.size();
    return Ok{};
  }
  Result<DetachedSync, OpLogError> start_sync() override {
    std::shared_ptr<HeldSyncs> held;
    std::shared_ptr<Timeline> timeline;
    {
      std::lock_guard lock(p_->mu);
      held = p_->held_syncs;
      timeline = p_->timeline;
    }
    if (!held) return OpLogStore::start_sync();
    if (timeline) timeline->note("sync-start");
    std::lock_guard lock(p_->mu);
    if (p_->sync_failed) return Err(p_->sync_error);
    const int n = ++p_->started_syncs;
    const size_t covered = p_->entries.size();
    return DetachedSync([p = p_, held, n, covered]() -> Status<OpLogError> {
      Status<OpLogError> got = held->run(n);
      if (got) {
        std::lock_guard lock(p->mu);
        if (covered > p->durable) p->durable = covered;
      }
      return got;
    });
  }
  Status<OpLogError> finish_sync(Status<OpLogError> outcome) override {
    if (!outcome) {
      std::lock_guard lock(p_->mu);
      if (p_->remembers_failed_sync) p_->sync_failed = true;
    }
    return outcome;
  }

 private:
  std::optional<ContentHash> head_locked() const {
    if (p_->entries.empty()) return std::nullopt;
    return entry_hash(p_->entries.back());
  }
  std::shared_ptr<MemoryLogProbe> p_;
};

// What the scripted decider saw, shared with the test.
struct DeciderProbe {
  std::mutex mu;  // guards everything below
  std::vector<std::string> checked;  // payloads in check order
  std::vector<std::pair<uint64_t, std::string>> applied;  // (seq, payload)
  std::vector<std::vector<LandedEntry>> durable_batches;
  std::vector<size_t> batch_starts;  // checks made before each begin_batch
  bool released = false;
  // Runs inside after_durable, after the batch was recorded.
  std::function<void(const std::vector<LandedEntry>&)> on_durable;

  bool is_released() {
    std::lock_guard lock(mu);
    return released;
  }
  std::vector<size_t> begun() {
    std::lock_guard lock(mu);
    return batch_starts;
  }

  std::vector<std::string> checked_payloads() {
    std::lock_guard lock(mu);
    return checked;
  }
  std::vector<std::vector<LandedEntry>> delivered() {
    std::lock_guard lock(mu);
    return durable_batches;
  }
};

// A decider driven by a rule: the rule returns Ok to accept or a refusal text;
// it may block (on a Gate) or throw. Labels are "actor:<channel>" and
// "op:<payload>" of the last check.
class ScriptedDecider final : public Decider {
 public:
  using Rule = std::function<Status<std::string>(const SequencerRequest&)>;
  using ApplyHook = std::function<void(const OpEntry&)>;

  ScriptedDecider(std::shared_ptr<DeciderProbe> probe, Rule rule, ApplyHook on_apply = {})
      : p_(std::move(probe)), rule_(std::move(rule)), on_apply_(std::move(on_apply)) {}
  ~ScriptedDecider() override {
    std::lock_guard lock(p_->mu);
    p_->released = true;
  }

  void begin_batch() override {
    std::lock_guard lock(p_->mu);
    p_->batch_starts.push_back(p_->checked.size());
  }
  Status<std::string> check(const SequencerRequest& request) override {
    {
      std::lock_guard lock(p_->mu);
      p_->checked.push_back(request.payload);
    }
    last_channel_ = request.channel;
    last_payload_ = request.payload;
    last_refusal_.clear();
    if (!rule_) return Ok{};
    Status<std::string> verdict = rule_(request);
    if (!verdict) last_refusal_ = verdict.error();
    return verdict;
  }
  // A refusal text "copy of N" names entry N as the one that landed the
  // same bytes (its hash left empty).
  std::optional<EarlierLanding> refused_copy_of() override {
    constexpr std::string_view kCopy = "copy of ";
    if (!std::string_view(last_refusal_).starts_with(kCopy)) return std::nullopt;
    return EarlierLanding{std::stoull(last_refusal_.substr(kCopy.size())), ContentHash{}};
  }
  void apply(const OpEntry& entry, const ContentHash&) override {
    if (on_apply_) on_apply_(entry);
    std::lock_guard lock(p_->mu);
    p_->applied.emplace_back(entry.seq, entry.payload);
  }
  DecisionLagLabels decision_lag_labels() override {
    return DecisionLagLabels{"actor:" + last_channel_, "op:" + last_payload_};
  }
  void after_durable(const std::vector<LandedEntry>& landed) override {
    std::function<void(const std::vector<LandedEntry>&)> hook;
    {
      std::lock_guard lock(p_->mu);
      p_->durable_batches.push_back(landed);
      hook = p_->on_durable;
    }
    if (hook) hook(landed);
  }

 private:
  std::shared_ptr<DeciderProbe> p_;
  Rule rule_;
  ApplyHook on_apply_;
  std::string last_channel_;
  std::string last_payload_;
  std::string last_refusal_;
};

// A lag sink that keeps every event.
struct RecordedEvents {
  std::mutex mu;  // guards events
  std::vector<LagEvent> events;
  std::shared_ptr<Timeline> timeline;

  std::vector<LagEvent> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

class RecordingLagSink final : public LagSink {
 public:
  explicit RecordingLagSink(std::shared_ptr<RecordedEvents> out, bool on = true)
      : out_(std::move(out)), on_(on) {}
  void record(LagEvent event) override {
    if (out_->timeline) out_->timeline->note("event");
    std::lock_guard lock(out_->mu);
    out_->events.push_back(std::move(event));
  }
  bool enabled() const override { return on_; }

 private:
  std::shared_ptr<RecordedEvents> out_;
  bool on_;
};

}  // namespace orvel::testing
