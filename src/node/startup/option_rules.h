// The rules between options that the serving start-up checks, one function
// per start-up step, to be called at that step and in this order (all but
// the first after the HTTP server has bound its port):
//
//   before   check_rules_without_keys_file       (no option argument is --keys-file;
//   the bind                                      checked with the other pairing rules)
//   step 6   check_site_repo
//   step 8   keys_file_path                      (some option argument is --keys-file)
//            check_reviewer_assignment_rule, check_protected_refs_rule,
//            merge_queue_paths                   (queue_settings.h reads the CI command)
//   step 9   check_acl_rule
//   step 10  check_passkeys_rule
//   step 11  check_ssh_authorized_keys_rules, check_invite_binds_keys_rule,
//            check_accounts_file_rules           (the accounts loader's own two)
//   step 13  request_log_settings
//   step 14  rate_limit_settings
//   step 15  quota_settings
//   step 16  create_names
//
// check_every_rule runs them all, in that order, before the bind: a start
// that fails on its options creates nothing.
//
// `credentials` is whether --auth-file was given (an auth file with no user
// counts as given). The first rule that fails ends the start-up with its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/startup/node_options.h"

namespace orvel {

// A repository name the site can present, as its pages address it:
// `owner/name` with exactly one "/", each side non-empty, not beginning with
// ".", not ending in ".git", and made only of ASCII letters, digits, ".", "_"
// and "-". Otherwise "--site-repo: not a repository this node can present:
// {}; name it ..." Whether the repository exists is not checked.
Status<std::string> check_site_repo(std::string_view name);

// The options that only a node with a keys file reads (the review, protection,
// queue and journal policy, the batch and push limits, the workspace quota
// and the read-only browser): a node without the op log would start without
// them, so each is refused as "{} needs --keys-file: ...", in this order.
extern const std::vector<std::string_view> kOptionsOnlyAKeysFileReads;

// Without --keys-file: --require-scope, then --review-retention, then
// --hooks-file each need it; then each of kOptionsOnlyAKeysFileReads.
Status<std::string> check_rules_without_keys_file(OptionArgs options);

// The trusted-keys path: nothing when no option argument is --keys-file;
// "--keys-file needs a path" when its first occurrence is the last argument.
Result<std::optional<std::string>, std::string> keys_file_path(OptionArgs options);

// "review assignment policy needs --reviewers-file" when --reviewers-file has
// no value and --require-assignment, --require-review, --reviewer-conflict-graph
// or --protected-refs is given.
Status<std::string> check_reviewer_assignment_rule(OptionArgs options);

// "--require-review needs --protected-refs".
Status<std::string> check_protected_refs_rule(OptionArgs options);

// --ci-command and --queue-tree: both paths, or nothing; exactly one of them
// is "--ci-command and --queue-tree are needed together".
struct MergeQueuePaths {
  std::string ci_command;
  std::string queue_tree;
};
Result<std::optional<MergeQueuePaths>, std::string> merge_queue_paths(OptionArgs options);

// "--acl-file needs --auth-file: ..." when an ACL file is given without credentials.
Status<std::string> check_acl_rule(OptionArgs options, bool credentials);

// --ssh-shim needs --ssh-authorized-keys (the shim is named only in the lines
// written there); --ssh-authorized-keys needs --accounts-file, and with it
// --ssh-handoff.
Status<std::string> check_ssh_authorized_keys_rules(OptionArgs options);

// --invite-binds-keys needs --accounts-file (only a redeemed invite binds a
// key), and with it --keys-file.
Status<std::string> check_invite_binds_keys_rule(OptionArgs options);

// --passkeys needs --accounts-file: passkeys belong to accounts.
Status<std::string> check_passkeys_rule(OptionArgs options);

// With --accounts-file: --auth-file, then --acl-file.
Status<std::string> check_accounts_file_rules(OptionArgs options, bool credentials);

// Step 13: --request-log-max-bytes is parsed first; given without
// --request-log it is refused, as it would size nothing.
inline constexpr uint64_t kDefaultRequestLogMaxBytes = 33554432;
struct RequestLogSettings {
  std::optional<std::string> path;  // --request-log
  uint64_t max_bytes = kDefaultRequestLogMaxBytes;
};
Result<RequestLogSettings, std::string> request_log_settings(OptionArgs options, bool credentials);

// Step 14: requests per minute per user; 0 is off (an absent option).
struct RateLimitSettings {
  uint32_t api = 0;
  uint32_t git = 0;
};
Result<RateLimitSettings, std::string> rate_limit_settings(OptionArgs options, bool credentials);

// Step 15: per-user quotas; 0 is none (an absent option).
struct QuotaSettings {
  uint64_t push_bytes = 0;
  uint32_t workspaces = 0;
};
Result<QuotaSettings, std::string> quota_settings(OptionArgs options, bool credentials);

// Step 16: every option argument that follows an argument equal to --create,
// in order (a --create that is itself the name after --create is a name).
std::vector<std::string> create_names(OptionArgs options);

// Every rule above, in the order of the steps, for a start that checks them
// all before it creates anything: the first refusal, else success. The steps
// still check their own rule where they read the option. Each --create name
// must be one the repository layer accepts ("--create {}: not a repository
// name; ...") and end in ".git", as every served repository's does
// ("--create o/plain: a repository name ends in .git; name it o/plain.git").
Status<std::string> check_every_rule(OptionArgs options, bool credentials);

}  // namespace orvel
