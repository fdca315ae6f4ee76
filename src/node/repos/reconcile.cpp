#include "node/repos/reconcile.h"

#include "common/utf8.h"
#include "node/platform/platform_cells.h"
#include "node/repos/git_child.h"

namespace orvel {
namespace {

std::string key_of(const RefFinding& f) { return f.ref.empty() ? f.repo : f.repo + ":" + f.ref; }

std::string trimmed(std::string_view text) {
  const std::string lossy = utf8_lossy(text);
  return std::string(trim_unicode_white_space(lossy));
}

}  // namespace

Reconciliation reconcile_repos(const PlatformState* platform, const GovernanceServices& services, const std::string& root) {
  if (!platform) return {};
  return reconcile_findings(*platform, services, root, check_ref_agreement(*platform->cells.view, root));
}

Reconciliation reconcile_findings(const PlatformState& platform, const GovernanceServices& services,
                                  const std::string& root, const std::vector<RefFinding>& findings) {
  Reconciliation out;
  for (const RefFinding& f : findings) {
    const std::string key = key_of(f);
    switch (f.state) {
      case RefAgreementState::GitBehind: {
        if (!f.log_oid) break;
        GitCommand command;
        command.args = {"update-ref", "--end-of-options", f.ref, *f.log_oid,
                        f.git_oid ? *f.git_oid : std::string(f.log_oid->size(), '0')};
        command.cwd = root + "/" + f.repo;
        command.env = {{"GIT_DIR", "."}};
        command.out = ChildStream::Discard;
        command.err = ChildStream::Capture;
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
        Status<std::string> moved = record_ref_move(platform, services, move);
        if (moved) {
          out.retracted.push_back(key);
        } else {
          out.unreconciled.push_back(key + ": " + moved.error());
        }
        break;
      }
      case RefAgreementState::GitOnly:
      case RefAgreementState::Unreadable:
        out.unreconciled.push_back(key + ": " + f.reason);
        break;
    }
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
  for (const std::string& entry : outcome.unreconciled) {
    text += "orvel: UNRECONCILED " + entry +
            " \u2014 the log and this repo disagree and only an operator can say which is right\n";
  }
  return text;
}

}  // namespace orvel
