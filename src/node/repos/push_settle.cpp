#include "node/repos/push_settle.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "common/crash_point.h"
#include "common/git_names.h"
#include "common/process_end_watch.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "node/platform/governance_services.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/node_ops.h"
#include "node/platform/platform_state.h"
#include "node/platform/push_ledger.h"
#include "node/repos/git_child.h"
#include "node/repos/receive_pack_processes.h"
#include "node/repos/ref_agreement.h"
#include "node/repos/repo_names.h"
#include "oplog/content_hash.h"

namespace orvel {

std::string make_push_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

namespace {

namespace fs = std::filesystem;

void say_not_moved_back(const std::string& key, const std::string& why) {
  std::fprintf(stderr, "orvel: git did not apply the push's update of %s, and moving it back in the log failed: %s\n",
               utf8_lossy(key).c_str(), utf8_lossy(why).c_str());
}

std::string key_of(const RefUpdate& update) { return update.repo + ":" + update.refname; }

// The log's value of each of `updates`' keys, read under "view lock".
std::map<std::string, std::optional<ContentHash>> log_values(const PlatformState& platform,
                                                             const std::vector<RefUpdate>& updates) {
  std::map<std::string, std::optional<ContentHash>> values;
  ViewCell::Guard guard = platform.cells.view->lock();
  const std::map<std::string, ContentHash>& refs = guard.view().refs;
  for (const RefUpdate& update : updates) {
    const std::string key = key_of(update);
    auto found = refs.find(key);
    values[key] = found == refs.end() ? std::nullopt : std::optional<ContentHash>(found->second);
  }
  return values;
}

// The proposals of `updates` whose value the log still holds (an op landed
// since may have moved one on).
std::vector<RefUpdate> standing_updates(const PlatformState& platform, const std::vector<RefUpdate>& updates) {
  const std::map<std::string, std::optional<ContentHash>> logged = log_values(platform, updates);
  std::vector<RefUpdate> standing;
  for (const RefUpdate& update : updates) {
    if (!update.refname.starts_with("refs/for/") || is_zero_oid(update.new_oid)) continue;
    if (logged.at(key_of(update)) == parse_git_oid(update.new_oid)) standing.push_back(update);
  }
  return standing;
}

// Archives, as lapsed, the open review each moved-back proposal of `moved`
// opened on the commit it pushed, so that no open review stays on a ref the
// log no longer holds.
void archive_moved_back_reviews(const PlatformState& platform, const std::vector<const RefUpdate*>& moved) {
  std::vector<OpKind> archives;
  std::vector<std::string> ids;
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    std::set<std::string> asked;
    for (const RefUpdate* update : moved) {
      std::optional<std::string> id = current_proposal_review(guard.view(), update->repo, update->refname);
      std::optional<ContentHash> pushed = parse_git_oid(update->new_oid);
      if (!id || !pushed) continue;
      auto review = guard.view().reviews.find(*id);
      if (review == guard.view().reviews.end() || review->second.archived || review->second.target != *pushed) continue;
      if (!asked.insert(*id).second) continue;
      archives.push_back(op::ArchiveReview{*id, true});
      ids.push_back(*id);
    }
  }
  std::vector<Result<LandedOp, std::string>> done =
      sequence_push_group(platform, std::move(archives), PushOrigin{"node", "", ""});
  for (size_t i = 0; i < done.size(); ++i) {
    if (!done[i]) {
      std::fprintf(stderr, "orvel: the review %s stays open on a proposal moved back in the log: %s\n",
                   utf8_lossy(ids[i]).c_str(), utf8_lossy(done[i].error()).c_str());
    }
  }
}

struct Settled {
  std::vector<std::string> moved;  // keys
  bool whole = true;               // nothing failed, nothing could not be asked
};

// Moves back in the log every update of `updates` (one repository's, in
// push order) that git does not hold while the log still holds what it asked
// for and, when `own` is given (one flag an update), that flag is set: the
// log's value is this push's own entry. One group, the last update first,
// then one attestation; then the reviews of the moved-back proposals are
// archived. Prints a line for each update that could not be moved back.
Settled settle_updates(const PlatformState& platform, const GovernanceServices& services, const std::string& root,
                       const std::vector<RefUpdate>& updates, const std::vector<bool>* own = nullptr) {
  Settled out;
  if (updates.empty()) return out;
  if (own && std::none_of(own->begin(), own->end(), [](bool b) { return b; })) return out;
  // One push names one repository.
  Result<std::string, IoError> repo_dir = validate_repo_name(root, updates.front().repo);
  std::optional<std::map<std::string, std::string>> in_git;
  if (repo_dir) in_git = git_refs(*repo_dir);
  if (!in_git) {
    out.whole = false;
    return out;
  }

  std::vector<OpKind> kinds;
  std::vector<const RefUpdate*> asked_back;
  const std::map<std::string, std::optional<ContentHash>> logged = log_values(platform, updates);
  for (size_t i = updates.size(); i-- > 0;) {
    const RefUpdate& update = updates[i];
    if (own && !(*own)[i]) continue;
    const bool deleted = is_zero_oid(update.new_oid);
    auto git_value = in_git->find(update.refname);
    const bool applied = deleted ? git_value == in_git->end()
                                 : git_value != in_git->end() && git_value->second == update.new_oid;
    if (applied) continue;
    // The log still holds what the push asked for (the hook did not retract it)?
    const std::optional<ContentHash> asked = deleted ? std::nullopt : parse_git_oid(update.new_oid);
    if (logged.at(key_of(update)) != asked) continue;
    Result<OpKind, std::string> kind = ref_move_op(update);
    if (!kind) {
      say_not_moved_back(key_of(update), kind.error());
      out.whole = false;
      continue;
    }
    kinds.push_back(std::move(*kind));
    asked_back.push_back(&update);
  }
  if (kinds.empty()) return out;
  std::vector<Result<LandedOp, std::string>> back =
      sequence_push_group(platform, std::move(kinds), updates.front().origin);
  std::vector<const RefUpdate*> moved;
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i]) {
      out.moved.push_back(key_of(*asked_back[i]));
      moved.push_back(asked_back[i]);
    } else {
      say_not_moved_back(key_of(*asked_back[i]), back[i].error());
      out.whole = false;
    }
  }
  // One attestation for the whole settling, as for the push itself.
  if (!out.moved.empty()) services.attest_ref_state(platform);
  archive_moved_back_reviews(platform, moved);
  return out;
}

// The `.lock` files a git killed while it applied the push may have left:
// one beside each of its refs, and the packed refs' (a deletion takes it).
// No git of the node's runs now, so none of them is held.
void remove_stale_ref_locks(const std::string& repo_dir, const std::vector<RefUpdate>& updates) {
  for (const RefUpdate& update : updates) (void)::unlink((repo_dir + "/" + update.refname + ".lock").c_str());
  (void)::unlink((repo_dir + "/packed-refs.lock").c_str());
}

// The wall clock at its finest: never before a file time the kernel took
// earlier, coarse or fine.
timespec fine_wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The keys of `keys` no open push but `push` holds, each once.
std::vector<std::string> not_held_by_another(PushLedger& ledger, const std::string& push,
                                             const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    if (seen.insert(key).second && !ledger.held_by_another(key, push)) out.push_back(key);
  }
  return out;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Removes `path` when it is a file last changed between `from` and `to`:
// a lock the push's git took and left, not one another writer held before
// the push (git then failed on it) or took after git ended. Whether it did.
bool remove_lock_made_between(const std::string& path, const timespec& from, const timespec& to) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (earlier(st.st_mtim, from) || earlier(to, st.st_mtim)) return false;
  return ::unlink(path.c_str()) == 0;
}

// The `.lock` files a git the node saw end (`git_ended`) left on the refs
// its push held: only a git killed outright (SIGKILL, the OOM killer) leaves
// one, and it blocks every later update of that ref. Git takes a ref's lock
// only after the hook's yes, so no other push takes one on these refs while
// this one holds them; a ref another open push holds, a lock made before the
// push was opened (`opened`: another writer's, on which git failed) and one
// made after git ended (a landing's update-ref) are left alone. The packed
// refs' lock, which a deletion takes, goes when no other open push holds a
// ref of the repository. Each removal is said on standard error.
void remove_locks_git_left(PushLedger& ledger, const std::string& root, const std::string& push,
                           const std::vector<RefUpdate>& updates, const timespec& opened,
                           const timespec& git_ended) {
  if (updates.empty()) return;
  const std::string& repo = updates.front().repo;
  Result<std::string, IoError> repo_dir = validate_repo_name(root, repo);
  if (!repo_dir) return;
  bool deletes = false;
  for (const RefUpdate& update : updates) {
    deletes = deletes || is_zero_oid(update.new_oid);
    // Only a name git stores as it stands names a file under the repository.
    if (log_ref_name_fault(key_of(update)) || ledger.held_by_another(key_of(update), push)) continue;
    if (remove_lock_made_between(*repo_dir + "/" + update.refname + ".lock", opened, git_ended)) {
      std::fprintf(stderr, "orvel: removed the lock %s.lock that git, ended during the push, left on %s\n",
                   utf8_lossy(update.refname).c_str(), utf8_lossy(repo).c_str());
    }
  }
  if (deletes && !ledger.repo_held_by_another(repo, push) &&
      remove_lock_made_between(*repo_dir + "/packed-refs.lock", opened, git_ended)) {
    std::fprintf(stderr, "orvel: removed the lock packed-refs.lock that git, ended during the push, left on %s\n",
                 utf8_lossy(repo).c_str());
  }
}

// One line of `git update-ref --stdin` that moves `ref` from git's value
// (none: absent) to the log's (none: deleted).
std::string ref_move_line(const std::string& ref, const std::optional<std::string>& git_value,
                          const std::optional<std::string>& log_value, size_t id_size) {
  if (!log_value) return "delete " + ref + " " + *git_value + "\n";
  return "update " + ref + " " + *log_value + " " + git_value.value_or(std::string(id_size, '0')) + "\n";
}

Status<std::string> run_update_ref(const std::string& repo_dir, const std::string& lines) {
  GitCommand command = git_in_repository(
      repo_dir, {"update-ref", "-m", "orvel: a push cut off by the node's end, settled", "--no-deref", "--stdin"},
      ChildStream::Discard, ChildStream::Capture);
  command.in = ChildStream::Capture;
  Result<GitRun, IoError> run = run_git_child(command, lines);
  if (!run) return Err(run.error().text());
  if (run->exit_code != 0) return Err(std::string(trim_unicode_white_space(utf8_lossy(run->err))));
  return Ok{};
}

// An accepted push cut off: git moved forward to the log's value of each of
// its refs, or, when the repository lacks an object the push names, the
// whole push moved back in the log.
LeftoverPush settle_accepted(const PlatformState& platform, const GovernanceServices& services,
                             const std::string& root, const std::string& repo_dir, const JournalledPush& push) {
  LeftoverPush out;
  out.repo = push.updates.front().repo;
  out.updates = push.updates.size();
  std::optional<std::map<std::string, std::string>> in_git = git_refs(repo_dir);
  if (!in_git) {
    out.outcome = LeftoverOutcome::Kept;
    out.why_kept = "git cannot list the repository's refs";
    return out;
  }
  const std::map<std::string, std::optional<ContentHash>> logged = log_values(platform, push.updates);
  std::set<std::string> pushed_objects, asked;
  for (const RefUpdate& update : push.updates) {
    if (!is_zero_oid(update.new_oid)) pushed_objects.insert(update.new_oid);
  }
  asked = pushed_objects;
  for (const auto& [key, value] : logged) {
    if (value) {
      if (std::optional<std::string> hex = git_oid_hex(*value)) asked.insert(*hex);
    }
  }
  const std::set<std::string> present = objects_present(repo_dir, asked);
  const bool objects_in = std::all_of(pushed_objects.begin(), pushed_objects.end(),
                                      [&](const std::string& id) { return present.count(id) > 0; });
  if (!objects_in) {
    Settled settled = settle_updates(platform, services, root, push.updates);
    out.outcome = settled.whole ? LeftoverOutcome::ObjectsMissing : LeftoverOutcome::Kept;
    out.moved = std::move(settled.moved);
    if (!settled.whole) out.why_kept = "a ref could not be moved back in the log";
    return out;
  }

  // Git forward to the log, ref by ref as the log holds it now (an op that
  // landed after the push is the log's value too).
  std::vector<std::pair<std::string, std::string>> lines;  // key, line
  std::set<std::string> seen;
  const size_t id_size = push.updates.front().new_oid.size();
  for (const RefUpdate& update : push.updates) {
    const std::string key = key_of(update);
    if (!seen.insert(key).second) continue;
    std::optional<std::string> log_hex;
    if (const std::optional<ContentHash>& value = logged.at(key)) {
      log_hex = git_oid_hex(*value);
      // A value git cannot hold is the reconciliation's to report.
      if (!log_hex || !present.count(*log_hex)) continue;
    }
    auto git_it = in_git->find(update.refname);
    std::optional<std::string> git_hex;
    if (git_it != in_git->end()) git_hex = git_it->second;
    if (git_hex == log_hex) continue;
    lines.emplace_back(key, ref_move_line(update.refname, git_hex, log_hex, id_size));
  }
  if (!lines.empty()) {
    std::string all;
    for (const auto& [key, line] : lines) all += line;
    if (run_update_ref(repo_dir, all)) {
      for (const auto& [key, line] : lines) out.moved.push_back(key);
    } else {
      // One ref at a time, so that one git refuses does not hold back the rest.
      for (const auto& [key, line] : lines) {
        Status<std::string> one = run_update_ref(repo_dir, line);
        if (one) {
          out.moved.push_back(key);
        } else {
          out.why_kept = "git did not take " + key + ": " + one.error();
        }
      }
    }
  }
  // The push's ref state is attested again: it may have been cut off before
  // its attestation landed.
  services.attest_ref_state(platform);

  // The reviews of its proposals, where the log still holds what it pushed.
  const PushOrigin node_origin{"node", "", ""};
  for (const std::string& review : open_pushed_reviews(platform, standing_updates(platform, push.updates), node_origin)) {
    assign_pushed_review(platform, services, review, node_origin);
  }
  out.outcome = out.why_kept.empty() ? LeftoverOutcome::MovedForward : LeftoverOutcome::Kept;
  return out;
}

// Drops from `running` every process that has ended, waiting at most
// `wait` (forever when negative) for the first of them to end.
void drop_ended(std::vector<std::pair<pid_t, UniqueFd>>& running, int wait_ms) {
  std::vector<pollfd> fds;
  for (const auto& [pid, fd] : running) fds.push_back(pollfd{fd.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), wait_ms) < 0) return;
  std::vector<std::pair<pid_t, UniqueFd>> still;
  for (size_t i = 0; i < running.size(); ++i) {
    if (fds[i].revents == 0) still.push_back(std::move(running[i]));
  }
  running = std::move(still);
}

}  // namespace

std::vector<std::string> settle_push(const PlatformState& platform, const GovernanceServices& services,
                                     const std::string& root, const std::string& push) {
  if (!platform.push_ledger || push.empty()) return {};
  // Git has ended the push: a lock file on one of its refs made between the
  // push's opening and this moment is one its git left.
  const timespec git_ended = fine_wall_clock();
  PushLedger::Taken taken = platform.push_ledger->take(push);
  // Which updates are still this push's own in the log: it landed them, and
  // no op has set or deleted their ref since (the entry it landed is the
  // last written). An update of the older hook form landed at an entry the
  // ledger was not told; the log's holding its value stands for it.
  std::vector<bool> own(taken.updates.size(), false);
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    for (size_t i = 0; i < taken.updates.size(); ++i) {
      const std::string key = key_of(taken.updates[i]);
      const std::optional<uint64_t>& seq = i < taken.landed.size() ? taken.landed[i] : std::nullopt;
      own[i] = seq && (*seq == PushLedger::kLandedSomewhere || guard.last_write(key) == seq);
      guard.unwatch_ref(key);
    }
  }
  remove_locks_git_left(*platform.push_ledger, root, push, taken.updates, taken.opened, git_ended);
  Settled settled = settle_updates(platform, services, root, taken.updates, &own);
  for (const std::string& key : settled.moved) {
    std::fprintf(stderr, "orvel: moved %s back in the log: git did not apply the push's update\n",
                 utf8_lossy(key).c_str());
  }
  // The reviews of the proposals git took open with the accepted push; one
  // that could not be opened then is opened now, on what git holds.
  if (!taken.updates.empty()) {
    const std::set<std::string> back(settled.moved.begin(), settled.moved.end());
    std::vector<RefUpdate> applied;
    for (size_t i = 0; i < taken.updates.size(); ++i) {
      if (own[i] && !back.count(key_of(taken.updates[i]))) applied.push_back(taken.updates[i]);
    }
    const std::vector<std::string> opened = open_pushed_reviews(platform, standing_updates(platform, applied),
                                                                taken.updates.front().origin);
    crash_point("push-reviews");
    for (const std::string& review : opened) {
      assign_pushed_review(platform, services, review, taken.updates.front().origin);
    }
  }
  // Git and the log agree on the push now; a journal whose settling failed
  // stays for the next start.
  if (settled.whole) {
    if (std::optional<std::string> dir = push_journal_dir(platform)) {
      remove_push_journal(accepted_push_journal_path(*dir, push));
    }
  }
  // Whatever git did with the push (applied, refused, died), git is brought
  // to the log's value for every ref whose value in the log is this push's
  // own doing (it landed the update and nothing wrote the ref since: after
  // the moves back above, git holds that value already unless a move back
  // failed) and each whose landing through the API waited for it; a ref
  // another open push holds is that push's to bring once it ends. An update
  // the push did not land leaves git's ref as git held it, whatever the log
  // records for it: a refused push never moves or removes a ref git held
  // before it. An op landing meanwhile is deferred here (the refs are held
  // until released), and brought after.
  if (platform.follow_log_in_git) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < taken.updates.size(); ++i) {
      if (own[i]) keys.push_back(key_of(taken.updates[i]));
    }
    keys.insert(keys.end(), taken.deferred.begin(), taken.deferred.end());
    platform.follow_log_in_git(not_held_by_another(*platform.push_ledger, push, keys));
  }
  std::vector<std::string> later = platform.push_ledger->release(push);
  if (!later.empty() && platform.follow_log_in_git) {
    platform.follow_log_in_git(not_held_by_another(*platform.push_ledger, push, later));
  }
  return settled.moved;
}

std::vector<int> wait_for_cut_off_pushes(const std::string& root, const std::vector<JournalledPush>& pushes,
                                         std::chrono::milliseconds limit) {
  std::set<std::string> dirs;
  for (const JournalledPush& push : pushes) {
    Result<std::string, IoError> repo_dir = validate_repo_name(root, push.updates.front().repo);
    if (repo_dir) dirs.insert(real_dir(*repo_dir));
  }
  std::vector<int> ended;
  if (dirs.empty()) return ended;
  std::vector<std::pair<pid_t, UniqueFd>> running = receive_packs_running(dirs);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    drop_ended(running, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  // Still running past the wait: such a git may yet write the push's refs,
  // so the node ends it, and settles the push once it has ended.
  for (const auto& [pid, fd] : running) {
    if (end_process(fd)) {
      ended.push_back(pid);
    } else {
      std::fprintf(stderr,
                   "orvel: git's receive-pack %d still runs a push cut off by the node's last end, and the node "
                   "cannot end it (%s); the start waits until it has ended: end it to go on\n",
                   static_cast<int>(pid), std::strerror(errno));
    }
  }
  while (!running.empty()) drop_ended(running, -1);
  return ended;
}

std::vector<LeftoverPush> settle_leftover_pushes(const PlatformState& platform, const GovernanceServices& services,
                                                 const std::string& root, const std::vector<JournalledPush>& pushes) {
  std::vector<LeftoverPush> out;
  for (const JournalledPush& push : pushes) {
    LeftoverPush leftover;
    leftover.repo = push.updates.front().repo;
    leftover.updates = push.updates.size();
    Result<std::string, IoError> repo_dir = validate_repo_name(root, leftover.repo);
    std::error_code ec;
    if (!repo_dir || !fs::is_directory(*repo_dir, ec)) {
      leftover.outcome = LeftoverOutcome::Kept;
      leftover.why_kept = "the repository is not under the root";
      out.push_back(std::move(leftover));
      continue;
    }
    remove_stale_ref_locks(*repo_dir, push.updates);
    if (push.accepted) {
      leftover = settle_accepted(platform, services, root, *repo_dir, push);
    } else {
      Settled settled = settle_updates(platform, services, root, push.updates);
      leftover.moved = std::move(settled.moved);
      if (!settled.whole) {
        leftover.outcome = LeftoverOutcome::Kept;
        leftover.why_kept = "a ref could not be moved back in the log";
      }
    }
    if (leftover.outcome != LeftoverOutcome::Kept) remove_push_journal(push.path);
    out.push_back(std::move(leftover));
  }
  return out;
}

Result<std::vector<LeftoverPush>, std::string> settle_leftover_pushes(const PlatformState& platform,
                                                                      const GovernanceServices& services,
                                                                      const std::string& root) {
  std::optional<std::string> dir = push_journal_dir(platform);
  if (!dir) return std::vector<LeftoverPush>{};
  Result<std::vector<JournalledPush>, DamagedJournal> pushes = read_push_journals(*dir);
  if (!pushes) return Err(damaged_journal_text(pushes.error()));
  return settle_leftover_pushes(platform, services, root, *pushes);
}

std::string leftover_push_lines(const std::vector<LeftoverPush>& pushes) {
  std::string text;
  for (const LeftoverPush& push : pushes) {
    text += "orvel: a push of " + std::to_string(push.updates) + " ref update(s) to " + utf8_lossy(push.repo);
    const std::string count = std::to_string(push.moved.size());
    switch (push.outcome) {
      case LeftoverOutcome::MovedBack:
        text += " was cut off before git took it; " + count + " of its refs moved back in the log\n";
        break;
      case LeftoverOutcome::MovedForward:
        text += " was cut off while git applied it; " + count + " of its refs moved forward in git\n";
        break;
      case LeftoverOutcome::ObjectsMissing:
        text += " was cut off before git had its objects; " + count + " of its refs moved back in the log\n";
        break;
      case LeftoverOutcome::Kept:
        text += " was cut off and is not settled yet: " + utf8_lossy(push.why_kept) +
                "; its journal stays for the next start\n";
        break;
    }
  }
  return text;
}

}  // namespace orvel
