#include "node/repos/ref_agreement.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/git_names.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/platform/platform_cells.h"
#include "node/repos/git_child.h"
#include "node/repos/git_ref_files.h"
#include "node/repos/git_symbolic_ref.h"
#include "node/repos/history_order.h"
#include "node/repos/repo_scan.h"

namespace orvel {

std::optional<std::map<std::string, std::string>> git_refs(const std::string& repo_path) {
  Result<GitRun, IoError> run = run_git_child(
      git_in_repository(repo_path, {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"}));
  if (!run || run->exit_code != 0) return std::nullopt;
  // "<name> <id> <target>" for a symbolic ref, "<name> <id> " for any other;
  // a ref name holds no space. The bytes are git's: a name that is not
  // UTF-8 stays the name git holds.
  std::map<std::string, std::string> refs;
  std::string_view rest(run->out);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view id = line.substr(space + 1);
    const size_t target = id.find(' ');
    if (target != std::string_view::npos) {
      if (target + 1 < id.size()) continue;  // a symbolic ref
      id = id.substr(0, target);
    }
    refs.emplace(std::string(line.substr(0, space)), std::string(id));
  }
  return refs;
}

std::optional<std::string> symbolic_ref_target(const std::string& repo_path, const std::string& ref) {
  Result<std::optional<std::string>, std::string> target = git_symbolic_ref_target(repo_path, ref);
  if (!target) return std::nullopt;
  return std::move(*target);
}

Result<std::set<std::string>, std::string> objects_held(const std::string& repo_path,
                                                        const std::set<std::string>& hexes) {
  std::set<std::string> held;
  if (hexes.empty()) return held;
  std::string input;
  for (const std::string& hex : hexes) input += hex + "\n";
  GitCommand command = git_in_repository(repo_path, {"cat-file", "--batch-check=%(objectname)"},
                                         ChildStream::Capture, ChildStream::Capture);
  command.in = ChildStream::Capture;
  Result<GitRun, IoError> run = run_git_child(command, input);
  if (!run) return Err(run.error().text());
  if (run->exit_code != 0) {
    return Err("git cat-file exited with status " + std::to_string(run->exit_code) + ": " +
               std::string(trim_unicode_white_space(utf8_lossy(run->err))));
  }
  std::string_view rest(run->out);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // "<id>" for an object it holds, "<id> missing" for one it does not.
    if (hexes.count(std::string(line))) held.emplace(line);
  }
  return held;
}

std::set<std::string> objects_present(const std::string& repo_path, const std::set<std::string>& hexes) {
  Result<std::set<std::string>, std::string> held = objects_held(repo_path, hexes);
  return held ? std::move(*held) : std::set<std::string>{};
}

namespace {

// git_refs of each repository as last listed, with the state of its ref
// files then ("ref listings lock"): the readiness check asks for every
// served repository at each call, and most have not moved since.
struct RefListing {
  std::string files;
  std::map<std::string, std::string> refs;
};
std::mutex listings_mutex;
std::map<std::string, RefListing> listings;

// git_refs, answered from the last listing while the repository's ref files
// are as they were then (with `reuse`), and kept for the next such call
// either way: a start-up that always asks git leaves the first readiness
// check its listings.
std::optional<std::map<std::string, std::string>> git_refs_listing(const std::string& repo_path, bool reuse) {
  const Result<std::string, std::string> before = ref_files_state(repo_path);
  if (before && reuse) {
    std::lock_guard<std::mutex> hold(listings_mutex);
    auto it = listings.find(repo_path);
    if (it != listings.end() && it->second.files == *before) return it->second.refs;
  }
  std::optional<std::map<std::string, std::string>> refs = git_refs(repo_path);
  // Kept only when nothing moved while git listed them.
  if (const Result<std::string, std::string> after = before ? ref_files_state(repo_path) : before;
      refs && before && after && *after == *before) {
    std::lock_guard<std::mutex> hold(listings_mutex);
    listings[repo_path] = RefListing{*before, *refs};
  }
  return refs;
}

// The finding for a ref whose log value the repository holds and git's
// differs: which way, as git's history proves it (history_order.h). Git
// lacking the ref is behind; two values that peel to one commit, or that
// git cannot order, are diverged; a history git cannot read is its own
// finding, never taken for "not an ancestor".
RefFinding ordered_finding(const std::string& repo, const std::string& ref, const std::string& log_hex,
                           const std::string& git_hex, const Result<HistoryOrderAnswer, std::string>& order) {
  if (!order) {
    return {repo, ref, "git cannot read the history between the log's commit and git's: " + order.error(), log_hex,
            git_hex, RefAgreementState::HistoryUnreadable};
  }
  switch (order->order) {
    case HistoryOrder::SecondBeforeFirst:
      return {repo, ref, "git is behind a commit it already has", log_hex, git_hex, RefAgreementState::GitBehind};
    case HistoryOrder::FirstBeforeSecond:
      return {repo, ref, "git is ahead of the log: its commit descends from the log's", log_hex, git_hex,
              RefAgreementState::GitAhead};
    case HistoryOrder::Unreadable:
      return {repo, ref,
              "git cannot read the history between the log's commit and git's: the object " + order->unreadable +
                  " is missing or damaged",
              log_hex, git_hex, RefAgreementState::HistoryUnreadable};
    case HistoryOrder::Unordered:
      break;
  }
  return {repo, ref, "git and the log hold commits of which neither descends from the other", log_hex, git_hex,
          RefAgreementState::Diverged};
}

}  // namespace

std::string_view ref_agreement_state_name(RefAgreementState state) {
  switch (state) {
    case RefAgreementState::GitBehind: return "git_behind";
    case RefAgreementState::LogUnbackable: return "log_unbackable";
    case RefAgreementState::GitOnly: return "git_only";
    case RefAgreementState::Unreadable: return "unreadable";
    case RefAgreementState::GitAhead: return "git_ahead";
    case RefAgreementState::Diverged: return "diverged";
    case RefAgreementState::Symbolic: return "symbolic";
    case RefAgreementState::HistoryUnreadable: return "history_unreadable";
  }
  return "unreadable";
}

std::vector<RefFinding> check_ref_agreement(ViewCell& view, const std::string& root) {
  std::map<std::string, ContentHash> refs;
  {
    ViewCell::Guard guard = view.lock();
    refs = guard.view().refs;
  }
  Result<RepoScan, std::string> scan = scan_repos(root);
  return check_ref_agreement(refs, root, scan ? scan->repos : std::vector<std::string>{}, true);
}

std::vector<RefFinding> check_ref_agreement(const std::map<std::string, ContentHash>& refs, const std::string& root) {
  return check_ref_agreement(refs, root, {});
}

std::vector<RefFinding> check_ref_agreement(const std::map<std::string, ContentHash>& refs, const std::string& root,
                                            const std::vector<std::string>& served, bool reuse_listings) {
  // Repository -> its (ref, value) pairs in the view's order.
  std::map<std::string, std::vector<std::pair<std::string, const ContentHash*>>> by_repo;
  for (const auto& [key, value] : refs) {
    size_t colon = key.find(':');
    if (colon == std::string::npos || log_ref_name_fault(key)) continue;
    by_repo[key.substr(0, colon)].emplace_back(key.substr(colon + 1), &value);
  }
  // A served repository the log names no ref of is compared all the same:
  // every ref git holds there is one the log lacks. (A name the log cannot
  // key a ref by is no repository the log could agree with.)
  for (const std::string& repo : served) {
    if (!repo_name_fault(repo)) by_repo.try_emplace(repo);
  }

  std::vector<RefFinding> findings;
  for (const auto& [repo, view_refs] : by_repo) {
    const std::string repo_path = root + "/" + repo;
    std::optional<std::map<std::string, std::string>> in_git =
        git_refs_listing(repo_path, reuse_listings);
    if (!in_git) {
      findings.push_back({repo, "",
                          view_refs.empty() ? std::string("a repo under the root that cannot be read here")
                                            : "the log holds " + std::to_string(view_refs.size()) +
                                                  " ref(s) for a repo that cannot be read here",
                          std::nullopt, std::nullopt, RefAgreementState::Unreadable});
      continue;
    }
    std::set<std::string> asked;
    for (const auto& [ref, value] : view_refs) {
      std::optional<std::string> log_hex = git_oid_hex(*value);
      if (!log_hex) continue;
      auto it = in_git->find(ref);
      if (it == in_git->end() || it->second != *log_hex) asked.insert(*log_hex);
    }
    const std::set<std::string> present = objects_present(repo_path, asked);
    // The refs whose two values git's history must order: asked of git
    // together once the repository's refs are gone through.
    struct ToOrder {
      size_t finding;
      std::string log_hex;
      std::string git_hex;
    };
    std::vector<ToOrder> to_order;
    for (const auto& [ref, value] : view_refs) {
      std::optional<std::string> log_hex = git_oid_hex(*value);
      if (!log_hex) {
        findings.push_back({repo, ref, "log value is not a git oid", std::nullopt, std::nullopt,
                            RefAgreementState::Unreadable});
        continue;
      }
      auto it = in_git->find(ref);
      if (it != in_git->end() && it->second == *log_hex) continue;
      std::optional<std::string> git_hex;
      if (it != in_git->end()) git_hex = it->second;
      if (!git_hex) {
        // A name git holds as a pointer to another ref is no ref of its own:
        // moving git "forward" to the log's value would move the ref it
        // points to.
        if (std::optional<std::string> target = symbolic_ref_target(repo_path, ref)) {
          findings.push_back({repo, ref,
                              "git holds this name as a symbolic ref to " + utf8_lossy(*target) +
                                  ", not as a ref of its own",
                              log_hex, std::nullopt, RefAgreementState::Symbolic});
          continue;
        }
      }
      if (!present.count(*log_hex)) {
        findings.push_back({repo, ref, "the log names a commit this repo does not have", log_hex, git_hex,
                            RefAgreementState::LogUnbackable});
        continue;
      }
      if (!git_hex) {
        findings.push_back({repo, ref, "git is behind a commit it already has", log_hex, git_hex,
                            RefAgreementState::GitBehind});
        continue;
      }
      to_order.push_back({findings.size(), *log_hex, *git_hex});
      findings.push_back({repo, ref, "", log_hex, git_hex, RefAgreementState::Diverged});
    }
    if (!to_order.empty()) {
      std::vector<std::pair<std::string, std::string>> pairs;
      pairs.reserve(to_order.size());
      for (const ToOrder& one : to_order) pairs.emplace_back(one.log_hex, one.git_hex);
      Result<std::vector<HistoryOrderAnswer>, std::string> orders = history_order(repo_path, pairs);
      for (size_t k = 0; k < to_order.size(); ++k) {
        RefFinding& finding = findings[to_order[k].finding];
        const Result<HistoryOrderAnswer, std::string> order =
            orders ? Result<HistoryOrderAnswer, std::string>((*orders)[k])
                   : Result<HistoryOrderAnswer, std::string>(Err(orders.error()));
        finding = ordered_finding(repo, finding.ref, to_order[k].log_hex, to_order[k].git_hex, order);
      }
    }
    std::map<std::string_view, bool> in_view;
    for (const auto& [ref, value] : view_refs) in_view[ref] = true;
    for (const auto& [ref, oid] : *in_git) {
      if (in_view.count(ref) || ref.starts_with("refs/remotes/")) continue;
      findings.push_back({repo, ref,
                          utf8_valid(ref) ? "in git, not in the log"
                                          : "in git, not in the log, and its name is not UTF-8, so the log cannot "
                                            "hold it",
                          std::nullopt, oid, RefAgreementState::GitOnly});
    }
  }
  return findings;
}

std::vector<UnstorableRef> unstorable_log_refs(const std::map<std::string, ContentHash>& refs) {
  std::vector<UnstorableRef> out;
  for (const auto& [key, value] : refs) {
    if (key.find(':') == std::string::npos) continue;
    if (std::optional<std::string_view> fault = log_ref_name_fault(key)) out.push_back({key, std::string(*fault)});
  }
  return out;
}

nlohmann::json render_ref_finding(const RefFinding& f) {
  nlohmann::json out = nlohmann::json::object();
  out["git_oid"] = f.git_oid ? nlohmann::json(*f.git_oid) : nlohmann::json(nullptr);
  out["log_oid"] = f.log_oid ? nlohmann::json(*f.log_oid) : nlohmann::json(nullptr);
  out["reason"] = f.reason;
  out["ref"] = f.ref.empty() ? f.repo : f.repo + ":" + f.ref;
  out["state"] = std::string(ref_agreement_state_name(f.state));
  return out;
}

ApiReply ref_agreement_reply(const std::vector<RefFinding>& findings) {
  nlohmann::json rendered = nlohmann::json::array();
  for (const RefFinding& f : findings) rendered.push_back(render_ref_finding(f));
  nlohmann::json body = {{"agree", findings.empty()}, {"findings", rendered}, {"format_version", 1}};
  return ApiReply{200, json_text(body)};
}

}  // namespace orvel
