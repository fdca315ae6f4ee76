// What a failed serving start leaves behind, taken away again.
//
// Every option and option file is checked before the node creates anything
// (serving_settings.h); what can still fail afterwards is the content of an
// operator file, the bind, the lock, the identity or the log. So that such a
// start leaves the disk as it found it, the start notes first what exists:
//   - the repository root and each of its missing ancestors;
//   - the data directory `<root>/.orvel` and the names in it;
//   - every file a file option names that the node writes.
// After a failed start `remove_created` takes away what was not there:
//   - only when this start held the single-writer lock (and has released
//     it): the new files in the data directory (node.key, ops.jsonl, ...) and
//     the new option files. Without the lock another node may be writing
//     them, so they are left alone;
//   - the data directory and the root with its new ancestors, each only when
//     it is empty (rmdir), so nothing another process put there is lost.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "node/startup/node_options.h"

namespace orvel {

class StartLeftovers {
 public:
  // Notes what exists now, before anything is created.
  StartLeftovers(const std::string& root, OptionArgs options);

  // Called once the single-writer lock is taken.
  void lock_taken() { lock_taken_ = true; }

  // After a failed start, once the lock is released: removes what the start
  // created (see above). Failures to remove are ignored.
  void remove_created() const;

 private:
  std::vector<std::string> new_dirs_;  // missing now; deepest first (root, its parent, ...)
  std::string data_dir_;
  bool data_dir_existed_ = false;
  std::set<std::string> data_dir_names_;     // present now
  std::vector<std::string> new_option_files_;  // absent now
  bool lock_taken_ = false;
};

}  // namespace orvel
