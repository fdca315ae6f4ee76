#include "node/repos/reconcile.h"

#include "common/debug_string.h"
#include "common/git_names.h"
#include "common/utf8.h"
#include "node/platform/platform_cells.h"
#include "node/repos/git_child.h"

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

}  // namespace

Reconciliation reconcile_repos(const PlatformState* platform, const GovernanceServices& services, const std::string& root) {
  if (!platform) return {};
  std::map<std::string, ContentHash> refs;
  {
    ViewCell::Guard guard = platform->cells.view->lock();
    refs = guard.view().refs;
  }
  Reconciliation out = reconcile_findings(*platform, services, root, check_ref_agreement(refs, root));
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
  for (const RefFinding& f : findings) {
    const std::string key = key_of(f);
    if (!f.ref.empty()) {
      if (std::optional<std::string_view> fault = log_ref_name_fault(key)) {
        out.skipped.push_back(shown_key(key) + ": " + std::string(*fault));
        continue;
      }
    }
    switch (f.state) {
      case RefAgreementState::GitBehind: {
        if (!f.log_oid) break;
        const GitCommand command = git_in_repository(
            root + "/" + f.repo,
            {"update-ref", "--end-of-options", f.ref, *f.log_oid,
             f.git_oid ? *f.git_oid : std::string(f.log_oid->size(), '0')},
            ChildStream::Discard, ChildStream::Capture);
        Result<GitRun, IoError> run = run_git_child(command);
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
      case RefAgreementState::GitOnly:
      case RefAgreementState::Unreadable:
        out.unreconciled.push_back(key + ": " + f.reason);
        break;
    }
  }
  flush();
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
