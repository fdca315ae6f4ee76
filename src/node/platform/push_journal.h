// The push journal: the pushes the node has begun to record and git and the
// log do not yet agree on, kept on disk so that a node killed meanwhile takes
// each of them to one side at its next start (repos/push_settle.h).
//
// A push's ops reach the log in rounds, each made durable on its own; git
// takes the push only once the hook hears that all of them landed, and then
// applies its refs one by one. A node killed anywhere in between leaves the
// log and git holding different parts of the push. So before the first op is
// sequenced the push's updates are written to a file of their own in the
// directory `pushes` beside the op log, named after the gateway's push id:
//
//   <data dir>/pushes/<32 hex digits>.push
//
//   orvel push journal 2
//   <old hex>\t<new hex>\tteam/site.git\trefs/heads/main
//   <old hex>\t<new hex>\tteam/site.git\trefs/tags/v1
//   end 2
//
// Every line ends with a line feed; the last says how many updates come
// before it. Every update names the same repository (repository and ref
// names hold no control character: the callback refuses such names before
// anything is written). The file is written whole under a temporary name and
// renamed into place (oplog/durable_replace.h), so a journal that can be seen
// is always whole: one that does not read exactly as above was damaged after
// it was written, and stops the start naming it. A temporary left by a crash
// belongs to a push of which nothing was sequenced yet, and is removed.
//
// The file's name says how far the push got:
//   <id>.push      its ops are being sequenced; the hook has not been answered.
//                  A node killed now moves back in the log what of it landed.
//   <id>.accepted  every op landed and the hook is (being) answered yes: the
//                  push's objects are in the repository, or about to be. A
//                  node killed now moves git forward to the log for each of
//                  its refs, or, when git never got the objects, moves the
//                  whole push back in the log.
// The rename from the first to the second is made durable before the hook
// hears its answer. The file is removed once git has ended the push and the
// log holds only what git applied (the gateway's settling), or once the push
// was refused and all of it moved back.
//
// Version 1 (a build before this one): the same lines without "end"; such a
// file was always removed before the hook was answered, so it reads as a
// `.push`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "node/platform/hook_callbacks.h"

namespace orvel {

struct PlatformState;

inline constexpr std::string_view kPushJournalDirName = "pushes";
inline constexpr std::string_view kPushJournalSuffix = ".push";
inline constexpr std::string_view kAcceptedPushSuffix = ".accepted";

// The journal directory of a platform with an op log file; nothing without one
// (an in-memory log keeps nothing across a crash to undo).
std::optional<std::string> push_journal_dir(const PlatformState& platform);

// The file's text for `updates` (at least one, all of one repository).
std::string encode_push_journal(const std::vector<RefUpdate>& updates);

// The updates of a journal's text (each with the user "node"), or what is
// wrong with it: "it is empty", "its first line is not `orvel push journal 2`",
// "line 3 is not `<old>\t<new>\t<repository>\t<ref>`", "it ends before its
// `end` line", "line 7 names team/other.git, not team/site.git", ...
Result<std::vector<RefUpdate>, std::string> decode_push_journal(std::string_view text);

// The name under which a push is journalled: the gateway's push id when it
// is 32 lower-case hex digits, else a fresh one.
std::string push_journal_id(std::string_view push);

// Writes the push's updates to `<dir>/<id>.push` (the directory created when
// missing), durably; gives the file's path.
Result<std::string, IoError> write_push_journal(const std::string& dir, const std::string& id,
                                                const std::vector<RefUpdate>& updates);

// Renames `<id>.push` to `<id>.accepted` and makes the rename durable; gives
// the new path.
Result<std::string, IoError> mark_push_accepted(const std::string& path);

// The path of push `id`'s journal once it was marked accepted.
std::string accepted_push_journal_path(const std::string& dir, const std::string& id);

// Removes a journal file; a failure is ignored (the next start finds the file
// and settles nothing that the log and git already agree on).
void remove_push_journal(const std::string& path);

// One journal file found in the directory.
struct JournalledPush {
  std::string path;
  bool accepted = false;           // `.accepted`: the hook was answered yes
  std::vector<RefUpdate> updates;  // repo, refname, old and new set; user "node"
};

// A journal that does not read as one the node wrote.
struct DamagedJournal {
  std::string path;
  std::string what;
};
// "orvel: the push journal <path> is damaged: <what>. ..." with what to do.
std::string damaged_journal_text(const DamagedJournal& damage);

// Every journal file in `dir`, in name order, after the temporaries a crash
// left are removed; none when the directory does not exist. The first file
// that is not whole, or that cannot be read, is the error.
Result<std::vector<JournalledPush>, DamagedJournal> read_push_journals(const std::string& dir);

}  // namespace orvel
