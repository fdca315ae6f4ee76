/*
 * Picks reviewers for a review and lands the choice as a node-signed op. assign_reviewers reads
 * the pool, has reached_operators walk the conflict graph outward from the author's operator, and
 * drops pool entries that are too close or lack a grant. What is left goes to draw_reviewers with
 * a seed from assignment_seed, and the names are returned only once the op has landed. The graph
 * walk, the seed and the draw depend on their arguments alone, so equal inputs give equal results.
 */
#include "node/governance/reviewer_assignment.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "node/access/grant_table.h"
#include "node/governance/operator_files.h"
#include "node/platform/api_helpers.h"
#include "node/platform/node_ops.h"
#include "oplog/channel.h"

namespace orvel {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint64_t kBeforeEpochSeed = 0x9e3779b97f4a7c15ULL;

// The entries of a pool or graph file: trimmed, neither empty nor comments.
std::vector<FileLine> entry_lines(std::string_view text) {
  std::vector<FileLine> out;
  // Filtering comes after the split, so a kept line still carries the number it was given there,
  // and error messages can point at it despite skipped lines.
  for (FileLine line : split_file_lines(text)) {
    line.text = trim_unicode_white_space(line.text);
    if (line.text.empty() || line.text.front() == '#') continue;
    out.push_back(line);
  }
  return out;
}

Result<std::string, std::string> read_utf8(const std::filesystem::path& path) {
  Result<std::string, std::string> text = read_operator_file(path);
  if (!text) return text;
  if (!utf8_valid(*text)) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Where a review's reviewers act, and the grants that say who may: none on
// a node without an ACL.
struct ReviewReach {
  std::shared_ptr<const GrantTable> grants;
  GrantTarget target;  // the repository of the review's target ref; the node for a review without one
  std::string name;    // the target as a message names it
};

// An empty result means no grant table is in force, and the caller then skips the grant check
// altogether. Takes the view lock itself.
std::optional<ReviewReach> review_reach(const PlatformState& platform, std::string_view review_id) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
      platform.cells.clock->wall_now().time_since_epoch());
  // A clock before the epoch is read as 0; casting the negative count to unsigned would give a
  // time far in the future instead.
  const uint64_t now = since_epoch.count() <= 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
  std::shared_ptr<const GrantTable> grants = platform.cells.grant_source->grants_in_force(now);
  if (!grants) return std::nullopt;
  std::optional<std::string> repo;
  {
    // The inner block releases the view lock before the result is built. A review that the view
    // does not hold is treated like one without a target ref, so its reviewers need a grant on the
    // node.
    ViewCell::Guard guard = platform.cells.view->lock();
    const auto& reviews = guard.view().reviews;
    if (auto it = reviews.find(std::string(review_id)); it != reviews.end() && it->second.target_ref) {
      repo = repo_of_ref_key(*it->second.target_ref);
    }
  }
  if (!repo) return ReviewReach{std::move(grants), GrantTarget::node(), "this node"};
  return ReviewReach{std::move(grants), GrantTarget::repository(*repo), *repo};
}

}  // namespace

// Breadth-first search, so an operator is first met at its shortest distance from the author. With
// edges "a b" and "b c", author a and distance 1, b is reached at depth 1 and not expanded, so the
// result is a and b; distance 2 adds c. Distance 0 gives the author alone. A malformed line fails
// the whole graph, even if it lies far from the author.
Result<std::set<std::string>, std::string> reached_operators(std::string_view graph_text,
                                                             std::string_view author_operator, uint64_t distance) {
  std::map<std::string, std::set<std::string>> graph;
  for (const FileLine& line : entry_lines(graph_text)) {
    std::vector<std::string_view> tokens = split_unicode_white_space(line.text);
    if (tokens.size() != 2) {
      return Err("reviewer conflict graph line " + std::to_string(line.number) +
                 " must be '<operator> <operator>'");
    }
    if (tokens[0].find('/') != std::string_view::npos || tokens[1].find('/') != std::string_view::npos) {
      return Err("reviewer conflict graph line " + std::to_string(line.number) +
                 " must name operators, not operator/agent channels");
    }
    graph[std::string(tokens[0])].insert(std::string(tokens[1]));
    graph[std::string(tokens[1])].insert(std::string(tokens[0]));
  }
  std::set<std::string> reached{std::string(author_operator)};
  std::deque<std::pair<std::string, uint64_t>> queue{{std::string(author_operator), 0}};
  while (!queue.empty()) {
    // Moved into a local pair first, because pop_front destroys the element.
    auto [name, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth == distance) continue;
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const std::string& neighbour : it->second) {
      // Queueing only names that are new to the set keeps cycles and repeated edges from looping.
      if (reached.insert(neighbour).second) queue.emplace_back(neighbour, depth + 1);
    }
  }
  return reached;
}

uint64_t assignment_seed(std::string_view review_id, std::chrono::system_clock::time_point now) {
  uint64_t h = kFnvOffset;
  // Reading bytes as unsigned keeps those above 0x7F from being sign-extended into the upper bits
  // of the hash.
  for (unsigned char byte : review_id) {
    h ^= byte;
    h *= kFnvPrime;
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const uint64_t t = since_epoch.count() < 0 ? kBeforeEpochSeed : (static_cast<uint64_t>(since_epoch.count()) | 1);
  return h ^ t;
}

std::vector<std::string> draw_reviewers(std::vector<std::string> eligible, uint64_t seed,
                                        std::set<std::string> used) {
  std::vector<std::string> chosen;
  uint64_t x = seed;
  size_t k = 0;
  size_t remaining = eligible.size();
  // Positions before k are used up, and j falls in the remaining tail. Take a/1, a/2, b: if x % 3
  // is 2, b is swapped to the front and chosen; if x % 2 is then 0, a/2 follows and the draw ends.
  while (chosen.size() < 2 && remaining > 0) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t j = k + static_cast<size_t>(x % remaining);
    std::swap(eligible[k], eligible[j]);
    // An entry whose operator is already used still consumes a step, so the loop ends even when
    // one operator fills the list. Repeated pool lines raise an operator's odds but cannot get it
    // chosen twice.
    if (used.insert(std::string(operator_of_channel(eligible[k]))).second) chosen.push_back(eligible[k]);
    ++k;
    --remaining;
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

Result<std::vector<std::string>, std::string> assign_reviewers(const PlatformState& platform,
                                                               std::string_view review_id,
                                                               std::string_view author_channel,
                                                               const WallClock& clock) {
  if (!platform.reviewers_file) return Err(std::string("no reviewer pool configured"));
  Result<std::string, std::string> pool = read_utf8(*platform.reviewers_file);
  if (!pool) return Err("read reviewer pool: " + pool.error());
  const std::string author_operator(operator_of_channel(author_channel));

  // Without a conflict graph the set holds just the author's operator, so the pool filter below
  // works the same way in both cases.
  std::set<std::string> reached{author_operator};
  if (platform.reviewer_conflict_graph) {
    Result<std::string, std::string> graph = read_utf8(platform.reviewer_conflict_graph->path);
    if (!graph) return Err("read reviewer conflict graph: " + graph.error());
    Result<std::set<std::string>, std::string> found =
        reached_operators(*graph, author_operator, platform.reviewer_conflict_graph->distance);
    if (!found) return Err(std::move(found.error()));
    reached = std::move(*found);
  }

  // Under an ACL only a pool member who may act on the review (open it and
  // post a verdict there) is drawn: one drawn without a grant could never
  // complete it. The draw is recorded in the op it lands, so a later edit
  // of the ACL changes later draws only.
  const std::optional<ReviewReach> reach = review_reach(platform, review_id);
  std::vector<std::string> eligible;
  bool ungranted = false;
  for (const FileLine& line : entry_lines(*pool)) {
    // Conflicts are tested before grants, so ungranted is set only when an entry far enough from
    // the author failed on its grant. The error then mentions the ACL only where it mattered.
    if (reached.count(std::string(operator_of_channel(line.text)))) continue;
    if (reach && !channel_holds_grant(*reach->grants, line.text, reach->target, GrantLevel::Read)) {
      ungranted = true;
      continue;
    }
    eligible.emplace_back(line.text);
  }
  if (eligible.empty()) {
    std::string message = "reviewer pool has nobody outside the configured conflict distance from " + author_operator;
    if (ungranted) message += " whom the ACL lets review on " + reach->name;
    return Err(std::move(message));
  }
  // The given clock is read here, for the seed only; the grants were looked up with the platform's
  // own clock.
  std::vector<std::string> chosen =
      draw_reviewers(std::move(eligible), assignment_seed(review_id, clock()), {author_operator});

  // The op gets a copy of chosen, which is returned below only if the op landed; a refusal yields
  // the error and no names.
  ViewOp op = node_view_op(op::AssignReviewers{std::string(review_id), chosen}, current_op_scope(platform),
                           std::nullopt);
  Result<LandedOp, std::string> landed = sequence_node_op(platform, kAssignChannel, op);
  if (!landed) return Err(std::move(landed.error()));
  return chosen;
}

Result<std::vector<std::string>, std::string> assign_reviewers(const PlatformState& platform,
                                                               std::string_view review_id,
                                                               std::string_view author_channel) {
  return assign_reviewers(platform, review_id, author_channel, [] { return std::chrono::system_clock::now(); });
}

}  // namespace orvel
