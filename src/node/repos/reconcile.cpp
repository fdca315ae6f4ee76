#include "node/repos/reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "common/debug_string.h"
#include "common/git_names.h"
#include "common/utf8.h"
#include "node/platform/platform_cells.h"
#include "node/platform/node_ops.h"
#include "node/repos/git_child.h"
#include "node/repos/repo_scan.h"

namespace orvel {
namespace {

std::string key_of(const RefFinding& f) { return f.ref.empty() ? f.repo : f.repo + ":" + f.ref; }

// A key as the operator's line shows it: quoted and escaped (it may hold a
// NUL or a line feed), and cut at 200 bytes (it may be 300 KB long).
std::string shown_key(std::string_view key) {
  constexpr size_t kShown = 200;
  std::string out = debug_quoted(key.substr(0, kShown));
  if (key.size() > kShown) out += "...";
  return out;
}

std::string trimmed(std::string_view text) {
  const std::string lossy = utf8_lossy(text);
  return std::string(trim_unicode_white_space(lossy));
}

// `git update-ref` moving `ref` to the log's value, a compare-and-set on
// git's; a `.lock` file on the ref that stops it while no git runs in the
// repository (one a killed git left, so every later update of the ref
// fails) is removed, and the update tried once more. Reconciliation runs
// before the node serves, so none of its own gits runs.
Result<GitRun, IoError> update_to_log(const std::string& repo_dir, const RefFinding& f) {
  const GitCommand command = git_in_repository(
      repo_dir,
      {"update-ref", "--no-deref", "--end-of-options", f.ref, *f.log_oid, f.git_oid ? *f.git_oid : std::string(f.log_oid->size(), '0')},
      ChildStream::Discard, ChildStream::Capture);
  Result<GitRun, IoError> run = run_git_child(command);
  if (!run || run->exit_code == 0) return run;
  const std::string lock = repo_dir + "/" + f.ref + ".lock";
  struct stat st{};
  if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || git_runs_in(repo_dir)) return run;
  if (::unlink(lock.c_str()) != 0) return run;
  std::fprintf(stderr, "orvel: removed the lock %s.lock that a git no longer running left on %s\n",
               utf8_lossy(f.ref).c_str(), utf8_lossy(f.repo).c_str());
  return run_git_child(command);
}

}  // namespace

Reconciliation reconcile_repos(const PlatformState* platform, const GovernanceServices& services, const std::string& root) {
  if (!platform) return {};
  std::map<std::string, ContentHash> refs;
  {
    ViewCell::Guard guard = platform->cells.view->lock();
    refs = guard.view().refs;
  }
  Result<RepoScan, std::string> scan = scan_repos(root);
  Reconciliation out = reconcile_findings(*platform, services, root,
                                          check_ref_agreement(refs, root, scan ? scan->repos : std::vector<std::string>{}));
  for (const UnstorableRef& bad : unstorable_log_refs(refs)) out.skipped.push_back(shown_key(bad.key) + ": " + bad.rule);
  return out;
}

Reconciliation reconcile_findings(const PlatformState& platform, const GovernanceServices& services,
                                  const std::string& root, const std::vector<RefFinding>& findings) {
  Reconciliation out;
  // Retractions wait here, with their keys, and go to the sequencer together:
  // one batch (one durability call) and one ref snapshot per chunk.
  std::vector<std::pair<std::string, OpKind>> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<OpKind> kinds;
    kinds.reserve(pending.size());
    for (auto& [key, kind] : pending) kinds.push_back(std::move(kind));
    std::vector<Result<LandedOp, std::string>> landed =
        sequence_push_ops(platform, std::move(kinds), PushOrigin{"node", "", ""});
    bool any = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (landed[i]) {
        out.retracted.push_back(pending[i].first);
        any = true;
      } else {
        out.unreconciled.push_back(pending[i].first + ": " + landed[i].error());
      }
    }
    pending.clear();
    if (any) services.attest_ref_state(platform);
  };
  // The refs git holds and the log lacks, and those git moved ahead of the
  // log, with their keys: recorded together once every other finding is
  // handled.
  struct Record {
    std::string key;
    bool ahead = false;  // git ahead of the log: the log's value is the op's previous one
  };
  std::vector<Record> record_keys;
  std::vector<OpKind> records;
  std::map<std::string, ContentHash, std::less<>> held_in_git;
  for (const RefFinding& f : findings) {
    const std::string key = key_of(f);
    if (!utf8_valid(key)) {
      // Never recorded, nor moved, under another name.
      out.unreconciled.push_back(shown_key(key) + ": " + f.reason);
      continue;
    }
    if (!f.ref.empty()) {
      if (std::optional<std::string_view> fault = log_ref_name_fault(key)) {
        // A ref git holds under a name the log will not take is the
        // operator's to rename; one the log holds stays there.
        if (f.state == RefAgreementState::GitOnly) {
          out.unreconciled.push_back(shown_key(key) + ": in git, not in the log, and the log cannot hold its name: " +
                                     std::string(*fault));
        } else {
          out.skipped.push_back(shown_key(key) + ": " + std::string(*fault));
        }
        continue;
      }
    }
    switch (f.state) {
      case RefAgreementState::GitBehind: {
        if (!f.log_oid) break;
        Result<GitRun, IoError> run = update_to_log(root + "/" + f.repo, f);
        if (!run) {
          out.unreconciled.push_back(key + ": " + run.error().text());
        } else if (run->exit_code != 0) {
          out.unreconciled.push_back(key + ": " + trimmed(run->err));
        } else {
          out.reconciled.push_back(key);
        }
        break;
      }
      case RefAgreementState::LogUnbackable: {
        if (!f.log_oid) break;
        RefUpdate move;
        move.repo = f.repo;
        move.refname = f.ref;
        move.old_oid = f.git_oid ? *f.git_oid : std::string(f.log_oid->size(), '0');
        move.new_oid = *f.log_oid;
        move.origin.user = "node";
        Result<OpKind, std::string> kind = ref_move_op(move);
        if (!kind) {
          out.unreconciled.push_back(key + ": " + kind.error());
          break;
        }
        pending.emplace_back(key, std::move(*kind));
        if (pending.size() == kRetractionsPerSnapshot) flush();
        break;
      }
      case RefAgreementState::GitOnly: {
        std::optional<ContentHash> value = f.git_oid ? parse_git_oid(*f.git_oid) : std::nullopt;
        if (!value) {
          out.unreconciled.push_back(key + ": " + f.reason);
          break;
        }
        records.push_back(op::SetRef{key, *value, std::nullopt});
        record_keys.push_back({key, false});
        held_in_git.insert_or_assign(key, *value);
        break;
      }
      case RefAgreementState::GitAhead: {
        // Only git holds the commits between the two values: the log takes
        // git's, from its own as the previous value, as a push would have.
        std::optional<ContentHash> value = f.git_oid ? parse_git_oid(*f.git_oid) : std::nullopt;
        std::optional<ContentHash> prev = f.log_oid ? parse_git_oid(*f.log_oid) : std::nullopt;
        if (!value || !prev) {
          out.unreconciled.push_back(key + ": " + f.reason);
          break;
        }
        records.push_back(op::SetRef{key, *value, *prev});
        record_keys.push_back({key, true});
        break;
      }
      case RefAgreementState::Diverged:
        // Nothing proves which history is the one to keep, and moving either
        // side would take commits off the other's: git keeps its commit,
        // the log its own.
        out.unreconciled.push_back(key + ": git holds " + f.git_oid.value_or("nothing") + " and the log " +
                                   f.log_oid.value_or("nothing") +
                                   ", and neither descends from the other, so git keeps its commit");
        break;
      case RefAgreementState::HistoryUnreadable:
        // Neither side can be proved to hold the other's history, and the
        // advice for a diverged ref (push git's commit again) cannot work
        // while git cannot read it: the operator repairs the repository.
        out.unreconciled.push_back(key + ": git holds " + f.git_oid.value_or("nothing") + " and the log " +
                                   f.log_oid.value_or("nothing") + ", and " + f.reason +
                                   "; nothing was moved: run `git fsck` in " + f.repo +
                                   " and bring back the missing objects (fetch them into it from a clone that has "
                                   "them, or restore it), then restart");
        break;
      case RefAgreementState::Symbolic:
        out.unreconciled.push_back(key + ": " + f.reason + ", and the log records it at " +
                                   f.log_oid.value_or("nothing") + "; git is left as it is");
        break;
      case RefAgreementState::Unreadable:
        out.unreconciled.push_back(key + ": " + f.reason);
        break;
    }
  }
  flush();
  if (!records.empty()) {
    // What git held at start is held already: its recording is no new ref
    // the repository or account limits could refuse (ref_limits.h).
    RefHoldingsCell& holdings = *platform.cells.ref_holdings;
    {
      std::lock_guard<std::mutex> hold(holdings.mutex);
      holdings.held_in_git = std::move(held_in_git);
    }
    std::vector<Result<LandedOp, std::string>> landed =
        sequence_push_group(platform, std::move(records), PushOrigin{"node", "", ""});
    {
      std::lock_guard<std::mutex> hold(holdings.mutex);
      holdings.held_in_git.clear();
    }
    bool any = false;
    for (size_t i = 0; i < landed.size(); ++i) {
      const Record& record = record_keys[i];
      if (landed[i]) {
        (record.ahead ? out.advanced : out.recorded).push_back(record.key);
        any = true;
      } else if (record.ahead) {
        out.unreconciled.push_back(record.key + ": git is ahead of the log, and the log did not take git's value: " +
                                   landed[i].error());
      } else {
        out.unreconciled.push_back(record.key + ": in git, not in the log, and the log did not take it: " +
                                   landed[i].error());
      }
    }
    if (any) services.attest_ref_state(platform);
  }
  return out;
}

std::string reconciliation_lines(const Reconciliation& outcome) {
  std::string text;
  for (const std::string& key : outcome.reconciled) {
    text += "orvel: reconciled " + key + " \u2014 git was behind the log and has been moved to it\n";
  }
  for (const std::string& key : outcome.retracted) {
    text += "orvel: retracted " + key +
            " \u2014 the log named a commit this repo does not have, so the log now agrees with git\n";
  }
  for (const std::string& key : outcome.recorded) {
    text += "orvel: recorded " + key + " \u2014 git held this ref and the log did not, so the log now records git's value\n";
  }
  for (const std::string& key : outcome.advanced) {
    text += "orvel: advanced " + key +
            " \u2014 git was ahead of the log (its commit descends from the log's), so the log now records git's "
            "value\n";
  }
  for (const std::string& entry : outcome.unreconciled) {
    text += "orvel: UNRECONCILED " + entry +
            " \u2014 the log and this repo disagree and only an operator can say which is right\n";
  }
  for (const std::string& entry : outcome.skipped) {
    text += "orvel: skipped " + entry +
            " \u2014 git cannot store this ref name, so it stays in the log and git is not asked to hold it\n";
  }
  return text;
}

}  // namespace orvel
