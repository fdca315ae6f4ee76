// PermitGate: lets at most a fixed number of holders through at once, and
// wakes one waiter per permit given back.
//
//   PermitGate gate(5);
//   { PermitGate::Hold hold(gate); expensive(); }   // at most five at once
//
// Why not std::counting_semaphore: libstdc++'s release wakes every thread
// blocked on the semaphore, so with hundreds of submitters queued behind a
// few permits each release woke them all, one won and the rest went back to
// sleep -- a storm of futex calls that kept the cores busy with the scheduler
// instead of the work the permits guard. Here a release wakes one waiter. A
// permit is not handed to that waiter: a running thread that asks first takes
// it (the woken one waits again), so a thread that finishes one check and
// starts the next keeps going instead of sleeping while a sleeper wakes up.
//
// A caller that must not sleep for a permit hands its work over instead:
//
//   gate.run([&] { check(request); pass_on(request); });
//
// runs the job at once on the calling thread when a permit is free and no
// job is queued ahead of it, and otherwise queues it for the gate's own
// threads, which take queued jobs in order, each holding a permit while it
// runs one and keeping it for the next while any is queued. A submitter that
// then only waits for its answer is woken once, by that answer, instead of
// once for a permit and again for the answer; and under load the permits
// stay with threads that are already running. Jobs and holders through
// acquire share the one count of permits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel {

class PermitGate {
 public:
  // `permits` of 0 is taken as 1.
  explicit PermitGate(size_t permits);
  PermitGate(const PermitGate&) = delete;
  PermitGate& operator=(const PermitGate&) = delete;
  // Runs every job still queued, then ends the gate's threads. No caller may
  // hold a permit or be blocked in acquire by then.
  ~PermitGate();

  // Waits until a permit is free and takes it.
  void acquire();
  // As acquire, but gives up at `deadline`: true when a permit was taken.
  // A waiter that gives up leaves the count as it found it.
  bool try_acquire_until(std::chrono::steady_clock::time_point deadline);
  // Gives a permit back and wakes one waiter, if any; a permit freed while
  // jobs are queued goes to the gate's threads first.
  void release();

  // Runs `job` holding a permit, here and now when one is free and nothing
  // is queued, else later on one of the gate's threads, after every job
  // queued before it. Never waits for a permit. When `job` runs here, what it
  // throws reaches the caller (the permit is given back); on any other
  // thread it is dropped, so a job that must answer someone does so without
  // throwing. The gate's threads, at most one per permit, are started when
  // jobs are first queued; when none can be started the job runs here once
  // a permit is free.
  //
  // A caller with nothing to do until something happens elsewhere (its
  // answer) passes `help_while`: after its own job it keeps the permit and
  // runs queued jobs, in order, for as long as help_while() is true and any
  // is queued. Queued jobs then run on a thread that is awake anyway, and
  // the helper, still running when its answer comes, needs no wake-up.
  void run(std::function<void()> job, const std::function<bool()>& help_while = nullptr);

  size_t permits() const { return permits_; }
  // Callers blocked in acquire (a gauge; stale as soon as it is read).
  size_t waiting() const;

  // Holds one permit for its lifetime.
  class Hold {
   public:
    explicit Hold(PermitGate& gate) : gate_(gate) { gate_.acquire(); }
    ~Hold() { gate_.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    PermitGate& gate_;
  };

  // A permit already taken (by acquire or try_acquire_until), or none; given
  // back when destroyed. Movable, so a gate can hand it to its caller. The
  // gate must outlive it.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(PermitGate& gate) : gate_(&gate) {}
    Permit(Permit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        if (gate_) gate_->release();
        gate_ = other.gate_;
        other.gate_ = nullptr;
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (gate_) gate_->release();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    PermitGate* gate_ = nullptr;
  };

 private:
  void worker_loop();
  // Takes the oldest queued job, if any, for a thread holding a permit.
  std::function<void()> take_queued();

  const size_t permits_;
  // "permit lock": guards free_, waiting_, queued_, idle_workers_ and
  // stopping_. A leaf lock: no job runs while it is held.
  mutable std::mutex mu_;
  std::condition_variable freed_;  // for callers blocked in acquire
  std::condition_variable work_;   // for the gate's idle threads
  size_t free_;
  size_t waiting_ = 0;
  std::deque<std::function<void()>> queued_;
  size_t idle_workers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace orvel
