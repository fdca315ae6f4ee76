/*
 * Works out which grants a request's caller must hold, without handling the request.
 * classify_api_request picks by method and target; a submitted op goes on to op_requirement, which
 * decodes the payload, and then to requirement_of, which chooses by op kind. Ops that name a
 * review only by id need the passed-in look-up to find the repository. Input that cannot be read
 * is not an error here: it turns into a requirement on the whole node.
 */
#include "node/api/api_classify.h"

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/api_helpers.h"
#include "node/platform/platform_state.h"
#include "view/op_decode.h"

namespace orvel {
namespace {

RequiredGrant node_at(GrantLevel level) { return RequiredGrant{GrantTarget::node(), level}; }

// When the repository is not known, the same level is asked on the node, so an op that names none
// still needs a grant.
RequiredGrant repo_or_node(const std::optional<std::string>& repo, GrantLevel level) {
  if (!repo) return node_at(level);
  return RequiredGrant{GrantTarget::repository(*repo), level};
}

// "team/app.git:refs/heads/main" -> "team/app"; nothing without a ':'.
std::optional<std::string> repo_of_target_ref(const std::optional<std::string>& ref) {
  if (!ref) return std::nullopt;
  return repo_of_ref_key(*ref);
}

// `reviews` may be an empty function; that counts as an unknown review. An id without a target
// ref, or a ref without a repository, ends at the node too, at the level passed in.
RequiredGrant review_requirement(const std::string& id, GrantLevel level, const ReviewTargetRef& reviews) {
  std::optional<std::string> ref = reviews ? reviews(id) : std::nullopt;
  return repo_or_node(repo_of_target_ref(ref), level);
}

// The visitor is compiled once for each op kind, and the branch is picked by type, so each branch
// may use members that only its own kinds have.
RequiredGrant requirement_of(const ViewOp& op, const ReviewTargetRef& reviews) {
  constexpr GrantLevel write = GrantLevel::Write, read = GrantLevel::Read;
  return std::visit(
      [&](const auto& k) -> RequiredGrant {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, op::SetWorkspaceHead> || std::is_same_v<K, op::DeleteWorkspace> ||
                      std::is_same_v<K, op::CreateChange> || std::is_same_v<K, op::CheckpointChange> ||
                      std::is_same_v<K, op::ArchiveChange>) {
          return repo_or_node(owner_repo_of(k.workspace), write);
        } else if constexpr (std::is_same_v<K, op::SetRef> || std::is_same_v<K, op::DeleteRef> ||
                             std::is_same_v<K, op::Submit>) {
          return repo_or_node(repo_of_ref_key(k.name), write);
        } else if constexpr (std::is_same_v<K, op::RequestReview> || std::is_same_v<K, op::RecordCheck>) {
          // These kinds carry the target ref themselves, so no review look-up is made.
          return repo_or_node(repo_of_target_ref(k.target_ref), write);
        } else if constexpr (std::is_same_v<K, op::AssignReviewers> || std::is_same_v<K, op::ArchiveReview> ||
                             std::is_same_v<K, op::SlashApproval>) {
          return review_requirement(k.id, write, reviews);
        } else if constexpr (std::is_same_v<K, op::PostVerdict> || std::is_same_v<K, op::PostComment> ||
                             std::is_same_v<K, op::ViewedReview>) {
          // Taking part in a review asks only read on its repository, while the kinds in the
          // branch above, which change the review's state or setup, ask write.
          return review_requirement(k.id, read, reviews);
        } else if constexpr (std::is_same_v<K, op::RecordProvenance>) {
          return repo_or_node(owner_repo_of(k.subject), write);
        } else if constexpr (std::is_same_v<K, op::Vouch> || std::is_same_v<K, op::WithdrawVouch> ||
                             std::is_same_v<K, op::CountersignSnapshot>) {
          return node_at(read);
        } else {
          // This keeps the list of kinds complete: a kind added to ViewOp but to no branch stops
          // the build here, instead of silently getting node write.
          static_assert(std::is_same_v<K, op::BindKey> || std::is_same_v<K, op::RevokeKey> ||
                        std::is_same_v<K, op::RecordRefSnapshot>);
          return node_at(write);
        }
      },
      op.kind);
}

// Only `payload_hex` is read from the envelope; channel and signature play no part in the
// requirement. Each step that fails, from a non-object envelope to a payload that does not decode,
// gives node write.
RequiredGrant op_requirement(const nlohmann::json& envelope, const ReviewTargetRef& reviews) {
  if (!envelope.is_object()) return node_at(GrantLevel::Write);
  auto it = envelope.find("payload_hex");
  if (it == envelope.end() || !it->is_string()) return node_at(GrantLevel::Write);
  // get_ref throws on a value that is not a string, so the is_string test must come first.
  std::optional<std::string> payload = hex_decode(it->get_ref<const std::string&>());
  if (!payload) return node_at(GrantLevel::Write);
  Result<ViewOp, ViewError> op = decode_view_op(*payload);
  if (!op) return node_at(GrantLevel::Write);
  return requirement_of(*op, reviews);
}

// The `false` turns exceptions off: bad JSON comes back as a discarded value, for which
// is_object() is false, so callers that test for an object need no separate check.
nlohmann::json parse_or_discarded(std::string_view body) {
  return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

// Write (or own) on the body's `repo` text without ".git"; on @node when the
// body is not JSON or `repo` is not a text.
RequiredGrant body_repo_requirement(std::string_view body, GrantLevel level) {
  nlohmann::json parsed = parse_or_discarded(body);
  if (parsed.is_object()) {
    auto it = parsed.find("repo");
    if (it != parsed.end() && it->is_string()) {
      // With the suffix gone, "team/app.git" and "team/app" ask for a grant on the same
      // repository.
      return RequiredGrant{GrantTarget::repository(strip_git_suffix(it->get_ref<const std::string&>())), level};
    }
  }
  return node_at(level);
}

using Grants = std::vector<RequiredGrant>;

}  // namespace

ReviewTargetRef review_target_lookup(const PlatformState& platform) {
  // The look-up holds its own share of the cell, so the cell stays alive as long as the look-up
  // does.
  std::shared_ptr<ViewCell> cell = platform.cells.view;
  return [cell](std::string_view id) -> std::optional<std::string> {
    // The guard lasts for one call only. Two look-ups for the same batch can therefore see
    // different states of the view.
    ViewCell::Guard guard = cell->lock();
    const auto& reviews = guard.view().reviews;
    auto it = reviews.find(std::string(id));
    if (it == reviews.end()) return std::nullopt;
    return it->second.target_ref;
  };
}

ReviewTargetRef visible_review_lookup(ReviewTargetRef all, const GrantTable& grants, std::string user,
                                      std::set<std::string, std::less<>>& hidden) {
  return [all = std::move(all), &grants, user = std::move(user), &hidden](std::string_view id) -> std::optional<std::string> {
    // The inner look-up has finished before the grants are consulted, so an id it does not know is
    // never added to `hidden`.
    std::optional<std::string> ref = all(id);
    if (!ref) return std::nullopt;
    std::optional<std::string> repo = repo_of_ref_key(*ref);
    // A ref that names no repository passes through unchanged; review_requirement then finds no
    // repository either and asks for the node.
    if (repo && !acl_allows(grants, user, GrantTarget::repository(*repo), GrantLevel::Read)) {
      // The caller gets the same answer for a hidden id as for an unknown one, so this set is the
      // only place where the two can be told apart.
      hidden.emplace(id);
      return std::nullopt;
    }
    return ref;
  };
}

std::vector<RequiredGrant> required_grants_of_op(const nlohmann::json& envelope, const ReviewTargetRef& reviews) {
  return {op_requirement(envelope, reviews)};
}

std::vector<RequiredGrant> required_grants_of_op(const nlohmann::json& envelope, const PlatformState& platform) {
  return required_grants_of_op(envelope, review_target_lookup(platform));
}

// A batch of two SetRef ops on team/app followed by a Vouch gives two requirements: write on
// team/app, then read on the node. An element that cannot be read adds node write and does not
// stop the loop.
std::vector<RequiredGrant> required_grants_of_batch(std::string_view body, const ReviewTargetRef& reviews) {
  nlohmann::json parsed = parse_or_discarded(body);
  if (!parsed.is_object()) return {node_at(GrantLevel::Write)};
  auto ops = parsed.find("ops");
  if (ops == parsed.end() || !ops->is_array()) return {node_at(GrantLevel::Write)};
  Grants merged;
  for (const nlohmann::json& element : *ops) {
    RequiredGrant one = op_requirement(element, reviews);
    if (std::find(merged.begin(), merged.end(), one) == merged.end()) merged.push_back(std::move(one));
  }
  // An empty list would mean that no grant is needed, so a batch without ops must not return one.
  if (merged.empty()) merged.push_back(node_at(GrantLevel::Write));
  return merged;
}

// An empty list and nullopt mean different things: the first is an endpoint that needs no grant,
// the second no endpoint at all. Keep both this table and the one in the header in step when
// adding a target.
std::optional<std::vector<RequiredGrant>> classify_api_request(std::string_view method, std::string_view target,
                                                               std::string_view body, const ReviewTargetRef& reviews) {
  if (method == "GET") {
    if (target.starts_with("/api/log")) return Grants{node_at(GrantLevel::Auditor)};
    if (target.starts_with("/api/view") || target.starts_with("/api/reviews")) return Grants{};
    if (target == "/api/repos") return Grants{};
    if (target == "/api/ref-agreement" || target == "/api/accounts") return Grants{node_at(GrantLevel::Auditor)};
    // Each GET is settled inside this block, so a GET on a POST target such as /api/submit names
    // no endpoint.
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  if (target == "/api/repo") return Grants{node_at(GrantLevel::Write)};
  if (target == "/api/submit") {
    nlohmann::json parsed = parse_or_discarded(body);
    // JSON that is not an object, such as [1], passes this test and gets the same node write from
    // op_requirement.
    if (parsed.is_discarded()) return Grants{node_at(GrantLevel::Write)};
    return required_grants_of_op(parsed, reviews);
  }
  if (target == "/api/submit-batch") return required_grants_of_batch(body, reviews);
  if (target == "/api/appeal" || target == "/api/prepare") return Grants{};
  if (target == "/api/workspace" || target == "/api/workspace/archive") {
    return Grants{body_repo_requirement(body, GrantLevel::Write)};
  }
  if (target == "/api/queue/run") return Grants{body_repo_requirement(body, GrantLevel::Own)};
  if (target == "/api/accounts/invite" || target == "/api/accounts/revoke" ||
      target == "/api/accounts/request/grant" || target == "/api/accounts/request/decline") {
    return Grants{node_at(GrantLevel::Write)};
  }
  if (target == "/api/accounts/redeem" || target == "/api/accounts/passkey" ||
      target == "/api/accounts/passkey/remove") {
    return Grants{};
  }
  return std::nullopt;
}

}  // namespace orvel
