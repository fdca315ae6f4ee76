// Named points at which a test stops the process dead, as SIGKILL would.
//
// A test that must show what survives a kill at one exact step of a path
// starts the node with ORVEL_CRASH_POINT set to that step's name; the node
// then sends itself SIGKILL on reaching the step. The variable is read once,
// at the first call; unset or naming another step, a point does nothing.
// "{step}#{n}" stops it the n-th time it reaches that step, so a test can
// stop a path at each of its repeated steps in turn. git
// children never see it (their environment drops every ORVEL_* variable).
//
// The steps of a push (node/platform/hook_callbacks.h, repos/push_settle.h):
//   push-journal    the push checked, its journal not yet written
//   push-round      a round of ref ops durable in the log (the first such
//                   round is the push's own first)
//   push-sequenced  every ref op in the log, the push not yet marked accepted
//   push-accepted   the push marked accepted, the hook not yet answered
//   push-reviews    git has ended the push, its reviews are open, its journal
//                   not yet removed
//
// The step of a workspace creation (node/workspaces/workspace_api.h):
//   workspace-recorded  the creation's op landed, its copy not yet renamed
//                       from the staging place to the workspace's own
//
// The step of a workspace archive (node/workspaces/workspace_archive.h):
//   workspace-archive-moved  the workspace moved into its versioned archive,
//                            its ArchiveChange not yet submitted
//
// The step of an invite's redemption (node/accounts/redeem_invite.h):
//   redemption-written  the account written to the accounts file, the
//                       answer carrying its token not yet sent
//
// The steps of the op log's durability call (oplog/file_op_log.h), reached
// only when the call has appended entries to write:
//   log-write   the appended lines not yet written to the file (a batch
//               longer than the writer's buffer has written its first part)
//   log-sync    the lines written, their fdatasync not yet made
//
// The steps of an export (node/portable/export_staging.h, export_node.h):
//   export-lock-made         its locked marker beside the final name, nothing else
//   export-hold-made         its hold directory made, not yet recorded in the marker
//   export-placeholder-made  the hold renamed to the final name, no staging directory
//   export-staging-made      its staging directory made, nothing in it
//   export-begun             the final name held, nothing copied yet
//   export-bundled           the first repository with refs bundled
//   export-verified          the whole export verified, not yet renamed into place
//
// The steps of an import (node/portable/import_export.h, import_staging.h):
//   import-verified   the export verified and copied into the staging area
//   import-restored   the first repository restored in the staging area
//   import-built      every repository restored, nothing placed
//   import-fs         before each removal, rename and link the import makes in
//                     the root (counted: "import-fs#7" stops it before the 7th)
//   import-placed     the log in place, the clean-up not yet begun
#pragma once

#include <string_view>

namespace orvel {

void crash_point(std::string_view step);

}  // namespace orvel
