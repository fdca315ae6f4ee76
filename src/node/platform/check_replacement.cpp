/*
 * Decides from the record already kept, not from the incoming op's own target, whether a check may
 * be overwritten. It passes an unlimited submitter, then a key with no record, then a matching
 * repository grant, and refuses whatever is left.
 */
#include "node/platform/check_replacement.h"

#include "node/platform/api_helpers.h"
#include "node/platform/decider_refusal.h"

namespace orvel {

std::optional<std::string> check_replacement_refusal(const MaterializedView& view, const op::RecordCheck& check,
                                                     const SubmitterGrants* grants) {
  // Node write is settled before the lookup, so both refusals below can name it as a grant the
  // submitter lacks.
  if (grants == nullptr || grants->may_write_node()) return std::nullopt;
  auto kept = view.checks.find(check_key(check.subject, check.name));
  if (kept == view.checks.end()) return std::nullopt;
  // A target such as "refs/heads/main" yields no repository, just like an absent target, and so
  // ends in the node refusal.
  const std::optional<std::string> repo =
      kept->second.target_ref ? repo_of_ref_key(*kept->second.target_ref) : std::nullopt;
  if (repo && grants->may_write_repository(*repo)) return std::nullopt;
  if (repo) {
    return refusal_text(RefusalCode::ChannelNotOwned,
                        "check " + check.name + " on this commit is kept for repository " + *repo +
                            "; replacing it needs write on " + *repo,
                        "record your outcome under another check name, or ask for write on " + *repo +
                            " (write on @node replaces it too)");
  }
  return refusal_text(RefusalCode::ChannelNotOwned,
                      "check " + check.name + " on this commit is kept for the node, not for a repository; replacing "
                      "it needs write on @node",
                      "record your outcome under another check name, or ask the operator for write on @node");
}

}  // namespace orvel
