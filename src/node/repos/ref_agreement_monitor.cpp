#include "node/repos/ref_agreement_monitor.h"

#include <set>

#include "node/platform/landings_in_flight.h"
#include "node/platform/platform_cells.h"
#include "node/platform/platform_state.h"
#include "node/repos/git_ref_files.h"
#include "node/repos/repo_scan.h"
#include "node/repos/repo_time_bound.h"
#include "common/utf8.h"

namespace orvel {

RefAgreementMonitor::RefAgreementMonitor(std::shared_ptr<ViewCell> view, std::string root,
                                         std::shared_ptr<LandingsInFlight> landings, std::chrono::milliseconds bound)
    : view_(std::move(view)), root_(std::move(root)), landings_(std::move(landings)), bound_(bound) {}

std::shared_ptr<const std::vector<RefFinding>> RefAgreementMonitor::findings(const std::function<bool()>& gone) {
  return flight_.get_within([this] { return compute(); }, kRefAgreementWait, gone);
}

std::vector<RefFinding> RefAgreementMonitor::compute() {
  std::lock_guard<std::mutex> cache_hold(cache_mutex_);
  // Taken before anything is read, so that a landing in flight at any
  // moment from here on is known at the end.
  std::optional<LandingsInFlight::Watch> watch;
  if (landings_) watch.emplace(*landings_);

  Result<RepoScan, std::string> scan = scan_repos(root_);
  const std::vector<std::string> served = scan ? std::move(scan->repos) : std::vector<std::string>{};

  // The view's refs of the repositories it changed since the last copy.
  {
    ViewCell::Guard guard = view_->lock();
    const std::map<std::string, ContentHash>& refs = guard.view().refs;
    auto copy_repo = [&](const std::string& repo) {
      Repo& entry = repos_[repo];
      entry.refs.clear();
      entry.view_changed = true;
      const std::string from = repo + ":";
      for (auto it = refs.lower_bound(from); it != refs.end() && it->first.starts_with(from); ++it) {
        entry.refs.emplace_hint(entry.refs.end(), it->first, it->second);
      }
    };
    if (!have_view_) {
      for (auto& [name, entry] : repos_) entry.refs.clear();
      for (const auto& [key, value] : refs) {
        const size_t colon = key.find(':');
        if (colon == std::string::npos) continue;
        Repo& entry = repos_[key.substr(0, colon)];
        entry.view_changed = true;
        entry.refs.emplace_hint(entry.refs.end(), key, value);
      }
      have_view_ = true;
    } else {
      guard.repos_changed_since(seen_changes_, copy_repo);
    }
    seen_changes_ = guard.ref_changes();
  }

  // Every served repository is examined, and every one the view names.
  const std::set<std::string> served_set(served.begin(), served.end());
  for (const std::string& repo : served) repos_.try_emplace(repo);
  for (auto it = repos_.begin(); it != repos_.end();) {
    if (it->second.refs.empty() && !served_set.count(it->first)) {
      it = repos_.erase(it);
    } else {
      ++it;
    }
  }

  // The repositories' files and gits are read within the bound: one that
  // does not answer is a finding of its own, and is asked again next time.
  // First the state of every repository's ref files, in one pass, so that a
  // repository that still agrees costs neither a hand-over of its own nor a
  // copy of its refs.
  using FilesState = Result<std::string, std::string>;
  std::vector<std::string> paths;
  paths.reserve(repos_.size());
  for (const auto& [repo, entry] : repos_) paths.push_back(root_ + "/" + repo);
  auto states = std::make_shared<std::vector<std::optional<FilesState>>>(paths.size());
  const std::vector<bool> answered =
      run_each_within_bound(paths, bound_, [states, paths](size_t i) { (*states)[i] = ref_files_state(paths[i]); });

  std::vector<RefFinding> findings;
  size_t i = 0;
  for (auto it = repos_.begin(); it != repos_.end(); ++it, ++i) {
    const std::string& repo = it->first;
    Repo& entry = it->second;
    auto did_not_answer = [&] {
      entry.files.reset();
      entry.agreed = false;
      findings.push_back({repo, "", repo_did_not_answer(bound_), std::nullopt, std::nullopt,
                          RefAgreementState::Unreadable});
    };
    if (!answered[i] || !(*states)[i]) {
      did_not_answer();
      continue;
    }
    FilesState& files = *(*states)[i];
    if (!files) {
      entry.files.reset();
      entry.agreed = false;
      findings.push_back({repo, "", "git's ref files cannot be read here: " + utf8_lossy(files.error()),
                          std::nullopt, std::nullopt, RefAgreementState::Unreadable});
      continue;
    }
    if (entry.agreed && !entry.view_changed && entry.files == *files) continue;
    // The work may outlive this call when abandoned: it owns a copy of the refs.
    std::optional<std::vector<RefFinding>> found = within_repo_bound<std::vector<RefFinding>>(
        paths[i], bound_,
        [refs = entry.refs, root = root_, repo] { return check_ref_agreement(refs, root, {repo}, true); });
    if (!found) {
      did_not_answer();
      continue;
    }
    entry.files = std::move(*files);
    entry.view_changed = false;
    entry.agreed = found->empty();
    for (RefFinding& f : *found) findings.push_back(std::move(f));
  }

  if (watch) {
    std::erase_if(findings, [&](const RefFinding& f) {
      return !f.ref.empty() && landings_->unsettled_since(f.repo + ":" + f.ref, watch->since());
    });
  }
  return findings;
}

std::shared_ptr<const std::vector<RefFinding>> ref_agreement_findings(PlatformState& platform,
                                                                     const std::string& root,
                                                                     const std::function<bool()>& gone) {
  if (platform.ref_agreement) return platform.ref_agreement->findings(gone);
  return std::make_shared<const std::vector<RefFinding>>(check_ref_agreement(*platform.cells.view, root));
}

}  // namespace orvel
