#include "sequencer/sequencer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/result.h"
#include "oplog/content_hash.h"

namespace orvel {

namespace {

// The sink used when no journal is attached: always off.
class OffLagSink final : public LagSink {
 public:
  void record(LagEvent) override {}
  bool enabled() const override { return false; }
};

constexpr std::string_view kEarlierSyncFailed = "an earlier sync failed; nothing after it is made durable";

SequencerReply writer_stopped() { return SequencerReply::refused(std::string(kWriterStoppedText)); }

}  // namespace

Sequencer::Sequencer(MpscReceiver<SequencerMessage> requests, FairnessQuota quota,
                     std::unique_ptr<LagSink> lag_sink, std::unique_ptr<Decider> decider,
                     std::unique_ptr<OpLogStore> store, std::shared_ptr<std::atomic<bool>> stopped,
                     std::shared_ptr<LagState> lag_state, std::shared_ptr<const SequencerClock> clock,
                     size_t batch_limit)
    : requests_(std::move(requests)),
      quota_(std::move(quota)),
      lag_sink_(lag_sink ? std::move(lag_sink) : std::make_unique<OffLagSink>()),
      decider_(std::move(decider)),
      store_(std::move(store)),
      stopped_(std::move(stopped)),
      lag_state_(std::move(lag_state)),
      clock_(clock ? std::move(clock) : system_sequencer_clock()),
      batch_limit_(batch_limit == 0 ? 1 : batch_limit),
      sync_worker_([this] { requests_.wake(); }) {
  batch_.reserve(batch_limit_);
  order_.reserve(batch_limit_);
  acks_.reserve(batch_limit_);
  syncing_acks_.reserve(batch_limit_);
  landed_.reserve(batch_limit_);
  group_run_ends_.reserve(batch_limit_);
  group_at_.reserve(batch_limit_);
  // What the store holds when the sequencer takes it over was read from the
  // file (or recovered into it) by the open: durable.
  durable_len_ = store_->log_len();
  decider_->attach_log(*store_);
}

Sequencer::~Sequencer() {
  // A wait still running uses the store's descriptor.
  sync_worker_.stop();
  replies_.stop();
  decider_.reset();
  store_.reset();
  lag_sink_.reset();
}

void run_sequencer(Sequencer& sequencer) { sequencer.run(); }

void Sequencer::run() {
  try {
    while (run_batch()) {
    }
    // next_request has finished every sync and acknowledged every entry, and
    // so sent every held refusal. Closed and drained: one last sync, whose
    // result no one is waiting for.
    (void)store_->sync_log();
  } catch (...) {
    fail_stop();
  }
  sync_worker_.stop();
  // Every acceptance handed to the lane is out before the thread ends.
  replies_.stop();
}

// Takes the next request. Meanwhile it keeps the disk busy: a finished sync
// is acknowledged at once, and entries decided while it ran get theirs as soon
// as it ends. With a sync in flight and nothing queued it waits for whichever
// comes first, a request or the end of that sync, so a request that arrives
// meanwhile is decided into the next sync instead of waiting behind it.
// Nothing once the queue is closed and drained and every sync has finished.
std::optional<SequencerMessage> Sequencer::next_request() {
  while (true) {
    if (sync_worker_.busy() && sync_worker_.done()) finish_started_sync();
    if (!sync_worker_.busy() && !acks_.empty()) start_batch_sync();
    if (auto queued = requests_.try_pop()) return queued;
    if (!sync_worker_.busy()) return requests_.pop();
    if (auto queued = requests_.pop_or_wake()) return queued;
    // Closed and drained: nothing more will come, so wait for the disk.
    if (requests_.closed_and_drained()) finish_started_sync();
  }
}

bool Sequencer::run_batch() {
  std::optional<SequencerMessage> first = next_request();
  if (!first) return false;
  batch_.clear();
  batch_.push_back(std::move(*first));
  // Draining never waits: the batch is what is already queued, up to the limit.
  while (batch_.size() < batch_limit_) {
    auto next = requests_.try_pop();
    if (!next) break;
    batch_.push_back(std::move(*next));
  }

  if (!stopped_mark_) decider_->begin_batch();
  order_batch();
  bool disk_freed = false;  // a sync ended during this batch
  for (size_t k = 0; k < order_.size(); ++k) {
    decide(batch_[order_[k]]);
    if (sync_worker_.busy() && sync_worker_.done()) {
      finish_started_sync();
      disk_freed = true;
    }
    // The disk went idle while this batch is decided: what is decided so far
    // is synced now, not after the rest of the batch.
    if (disk_freed && group_run_ends_[k] && !acks_.empty() && !sync_worker_.busy()) start_batch_sync();
  }

  if (batch_.size() > 1 && lag_sink_->enabled()) {
    lag_sink_->record(LagEvent{LagEvent::QueueDepth{batch_.size()}});
  }
  // With no sync in flight the batch's own starts now; otherwise its entries
  // join the next one, which next_request starts the moment the disk is free.
  if (!acks_.empty() && !sync_worker_.busy()) start_batch_sync();
  batch_.clear();
  return true;
}

void Sequencer::start_batch_sync() {
  auto started = store_->start_sync();
  if (!started) {
    acknowledge(acks_, Err(std::move(started.error())));
    return;
  }
  // Entries decided while a failing sync was in flight can never be made
  // durable after it, even by a store that would start another sync.
  if (sync_failed_) {
    acknowledge(acks_, Err(OpLogError::from_io(IoError::custom(IoError::Kind::Other, std::string(kEarlierSyncFailed)))));
    return;
  }
  if (!started->pending()) {
    acknowledge(acks_, store_->finish_sync(Ok{}));
    return;
  }
  syncing_acks_.swap(acks_);
  acks_.clear();
  sync_worker_.start(std::move(*started));
}

void Sequencer::finish_started_sync() {
  Status<OpLogError> synced = store_->finish_sync(sync_worker_.finish());
  acknowledge(syncing_acks_, std::move(synced));
}

// Groups the batch by actor (the QuotaGuard's identity; a submitted batch is
// one group, see SequencerMessage::group), groups in the order of each one's
// first request and each group in queue order, then takes one request of each
// group per pass: A1 A2 B1 A3 C1 B2 becomes A1 B1 C1 A2 B2 A3.
void Sequencer::order_batch() {
  order_.clear();
  const size_t n = batch_.size();
  const std::string* first_group = fairness_group_of(batch_[0]);
  bool one_group = true;
  for (size_t i = 1; i < n && one_group; ++i) one_group = fairness_group_of(batch_[i]) == first_group;
  group_run_ends_.assign(n, 0);
  if (one_group) {
    for (size_t i = 0; i < n; ++i) order_.push_back(i);
    group_run_ends_[n - 1] = 1;
    return;
  }

  group_of_actor_.clear();
  group_at_.resize(n);
  size_t used = 0;
  size_t longest = 0;
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = group_of_actor_.try_emplace(fairness_group_of(batch_[i]), used);
    group_at_[i] = it->second;
    if (fresh) {
      if (groups_.size() <= used) groups_.emplace_back();
      groups_[used].clear();
      ++used;
    }
    auto& group = groups_[it->second];
    group.push_back(i);
    if (group.size() > longest) longest = group.size();
  }
  for (size_t pass = 0; pass < longest; ++pass) {
    for (size_t g = 0; g < used; ++g) {
      if (pass < groups_[g].size()) order_.push_back(groups_[g][pass]);
    }
  }
  // Every group begun by position k is complete there exactly when the
  // furthest last position among them is k. A group of one (a single
  // submitter) ends where it begins.
  group_last_.assign(used, 0);
  for (size_t k = 0; k < n; ++k) group_last_[group_at_[order_[k]]] = k;
  size_t furthest = 0;
  for (size_t k = 0; k < n; ++k) {
    furthest = std::max(furthest, group_last_[group_at_[order_[k]]]);
    group_run_ends_[k] = furthest == k ? 1 : 0;
  }
}

// A request's quota is released before its refusal is sent, so a submitter
// that retries as soon as it hears back finds its slot free.
void Sequencer::release(SequencerMessage& message) {
  release_quota(quota_, message.guard);
  message.guard.reset();
}

void Sequencer::enter_stopped() {
  stopped_->store(true, std::memory_order_relaxed);
  stopped_mark_ = true;
}

void Sequencer::record_decision(LagEvent::Decision event, std::chrono::steady_clock::time_point t0) {
  auto labels = decider_->decision_lag_labels();
  event.actor_id = std::move(labels.actor_id);
  event.op_type = std::move(labels.op_type);
  event.decision_latency_us = whole_micros(elapsed_between(t0, clock_->monotonic_now()));
  lag_sink_->record(LagEvent{std::move(event)});
}

void Sequencer::decide(SequencerMessage& message) {
  if (stopped_mark_) {
    release(message);
    message.reply.send(writer_stopped());
    return;
  }

  const auto t0 = clock_->monotonic_now();
  const bool journaled = lag_sink_->enabled();
  std::string workspace;
  if (journaled) workspace = message.request.channel;
  // Journals this op's refusal; `parent` is the entry its own would have
  // followed, once that is known.
  auto journal_refusal = [&](const std::string& text, std::optional<std::string> parent) {
    if (!journaled) return;
    LagEvent::Decision event;
    event.workspace = std::move(workspace);
    event.reject_reason = text;
    event.parent = std::move(parent);
    event.accepted = false;
    record_decision(std::move(event), t0);
  };

  auto verdict = decider_->check(message.request);
  if (!verdict) {
    std::string& text = verdict.error();
    journal_refusal(text, std::nullopt);
    release(message);
    if (std::optional<EarlierLanding> copy = decider_->refused_copy_of()) {
      const uint64_t waits_for = copy->seq;
      SequencerReply answer = SequencerReply::already_landed(std::move(text), std::move(*copy));
      if (waits_for >= durable_len_) {
        held_.push_back(Held{std::move(message.reply), std::move(answer), waits_for});
      } else {
        message.reply.send(std::move(answer));
      }
      return;
    }
    message.reply.send(SequencerReply::refused(std::move(text)));
    return;
  }

  OpEntry entry;
  entry.format_version = 1;
  entry.parent = store_->log_head();
  entry.seq = store_->log_len();
  entry.workspace = std::move(message.request.channel);
  entry.payload = std::move(message.request.payload);
  entry.author_sig = std::move(message.request.author_sig);
  std::optional<std::string> parent_text;
  if (journaled && entry.parent) parent_text = digest_text(*entry.parent);

  auto appended = store_->append_entry(std::move(entry));
  if (!appended && appended.error().kind == OpLogError::Kind::TooLong) {
    // An op the log cannot hold is this op's own fault, not the disk's: it
    // is refused, nothing of it was written, and the writer goes on.
    std::string text(kOpTooLongPrefix);
    text.append(appended.error().detail).append(kOpTooLongSuffix);
    journal_refusal(text, std::move(parent_text));
    release(message);
    message.reply.send(SequencerReply::refused(std::move(text)));
    return;
  }
  if (!appended) {
    stopped_->store(true, std::memory_order_relaxed);
    std::string text = std::string(kLogAppendFailedPrefix) + appended.error().debug();
    journal_refusal(text, std::move(parent_text));
    stopped_mark_ = true;
    release(message);
    message.reply.send(SequencerReply::refused(std::move(text)));
    return;
  }

  const OpEntry* landed = store_->newest_pending_entry();
  if (landed == nullptr) fatal("a successful append exposes its newest entry");
  const uint64_t seq = landed->seq;
  if (journaled) {
    LagEvent::Decision event;
    event.seq = seq;
    event.workspace = std::move(workspace);
    event.parent = std::move(parent_text);
    event.accepted = true;
    record_decision(std::move(event), t0);
  }
  decider_->apply(*landed, *appended);

  const auto latency = elapsed_between(t0, clock_->monotonic_now());
  acks_.push_back(Ack{std::move(message.reply), std::move(*appended), latency, seq, t0, message.waiter});
  // The quota counts requests awaiting a decision, so it is released here,
  // before the batch's sync.
  release(message);
}

// One sync covers every entry the batch appended; only once it succeeded are
// they handed to after_durable and acknowledged, in append order.
void Sequencer::acknowledge(std::vector<Ack>& acks, Status<OpLogError> synced) {
  if (!synced) {
    enter_stopped();
    sync_failed_ = true;
    const std::string text = std::string(kOrderedNotDurablePrefix) + synced.error().debug();
    for (auto& ack : acks) ack.reply.send(SequencerReply::refused(text));
    acks.clear();
    release_held(&text);
    return;
  }
  if (!acks.empty()) durable_len_ = std::max(durable_len_, acks.back().seq + 1);
  const auto now = clock_->monotonic_now();
  landed_.clear();
  for (const auto& ack : acks) landed_.push_back(LandedEntry{ack.seq, ack.hash});
  // Handed on before the submitters hear back, so an acknowledged op's
  // effects are already on their way. The entries are durable whatever the
  // hook does: a failing hook stops the writer only after they are accepted.
  std::exception_ptr hook_failure;
  try {
    decider_->after_durable(landed_);
  } catch (...) {
    hook_failure = std::current_exception();
  }
  const uint64_t entries = acks.size();
  for (auto& ack : acks) {
    record_lag_sample(*lag_state_, ack.seq, ack.decision_latency, elapsed_between(ack.taken_up, now), entries);
  }
  outgoing_.clear();
  for (auto& ack : acks) {
    outgoing_.push_back(ReplyLane::Outgoing{
        std::move(ack.reply), SequencerReply::accepted(std::move(ack.hash), ack.decision_latency, ack.seq), ack.waiter});
  }
  acks.clear();
  replies_.post(outgoing_);
  release_held(nullptr);
  if (hook_failure) std::rethrow_exception(hook_failure);
}

void Sequencer::release_held(const std::string* failure) {
  if (held_.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < held_.size(); ++i) {
    Held& held = held_[i];
    if (failure) {
      held.reply.send(SequencerReply::refused(*failure));
    } else if (held.waits_for < durable_len_) {
      held.reply.send(std::move(held.answer));
    } else {
      if (kept != i) held_[kept] = std::move(held);
      ++kept;
    }
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(kept), held_.end());
}

// The loop died: nothing will decide another request. Refuse everything that
// was taken up or is still queued, and close the queue so later submitters
// are refused at once instead of waiting for a thread that is gone.
void Sequencer::fail_stop() noexcept {
  enter_stopped();
  try {
    requests_.close();
    // Whether a sync still in flight succeeds or not, nothing will hand its
    // entries on: they are refused like the rest.
    for (auto* acks : {&syncing_acks_, &acks_}) {
      for (auto& ack : *acks) {
        if (ack.reply.pending()) ack.reply.send(writer_stopped());
      }
      acks->clear();
    }
    for (auto& held : held_) {
      if (held.reply.pending()) held.reply.send(writer_stopped());
    }
    held_.clear();
    for (auto& message : batch_) {
      if (message.guard) release(message);
      if (message.reply.pending()) message.reply.send(writer_stopped());
    }
    batch_.clear();
    while (auto message = requests_.try_pop()) {
      release(*message);
      message->reply.send(writer_stopped());
    }
  } catch (...) {
    // Whatever was not answered above is answered by its reply channel
    // closing when the sequencer is released: submitters read that as the
    // same refusal.
  }
}

RunningSequencer::RunningSequencer(MpscSender<SequencerMessage> requests,
                                   std::shared_ptr<std::atomic<bool>> stopped,
                                   std::shared_ptr<LagState> lag_state, FairnessQuota quota,
                                   std::thread thread)
    : requests_(std::move(requests)),
      stopped_(std::move(stopped)),
      lag_state_(std::move(lag_state)),
      quota_(std::move(quota)),
      thread_(std::move(thread)) {}

RunningSequencer::~RunningSequencer() { stop(); }

void RunningSequencer::stop() {
  requests_.close();
  requests_.reset();
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (const std::system_error& e) {
      fatal(std::string("failed to join thread: ") + e.what());
    }
  }
}

StartedSequencer spawn_sequencer_thread(SequencerSetup setup) {
  auto [tx, rx] = make_mpsc_queue<SequencerMessage>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto lag_state = setup.lag_state ? setup.lag_state : std::make_shared<LagState>();
  auto sequencer = std::make_unique<Sequencer>(
      std::move(rx), setup.quota, std::move(setup.lag_sink), std::move(setup.decider),
      std::move(setup.store), stopped, lag_state, std::move(setup.clock), setup.batch_limit);

  std::thread thread;
  try {
    thread = std::thread([owned = std::move(sequencer)]() mutable {
      run_sequencer(*owned);
      owned.reset();
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }

  auto handle = std::make_shared<SequencerHandle>(SequencerHandle{tx, stopped, setup.quota, std::move(setup.preparer)});
  auto running = std::make_unique<RunningSequencer>(std::move(tx), std::move(stopped), std::move(lag_state),
                                                    std::move(setup.quota), std::move(thread));
  return StartedSequencer{std::move(handle), std::move(running)};
}

}  // namespace orvel
