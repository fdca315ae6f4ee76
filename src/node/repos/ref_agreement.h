// Ref agreement: the refs the log holds against the refs git holds.
//
// The view's refs are keyed "{repo}:{ref}" ("team/site.git:refs/heads/main").
// For every repository the view names, in byte order of the names, git is
// asked for its refs (`git for-each-ref`), and every difference becomes a
// finding:
//
//   git_behind      "git is behind a commit it already has"
//                   (git lacks the ref, or its commit is an ancestor of the
//                   log's, which the repository holds)
//   git_ahead       "git is ahead of the log: its commit descends from the log's"
//   diverged        "git and the log hold commits of which neither descends from the other"
//                   (also two objects that peel to one commit, and objects
//                   that are no commits: nothing proves an order)
//   log_unbackable  "the log names a commit this repo does not have"
//   git_only        "in git, not in the log"            (refs/remotes/ ignored)
//                   "in git, not in the log, and its name is not UTF-8, so the log cannot hold it"
//   symbolic        "git holds this name as a symbolic ref to {target}, not as a ref of its own"
//                   (the log records a ref under a name git uses as a pointer)
//   history_unreadable
//                   "git cannot read the history between the log's commit and git's: the object {id} is missing or damaged"
//                   (both values are there, but a commit between them or
//                   below them is not: which way git differs cannot be told)
//                   "git cannot read the history between the log's commit and git's: the log's commit {id} is damaged ({why})"
//                   (git answers that it has no such object, but said why
//                   it could not read it, or the repository's object store
//                   names it: a pack cut short, a damaged object file; the
//                   log's value is then never taken for one git lacks)
//   unreadable      "the log holds {n} ref(s) for a repo that cannot be read here"
//                   "log value is not a git oid"
//
// Which way git differs is asked of git, never guessed: the refs of one
// repository whose two values differ are ordered together by one git
// reading the commits (history_order.h), so a check costs a few git runs
// per repository, not one per ref; a missing object on the way is
// history_unreadable, never taken for "not an ancestor". Answers are kept
// from one check to the next (history_order_keeper.h); a check bounded in
// time (GitDeadlineScope) whose walk has not ended a second before its
// deadline gives each ref still unanswered as
//   unreadable      "git is still reading the history between the log's commit and git's (a long history); ..."
// while the walk goes on for the next check, never started anew. A symbolic ref git holds (refs/heads/alias -> main)
// is no ref of its own: git's listing leaves it out, so it is neither a
// finding nor recorded, and its target is compared once, under its own
// name. Ref names are compared as the bytes git prints: a name that is not
// UTF-8 is never decoded into another one.
//
// Findings come repository by repository; within one, first the view's refs
// in their order, then git's extra refs in byte order. The repositories
// examined are those the view names and, given the served ones (every
// repository under the root, repo_scan.h), those too: a served repository the
// log names no ref of has each of its refs as a git_only finding, and one
// git cannot read is
//   unreadable      "a repo under the root that cannot be read here"
// The node's own checks (readiness, GET /api/ref-agreement, start-up
// reconciliation) always give the served ones. A key git cannot hold (log_ref_name_fault,
// common/git_names.h: a repository part such as "../../etc.git" or
// "/abs.git", a ref part with a NUL, "..", "@{", ...) is no difference
// between the log and git that git could ever settle: it gives no finding,
// never reaches git, and unstorable_log_refs lists it for the operator's line
// at start-up. Keys without ':' name no repository and are not compared.
//
// Every git run names its repository exactly (GIT_DIR set to the repository
// directory, which is also the working directory), so a directory that is no
// repository is reported as unreadable instead of git finding an enclosing
// one; the log's object id is passed after --end-of-options.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/platform/api_reply.h"
#include "oplog/content_hash.h"

namespace orvel {

class ViewCell;

enum class RefAgreementState : uint8_t {
  GitBehind = 0,
  LogUnbackable = 1,
  GitOnly = 2,
  Unreadable = 3,
  GitAhead = 4,
  Diverged = 5,
  Symbolic = 6,
  HistoryUnreadable = 7,
};

std::string_view ref_agreement_state_name(RefAgreementState state);

struct RefFinding {
  std::string repo;
  std::string ref;  // empty for a finding about the whole repository
  std::string reason;
  std::optional<std::string> log_oid;  // plain lower-case hex
  std::optional<std::string> git_oid;  // as git prints it
  RefAgreementState state = RefAgreementState::Unreadable;
  bool operator==(const RefFinding&) const = default;
};

// Git's refs of the repository at `repo_path` (`git for-each-ref`): full ref
// name, as git's bytes -> object id as git prints it; nothing when git
// cannot be asked. Symbolic refs are left out: each is a pointer to another
// ref, which is listed under its own name.
std::optional<std::map<std::string, std::string>> git_refs(const std::string& repo_path);

// The ref `ref` of the repository points to when git holds it as a symbolic
// ref (git_symbolic_ref.h: the name's own file), else nothing.
std::optional<std::string> symbolic_ref_target(const std::string& repo_path, const std::string& ref);

// Which of `hexes` (plain lower-case object ids) the repository holds, asked
// of one `git cat-file --batch-check` for all of them: one git run per
// repository, not one per ref. git answers "missing" both for an object it
// lacks and for one it cannot read (a pack cut short: "packfile ... does not
// match index"); so an id git does not hold is `unreadable`, with why (git's
// first complaint, and where the store names it), unless the repository's
// object store proves it absent: no loose file of it and no pack index
// listing it, here or in an alternate object directory, and every pack
// index readable. An id in neither set is one git really lacks. The error
// says when git could not be asked.
struct ObjectHoldings {
  std::set<std::string> held;
  std::map<std::string, std::string> unreadable;  // id -> why git could not read it
};
Result<ObjectHoldings, std::string> object_holdings(const std::string& repo_path, const std::set<std::string>& hexes);

// The ids object_holdings finds held. `objects_held` says when git could not
// be asked; with `objects_present` an id git cannot answer for counts as
// absent.
Result<std::set<std::string>, std::string> objects_held(const std::string& repo_path,
                                                        const std::set<std::string>& hexes);
std::set<std::string> objects_present(const std::string& repo_path, const std::set<std::string>& hexes);

// Copies the view's refs under "view lock" (nothing else is done under it),
// lists the repositories under the root, then compares them with git,
// reusing listings as below. A root that cannot be listed leaves the view's
// repositories alone examined.
std::vector<RefFinding> check_ref_agreement(ViewCell& view, const std::string& root);
// The comparison of a copy of the view's refs: the view's repositories only.
std::vector<RefFinding> check_ref_agreement(const std::map<std::string, ContentHash>& refs, const std::string& root);
// The same, the `served` repositories (names relative to the root) examined
// too. With `reuse_listings`, a repository whose ref files (`packed-refs`,
// every entry under `refs/` and `reftable/`: name, inode, size and times)
// are as they were when git last listed its refs here is not asked again:
// readiness (through RefAgreementMonitor, which reuses them) compares every
// served repository it has not seen agree since, and a ref git moves is a
// file written anew. Start-up reconciliation always asks git, and what git listed is kept
// for the next check that reuses listings.
std::vector<RefFinding> check_ref_agreement(const std::map<std::string, ContentHash>& refs, const std::string& root,
                                            const std::vector<std::string>& served, bool reuse_listings = false);

// A key of the log's refs that git cannot hold, and the rule it breaks.
struct UnstorableRef {
  std::string key;
  std::string rule;
  bool operator==(const UnstorableRef&) const = default;
};

// The keys with ':' that break a name rule, in key order.
std::vector<UnstorableRef> unstorable_log_refs(const std::map<std::string, ContentHash>& refs);

// {"git_oid":...,"log_oid":...,"reason":...,"ref":"repo:ref" or "repo","state":...}
nlohmann::json render_ref_finding(const RefFinding& finding);

// GET /api/ref-agreement: 200 {"agree":...,"findings":[...],"format_version":1}.
ApiReply ref_agreement_reply(const std::vector<RefFinding>& findings);

}  // namespace orvel
