// Settling a push through the git gateway once git has finished it: every
// update the pre-receive hook got sequenced for the push (platform/push_ledger.h)
// is compared with what git now holds. An update git did not apply, while
// the log still holds its value, is moved back in the log with
// ref_move_op (a set ref returns to its old value, a deleted one comes
// back; the moves are sequenced as one group and the ref state attested once
// after the last), and one line on standard error names it:
//
//   orvel: moved team/site.git:refs/heads/x back in the log: git did not apply the push's update
//
// An update the hook itself retracted (the log no longer holds its value) or
// one git applied is left as it is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvel {

struct PlatformState;
struct GovernanceServices;

// The "repo:ref" keys moved back, in the order the push had them.
std::vector<std::string> settle_push(const PlatformState& platform, const GovernanceServices& services,
                                     const std::string& root, const std::string& push);

// At start-up, before reconciliation: the pushes the push journal still
// holds (platform/push_journal.h) were cut off before their hook was
// answered, so git refused them; each of their updates that git does not
// hold while the log does is moved back in the log, as above, and the
// journal file removed.
struct LeftoverPush {
  std::string repo;
  size_t updates = 0;
  std::vector<std::string> moved_back;  // keys
};
std::vector<LeftoverPush> settle_leftover_pushes(const PlatformState& platform, const GovernanceServices& services,
                                                 const std::string& root);

// One line a push, each ending in "\n" (shown here broken in two):
//   orvel: a push of 3000 ref update(s) to team/site.git was cut off before git took it;
//   512 of its refs moved back in the log
std::string leftover_push_lines(const std::vector<LeftoverPush>& pushes);

// A fresh push id: 32 lower-case hex digits.
std::string make_push_id();

}  // namespace orvel
