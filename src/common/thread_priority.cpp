#include "common/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvel {

namespace {

thread_local bool retire_this_thread = false;

int get_own_nice() {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? value : 0;
}

bool set_own_nice(int value) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), value) == 0; }

}  // namespace

NiceControl system_nice_control() { return NiceControl{get_own_nice, set_own_nice}; }

BackgroundPriority::BackgroundPriority(NiceControl control) : control_(control) {
  before_ = control_.get();
  const int lowered = std::min(before_ + kLowering, 19);
  lowered_ = lowered != before_ && control_.set(lowered);
}

BackgroundPriority::~BackgroundPriority() {
  if (lowered_ && !control_.set(before_)) retire_this_thread = true;
}

bool thread_should_retire() { return retire_this_thread; }

}  // namespace orvel
