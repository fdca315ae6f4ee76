// The push journal: the pushes whose ops are being sequenced right now, kept
// on disk so that a node killed meanwhile can undo what of them reached the
// log.
//
// A push's ops reach the log in rounds, each made durable on its own; git
// takes the push only once the hook hears that all of them landed. A node
// that dies between the first round and that answer leaves a log holding
// part of a push that git refused. So before the first op is sequenced the
// push's updates are written, durably, to a file of their own in the
// directory `pushes` beside the op log:
//
//   <data dir>/pushes/<32 hex digits>.push
//
//   orvel push journal 1
//   <old hex>\t<new hex>\tteam/site.git\trefs/heads/main
//   <old hex>\t<new hex>\tteam/site.git\trefs/tags/v1
//
// (repository and ref names hold no control character: the callback refuses
// such names before anything is written). The file is removed once the push's
// outcome is settled in the log: every op landed (before the hook is answered),
// or every landed one was moved back. A file found at start-up belongs to a
// push the hook never heard accepted: each of its updates that git does not
// hold while the log does is moved back in the log (repos/push_settle.h),
// before reconciliation, which would otherwise carry the part that landed
// into git.
//
// A file cut short by a crash while it was written belongs to a push of which
// nothing was sequenced yet; lines that do not read as an update are skipped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "node/platform/hook_callbacks.h"

namespace orvel {

struct PlatformState;

inline constexpr std::string_view kPushJournalDirName = "pushes";
inline constexpr std::string_view kPushJournalSuffix = ".push";

// The journal directory of a platform with an op log file; nothing without one
// (an in-memory log keeps nothing across a crash to undo).
std::optional<std::string> push_journal_dir(const PlatformState& platform);

// Writes the push's updates to a new file in `dir` (created when missing),
// durably; gives the file's path.
Result<std::string, IoError> write_push_journal(const std::string& dir, const std::vector<RefUpdate>& updates);

// Removes a journal file; a failure is ignored (the next start finds the file
// and settles nothing that the log and git already agree on).
void remove_push_journal(const std::string& path);

// One journal file found in the directory.
struct JournalledPush {
  std::string path;
  std::vector<RefUpdate> updates;  // repo, refname, old and new set; user "node"
};

// Every journal file in `dir`, in name order; none when the directory does not exist.
std::vector<JournalledPush> read_push_journals(const std::string& dir);

}  // namespace orvel
