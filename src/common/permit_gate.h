// PermitGate: lets at most a fixed number of holders through at once, in the
// order they asked, and wakes exactly one waiter per permit given back.
//
//   PermitGate gate(5);
//   { PermitGate::Hold hold(gate); expensive(); }   // at most five at once
//
// Why not std::counting_semaphore: libstdc++'s release wakes every thread
// blocked on the semaphore, so with hundreds of submitters queued behind a
// few permits each release woke them all, one won and the rest went back to
// sleep -- a storm of futex calls that kept the cores busy with the scheduler
// instead of the work the permits guard. Here a permit given back goes
// straight to the oldest waiter (no one arriving later can take it first),
// and only that waiter is woken.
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

  // Waits until a permit is this caller's; callers get them first come, first
  // served.
  void acquire();
  // Gives a permit back: to the oldest waiter if there is one, which alone is
  // woken.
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
  // One blocked caller, living on its own stack until it is granted a permit.
  struct Waiter {
    std::condition_variable granted_cv;
    bool granted = false;
    Waiter* next = nullptr;
  };

  const size_t permits_;
  // "permit lock": guards free_, waiting_ and the waiter list (first_, last_ and every
  // queued Waiter). A leaf lock.
  mutable std::mutex mu_;
  size_t free_;
  size_t waiting_ = 0;
  Waiter* first_ = nullptr;  // oldest waiter
  Waiter* last_ = nullptr;
};

}  // namespace orvel
