// QueueHook: where a merge queue reports that its train size changed, and
// NullHook, the default that drops every report.
//
// The node's lag sink takes these as its window-resize events; the queue
// library does not depend on the sequencer, so the event is its own.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

struct WindowResize {
  uint64_t from = 0;  // the old train size
  uint64_t to = 0;    // the new one
  std::string cause;  // "train landed clean", "green prefix landed", "combined build failed"
  bool operator==(const WindowResize&) const = default;
};

class QueueHook {
 public:
  virtual ~QueueHook() = default;
  // Never reports a failure to the caller.
  virtual void record(WindowResize event) = 0;
  // Whether recorded events go anywhere.
  virtual bool enabled() const = 0;
};

class NullHook final : public QueueHook {
 public:
  void record(WindowResize) override {}
  bool enabled() const override { return false; }
};

}  // namespace orvel
