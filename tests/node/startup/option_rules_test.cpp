// The rules between options that later start-up steps check, each step's
// function with its texts and the order of its own rules.
#include "node/startup/option_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "node/startup/queue_settings.h"
#include "queue/differential_command.h"
#include "queue/git_speculator.h"

namespace orvel {
namespace {

using Args = std::vector<std::string>;

// Stands for success in the case tables, so that one string column can hold both results. The
// parentheses keep it unlike the error texts, which begin with an option or a plain word.
const std::string kAccepted = "(accepted)";

// Flattens a Result to one comparable string. It is a template because the rule functions return
// different value types; the value itself is dropped, so tests that care about it dereference the
// Result instead.
template <class T>
std::string outcome(const Result<T, std::string>& r) {
  return r.ok() ? kAccepted : r.error();
}

// The error repeats the rejected name unescaped, even with a line break in it. For a name with
// .git, the suggestion is built by dropping the suffix from the owner as well as the name, and
// repeatedly: acme.git/site and acme/site.git.git both lead to acme/site.
TEST(OptionRules, SiteRepoNames) {
  // The last name shows that only an ending of exactly .git is refused; .gitx is an ordinary part
  // of a name.
  for (const char* good : {"acme/site", "a/b", "A-1_b.c/x.y-z_9", "acme/site.gitx"})
    EXPECT_TRUE(check_site_repo(good).ok()) << good;
  // Covers a missing or empty part, a part that starts with a dot, a second slash, and characters
  // other than ASCII letters, digits, dot, dash and underscore.
  for (const char* bad : {"acme", "acme/", "/site", ".a/b", "a/.b", "a/b/c", "a /b", "a/b c", "", "/", "a//b",
                          "a/b\n", "caf\xc3\xa9/x", "a\\b/c", ".."})
    EXPECT_EQ(outcome(check_site_repo(bad)), "--site-repo: not a repository this node can present: " +
                                                 std::string(bad) + "; name it owner/name, as its pages are addressed")
        << bad;
  // Pages address a repository without its ".git": the name with it would be
  // another repository, which no page serves.
  for (const char* named : {"acme/site.git", "acme.git/site", "acme/site.git.git"})
    EXPECT_EQ(outcome(check_site_repo(named)), "--site-repo: not a repository this node can present: " +
                                                   std::string(named) + "; name it acme/site, without .git, as its "
                                                                        "pages are addressed")
        << named;
}

TEST(OptionRules, WithoutKeysFileInOrder) {
  // Rows with several options list them in another order than the rules run. With --hooks-file
  // first and --require-scope last, the error still names --require-scope, so precedence comes
  // from the rules and not from the command line.
  const std::pair<Args, std::string> cases[] = {
      {{}, kAccepted},
      {{"--require-scope"}, "--require-scope needs --keys-file"},
      {{"--review-retention", "3"}, "--review-retention needs --keys-file"},
      {{"--hooks-file", "h"}, "--hooks-file needs --keys-file"},
      {{"--hooks-file", "h", "--review-retention", "3", "--require-scope"}, "--require-scope needs --keys-file"},
      {{"--hooks-file", "h", "--review-retention", "3"}, "--review-retention needs --keys-file"},
      // The three come before the options only the keys block reads.
      {{"--journal", "j", "--hooks-file", "h"}, "--hooks-file needs --keys-file"},
      {{"--journal", "j", "--reviewers-file", "r", "--require-assignment", "--protected-refs", "p", "--require-review",
        "--review-adjudications", "a", "--ci-command", "c"},
       "--journal needs --keys-file: a node without the op log would start without it"},
      {{"--passkeys", "--behind-tls-proxy", "--site-repo", "a/b", "--api-body-limit", "5"}, kAccepted},
  };
  for (const auto& [options, text] : cases) EXPECT_EQ(outcome(check_rules_without_keys_file(options)), text);
}

// Each option that only a node with the op log reads is refused on its own
// without --keys-file: a node started with --protected-refs and
// --require-review but no keys file would otherwise take any push to the
// protected branch.
TEST(OptionRules, EveryOptionOnlyAKeysFileReadsIsRefusedWithoutOne) {
  // The second column is the option the error must name. Where a row gives two options, it also
  // fixes which is reported: --protected-refs before --require-review, --ci-command before
  // --queue-tree.
  const std::pair<Args, std::string> cases[] = {
      {{"--journal", "j"}, "--journal"},
      {{"--reviewers-file", "r"}, "--reviewers-file"},
      {{"--reviewer-conflict-graph", "g", "--reviewer-conflict-distance", "2"}, "--reviewer-conflict-graph"},
      {{"--reviewer-conflict-distance", "2"}, "--reviewer-conflict-distance"},
      {{"--require-assignment"}, "--require-assignment"},
      {{"--protected-refs", "p", "--require-review"}, "--protected-refs"},
      {{"--require-review"}, "--require-review"},
      {{"--review-adjudications", "a"}, "--review-adjudications"},
      {{"--ci-command", "c", "--queue-tree", "q"}, "--ci-command"},
      {{"--queue-tree", "q"}, "--queue-tree"},
      {{"--queue-checkout-bytes", "4096"}, "--queue-checkout-bytes"},
      {{"--batch-limit", "5"}, "--batch-limit"},
      {{"--push-ref-limit", "5"}, "--push-ref-limit"},
      {{"--repo-ref-limit", "5"}, "--repo-ref-limit"},
      {{"--account-proposal-limit", "5"}, "--account-proposal-limit"},
      {{"--ref-state-limit", "5"}, "--ref-state-limit"},
      {{"--quota-workspaces", "2"}, "--quota-workspaces"},
      {{"--read-only-browser"}, "--read-only-browser"},
      {{"--queue-job-uids", "3141500-3141515"}, "--queue-job-uids"},
  };
  for (const auto& [options, named] : cases) {
    EXPECT_EQ(outcome(check_rules_without_keys_file(options)),
              named + " needs --keys-file: a node without the op log would start without it");
  }
  // Ties the table to the list the code uses: an option added to kOptionsOnlyAKeysFileReads fails
  // here until it has a row. Only the named column counts, so appearing as the second option of
  // another row is not enough.
  for (const std::string_view name : kOptionsOnlyAKeysFileReads) {
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const auto& c) { return c.second == name; }))
        << name;
  }
}

TEST(OptionRules, OptionsThatOnlyAnotherOptionGivesAnEffectNeedIt) {
  EXPECT_EQ(outcome(check_ssh_authorized_keys_rules(Args{"--ssh-shim", "/usr/lib/orvel/orvel-ssh"})),
            "--ssh-shim needs --ssh-authorized-keys: the program is named only in the key lines it writes");
  // The keys file is given so that only the accounts file is missing.
  EXPECT_EQ(outcome(check_invite_binds_keys_rule(Args{"--invite-binds-keys", "--keys-file", "k"})),
            "--invite-binds-keys needs --accounts-file: only a redeemed invite binds a key");
  // The true stands for a node with --auth-file, and 5 is a valid number, so neither of those
  // rules can answer before this one.
  EXPECT_EQ(outcome(request_log_settings(Args{"--request-log-max-bytes", "5"}, true)),
            "--request-log-max-bytes needs --request-log");
}

TEST(OptionRules, KeysFilePath) {
  // The star opens the Result, leaving an optional path: no option at all is a success without a
  // path, not an error.
  EXPECT_EQ(*keys_file_path(Args{}), std::nullopt);
  // The first occurrence with a value decides, and the bare repeat at the end does no harm.
  EXPECT_EQ(*keys_file_path(Args{"--keys-file", "k", "--keys-file"}), "k");
  // A lone --keys-file without a value is an error rather than counting as absent. Taken as
  // absent, it would start the node without the op log that the operator asked for.
  EXPECT_EQ(keys_file_path(Args{"--passkeys", "--keys-file"}).error(), "--keys-file needs a path");
}

TEST(OptionRules, KeysBlockRules) {
  const std::string assignment = "review assignment policy needs --reviewers-file";
  // Each of the four policy options needs the reviewers file by itself. A bare --reviewers-file at
  // the end has no value and so doesn't satisfy the rule, just as a bare --protected-refs doesn't
  // trigger it.
  const std::pair<Args, std::string> assignment_cases[] = {
      {{}, kAccepted},
      {{"--require-assignment"}, assignment},
      {{"--require-review"}, assignment},
      {{"--reviewer-conflict-graph", "g"}, assignment},
      {{"--protected-refs", "p"}, assignment},
      {{"--protected-refs"}, kAccepted},  // without a value it counts as absent
      {{"--require-review", "--reviewers-file"}, assignment},
      {{"--require-review", "--reviewers-file", "r"}, kAccepted},
  };
  for (const auto& [options, text] : assignment_cases)
    EXPECT_EQ(outcome(check_reviewer_assignment_rule(options)), text);

  EXPECT_EQ(outcome(check_protected_refs_rule(Args{"--require-review"})), "--require-review needs --protected-refs");
  EXPECT_EQ(outcome(check_protected_refs_rule(Args{"--require-review", "--protected-refs"})),
            "--require-review needs --protected-refs");
  // The dependency runs one way: --require-review needs protected refs, but protected refs may be
  // given without it, as the next check shows.
  EXPECT_EQ(outcome(check_protected_refs_rule(Args{"--require-review", "--protected-refs", "p"})), kAccepted);
  EXPECT_EQ(outcome(check_protected_refs_rule(Args{"--protected-refs", "p"})), kAccepted);

  EXPECT_EQ(outcome(merge_queue_paths(Args{"--ci-command", "c"})), "--ci-command and --queue-tree are needed together");
  EXPECT_EQ(outcome(merge_queue_paths(Args{"--queue-tree", "t"})), "--ci-command and --queue-tree are needed together");
  // Neither option means no merge queue, which is a success with an empty optional. Only one of
  // the two is an error, with the same text whichever is missing.
  EXPECT_EQ(*merge_queue_paths(Args{}), std::nullopt);
  // Given in reverse order, so that a mix-up of the two paths would show below.
  std::optional<MergeQueuePaths> both = *merge_queue_paths(Args{"--queue-tree", "t", "--ci-command", "c"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ci_command, "c");
  EXPECT_EQ(both->queue_tree, "t");
}

TEST(OptionRules, TheCheckoutLimitIsAPositiveNumberWithTheQueue) {
  const std::string refusal =
      "--queue-checkout-bytes needs a positive integer (bytes one checkout of a proposal may take)";
  // The first row has a valid number but no queue, so the missing queue is what is reported.
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned value can hold, and must be
  // refused rather than wrap to 0. 1e6 fails because exponents aren't read, and 1 is the smallest
  // accepted limit.
  const std::pair<Args, std::string> cases[] = {
      {{"--queue-checkout-bytes", "4096"}, "--queue-checkout-bytes needs --ci-command and --queue-tree"},
      {{"--ci-command", "c", "--queue-tree", "t", "--queue-checkout-bytes", "0"}, refusal},
      {{"--ci-command", "c", "--queue-tree", "t", "--queue-checkout-bytes", "-1"}, refusal},
      {{"--ci-command", "c", "--queue-tree", "t", "--queue-checkout-bytes", "1e6"}, refusal},
      {{"--ci-command", "c", "--queue-tree", "t", "--queue-checkout-bytes", "18446744073709551616"}, refusal},
      {{"--ci-command", "c", "--queue-tree", "t", "--queue-checkout-bytes", "1"}, kAccepted},
  };
  for (const auto& [options, text] : cases) {
    Result<std::optional<MergeQueuePaths>, std::string> r = merge_queue_paths(options);
    // merge_queue_paths checks the limit although it returns only the paths. The last argument is
    // the value under test, so it labels a failure.
    EXPECT_EQ(r ? kAccepted : r.error(), text) << options.back();
  }
  // Succeeds for any path with a default command, so the settings can be loaded without a command
  // file on disk.
  ReadDifferentialCommand read = [](const std::string&) -> Result<std::shared_ptr<const DifferentialCommand>, std::string> {
    return std::make_shared<const DifferentialCommand>();
  };
  std::optional<QueueSettings> given =
      *load_queue_settings(Args{"--ci-command", "c", "--queue-tree", "t", "--queue-checkout-bytes", "65536"}, read);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->checkout_bytes, 65536u);
  std::optional<QueueSettings> fallback = *load_queue_settings(Args{"--ci-command", "c", "--queue-tree", "t"}, read);
  ASSERT_TRUE(fallback);
  // Compared with the constant instead of a number, so the default can change without touching
  // this test.
  EXPECT_EQ(fallback->checkout_bytes, kDefaultQueueCheckoutBytes);
}

TEST(OptionRules, QueueSettingsReadTheCommandOnlyWithBothPaths) {
  std::vector<std::string> read_paths;
  // Records each path and then fails. An outcome other than its parse error therefore shows that
  // the command wasn't needed, and read_paths shows whether it was asked for at all.
  ReadDifferentialCommand refuse = [&](const std::string& path) -> Result<std::shared_ptr<const DifferentialCommand>, std::string> {
    read_paths.push_back(path);
    return Err(std::string("parse differential command: expected value at line 1 column 1"));
  };
  EXPECT_EQ(*load_queue_settings(Args{}, refuse), std::nullopt);
  EXPECT_EQ(outcome(load_queue_settings(Args{"--ci-command", "ci.json"}, refuse)),
            "--ci-command and --queue-tree are needed together");
  // Checked before the call with both paths, because read_paths keeps growing over the whole test.
  // Up to here, neither no queue nor half a queue may have read the command.
  EXPECT_TRUE(read_paths.empty());
  EXPECT_EQ(outcome(load_queue_settings(Args{"--ci-command", "ci.json", "--queue-tree", "q"}, refuse)),
            "parse differential command: expected value at line 1 column 1");
  // One read, of the --ci-command path and not the queue tree, and the reader's error reached the
  // caller unchanged above.
  EXPECT_EQ(read_paths, Args{"ci.json"});
}

TEST(OptionRules, AccessAndAccountsRulesInOrder) {
  // The second argument tells the rule whether the node has --auth-file; the argument list itself
  // is not searched for it, which is why these calls can leave it out.
  EXPECT_EQ(outcome(check_acl_rule(Args{"--acl-file", "a"}, false)),
            "--acl-file needs --auth-file: authorization is per authenticated user");
  EXPECT_EQ(outcome(check_acl_rule(Args{"--acl-file", "a"}, true)), kAccepted);
  EXPECT_EQ(outcome(check_acl_rule(Args{}, false)), kAccepted);

  const std::string needs_accounts =
      "--ssh-authorized-keys needs --accounts-file: the keys it writes are registered through self-service";
  const std::string needs_handoff =
      "--ssh-authorized-keys needs --ssh-handoff: a forced command without one refuses pushes rather than running "
      "them unsequenced";
  // The second row lacks both the accounts file and the handoff and names the accounts file, so
  // that rule runs first. The handoff text appears only once the accounts file is there. The last
  // row shows that an accounts file alone asks for neither.
  const std::pair<Args, std::string> ssh_cases[] = {
      {{}, kAccepted},
      {{"--ssh-authorized-keys", "ak"}, needs_accounts},
      {{"--ssh-authorized-keys", "ak", "--ssh-handoff", "h"}, needs_accounts},
      {{"--ssh-authorized-keys", "ak", "--accounts-file", "acc"}, needs_handoff},
      {{"--ssh-authorized-keys", "ak", "--accounts-file", "acc", "--ssh-handoff", "h"}, kAccepted},
      {{"--accounts-file", "acc"}, kAccepted},
  };
  for (const auto& [options, text] : ssh_cases) EXPECT_EQ(outcome(check_ssh_authorized_keys_rules(options)), text);

  const std::string invite =
      "--invite-binds-keys needs --keys-file: there is no trusted-keys file to bind a redeemed key into";
  EXPECT_EQ(outcome(check_invite_binds_keys_rule(Args{"--invite-binds-keys", "--accounts-file", "acc"})), invite);
  // With both files missing the accounts file is named, so the keys file rule above is reached
  // only when accounts are given.
  EXPECT_EQ(outcome(check_invite_binds_keys_rule(Args{"--invite-binds-keys"})),
            "--invite-binds-keys needs --accounts-file: only a redeemed invite binds a key");
  EXPECT_EQ(outcome(check_invite_binds_keys_rule(
                Args{"--invite-binds-keys", "--accounts-file", "acc", "--keys-file", "k"})),
            kAccepted);

  const std::string needs_auth =
      "--accounts-file needs --auth-file: an issued token is checked where every other credential is";
  const std::string needs_acl =
      "--accounts-file needs --acl-file: without a table to grade them against, an issued grant would be a grant to "
      "every repository";
  // Both requirements are unmet here and --auth-file is reported. The --acl-file text needs
  // authentication to be on, as in the third call.
  EXPECT_EQ(outcome(check_accounts_file_rules(Args{"--accounts-file", "acc"}, false)), needs_auth);
  EXPECT_EQ(outcome(check_accounts_file_rules(Args{"--accounts-file", "acc", "--acl-file", "a"}, false)), needs_auth);
  EXPECT_EQ(outcome(check_accounts_file_rules(Args{"--accounts-file", "acc"}, true)), needs_acl);
  EXPECT_EQ(outcome(check_accounts_file_rules(Args{"--accounts-file", "acc", "--acl-file", "a"}, true)), kAccepted);
  EXPECT_EQ(outcome(check_accounts_file_rules(Args{}, false)), kAccepted);
}

TEST(OptionRules, LateNumbersAreParsedBeforeTheirAuthRule) {
  const std::string log_needs_auth = "--request-log needs --auth-file: the log attributes each request to a user";
  // Two faults at once, a bad number and no authentication: the number is reported because it is
  // parsed first.
  EXPECT_EQ(outcome(request_log_settings(Args{"--request-log", "r", "--request-log-max-bytes", "x"}, false)),
            "--request-log-max-bytes needs a non-negative integer");
  EXPECT_EQ(outcome(request_log_settings(Args{"--request-log-max-bytes", "x"}, true)),
            "--request-log-max-bytes needs a non-negative integer");  // parsed even without a request log
  EXPECT_EQ(outcome(request_log_settings(Args{"--request-log", "r"}, false)), log_needs_auth);
  RequestLogSettings log = *request_log_settings(Args{"--request-log", "r", "--request-log-max-bytes", "0"}, true);
  EXPECT_EQ(log.path, "r");
  // Zero is a valid size here, unlike the rate limits and quotas below, which must be positive.
  EXPECT_EQ(log.max_bytes, 0u);
  // The default of 33554432 bytes, 32 * 1024 * 1024, is filled in even when no request log is
  // configured, and without a path the auth rule doesn't apply.
  EXPECT_EQ(request_log_settings(Args{}, false)->max_bytes, 33554432u);

  const std::string rate_needs_auth = "--rate-limit-api/--rate-limit-git need --auth-file: the bucket is per user";
  // The API rate is parsed before the git rate whatever their order on the command line, and both
  // before the auth rule: 10 with x reports the git number, not the missing --auth-file.
  // 4294967296 is 2^32, one past the largest 32-bit value, so it is refused instead of wrapping to
  // 0.
  const std::pair<Args, std::string> rate_cases[] = {
      {{"--rate-limit-api", "0"}, "--rate-limit-api needs a positive integer (requests per minute)"},
      {{"--rate-limit-git", "x", "--rate-limit-api", "x"}, "--rate-limit-api needs a positive integer (requests per minute)"},
      {{"--rate-limit-git", "4294967296"}, "--rate-limit-git needs a positive integer (requests per minute)"},
      {{"--rate-limit-git", "10"}, rate_needs_auth},
      {{"--rate-limit-api", "10", "--rate-limit-git", "x"}, "--rate-limit-git needs a positive integer (requests per minute)"},
      {{}, kAccepted},
  };
  for (const auto& [options, text] : rate_cases) EXPECT_EQ(outcome(rate_limit_settings(options, false)), text);
  RateLimitSettings rates = *rate_limit_settings(Args{"--rate-limit-git", "10"}, true);
  // A rate that wasn't given is 0. Since 0 is refused as an option value, it can't be confused
  // with a limit someone set.
  EXPECT_EQ(rates.api, 0u);
  EXPECT_EQ(rates.git, 10u);

  const std::string quota_needs_auth =
      "--quota-push-bytes/--quota-workspaces need --auth-file: the quota is per user";
  // Push bytes are parsed before workspaces. The same 4294967296 is too large for the 32-bit
  // workspace count but fits the push bytes, so there it gets as far as the auth rule.
  const std::pair<Args, std::string> quota_cases[] = {
      {{"--quota-workspaces", "x", "--quota-push-bytes", "0"},
       "--quota-push-bytes needs a positive integer (bytes per git request)"},
      {{"--quota-workspaces", "4294967296"}, "--quota-workspaces needs a positive integer (workspaces per user)"},
      {{"--quota-push-bytes", "4294967296"}, quota_needs_auth},
      {{"--quota-workspaces", "3"}, quota_needs_auth},
      {{}, kAccepted},
  };
  for (const auto& [options, text] : quota_cases) EXPECT_EQ(outcome(quota_settings(options, false)), text);
  QuotaSettings quotas = *quota_settings(Args{"--quota-push-bytes", "4294967296"}, true);
  EXPECT_EQ(quotas.push_bytes, 4294967296u);  // 64-bit
  EXPECT_EQ(quotas.workspaces, 0u);
}

TEST(OptionRules, CreateNamesInOrder) {
  // Names keep their command-line order, and the last --create is dropped without an error because
  // nothing follows it.
  EXPECT_EQ(create_names(Args{"--create", "a/b", "--passkeys", "--create", "c/d", "--create"}),
            (Args{"a/b", "c/d"}));
  // The word after --create is taken as a name whatever it looks like, and is then examined as an
  // option too: the first --create yields the second one as a name, and the second yields x/y.
  EXPECT_EQ(create_names(Args{"--create", "--create", "x/y"}), (Args{"--create", "x/y"}));
  EXPECT_TRUE(create_names(Args{"a/b"}).empty());
}

}  // namespace
}  // namespace orvel
