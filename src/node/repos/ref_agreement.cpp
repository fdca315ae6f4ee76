#include "node/repos/ref_agreement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/git_names.h"
#include "common/hex.h"
#include "common/unique_fd.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/platform/platform_cells.h"
#include "node/repos/git_child.h"
#include "node/repos/git_ref_files.h"
#include "node/repos/git_symbolic_ref.h"
#include "node/repos/history_order.h"
#include "node/repos/history_order_keeper.h"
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

namespace {

enum class IndexAnswer : uint8_t { Named, NotNamed, Unreadable };

// Whether the pack index at `path` names the object `id` (raw bytes): the
// index alone is read (its fan-out table and sorted names, version 1 or 2),
// never the pack, so a pack git cannot open is still seen to hold it. An
// index too short for the names its fan-out table counts, or of a version
// git does not write, is Unreadable: it proves nothing either way.
IndexAnswer pack_index_names(const std::string& path, std::string_view id) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) return IndexAnswer::Unreadable;
  auto read_at = [&](uint64_t at, void* into, size_t size) {
    return ::pread(fd.get(), into, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
  };
  auto be32 = [](const unsigned char* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  };
  unsigned char head[8];
  if (!read_at(0, head, sizeof head)) return IndexAnswer::Unreadable;
  const bool v2 = head[0] == 0xff && head[1] == 't' && head[2] == 'O' && head[3] == 'c';
  if (v2 && be32(head + 4) != 2) return IndexAnswer::Unreadable;
  const uint64_t fanout_at = v2 ? 8 : 0;
  const uint64_t names_at = fanout_at + 256 * 4;
  const uint64_t stride = v2 ? id.size() : id.size() + 4;  // version 1: a 4-byte offset before each name
  const uint64_t skip = v2 ? 0 : 4;
  unsigned char bound[4];
  if (!read_at(fanout_at + 255 * 4, bound, 4)) return IndexAnswer::Unreadable;
  const uint64_t count = be32(bound);
  // Names, then (version 2) a checksum and an offset each, then the two
  // trailing checksums.
  const uint64_t least = names_at + count * stride + (v2 ? count * 8 : 0) + 2 * id.size();
  if (static_cast<uint64_t>(st.st_size) < least) return IndexAnswer::Unreadable;
  const unsigned first = static_cast<unsigned char>(id[0]);
  uint32_t low = 0;
  if (first > 0) {
    if (!read_at(fanout_at + (first - 1) * 4, bound, 4)) return IndexAnswer::Unreadable;
    low = be32(bound);
  }
  if (!read_at(fanout_at + first * 4, bound, 4)) return IndexAnswer::Unreadable;
  uint32_t high = be32(bound);
  if (low > high || high > count) return IndexAnswer::Unreadable;
  std::string name(id.size(), '\0');
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (!read_at(names_at + mid * stride + skip, name.data(), name.size())) return IndexAnswer::Unreadable;
    const int order = name.compare(id);
    if (order == 0) return IndexAnswer::Named;
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return IndexAnswer::NotNamed;
}

// Why git cannot be taken at its word that it lacks the object `hex`: the
// repository's object store holds it all the same (its loose file, or a
// pack index naming it), or a pack index that cannot be read might, in the
// repository's object directory or one it borrows from
// (objects/info/alternates). Nothing when the store proves it absent.
std::optional<std::string> stored_but_unread(const std::string& repo_path, const std::string& hex) {
  namespace fs = std::filesystem;
  const std::optional<std::string> id = hex_decode(hex);
  if (!id || id->empty()) return std::nullopt;
  std::vector<fs::path> dirs = {fs::path(repo_path) / "objects"};
  if (std::ifstream alternates(dirs.front() / "info" / "alternates"); alternates) {
    for (std::string line; std::getline(alternates, line);) {
      if (line.empty() || line[0] == '#') continue;
      const fs::path dir(line);
      dirs.push_back(dir.is_absolute() ? dir : dirs.front() / dir);
    }
  }
  std::optional<std::string> unread_index;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    const fs::path loose = dir / hex.substr(0, 2) / hex.substr(2);
    if (fs::exists(loose, ec)) return "its object file " + loose.string() + " is there";
    for (fs::directory_iterator it(dir / "pack", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".idx") continue;
      switch (pack_index_names(it->path().string(), *id)) {
        case IndexAnswer::Named: return "the pack index " + it->path().filename().string() + " names it";
        case IndexAnswer::Unreadable:
          if (!unread_index) unread_index = "the pack index " + it->path().filename().string() + " cannot be read";
          break;
        case IndexAnswer::NotNamed: break;
      }
    }
  }
  return unread_index;
}

}  // namespace

Result<ObjectHoldings, std::string> object_holdings(const std::string& repo_path, const std::set<std::string>& hexes) {
  ObjectHoldings out;
  if (hexes.empty()) return out;
  std::string input;
  for (const std::string& hex : hexes) input += hex + "\n";
  GitCommand command = git_in_repository(repo_path, {"cat-file", "--batch-check=%(objectname)"},
                                         ChildStream::Capture, ChildStream::Capture);
  command.in = ChildStream::Capture;
  Result<GitRun, IoError> run = run_git_child(command, input);
  if (!run) return Err(run.error().text());
  const std::string complaint(trim_unicode_white_space(utf8_lossy(run->err)));
  if (run->exit_code != 0) {
    return Err("git cat-file exited with status " + std::to_string(run->exit_code) + ": " + complaint);
  }
  std::string_view rest(run->out);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // "<id>" for an object it holds, "<id> missing" for one it does not.
    if (hexes.count(std::string(line))) out.held.emplace(line);
  }
  // "missing" is also what git answers for an object it cannot read (a pack
  // cut short: "packfile ... does not match index"; a damaged loose file):
  // an object is absent only when the repository's object store proves it.
  // git's first complaint, if any, says why it could not read it.
  const std::string first_complaint = complaint.substr(0, complaint.find('\n'));
  for (const std::string& hex : hexes) {
    if (out.held.count(hex)) continue;
    if (std::optional<std::string> where = stored_but_unread(repo_path, hex)) {
      out.unreadable.emplace(hex, first_complaint.empty() ? "git could not read it, though " + *where
                                                          : "git could not read it: " + first_complaint + "; " + *where);
    }
  }
  return out;
}

Result<std::set<std::string>, std::string> objects_held(const std::string& repo_path,
                                                        const std::set<std::string>& hexes) {
  Result<ObjectHoldings, std::string> holdings = object_holdings(repo_path, hexes);
  if (!holdings) return Err(std::move(holdings.error()));
  return std::move(holdings->held);
}

std::set<std::string> objects_present(const std::string& repo_path, const std::set<std::string>& hexes) {
  Result<std::set<std::string>, std::string> held = objects_held(repo_path, hexes);
  return held ? std::move(*held) : std::set<std::string>{};
}

namespace {

// How long before the deadline of a bounded check it stops waiting for a
// history walk, leaving the rest of its work time to end.
constexpr std::chrono::seconds kWalkMargin{1};

// The start of every history_unreadable reason.
constexpr std::string_view kHistoryUnreadable = "git cannot read the history between the log's commit and git's: ";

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
    return {repo, ref, std::string(kHistoryUnreadable) + order.error(), log_hex, git_hex,
            RefAgreementState::HistoryUnreadable};
  }
  switch (order->order) {
    case HistoryOrder::SecondBeforeFirst:
      return {repo, ref, "git is behind a commit it already has", log_hex, git_hex, RefAgreementState::GitBehind};
    case HistoryOrder::FirstBeforeSecond:
      return {repo, ref, "git is ahead of the log: its commit descends from the log's", log_hex, git_hex,
              RefAgreementState::GitAhead};
    case HistoryOrder::Unreadable:
      return {repo, ref,
              std::string(kHistoryUnreadable) + "the object " + order->unreadable + " is missing or damaged" +
                  (order->why.empty() ? "" : " (" + order->why + ")"),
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
    // Which log values git holds; one it answers for but cannot read, or
    // when it cannot be asked at all, is no proof that git lacks it.
    const Result<ObjectHoldings, std::string> holdings = object_holdings(repo_path, asked);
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
      if (!holdings) {
        findings.push_back({repo, ref,
                            std::string(kHistoryUnreadable) + "git could not be asked whether it holds the log's commit: " +
                                holdings.error(),
                            log_hex, git_hex, RefAgreementState::HistoryUnreadable});
        continue;
      }
      if (auto unread = holdings->unreadable.find(*log_hex); unread != holdings->unreadable.end()) {
        findings.push_back({repo, ref,
                            std::string(kHistoryUnreadable) + "the log's commit " + *log_hex + " is damaged (" +
                                unread->second + ")",
                            log_hex, git_hex, RefAgreementState::HistoryUnreadable});
        continue;
      }
      if (!holdings->held.count(*log_hex)) {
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
      // A check bounded in time waits for the walk until shortly before its
      // deadline; the walk goes on for the next check (history_order_keeper.h).
      std::optional<std::chrono::steady_clock::time_point> wait_until;
      if (const GitDeadlineScope* scope = GitDeadlineScope::current()) wait_until = scope->deadline() - kWalkMargin;
      Result<std::vector<std::optional<HistoryOrderAnswer>>, std::string> orders =
          kept_history_order(repo_path, pairs, wait_until);
      for (size_t k = 0; k < to_order.size(); ++k) {
        RefFinding& finding = findings[to_order[k].finding];
        if (orders && !(*orders)[k]) {
          finding = {repo, finding.ref,
                     "git is still reading the history between the log's commit and git's (a long history); the "
                     "walk goes on, and a later check gives its answer",
                     to_order[k].log_hex, to_order[k].git_hex, RefAgreementState::Unreadable};
          continue;
        }
        const Result<HistoryOrderAnswer, std::string> order =
            orders ? Result<HistoryOrderAnswer, std::string>(*(*orders)[k])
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
