#include "queue/git_speculator.h"

#include "common/utf8.h"
#include "queue/child_process.h"
#include "queue/queue_git.h"

namespace orvel {

SpeculationOutcome GitSpeculator::speculate(const std::string&, const std::string& state, const std::string& subject) {
  using O = SpeculationOutcome;
  // git checkout (2.39) does not take --end-of-options after --detach, so a
  // state that git would read as an option is refused here.
  if (!state.empty() && state.front() == '-')
    return O{O::Failed{"cannot detach at " + state + ": " + std::string(kOptionLikeRevision)}};
  // The worktree is known to be clean at `state` only right after this
  // speculator's own clean merge made it; otherwise it is checked out.
  const bool at_state = clean_head_ && *clean_head_ == state;
  clean_head_.reset();
  if (!at_state) {
    Result<std::string, std::string> checkout =
        run_queue_git(worktree_, {"checkout", "-q", "--detach", "--force", state});
    if (!checkout) return O{O::Failed{"cannot detach at " + state + ": " + checkout.error()}};
  }
  Result<std::string, std::string> merge = run_queue_git(
      worktree_, {"merge", "--no-ff", "-q", "-m", kSpeculativeMergePrefix + subject, "--end-of-options", subject});
  if (merge) {
    Result<std::string, std::string> head = run_queue_git(worktree_, {"rev-parse", "HEAD"});
    if (!head) return O{O::Failed{"merge left no head: " + head.error()}};
    std::string merged(trim_unicode_white_space(*head));
    clean_head_ = merged;
    return O{O::Merged{std::move(merged)}};
  }
  Result<std::string, std::string> merge_head =
      run_queue_git(worktree_, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"});
  (void)run_queue_git(worktree_, {"merge", "--abort"});
  if (merge_head) return O{O::Conflict{}};
  return O{O::Failed{"cannot merge " + subject + ": " + merge.error()}};
}

std::string fingerprint_of_diff(std::string_view diff) {
  std::string kept;
  while (!diff.empty()) {
    size_t nl = diff.find('\n');
    std::string_view line = diff.substr(0, nl);
    diff.remove_prefix(nl == std::string_view::npos ? diff.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool header = line.rfind("diff --git ", 0) == 0;
    bool edit = !line.empty() && (line[0] == '+' || line[0] == '-') && line.rfind("+++", 0) != 0 &&
                line.rfind("---", 0) != 0;
    if (header || edit) {
      kept.append(line);
      kept.push_back('\n');
    }
  }
  return digest_text(blake3_content_hash(kept));
}

std::string GitSpeculator::diff_fingerprint(const QueueEntry& entry) {
  auto key = std::make_pair(entry.base, entry.subject);
  if (auto it = fingerprints_.find(key); it != fingerprints_.end()) return it->second;
  Result<std::string, std::string> diff =
      run_queue_git(worktree_, {"diff", "--no-color", "-U0", "--end-of-options", entry.base, entry.subject, "--"});
  std::string fingerprint = diff ? fingerprint_of_diff(*diff)
                                 : digest_text(blake3_content_hash("unreadable:" + entry.base + ":" + entry.subject));
  fingerprints_.emplace(std::move(key), fingerprint);
  return fingerprint;
}

ContentHash GitSpeculator::state_id(const std::string& state) {
  std::optional<ContentHash> id = parse_git_oid(state);
  if (!id) fatal("speculative state `" + state + "` is not a git object id");
  return std::move(*id);
}

bool GitSpeculator::already_contains(const std::string& tip, const std::string& subject) {
  return run_queue_git(worktree_, {"merge-base", "--is-ancestor", "--end-of-options", subject, tip}).ok();
}

}  // namespace orvel
