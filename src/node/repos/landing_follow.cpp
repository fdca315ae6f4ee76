#include "node/repos/landing_follow.h"

#include <cstdio>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "common/git_names.h"
#include "common/utf8.h"
#include "node/access/repository_on_disk.h"
#include "node/repos/git_child.h"
#include "node/repos/git_gateway.h"
#include "node/repos/git_ref_files.h"
#include "node/repos/git_symbolic_ref.h"
#include "node/repos/ref_agreement.h"
#include "node/repos/repo_names.h"
#include "node/repos/repo_time_bound.h"
#include "oplog/content_hash.h"
#include "view/op_decode.h"

namespace orvel {
namespace {

struct LoggedRefMove {
  std::string name;  // "owner/name.git:refs/..."
  std::optional<ContentHash> target;  // absent: a deletion
  std::optional<ContentHash> prev;
};

std::optional<LoggedRefMove> ref_move_of(const OpKind& kind) {
  if (const auto* set = std::get_if<op::SetRef>(&kind)) return LoggedRefMove{set->name, set->commit, set->prev};
  if (const auto* del = std::get_if<op::DeleteRef>(&kind)) return LoggedRefMove{del->name, std::nullopt, del->prev};
  if (const auto* submit = std::get_if<op::Submit>(&kind)) return LoggedRefMove{submit->name, submit->commit, submit->prev};
  return std::nullopt;
}

constexpr std::string_view kMissingObjectHint =
    "push the commit to the repository first (to any branch, or with `git push <url> <commit>:refs/heads/<name>`), "
    "then send the same op again";

// Whether git's `ref` is at `hex` (none: git has no such ref).
bool git_holds(const std::string& repo_dir, const std::string& ref, const std::optional<std::string>& hex) {
  Result<GitRun, IoError> held =
      run_git_child(git_in_repository(repo_dir, {"rev-parse", "-q", "--verify", "--end-of-options", ref}));
  if (!held) return false;
  if (held->exit_code != 0) return !hex;
  return hex && held->out.substr(0, held->out.find('\n')) == *hex;
}

// What git's own files say of one ref name: the ref or file standing in the
// way of creating it (asked only when `ask_conflict`), and the ref it points
// to when git holds it as a symbolic ref. Both are read from the name's own
// path, never a listing, in one piece of work waited for at most the
// repository bound; the error (its text) when the files cannot be read or
// the repository does not answer.
struct NameInGit {
  std::optional<RefPathConflict> conflict;
  std::optional<std::string> symbolic_target;
};
Result<NameInGit, std::string> name_in_git_within_bound(const std::string& repo_dir, const std::string& ref,
                                                        bool ask_conflict) {
  using Found = Result<NameInGit, std::string>;
  std::optional<Found> found = within_repo_bound<Found>(repo_dir, kRepoAnswerBound, [repo_dir, ref, ask_conflict]() -> Found {
    NameInGit name;
    if (ask_conflict) {
      Result<std::optional<RefPathConflict>, std::string> conflict = git_ref_path_conflict(repo_dir, ref);
      if (!conflict) return Err(std::move(conflict.error()));
      name.conflict = std::move(*conflict);
      if (name.conflict) return name;
    }
    Result<std::optional<std::string>, std::string> target = git_symbolic_ref_target(repo_dir, ref);
    if (!target) return Err(std::move(target.error()));
    name.symbolic_target = std::move(*target);
    return name;
  });
  if (!found) return Err(repo_did_not_answer(kRepoAnswerBound));
  return std::move(*found);
}

// The refusal of an op naming `ref` when git holds it as a symbolic ref:
// moving it would move the ref it points to, which no rule judged.
RefTargetFault symbolic_ref_fault(const std::string& repo, const std::string& ref, const std::string& target) {
  return RefTargetFault{RefTargetFault::Kind::SymbolicRef,
                        "the op names a ref git holds as a pointer: " +
                            symbolic_ref_refusal_text(repo + ":" + ref, repo + ":" + target),
                        symbolic_ref_refusal_hint(repo + ":" + ref, repo + ":" + target)};
}

// The refusal of an op whose name git's files cannot tell about now.
RefTargetFault unreadable_name_fault(const std::string& repo, const std::string& error) {
  return RefTargetFault{RefTargetFault::Kind::Unavailable,
                        "git's refs of " + utf8_lossy(repo) + " cannot be read now: " + utf8_lossy(error),
                        "nothing was done; try again in a few seconds, and if it stays, ask the operator to "
                        "look at the file named"};
}

}  // namespace

bool may_move_ref(std::string_view payload) {
  return payload_may_be_kind(payload, "SetRef") || payload_may_be_kind(payload, "DeleteRef") ||
         payload_may_be_kind(payload, "Submit");
}

std::optional<RefTargetFault> GitLandingFollower::target_fault(const ViewOp& op) const {
  return target_faults({&op}).front();
}

std::vector<std::optional<RefTargetFault>> GitLandingFollower::target_faults(const std::vector<const ViewOp*>& ops) const {
  std::vector<std::optional<RefTargetFault>> faults(ops.size());
  // The objects still to ask about, by repository directory: (op, repo, id).
  struct Asked {
    size_t op;
    std::string repo;
    std::string hex;
  };
  std::map<std::string, std::vector<Asked>> asked;
  for (size_t i = 0; i < ops.size(); ++i) {
    std::optional<LoggedRefMove> move = ref_move_of(ops[i]->kind);
    if (!move) continue;
    const size_t colon = move->name.find(':');
    if (colon == std::string::npos) continue;
    const std::string repo = move->name.substr(0, colon);
    const std::string ref = move->name.substr(colon + 1);
    Result<std::string, IoError> repo_dir = validate_repo_name(root_, repo);
    if (!move->target) {
      // A deletion: only a name git holds as a symbolic ref stops it (git
      // would remove or move the ref it points to, a ref no rule judged).
      if (!repo_dir || log_ref_name_fault(move->name)) continue;
      Result<NameInGit, std::string> named = name_in_git_within_bound(*repo_dir, ref, false);
      if (!named) {
        faults[i] = unreadable_name_fault(repo, named.error());
      } else if (named->symbolic_target) {
        faults[i] = symbolic_ref_fault(repo, ref, *named->symbolic_target);
      }
      continue;
    }
    if (!repo.ends_with(".git") || repo.size() <= 4 || repo_name_fault(repo) || !repo_dir ||
        !repository_on_disk(root_, repo)) {
      faults[i] = RefTargetFault{RefTargetFault::Kind::NotServed, utf8_lossy(repo) + " is no repository this node serves",
                                 "name the ref `owner/name.git:refs/...` after a repository GET /api/repos lists, "
                                 "`.git` included"};
      continue;
    }
    // The name's own rules are the decider's to refuse with their texts.
    if (log_ref_name_fault(move->name)) continue;

    // Only the refs on the name's own path and below it can stand in its
    // way: those are read from git's ref files, never a listing of every ref.
    Result<NameInGit, std::string> named = name_in_git_within_bound(*repo_dir, ref, true);
    if (!named) {
      faults[i] = unreadable_name_fault(repo, named.error());
      continue;
    }
    const std::optional<RefPathConflict>& held = named->conflict;
    if (held && !held->is_ref) {
      faults[i] = RefTargetFault{
          RefTargetFault::Kind::CannotStandBeside,
          "the op names a ref git cannot store: " + utf8_lossy(move->name) + " cannot be created while the file " +
              utf8_lossy(repo) + "/" + utf8_lossy(held->name) +
              ", which is no ref, lies in its way in git (a lock a killed git left, or a stray file)",
          "ask the operator to remove " + utf8_lossy(repo) + "/" + utf8_lossy(held->name) +
              " once no git works on the repository, or choose another name"};
      continue;
    }
    if (held) {
      const std::string& held_name = held->name;
      const bool inside = held_name.size() > ref.size();
      faults[i] = RefTargetFault{
          RefTargetFault::Kind::CannotStandBeside,
          "the op names a ref git cannot store: " + utf8_lossy(move->name) + " cannot be created while " +
              utf8_lossy(repo) + ":" + utf8_lossy(held_name) +
              " exists in git (git keeps a ref as a file, so one ref cannot also be a directory of others)",
          inside ? "delete " + utf8_lossy(held_name) + " and every other ref under " + utf8_lossy(ref) +
                       "/ first, or choose another name"
                 : "delete " + utf8_lossy(held_name) + " first, or choose a name that does not lie under it"};
      continue;
    }

    if (named->symbolic_target) {
      faults[i] = symbolic_ref_fault(repo, ref, *named->symbolic_target);
      continue;
    }

    std::optional<std::string> target_hex = git_oid_hex(*move->target);
    if (!target_hex) {
      faults[i] = RefTargetFault{RefTargetFault::Kind::ObjectMissing,
                                 "the op names an object its repository does not hold: " + utf8_lossy(repo) +
                                     " names its objects by git ids; " + digest_text(*move->target) + " is none",
                                 std::string(kMissingObjectHint)};
      continue;
    }
    asked[*repo_dir].push_back(Asked{i, repo, std::move(*target_hex)});
  }

  // One git per repository for the objects of every op naming it.
  for (const auto& [repo_dir, list] : asked) {
    std::set<std::string> hexes;
    for (const Asked& a : list) hexes.insert(a.hex);
    std::optional<Result<std::set<std::string>, std::string>> answered =
        within_repo_bound<Result<std::set<std::string>, std::string>>(
            repo_dir, kRepoAnswerBound, [repo_dir, hexes] { return objects_held(repo_dir, hexes); });
    for (const Asked& a : list) {
      if (!answered) {
        faults[a.op] = RefTargetFault{RefTargetFault::Kind::Unavailable,
                                      "git could not be asked whether " + utf8_lossy(a.repo) + " holds " + a.hex +
                                          ": " + repo_did_not_answer(kRepoAnswerBound),
                                      "nothing was done; try again in a few seconds"};
        continue;
      }
      const Result<std::set<std::string>, std::string>& held = *answered;
      if (!held) {
        // Git failing to answer is the repository's trouble, not the op's
        // (a packed-refs rewritten in place while git read it, say).
        faults[a.op] = RefTargetFault{RefTargetFault::Kind::Unavailable,
                                      "git could not be asked whether " + utf8_lossy(a.repo) + " holds " + a.hex +
                                          ": " + utf8_lossy(held.error()),
                                      "nothing was done; try again in a few seconds"};
      } else if (!held->count(a.hex)) {
        faults[a.op] = RefTargetFault{RefTargetFault::Kind::ObjectMissing,
                                      "the op names an object its repository does not hold: " + utf8_lossy(a.repo) +
                                          " does not hold " + a.hex,
                                      std::string(kMissingObjectHint)};
      }
    }
  }
  return faults;
}

FollowOutcome GitLandingFollower::follow(std::string_view payload, const ViewOp* decoded) {
  std::optional<ViewOp> own;
  if (!decoded) {
    if (!may_move_ref(payload)) return FollowOutcome::NotARefMove;
    Result<ViewOp, ViewError> op = decode_view_op(payload);
    if (!op) return FollowOutcome::NotARefMove;
    decoded = &own.emplace(std::move(*op));
  }
  std::optional<LoggedRefMove> move = ref_move_of(decoded->kind);
  if (!move) return FollowOutcome::NotARefMove;

  // Only a name git stores under that very spelling (the decider admitted
  // no other, but a ref of the log is never handed to git unchecked).
  const size_t colon = move->name.find(':');
  if (colon == std::string::npos || log_ref_name_fault(move->name)) return FollowOutcome::NotServed;
  const std::string repo = move->name.substr(0, colon);
  const std::string ref = move->name.substr(colon + 1);
  // Served repositories are the directories a route opens ("owner/name.git").
  if (!repo.ends_with(".git")) return FollowOutcome::NotServed;
  Result<std::string, IoError> repo_dir = validate_repo_name(root_, repo);
  if (!repo_dir || !repository_on_disk(root_, repo)) return FollowOutcome::NotServed;

  std::optional<std::string> target_hex;
  if (move->target) {
    target_hex = git_oid_hex(*move->target);
    if (!target_hex) return FollowOutcome::ObjectMissing;
  }
  std::string prev_hex;
  if (move->prev) {
    std::optional<std::string> hex = git_oid_hex(*move->prev);
    if (!hex) return FollowOutcome::GitRefused;
    prev_hex = *hex;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> args;
  if (target_hex) {
    Result<GitRun, IoError> has = run_git_child(git_in_repository(*repo_dir, {"cat-file", "-e", "--end-of-options", *target_hex + "^{object}"},
                                                                   ChildStream::Discard, ChildStream::Capture));
    if (!has || has->exit_code != 0) return FollowOutcome::ObjectMissing;
    if (prev_hex.empty()) prev_hex.assign(target_hex->size(), '0');
    args = {"update-ref", "-m", "orvel: landed through the API", "--no-deref", "--end-of-options", ref, *target_hex, prev_hex};
  } else {
    // Deleting a ref the log did not hold: git has nothing to follow.
    if (prev_hex.empty()) return FollowOutcome::Moved;
    args = {"update-ref", "-m", "orvel: deleted through the API", "--no-deref", "-d", "--end-of-options", ref, prev_hex};
  }
  Result<GitRun, IoError> moved = run_git_child(git_in_repository(*repo_dir, args, ChildStream::Discard, ChildStream::Capture));
  if (moved && moved->exit_code == 0) return FollowOutcome::Moved;
  if (defer_while_pushed_) {
    if (defer_while_pushed_(move->name)) return FollowOutcome::Deferred;
    // The push that held the ref may have ended since git refused: once more.
    moved = run_git_child(git_in_repository(*repo_dir, std::move(args), ChildStream::Discard, ChildStream::Capture));
    if (moved && moved->exit_code == 0) return FollowOutcome::Moved;
  }
  // A push's settling may have brought git to this value already.
  if (git_holds(*repo_dir, ref, target_hex)) return FollowOutcome::Moved;
  const std::string why = moved ? std::string(trim_unicode_white_space(utf8_lossy(moved->err))) : moved.error().text();
  std::fprintf(stderr, "orvel: %s landed in the log, but git did not follow: %s\n", utf8_lossy(move->name).c_str(),
               utf8_lossy(why).c_str());
  return FollowOutcome::GitRefused;
}

std::vector<std::string> GitLandingFollower::bring_to_log(const std::vector<std::string>& keys,
                                                          const LogValues& log_values) {
  // The keys by repository, each once, each a name git stores as it stands.
  std::map<std::string, std::vector<std::string>> by_repo;  // repo -> keys
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos || log_ref_name_fault(key) || !seen.insert(key).second) continue;
    const std::string repo = key.substr(0, colon);
    if (!repo.ends_with(".git") || !repository_on_disk(root_, repo)) continue;
    by_repo[repo].push_back(key);
  }
  std::vector<std::string> refused;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [repo, repo_keys] : by_repo) {
    Result<std::string, IoError> repo_dir = validate_repo_name(root_, repo);
    if (!repo_dir) continue;
    std::optional<std::map<std::string, std::string>> in_git = git_refs(*repo_dir);
    if (!in_git) {
      for (const std::string& key : repo_keys) {
        std::fprintf(stderr, "orvel: %s: git cannot list the repository's refs, so it is not brought to the log\n",
                     utf8_lossy(key).c_str());
        refused.push_back(key);
      }
      continue;
    }
    const std::map<std::string, std::optional<ContentHash>> logged = log_values(repo_keys);
    struct Move {
      std::string key;
      std::string line;
    };
    std::vector<Move> moves;
    std::set<std::string> wanted;
    for (const std::string& key : repo_keys) {
      auto value = logged.find(key);
      if (value != logged.end() && value->second) {
        if (std::optional<std::string> hex = git_oid_hex(*value->second)) wanted.insert(*hex);
      }
    }
    const std::set<std::string> present = objects_present(*repo_dir, wanted);
    for (const std::string& key : repo_keys) {
      const std::string ref = key.substr(repo.size() + 1);
      auto value = logged.find(key);
      std::optional<std::string> log_hex;
      if (value != logged.end() && value->second) {
        log_hex = git_oid_hex(*value->second);
        // A value git cannot hold is the reconciliation's to report.
        if (!log_hex || !present.count(*log_hex)) continue;
      }
      auto git_value = in_git->find(ref);
      std::optional<std::string> git_hex;
      if (git_value != in_git->end()) git_hex = git_value->second;
      if (git_hex == log_hex) continue;
      std::string line;
      if (!log_hex) {
        line = "delete " + ref + " " + *git_hex + "\n";
      } else {
        line = "update " + ref + " " + *log_hex + " " + git_hex.value_or(std::string(log_hex->size(), '0')) + "\n";
      }
      moves.push_back(Move{key, std::move(line)});
    }
    if (moves.empty()) continue;
    auto run = [&](const std::string& lines) -> Result<GitRun, IoError> {
      GitCommand command = git_in_repository(*repo_dir, {"update-ref", "-m", "orvel: brought to the log", "--no-deref", "--stdin"},
                                             ChildStream::Discard, ChildStream::Capture);
      command.in = ChildStream::Capture;
      return run_git_child(command, lines);
    };
    std::string all;
    for (const Move& move : moves) all += move.line;
    Result<GitRun, IoError> whole = run(all);
    if (whole && whole->exit_code == 0) continue;
    // One ref at a time, so that one git refuses does not hold back the rest.
    for (const Move& move : moves) {
      Result<GitRun, IoError> one = run(move.line);
      if (one && one->exit_code == 0) continue;
      const std::string why = one ? std::string(trim_unicode_white_space(utf8_lossy(one->err))) : one.error().text();
      std::fprintf(stderr, "orvel: %s landed in the log, but git did not follow: %s\n", utf8_lossy(move.key).c_str(),
                   utf8_lossy(why).c_str());
      refused.push_back(move.key);
    }
  }
  return refused;
}

}  // namespace orvel
