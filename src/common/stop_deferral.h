// Holding back a stop while the process makes a write that a stop would
// leave half done.
//
// A supervisor stops the node with SIGTERM (a terminal with SIGINT, a lost
// terminal with SIGHUP); the node ends at once, and the guardian of its
// child group (child_group.h) kills its children with SIGKILL. A git killed
// so in the middle of a write leaves its lock file (config.lock) behind,
// and every later git that writes there refuses. While a StopDeferral
// lives, those three signals end nothing: the first one is noted and
// stop_deferred() says so, so the writer lets the git that runs finish and
// starts no other. When the deferral ends, the dispositions it replaced are
// back, and a noted signal is raised again: the process ends by it just as
// it would have, only after the write.
//
//   {
//     StopDeferral deferral;
//     for (...) { if (stop_deferred()) break; run_git_config(...); }
//   }  // a SIGTERM that came meanwhile ends the process here
//
// One deferral at a time (start-up makes it, on its main thread). The
// other signals keep their dispositions; SIGKILL cannot be held back, and
// a write that must survive it settles what a killed write left instead.
#pragma once

namespace orvel {

class StopDeferral {
 public:
  StopDeferral();
  // Restores the dispositions and raises the noted signal, if any.
  ~StopDeferral();
  StopDeferral(const StopDeferral&) = delete;
  StopDeferral& operator=(const StopDeferral&) = delete;
};

// Whether a stop signal came while a deferral lives; false without one.
bool stop_deferred();

}  // namespace orvel
