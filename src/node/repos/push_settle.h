// Settling a push so that git and the log hold the same side of it.
//
// Through the git gateway, once git has finished the push: every update the
// push opened in the push ledger (platform/push_ledger.h) is compared with
// what git now holds. An update git did not apply, which this push landed
// in the log and whose ref no op has moved since (its own entry is the
// ref's last write, ViewCell's watch), is moved back in the log with ref_move_op (a set ref returns to
// its old value, a deleted one comes back; the moves are sequenced as one
// group and the ref state attested once after the last), an open review its
// proposal had opened is archived as lapsed, and one line on standard error
// names it:
//
//   orvel: moved team/site.git:refs/heads/x back in the log: git did not apply the push's update
//
// An update the push did not land (refused: another push of the same value
// may hold the ref), one moved since, or one git applied is left as it is.
// Before that, a `.lock` file that the ended git left on a ref the push held
// (a receive-pack killed outright) is removed, and said. Then any review of
// a proposal git took that did not open with the accepted push is opened (a
// review is never left open on a proposal git refused), the push's journal
// is removed, and git is brought to the log's value for every ref whose log
// value this push's own update set (its entry is the ref's last write) and
// each whose landing through the API had to wait for the push
// (PlatformState::follow_log_in_git), whatever git did with the push: an op
// that landed on such a ref while git refused or died reaches git. A ref
// whose update the push did not land is never touched in git: a refused
// push leaves every ref as git held it, whatever the log records. The push
// holds its refs until then, so such an op is never left between the two.
// The gateway calls this before the client's answer ends.
//
// At start-up, for each push the push journal still holds (a node killed
// while the push was open), git and the log are taken to one side of it
// (the journal names no entries: an update is taken for the push's own while
// the log holds the value it asked for):
//   - `.push` (the hook never heard yes, so git took none of it): each update
//     the log holds while git does not is moved back in the log, as above;
//   - `.accepted` (the hook heard yes, or was about to): when the repository
//     holds every object the push names, git is moved forward to the log's
//     value for each of the push's refs (one `git update-ref --stdin`, a
//     compare-and-set on git's value), after the `.lock` files a killed git
//     left on them are removed, and the reviews of its proposals that are
//     missing are opened; when it does not (git was killed before it moved
//     the pushed objects into the repository, and took no ref), the whole
//     push is moved back in the log, as above.
// Then the journal file is removed; one that could not be settled is kept,
// and said, for the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "node/platform/push_journal.h"

namespace orvel {

struct PlatformState;
struct GovernanceServices;

// The "repo:ref" keys moved back, in the order the push had them reversed.
std::vector<std::string> settle_push(const PlatformState& platform, const GovernanceServices& services,
                                     const std::string& root, const std::string& push);

// What the start-up did with one journalled push.
enum class LeftoverOutcome {
  MovedBack,       // `.push`: the log moved back
  MovedForward,    // `.accepted`: git moved forward
  ObjectsMissing,  // `.accepted`, git never had the objects: the log moved back
  Kept,            // not settled; the file stays
};
struct LeftoverPush {
  std::string repo;
  size_t updates = 0;
  LeftoverOutcome outcome = LeftoverOutcome::MovedBack;
  std::vector<std::string> moved;  // keys moved back in the log, or forward in git
  std::string why_kept;            // for Kept
};

// Before the repositories are adopted (which removes the quarantines of
// pushes that never finished): waits for every receive-pack still running
// in a repository that a journalled push names to end; a node killed after
// its hook said yes leaves git applying the push on its own. One still
// running after `limit` (stopped, or stuck on its client) is ended by the
// node (SIGKILL), and waited for until it has: no push is settled while its
// git may still write. One the node cannot end is said on standard error
// and waited for all the same. Gives the pids the node ended.
std::vector<int> wait_for_cut_off_pushes(const std::string& root, const std::vector<JournalledPush>& pushes,
                                         std::chrono::milliseconds limit);

// Settles each of `pushes` (read by read_push_journals) as described above.
std::vector<LeftoverPush> settle_leftover_pushes(const PlatformState& platform, const GovernanceServices& services,
                                                 const std::string& root, const std::vector<JournalledPush>& pushes);

// The same for the journals in the platform's journal directory; a damaged
// one is the error, with damaged_journal_text's text, and nothing is settled.
Result<std::vector<LeftoverPush>, std::string> settle_leftover_pushes(const PlatformState& platform,
                                                                      const GovernanceServices& services,
                                                                      const std::string& root);

// One line a push, each ending in "\n" (shown here broken in two):
//   orvel: a push of 3000 ref update(s) to team/site.git was cut off before git took it;
//   512 of its refs moved back in the log
// ("... was cut off while git applied it; 12 of its refs moved forward in git",
// "... was cut off before git had its objects; 3 of its refs moved back in the log",
// "... was cut off and is not settled yet: <why>; its journal stays for the next start").
std::string leftover_push_lines(const std::vector<LeftoverPush>& pushes);

// A fresh push id: 32 lower-case hex digits.
std::string make_push_id();

}  // namespace orvel
