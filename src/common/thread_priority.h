// Background CPU priority for one long read on a request thread.
//
// A large read-only answer (the view document) can keep a core busy for
// tens of milliseconds. While it is built, the thread building it runs at a
// lower CPU priority (nice +10 over its own), so that the short requests
// that write ops and wait on the sequencer are scheduled first when cores
// are scarce; on an idle machine nothing changes. The answer itself is the
// same.
//
// The priority goes back when the scope ends. Raising a thread's priority
// again needs a privilege an ordinary node does not have; when the restore
// is refused, the thread is marked to retire instead: a pool that reuses
// threads asks thread_should_retire() after each body and lets the thread
// end rather than run the next request at the lower priority.
#pragma once

namespace orvel {

// How a thread's nice value is read and set; tests replace it to refuse.
struct NiceControl {
  int (*get)() = nullptr;       // the calling thread's nice value
  bool (*set)(int) = nullptr;   // sets it; false when refused
};

// The system's: getpriority/setpriority on the calling thread's id.
NiceControl system_nice_control();

class BackgroundPriority {
 public:
  static constexpr int kLowering = 10;

  explicit BackgroundPriority(NiceControl control = system_nice_control());
  ~BackgroundPriority();
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;

 private:
  NiceControl control_;
  int before_ = 0;
  bool lowered_ = false;
};

// True once this thread's priority could not be restored (see above).
bool thread_should_retire();

}  // namespace orvel
