// The paths of a serving start, settled once before anything is created:
// each is resolved to the file the kernel will reach (resolved_path.h), each
// file the node writes is compared with every file the node keeps or runs,
// and the resolved forms are what the node then stores and hands on.
//
// A file the node writes (--journal, --request-log and its rotated copy
// "<path>.1", --ssh-handoff, --ssh-authorized-keys, --accounts-file, the
// newcomer and review adjudication files) is refused when it is
//   - a file of the kernel's /proc or /sys, or reached through one
//     (/proc/self/fd/13 is whatever the node holds open as descriptor 13);
//   - the same file as another option's file, read, written or run, as this
//     orvel-node's own program, or as orvel-ssh beside it when the forced
//     commands name it: the same device and inode where the file exists,
//     the same resolved path where it does not;
//   - in the root's data directory <root>/.orvel, in a repository of the
//     root (<root>/<owner>/<name>.git), in --queue-tree, or the root or a
//     directory above it: by resolved path whether or not they exist yet,
//     and by device and inode of every directory above the file (a link
//     or a mount into them counts), and a hard link to a file of the data
//     directory or of a repository;
//   - missing below a directory this user cannot create it in;
//   - for --accounts-file, reached through a link to nothing (a volume not
//     mounted): place_accounts_file's refusal.
// Each refusal names the option, its value and the file it reaches:
//
//   --request-log log (reaching /srv/r/.orvel/ops.jsonl): inside the node's
//   data directory /srv/r/.orvel; give it a file outside it
//
// The root, every written file, --queue-tree (git works in the worktrees
// below it) and --ssh-shim (named in the forced commands) are then given in
// their resolved form. --acl-file, named in the ssh handoff, is made absolute
// with its links kept, so that orvel-ssh reaches it from any directory and
// both it and the node follow a link the operator re-points; the other files
// the node only reads keep the path given, for the same reason.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "node/startup/node_options.h"

namespace orvel {

struct SettledPaths {
  std::string root;                  // resolved
  std::vector<std::string> options;  // the options, each stored path in its resolved form
};

// The refusal of the first path that clashes (see above), else the settled
// paths. Run after every value has been checked by its kind, so each file a
// path names has been opened as its option uses it.
Result<SettledPaths, std::string> settle_option_paths(const std::string& root, OptionArgs options);

}  // namespace orvel
