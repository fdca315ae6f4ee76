// SequencerRig: one sequencer thread over an in-memory log and a scripted
// decider, with handles on everything the tests observe. Requests whose
// payload is "hold" park the sequencer thread in their check until
// release_hold(), then are refused with "held", so tests can queue requests
// behind them and control what one batch holds.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sequencer/fairness_quota.h"
#include "sequencer/lag.h"
#include "sequencer/sequencer.h"
#include "sequencer/sequencer_handle.h"
#include "sequencer_test_support.h"

namespace orvel::testing {

struct RigOptions {
  ScriptedDecider::Rule rule;          // after the "hold" rule; empty accepts
  ScriptedDecider::ApplyHook on_apply;
  bool journal = true;                 // a recording sink that is on
  uint64_t quota_limit = kFairnessQuotaLimit;
  std::shared_ptr<const SequencerClock> clock;
  std::function<void(MemoryLogProbe&)> prepare_log;
  std::unique_ptr<LagSink> lag_sink;   // replaces the recording sink when set
  std::unique_ptr<OpLogStore> store;   // replaces the in-memory log when set
  std::shared_ptr<const RequestPreparer> preparer;
  bool detach_syncs = false;           // the in-memory log hands its waits to `syncs`
};

template <class T>
T get_within(std::future<T>& f, std::chrono::milliseconds limit = kDeadline) {
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a submitter did not get its reply within %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  return f.get();
}

// The refusal text of a reply, or "<accepted seq N>" so a wrong outcome reads
// as a mismatch in the test's output instead of a crash.
inline std::string text_of(const SequencerReply& reply) {
  if (const auto* refused = reply.as_refused()) return refused->text;
  return "<accepted seq " + std::to_string(reply.as_accepted()->seq) + ">";
}

inline SequencerRequest unsigned_request(std::string channel, std::string payload) {
  return SequencerRequest{std::move(channel), std::move(payload), std::nullopt};
}

inline SequencerRequest signed_request(std::string channel, std::string payload, std::string key_id) {
  Witness w;
  w.key_id = std::move(key_id);
  w.signature = std::string(64, '\x01');
  return SequencerRequest{std::move(channel), std::move(payload), std::move(w)};
}

class SequencerRig {
 public:
  explicit SequencerRig(RigOptions options = {}) {
    log->timeline = timeline;
    events->timeline = timeline;
    if (options.detach_syncs) log->held_syncs = syncs;
    if (options.prepare_log) options.prepare_log(*log);
    auto user_rule = std::move(options.rule);
    auto rule = [this, user_rule](const SequencerRequest& r) -> Status<std::string> {
      if (r.payload == "hold") {
        hold_gate.wait();
        return Err(std::string("held"));
      }
      if (user_rule) return user_rule(r);
      return Ok{};
    };
    SequencerSetup setup;
    setup.decider = std::make_unique<ScriptedDecider>(decider, rule, std::move(options.on_apply));
    setup.store = options.store ? std::move(options.store) : std::make_unique<MemoryOpLog>(log);
    if (options.lag_sink) {
      setup.lag_sink = std::move(options.lag_sink);
    } else if (options.journal) {
      setup.lag_sink = std::make_unique<RecordingLagSink>(events);
    }
    lag_state = std::make_shared<LagState>(kLagGate, options.clock ? options.clock : system_sequencer_clock());
    setup.lag_state = lag_state;
    setup.quota = FairnessQuota(options.quota_limit);
    setup.clock = options.clock;
    setup.preparer = std::move(options.preparer);
    started = spawn_sequencer_thread(std::move(setup));
  }

  ~SequencerRig() {
    syncs->release_all();
    hold_gate.open();
    if (held_.valid()) (void)get_within(held_);
    if (started.running) within(kDeadline, [this] { started.running->stop(); return 0; });
  }

  const SequencerHandle& handle() const { return *started.handle; }
  bool stopped() const { return started.handle->stopped->load(); }

  SequencerReply submit(SequencerRequest r) {
    return within(kDeadline, [this, r = std::move(r)]() mutable {
      return submit_to_sequencer(handle(), r.channel, std::move(r.payload), std::move(r.author_sig));
    });
  }

  std::future<std::vector<SequencerReply>> submit_batch_async(std::vector<SequencerRequest> requests) {
    return std::async(std::launch::async, [this, rs = std::move(requests)]() mutable {
      return submit_batch_to_sequencer(handle(), std::move(rs));
    });
  }

  // One submitter on its own thread; `heard` counts it once it has its reply.
  std::future<SequencerReply> submit_async(SequencerRequest r, std::atomic<int>* heard = nullptr) {
    return std::async(std::launch::async, [this, heard, r = std::move(r)]() mutable {
      auto reply = submit_to_sequencer(handle(), r.channel, std::move(r.payload), std::move(r.author_sig));
      if (heard) ++*heard;
      return reply;
    });
  }

  // Parks the sequencer thread in the check of a "hold" request.
  void hold() {
    held_ = std::async(std::launch::async, [this] {
      return submit_to_sequencer(handle(), "hold/actor", "hold", std::nullopt);
    });
    hold_gate.wait_entered();
  }
  // Waits until `n` requests are queued behind the held one, then lets the
  // sequencer go on.
  void release_hold_when_queued(size_t n) {
    wait_until([&] { return handle().requests.queued() == n; });
    hold_gate.open();
    auto reply = get_within(held_);
    EXPECT_EQ(text_of(reply), "held");
  }

  std::shared_ptr<MemoryLogProbe> log = std::make_shared<MemoryLogProbe>();
  std::shared_ptr<DeciderProbe> decider = std::make_shared<DeciderProbe>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<HeldSyncs> syncs = std::make_shared<HeldSyncs>();
  std::shared_ptr<LagState> lag_state;
  Gate hold_gate;
  StartedSequencer started;

 private:
  std::future<SequencerReply> held_;
};

}  // namespace orvel::testing
