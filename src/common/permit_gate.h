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
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvel {

class PermitGate {
 public:
  // `permits` of 0 is taken as 1.
  explicit PermitGate(size_t permits);
  PermitGate(const PermitGate&) = delete;
  PermitGate& operator=(const PermitGate&) = delete;

  // Waits until a permit is free and takes it.
  void acquire();
  // Gives a permit back and wakes one waiter, if any.
  void release();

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

 private:
  const size_t permits_;
  // "permit lock": guards free_ and waiting_. A leaf lock.
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
  size_t waiting_ = 0;
};

}  // namespace orvel
