/*
 * Decides which serving options may stand together, and turns some of them into the settings a
 * start uses. Each check reads the flat list of option arguments, keeps no state of its own and
 * returns its first refusal as text. has_option asks whether an option is in the list at all,
 * while option_value gives nothing for an option that is absent or has no value after it, so the
 * choice between them decides how a bare option is treated. check_every_rule runs the checks in
 * start-up order and drops the settings they build; the steps that need those settings ask for
 * them again.
 */
#include "node/startup/option_rules.h"

#include "common/git_names.h"
#include "node/repos/repo_names.h"

namespace orvel {

namespace {

// Copies the text into the error, so a refusal does not depend on the view it was made from.
Status<std::string> refuse(std::string_view text) { return Err(std::string(text)); }

}  // namespace

Status<std::string> check_site_repo(std::string_view name) {
  const std::string refusal = "--site-repo: not a repository this node can present: " + std::string(name);
  // The first slash divides the name. The npos test must come before the two substr calls, since
  // npos + 1 wraps to 0 and would take the whole name as the second piece. In "a/b/c" the second
  // piece is "b/c", which fails as a piece because of its slash.
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || !repo_name_piece_ok(name.substr(0, slash)) ||
      !repo_name_piece_ok(name.substr(slash + 1)))
    return Err(refusal + "; name it owner/name, as its pages are addressed");
  // Pages address a repository without its ".git": "o/a.git" would be the
  // repository o/a.git.git, which the pages never serve.
  std::string_view owner = name.substr(0, slash), repo = name.substr(slash + 1);
  // The suffix is taken off repeatedly so that the suggested name passes this same check:
  // "o/a.git.git" is answered with "o/a". Neither side can shrink to nothing, because a piece
  // beginning with "." has already been refused.
  if (owner.ends_with(".git") || repo.ends_with(".git")) {
    while (owner.ends_with(".git")) owner.remove_suffix(4);
    while (repo.ends_with(".git")) repo.remove_suffix(4);
    return Err(refusal + "; name it " + std::string(owner) + "/" + std::string(repo) +
               ", without .git, as its pages are addressed");
  }
  return Ok{};
}

// The order here is the order of refusal: with both --batch-limit and --journal given, the text
// names --journal. An option that only has an effect with a keys file belongs in this list, or a
// start without one accepts it silently.
const std::vector<std::string_view> kOptionsOnlyAKeysFileReads = {
    "--journal",        "--reviewers-file",     "--reviewer-conflict-graph", "--reviewer-conflict-distance",
    "--require-assignment", "--protected-refs", "--require-review",          "--review-adjudications",
    "--ci-command",     "--queue-tree",         "--queue-checkout-bytes", "--queue-job-uids", "--batch-limit",             "--push-ref-limit",
    "--repo-ref-limit", "--account-proposal-limit",  "--ref-state-limit",
    "--quota-workspaces", "--read-only-browser",
};

// Assumes the caller has found no --keys-file, as it does not look for one itself. has_option is
// used throughout, so an option left without a value is refused too.
Status<std::string> check_rules_without_keys_file(OptionArgs options) {
  if (has_option(options, "--require-scope")) return refuse("--require-scope needs --keys-file");
  if (has_option(options, "--review-retention")) return refuse("--review-retention needs --keys-file");
  if (has_option(options, "--hooks-file")) return refuse("--hooks-file needs --keys-file");
  for (std::string_view name : kOptionsOnlyAKeysFileReads) {
    if (has_option(options, name))
      return Err(std::string(name) + " needs --keys-file: a node without the op log would start without it");
  }
  return Ok{};
}

// Keeps three cases apart: absent gives success with nothing, present without a value is an error,
// and otherwise the path is returned. has_option must be asked first, because option_value alone
// gives nothing in both of the first two cases.
Result<std::optional<std::string>, std::string> keys_file_path(OptionArgs options) {
  if (!has_option(options, "--keys-file")) return std::optional<std::string>();
  std::optional<std::string> path = option_value(options, "--keys-file");
  if (!path) return Err(std::string("--keys-file needs a path"));
  return path;
}

// A reviewers file with a value settles the rule at once. Without it, --protected-refs counts only
// when it has a value, while the other three count by being present.
Status<std::string> check_reviewer_assignment_rule(OptionArgs options) {
  if (option_value(options, "--reviewers-file")) return Ok{};
  if (has_option(options, "--require-assignment") || has_option(options, "--require-review") ||
      has_option(options, "--reviewer-conflict-graph") || option_value(options, "--protected-refs"))
    return refuse("review assignment policy needs --reviewers-file");
  return Ok{};
}

Status<std::string> check_protected_refs_rule(OptionArgs options) {
  if (has_option(options, "--require-review") && !option_value(options, "--protected-refs"))
    return refuse("--require-review needs --protected-refs");
  return Ok{};
}

// The pair is compared first, so everything after it can test ci alone and know that tree agrees.
// The two queue options that depend on the pair are refused before the empty result is returned;
// after that return they would be ignored silently.
Result<std::optional<MergeQueuePaths>, std::string> merge_queue_paths(OptionArgs options) {
  std::optional<std::string> ci = option_value(options, "--ci-command");
  std::optional<std::string> tree = option_value(options, "--queue-tree");
  if (ci.has_value() != tree.has_value()) return Err(std::string("--ci-command and --queue-tree are needed together"));
  Result<std::optional<uint64_t>, std::string> checkout = number_option(options, kQueueCheckoutBytes);
  if (!checkout) return Err(std::move(checkout.error()));
  // This asks whether a number was given, not whether it is nonzero: the outer Result holds a
  // parse failure and the inner optional holds absence.
  if (*checkout && !ci) return Err(std::string("--queue-checkout-bytes needs --ci-command and --queue-tree"));
  if (option_value(options, "--queue-job-uids") && !ci)
    return Err(std::string("--queue-job-uids needs --ci-command and --queue-tree"));
  if (!ci) return std::optional<MergeQueuePaths>();
  // Both optionals hold a value here, since the comparison above refused one without the other and
  // the previous line returned when both were empty.
  return std::optional<MergeQueuePaths>(MergeQueuePaths{std::move(*ci), std::move(*tree)});
}

Status<std::string> check_acl_rule(OptionArgs options, bool credentials) {
  if (option_value(options, "--acl-file") && !credentials)
    return refuse("--acl-file needs --auth-file: authorization is per authenticated user");
  return Ok{};
}

// Without --ssh-authorized-keys only a stray --ssh-shim matters. With it, the accounts file is
// asked for before the handoff, so an operator missing both is told of the accounts file first.
Status<std::string> check_ssh_authorized_keys_rules(OptionArgs options) {
  if (!option_value(options, "--ssh-authorized-keys")) {
    if (option_value(options, "--ssh-shim"))
      return refuse("--ssh-shim needs --ssh-authorized-keys: the program is named only in the key lines it writes");
    return Ok{};
  }
  if (!option_value(options, "--accounts-file"))
    return refuse(
        "--ssh-authorized-keys needs --accounts-file: the keys it writes are registered through self-service");
  if (!option_value(options, "--ssh-handoff"))
    return refuse(
        "--ssh-authorized-keys needs --ssh-handoff: a forced command without one refuses pushes rather than running "
        "them unsequenced");
  return Ok{};
}

// The accounts file is asked for first, so the missing keys file is reported only once there are
// accounts whose invites could bind a key.
Status<std::string> check_invite_binds_keys_rule(OptionArgs options) {
  if (has_option(options, "--invite-binds-keys") && !option_value(options, "--accounts-file"))
    return refuse("--invite-binds-keys needs --accounts-file: only a redeemed invite binds a key");
  if (has_option(options, "--invite-binds-keys") && option_value(options, "--accounts-file") &&
      !option_value(options, "--keys-file"))
    return refuse(
        "--invite-binds-keys needs --keys-file: there is no trusted-keys file to bind a redeemed key into");
  return Ok{};
}

Status<std::string> check_passkeys_rule(OptionArgs options) {
  if (has_option(options, "--passkeys") && !option_value(options, "--accounts-file"))
    return refuse(
        "--passkeys needs --accounts-file: a passkey is enrolled to an account, and without self-service sign-in "
        "answers \"account self-service is not enabled on this node\"");
  return Ok{};
}

// Does nothing without an accounts file. This ties in with check_acl_rule: accounts need an ACL
// file, and an ACL file in turn needs credentials.
Status<std::string> check_accounts_file_rules(OptionArgs options, bool credentials) {
  if (!option_value(options, "--accounts-file")) return Ok{};
  if (!credentials)
    return refuse("--accounts-file needs --auth-file: an issued token is checked where every other credential is");
  if (!option_value(options, "--acl-file"))
    return refuse(
        "--accounts-file needs --acl-file: without a table to grade them against, an issued grant would be a grant "
        "to every repository");
  return Ok{};
}

// The size is parsed even when no log is asked for, so a malformed number is reported as such and
// not as a missing --request-log. With neither option the result has no path and the default size,
// and credentials are not needed.
Result<RequestLogSettings, std::string> request_log_settings(OptionArgs options, bool credentials) {
  RequestLogSettings out;
  Result<std::optional<uint64_t>, std::string> max = number_option(options, kRequestLogMaxBytes);
  if (!max) return Err(std::move(max.error()));
  out.max_bytes = max->value_or(kDefaultRequestLogMaxBytes);
  out.path = option_value(options, "--request-log");
  if (*max && !out.path) return Err(std::string("--request-log-max-bytes needs --request-log"));
  if (out.path && !credentials)
    return Err(std::string("--request-log needs --auth-file: the log attributes each request to a user"));
  return out;
}

Result<RateLimitSettings, std::string> rate_limit_settings(OptionArgs options, bool credentials) {
  Result<std::optional<uint64_t>, std::string> api = number_option(options, kRateLimitApi);
  if (!api) return Err(std::move(api.error()));
  Result<std::optional<uint64_t>, std::string> git = number_option(options, kRateLimitGit);
  if (!git) return Err(std::move(git.error()));
  // Both values are narrowed to 32 bits, which keeps them whole only while the ranges in
  // kRateLimitApi and kRateLimitGit stay at or below 4294967295. Widening those ranges means
  // widening RateLimitSettings too.
  RateLimitSettings out{static_cast<uint32_t>(api->value_or(0)), static_cast<uint32_t>(git->value_or(0))};
  // Tests the values and not their presence, so a limit of 0, which is off, does not ask for
  // credentials.
  if ((out.api != 0 || out.git != 0) && !credentials)
    return Err(std::string("--rate-limit-api/--rate-limit-git need --auth-file: the bucket is per user"));
  return out;
}

Result<QuotaSettings, std::string> quota_settings(OptionArgs options, bool credentials) {
  Result<std::optional<uint64_t>, std::string> push = number_option(options, kQuotaPushBytes);
  if (!push) return Err(std::move(push.error()));
  Result<std::optional<uint64_t>, std::string> workspaces = number_option(options, kQuotaWorkspaces);
  if (!workspaces) return Err(std::move(workspaces.error()));
  // Unlike the rate limits, this tests presence: a quota given as 0 still needs credentials,
  // although it limits nothing.
  if ((*push || *workspaces) && !credentials)
    return Err(std::string("--quota-push-bytes/--quota-workspaces need --auth-file: the quota is per user"));
  return QuotaSettings{push->value_or(0), static_cast<uint32_t>(workspaces->value_or(0))};
}

// Moves one argument at a time, not two, so a name that is itself "--create" also introduces the
// next one: "--create --create a" gives "--create" and "a". Writing i + 1 < size() avoids unsigned
// wrap on an empty list and drops a last --create with nothing after it.
std::vector<std::string> create_names(OptionArgs options) {
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == "--create") names.push_back(options[i + 1]);
  }
  return names;
}

// check_rules_without_keys_file is not called from here, so a caller has to run it as well. A
// --site-repo without a value passes over the first check, as option_value then gives nothing.
Status<std::string> check_every_rule(OptionArgs options, bool credentials) {
  if (std::optional<std::string> site = option_value(options, "--site-repo")) {
    if (Status<std::string> s = check_site_repo(*site); !s) return s;
  }
  Result<std::optional<std::string>, std::string> keys = keys_file_path(options);
  if (!keys) return Err(std::move(keys.error()));
  // The review and queue rules apply only with a keys file; without one their options are the
  // business of check_rules_without_keys_file. The test is for presence, so an empty path still
  // enters the block.
  if (*keys) {
    if (Status<std::string> s = check_reviewer_assignment_rule(options); !s) return s;
    if (Status<std::string> s = check_protected_refs_rule(options); !s) return s;
    if (Result<std::optional<MergeQueuePaths>, std::string> q = merge_queue_paths(options); !q)
      return Err(std::move(q.error()));
  }
  if (Status<std::string> s = check_acl_rule(options, credentials); !s) return s;
  if (Status<std::string> s = check_ssh_authorized_keys_rules(options); !s) return s;
  if (Status<std::string> s = check_invite_binds_keys_rule(options); !s) return s;
  if (Status<std::string> s = check_passkeys_rule(options); !s) return s;
  if (Status<std::string> s = check_accounts_file_rules(options, credentials); !s) return s;
  if (Result<RequestLogSettings, std::string> r = request_log_settings(options, credentials); !r)
    return Err(std::move(r.error()));
  if (Result<RateLimitSettings, std::string> r = rate_limit_settings(options, credentials); !r)
    return Err(std::move(r.error()));
  if (Result<QuotaSettings, std::string> r = quota_settings(options, credentials); !r)
    return Err(std::move(r.error()));
  // Names are checked in the order given and the first bad one ends the check. The full form is
  // validated before the suffix, so the advice to add ".git" is given only for a name that is
  // otherwise accepted.
  for (const std::string& name : create_names(options)) {
    if (!validate_repo_name("", name))
      return Err("--create " + name +
                 ": not a repository name; use owner/name.git, each part not beginning with \".\", without "
                 "\"..\", \"@\" or \"*\"");
    // The node serves and adopts only directories named *.git, as the API's
    // repository creation asks: a name without it would be made and never served.
    if (!name.ends_with(".git"))
      return Err("--create " + name + ": a repository name ends in .git; name it " + name + ".git");
  }
  return Ok{};
}

}  // namespace orvel
