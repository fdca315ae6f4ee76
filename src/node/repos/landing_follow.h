// Git follows a ref the log moved through the API.
//
// A signed SetRef, DeleteRef or Submit sent to /api/submit or
// /api/submit-batch moves a ref in the log and the view once its batch is
// durable. When the ref belongs to a repository this node serves
// ("owner/name.git:refs/heads/main", the directory present under the root),
// git is moved to the same value with a compare-and-set on the value the op
// replaced:
//
//   SetRef/Submit  git update-ref --end-of-options <ref> <new> <prev or zeros>
//   DeleteRef      git update-ref -d --end-of-options <ref> <prev>
//
// only when git holds the new object; otherwise git is left as it is and the
// next start's reconciliation acts as for any disagreement. A git that holds
// another value than the op's previous one is left alone too: when a push
// through the gateway holds the ref (its update is in the view while git
// applies it, platform/push_ledger.h), the ref is deferred to the end of that
// push, whose settling calls bring_to_log; a git that already holds the
// op's value (a settling brought it there first) is left as it is; otherwise
// one line on standard error names the ref.
//
// Updates the pre-receive hook sequenced never come here: git applies those
// itself as part of the push.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/platform/ref_target_fault.h"
#include "oplog/content_hash.h"
#include "view/view_op.h"

namespace orvel {

enum class FollowOutcome {
  NotARefMove,    // the payload moves no ref (or does not decode)
  NotServed,      // the ref's repository is no repository of this node
  ObjectMissing,  // git lacks the new commit: left for reconciliation
  Moved,          // git now holds the landed value
  GitRefused,     // git held another value, or update-ref failed
  Deferred,       // git held another value while a push held the ref
};

class GitLandingFollower {
 public:
  // `defer_while_pushed`, when given, is asked with the key ("repo:ref") of
  // a move git refused, and gives true when a push that holds the ref takes
  // it over (PushLedger::defer_if_held).
  explicit GitLandingFollower(std::string root,
                              std::function<bool(const std::string& key)> defer_while_pushed = {})
      : root_(std::move(root)), defer_while_pushed_(std::move(defer_while_pushed)) {}

  // `payload` is the op exactly as signed; `decoded`, when the caller has
  // it, is decode_view_op of that payload, which then is not decoded again.
  FollowOutcome follow(std::string_view payload, const ViewOp* decoded = nullptr);

  // What keeps `op` from landing, asked before a signed op is sequenced so
  // that the log never holds a ref git could not hold. For a SetRef or
  // Submit (an op that gives a ref a value), in this order:
  //   - its key's repository is not exactly the name of a repository this
  //     node serves ("owner/name.git", the directory under the root as the
  //     git routes open it; "owner/name" without ".git" is no such name):
  //       "{repo} is no repository this node serves"
  //   - git holds a ref the new one cannot stand beside (one that is a
  //     directory of it, or one inside it), whoever made that ref, as git's
  //     own ref files say (git_ref_files.h: only the refs on the name's path
  //     and below it are read), not only the log's:
  //       "{key} cannot be created while {repo}:{held} exists in git (...)"
  //   - git holds the name as a symbolic ref (git_symbolic_ref.h: the name's
  //     own file is read), so moving it would move the ref it points to,
  //     which no rule judged:
  //       "... {key} is a symbolic ref to {repo}:{target} in git, ..."
  //   - a file that is no ref lies at or under the name (a "<name>.lock" or
  //     "<name>/b.lock" a killed git left, a dot file): git would refuse it
  //       "{key} cannot be created while the file {repo}/{path}, which is no
  //        ref, lies in its way in git (...)"
  //   - git's files of the repository cannot be read (a packed-refs that is
  //     no regular file or keeps changing while read), or the repository or
  //     its git does not answer within the repository bound
  //     (repo_time_bound.h): Kind::Unavailable, answered 503
  //   - the repository does not hold the op's new object (`git cat-file
  //     --batch-check`), or git cannot name its id:
  //       "{repo} does not hold {id}"
  // A DeleteRef is refused only for a name git holds as a symbolic ref in a
  // repository under the root (a ref a repository no longer holds may still
  // be removed from the log). Nothing for any other op, or a key without ':'
  // (one the decider refuses by its name).
  std::optional<RefTargetFault> target_fault(const ViewOp& op) const;
  // The same for each of `ops` (a batch), in order: the objects of every op
  // naming one repository are asked of one git (`git cat-file
  // --batch-check`), not one git an op.
  std::vector<std::optional<RefTargetFault>> target_faults(const std::vector<const ViewOp*>& ops) const;

  // The log's value of each key asked ("repo:ref" -> value, none: absent),
  // read when asked.
  using LogValues = std::function<std::map<std::string, std::optional<ContentHash>>(const std::vector<std::string>&)>;

  // Brings git's ref of each of `keys` to the log's value (read through
  // `log_values` once git's refs are listed, under "git follow lock", so a
  // landing that waits for the lock finds git at its value): per repository
  // one `git for-each-ref` and one `git update-ref --stdin`, a compare-and-set
  // on git's value (a ref at a time when git refuses the whole). A value git
  // lacks the object of is left for the reconciliation. Gives the keys git
  // refused, each said on standard error.
  std::vector<std::string> bring_to_log(const std::vector<std::string>& keys, const LogValues& log_values);

 private:
  std::string root_;
  std::function<bool(const std::string& key)> defer_while_pushed_;
  // "git follow lock": one ref move at a time, so landings whose replies
  // came one after the other reach git in that order.
  std::mutex mutex_;
};

// A cheap test the submit paths run before decoding: false when the payload
// cannot be a SetRef, DeleteRef or Submit.
bool may_move_ref(std::string_view payload);

}  // namespace orvel
