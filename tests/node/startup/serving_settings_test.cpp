// The serving mode's command line up to the bind: every refusal text, and the
// order in which the first failing check wins.
#include "node/startup/serving_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/op_log_fixture.h"
#include "support/test_certificate.h"

namespace orvel {
namespace {

// 67108864 is 64 MiB and is itself allowed. The table of refusals tries both sides of the range, 0
// and 67108865, and expects this one text for both.
constexpr const char* kBodyLimitRefusal =
    "--api-body-limit needs a positive integer of at most 67108864 (bytes per API request; a larger op would not fit in a line of the op log)";
// Shared by the two ends of the range: 0 and 3601 are refused with the same words, so the text has
// to state the bound as well as the sign.
constexpr const char* kGitStallRefusal =
    "--git-write-stall-secs needs a positive integer of at most 3600 (the seconds of waiting over which a git client must move 4 KiB/s)";

using Args = std::vector<std::string>;
using testing::ScratchDir;
using testing::write_file;

// Settles "root 8417 <options>" and returns the settings or the refusal.
struct Settled {
  // Holds either the settings or the refusal text. The log beside it is filled in both cases, so a
  // test can see what was printed before a refusal.
  Result<ServingSettings, std::string> result;
  std::string log;
};
// Only the root and the options are set here. The port 8417 that DefaultsAndValues expects is
// therefore a default, not something this helper passes.
Settled settle(const Args& options) {
  ServingArgs args;
  args.root = "root";
  args.options = options;
  std::ostringstream log;
  Result<ServingSettings, std::string> r = settle_serving_settings(args, log);
  return {std::move(r), log.str()};
}

// Turns an unexpected acceptance into a visible text mismatch, since error() is read only when
// there is no settings value. No refusal expected in these tests equals the marker "(accepted)".
std::string refusal(const Args& options) {
  Settled s = settle(options);
  return s.result.ok() ? std::string("(accepted)") : s.result.error();
}

TEST(ServingSettings, EveryValueOptionLastNeedsAValue) {
  // The options whose value must follow; the other value options count as absent without one.
  const char* needing[] = {
      "--review-retention", "--review-lapse-after-secs", "--reviewer-conflict-graph",
      "--reviewer-conflict-distance", "--newcomer-audit", "--newcomer-adjudications", "--review-adjudications",
      "--acl-file", "--hooks-file", "--journal", "--ssh-handoff", "--request-log", "--request-log-max-bytes",
      "--rate-limit-api", "--rate-limit-git", "--accounts-file", "--ssh-authorized-keys", "--ssh-shim",
      "--quota-push-bytes", "--quota-workspaces", "--api-body-limit", "--batch-limit", "--ready-min-free-bytes",
      "--site-repo", "--ci-command", "--queue-tree", "--push-ref-limit", "--page-git-limit",
      "--last-commit-cache-bytes", "--queue-checkout-bytes", "--repo-ref-limit", "--account-proposal-limit", "--ref-state-limit", "--git-write-stall-secs",
  };
  // Each name is tried twice: alone in last place, where nothing can serve as its value, and then
  // with a value earlier on. The flag --passkeys stands before the last name so that the name is
  // not simply the only argument.
  for (const char* name : needing) {
    EXPECT_EQ(refusal({"--passkeys", name}), std::string(name) + " needs a value");
    // A first occurrence with a value passes the check even when a later one is last.
    Args twice = {name, "v", "--passkeys", name};
    // The value "v" can still be refused for another reason, for instance by --batch-limit, which
    // wants a number. So the outcome is left open and only the words "needs a value" are ruled
    // out.
    Settled s = settle(twice);
    if (!s.result.ok()) {
      EXPECT_EQ(s.result.error().find("needs a value"), std::string::npos) << s.result.error();
    }
  }
  // The other value options are refused alike: without its value an option would do nothing.
  for (const char* name : {"--bind", "--tls-cert", "--tls-key", "--protected-refs", "--reviewers-file", "--create"})
    EXPECT_EQ(refusal({"--passkeys", name}), std::string(name) + " needs a value");
  // --keys-file has its own wording, "a path" instead of "a value", so it cannot join the lists
  // above. --auth-file is worded the same way in the next test.
  EXPECT_EQ(refusal({"--passkeys", "--keys-file"}), "--keys-file needs a path");
  // No suggestion is expected for this name, while the misspelling --keys-fiel in the order test
  // does get a "did you mean".
  EXPECT_EQ(refusal({"--passkeys", "--unknown-option"}), "unknown option `--unknown-option`; orvel-node --help lists "
                                                        "every option");
}

TEST(ServingSettings, RefusalsBeforeTheBind) {
  // Texts are compared whole, so a change of wording has to be made here too. Limits are probed
  // one step outside: 67108865, 267386881, 3601, 86401 and 513 are each one above the largest
  // allowed value. The bound 267386880 lies 1048576 bytes below the 268435456 that its own text
  // gives for a line. In the case with --tls-key k and a bare --tls-cert, the missing value is
  // reported and not the broken pair.
  const std::pair<Args, std::string> cases[] = {
      {{"--auth-file"}, "--auth-file needs a path"},
      {{"--review-retention", "-1"}, "--review-retention needs a non-negative integer"},
      {{"--review-lapse-after-secs", "x"}, "--review-lapse-after-secs needs a non-negative integer"},
      {{"--reviewer-conflict-distance", "1.5"}, "--reviewer-conflict-distance needs a non-negative integer"},
      {{"--api-body-limit", "0"}, kBodyLimitRefusal},
      {{"--api-body-limit", "67108865"}, kBodyLimitRefusal},
      {{"--batch-limit", "0"}, "--batch-limit needs a positive integer (operations per batch)"},
      {{"--batch-limit", "-1"}, "--batch-limit needs a positive integer (operations per batch)"},
      {{"--batch-limit", "5x"}, "--batch-limit needs a positive integer (operations per batch)"},
      {{"--push-ref-limit", "0"}, "--push-ref-limit needs a positive integer (ref updates per push)"},
      {{"--push-ref-limit", "ten"}, "--push-ref-limit needs a positive integer (ref updates per push)"},
      {{"--repo-ref-limit", "0"}, "--repo-ref-limit needs a positive integer (refs one repository may hold)"},
      {{"--account-proposal-limit", "1k"},
       "--account-proposal-limit needs a positive integer (proposals one account may hold in one repository)"},
      {{"--ref-state-limit", "267386881"},
       "--ref-state-limit needs a positive integer of at most 267386880 (bytes of the log line attesting every ref; "
       "the line holds at most 268435456)"},
      {{"--ready-min-free-bytes", ""}, "--ready-min-free-bytes needs a non-negative integer"},
      {{"--last-commit-cache-bytes", "64M"}, "--last-commit-cache-bytes needs a non-negative integer (0 keeps nothing)"},
      {{"--page-git-limit", "0"}, "--page-git-limit needs a positive integer (pages reading git at once)"},
      {{"--page-git-limit", "many"}, "--page-git-limit needs a positive integer (pages reading git at once)"},
      {{"--git-write-stall-secs", "0"}, kGitStallRefusal},
      {{"--git-write-stall-secs", "3601"}, kGitStallRefusal},
      {{"--reviewer-conflict-graph", "g"},
       "--reviewer-conflict-graph and --reviewer-conflict-distance must be given together"},
      {{"--reviewer-conflict-distance", "2"},
       "--reviewer-conflict-graph and --reviewer-conflict-distance must be given together"},
      {{"--newcomer-audit", "a"}, "--newcomer-audit and --newcomer-adjudications must be given together"},
      {{"--newcomer-adjudications", "b"}, "--newcomer-audit and --newcomer-adjudications must be given together"},
      {{"--review-lapse-after-secs", "60"}, "--review-lapse-after-secs needs --review-retention"},
      {{"--tls-cert", "c"}, "--tls-cert and --tls-key must be given together"},
      {{"--tls-key", "k"}, "--tls-cert and --tls-key must be given together"},
      {{"--tls-key", "k", "--tls-cert"}, "--tls-cert needs a value"},
      {{"--newcomer-audit", "a", "--newcomer-adjudications", "b"}, "newcomer instrumentation needs --keys-file"},
      {{"--tls-cert", "/nonexistent/c", "--tls-key", "/nonexistent/k"}, "--tls-cert /nonexistent/c: no such file"},
      {{"--auth-file", "/nonexistent/auth"}, "--auth-file /nonexistent/auth: no such file"},
      {{"--auth-file", "/"}, "--auth-file /: not a regular file; name the file itself"},
      {{"--body-memory-limit", "0"},
       "--body-memory-limit needs a positive integer (bytes of request bodies held in memory at once)"},
      {{"--anon-body-memory-limit", "16M"},
       "--anon-body-memory-limit needs a positive integer (bytes of request bodies without a credential held in "
       "memory at once)"},
      {{"--anon-body-memory-limit", "2000", "--body-memory-limit", "1000"},
       "--anon-body-memory-limit 2000 is more than --body-memory-limit 1000: bodies without a credential count in "
       "the total; give a smaller anonymous limit or a larger total"},
      {{"--body-time-limit", "0"},
       "--body-time-limit needs a positive integer of at most 86400 (seconds to send a request body)"},
      {{"--body-time-limit", "86401"},
       "--body-time-limit needs a positive integer of at most 86400 (seconds to send a request body)"},
      {{"--connections-per-address", "513"},
       "--connections-per-address needs a positive integer of at most 512 (open connections of one client "
       "address; the node keeps 512 in all)"},
      {{"--connections-per-address", "0"},
       "--connections-per-address needs a positive integer of at most 512 (open connections of one client "
       "address; the node keeps 512 in all)"},
      {{"--behind-tls-proxy", "--connections-per-address", "8"},
       "--connections-per-address has no effect with --behind-tls-proxy: every connection comes from the proxy; "
       "bound the connections per client at the proxy"},
  };
  // The first argument labels the failing case. Only options[0] is printed because some cases here
  // consist of a single argument; a case without arguments would read past the end.
  for (const auto& [options, text] : cases) EXPECT_EQ(refusal(options), text) << options[0];
}

// Guards the order of the checks, which decides what an operator with several mistakes is told
// first. Moving a check in the settling code changes these answers even when every single refusal
// stays the same.
TEST(ServingSettings, TheFirstFailingCheckInStartUpOrderWins) {
  // Where a case holds several faults, the expected text names the one checked first, wherever it
  // stands on the command line: with --ready-min-free-bytes x before --batch-limit x, the batch
  // limit is reported. Files are not all looked at in the same step. A missing TLS certificate is
  // reported ahead of the newcomer rule, but a missing keys file only after the rate limit rules,
  // so the last case needs a valid number, 7, to get that far.
  const std::pair<Args, std::string> cases[] = {
      // An argument the node does not understand before everything, the auth file included.
      {{"--auth-file", "/nonexistent/auth", "--batch-limit", "0", "--keys-fiel", "k"},
       "unknown option `--keys-fiel` (did you mean --keys-file?); orvel-node --help lists every option"},
      // The auth file before everything, the values before the numbers.
      {{"--batch-limit", "0", "--auth-file"}, "--auth-file needs a path"},
      {{"--batch-limit", "0", "--acl-file"}, "--acl-file needs a value"},
      // The numbers in their order.
      {{"--batch-limit", "0", "--api-body-limit", "0"},
       kBodyLimitRefusal},
      {{"--ready-min-free-bytes", "x", "--batch-limit", "x"},
       "--batch-limit needs a positive integer (operations per batch)"},
      {{"--ready-min-free-bytes", "x", "--review-retention", "x"}, "--review-retention needs a non-negative integer"},
      {{"--reviewer-conflict-distance", "x", "--review-lapse-after-secs", "x"},
       "--review-lapse-after-secs needs a non-negative integer"},
      // The numbers before the pairs; the pairs in their order.
      {{"--reviewer-conflict-graph", "g", "--batch-limit", "0"},
       "--batch-limit needs a positive integer (operations per batch)"},
      {{"--newcomer-audit", "a", "--reviewer-conflict-distance", "3"},
       "--reviewer-conflict-graph and --reviewer-conflict-distance must be given together"},
      {{"--review-lapse-after-secs", "5", "--newcomer-adjudications", "b"},
       "--newcomer-audit and --newcomer-adjudications must be given together"},
      // The pairs before TLS, TLS before the newcomer rule.
      {{"--tls-cert", "c", "--review-lapse-after-secs", "5"}, "--review-lapse-after-secs needs --review-retention"},
      {{"--tls-cert", "c", "--newcomer-audit", "a", "--newcomer-adjudications", "b"},
       "--tls-cert and --tls-key must be given together"},
      {{"--tls-cert", "/nonexistent/c", "--tls-key", "k", "--newcomer-audit", "a", "--newcomer-adjudications", "b"},
       "--tls-cert /nonexistent/c: no such file"},
      // The newcomer rule before the options that need a keys file, which come
      // last: any argument equal to --keys-file, even without a value, satisfies them.
      {{"--hooks-file", "h", "--newcomer-audit", "a", "--newcomer-adjudications", "b"},
       "newcomer instrumentation needs --keys-file"},
      {{"--hooks-file", "h", "--tls-cert", "c"}, "--tls-cert and --tls-key must be given together"},
      {{"--hooks-file", "h", "--review-retention", "2", "--require-scope"}, "--require-scope needs --keys-file"},
      {{"--hooks-file", "h", "--review-retention", "2"}, "--review-retention needs --keys-file"},
      {{"--hooks-file", "h", "--keys-file"}, "--keys-file needs a path"},
      // The rules of later steps come next, in the order of their steps, and
      // the files the options name last.
      {{"--require-scope", "--keys-file", "k", "--acl-file", "a", "--rate-limit-api", "x", "--site-repo", "bad"},
       "--site-repo: not a repository this node can present: bad; name it owner/name, as its pages are addressed"},
      {{"--keys-file", "k", "--acl-file", "a", "--rate-limit-api", "x"},
       "--acl-file needs --auth-file: authorization is per authenticated user"},
      {{"--keys-file", "/nonexistent/k", "--rate-limit-api", "x"},
       "--rate-limit-api needs a positive integer (requests per minute)"},
      {{"--keys-file", "/nonexistent/k", "--rate-limit-git", "7"},
       "--rate-limit-api/--rate-limit-git need --auth-file: the bucket is per user"},
      {{"--keys-file", "/nonexistent/k", "--ready-min-free-bytes", "7"}, "--keys-file /nonexistent/k: no such file"},
  };
  // Two arguments are printed because many cases begin with the same option. Each case must
  // therefore have at least two arguments, or options[1] reads past the end.
  for (const auto& [options, text] : cases) EXPECT_EQ(refusal(options), text) << options[0] << " " << options[1];
}

TEST(ServingSettings, DefaultsAndValues) {
  Settled none = settle({});
  ASSERT_TRUE(none.result.ok());
  // A reference into none, which has to stay alive as long as d is used.
  const ServingSettings& d = *none.result;
  // The root and every file the node writes are kept resolved: absolute, from the working directory.
  const std::string cwd = std::filesystem::current_path().string();
  // The helper passes the relative name "root"; the working directory is put in front of it.
  EXPECT_EQ(d.root, cwd + "/root");
  EXPECT_EQ(d.port, 8417);
  // No table at all, which differs from the empty table that an auth file without users gives in
  // the last test.
  EXPECT_FALSE(d.auth.has_value());
  EXPECT_EQ(d.bind, "127.0.0.1");
  // 1 MiB, well below the 64 MiB that the option allows at most.
  EXPECT_EQ(d.api_body_limit, 1048576u);
  EXPECT_EQ(d.batch_limit, 256u);
  EXPECT_EQ(d.push_ref_limit, 10000u);
  // 1 GiB of free space.
  EXPECT_EQ(d.ready_min_free_bytes, 1073741824u);
  // 64 MiB; the option also takes 0, which keeps nothing.
  EXPECT_EQ(d.last_commit_cache_bytes, 67108864u);
  // 256 MiB for all request bodies together. The anonymous share on the next line is 16 MiB, one
  // sixteenth of it, and counts within this total.
  EXPECT_EQ(d.body_memory_limit, 268435456u);
  EXPECT_EQ(d.anon_body_memory_limit, 16777216u);
  EXPECT_EQ(d.body_time_limit_secs, 60u);
  // A quarter of the 512 connections that the node keeps in all, so one client address cannot use
  // them up by default.
  EXPECT_EQ(d.connections_per_address, 128u);
  // Each setting is read as a bool, so one check covers them all. When it fails it does not tell
  // which of them was set.
  EXPECT_FALSE(d.review_retention || d.review_lapse_after_secs || d.reviewer_conflict_graph ||
               d.reviewer_conflict_distance || d.newcomer_audit || d.newcomer_adjudications ||
               d.review_adjudications || d.tls);
  // Without --auth-file nothing is printed; the line about enabled auth appears only with that
  // option in these tests.
  EXPECT_EQ(none.log, "");

  ScratchDir dir;
  // The TLS files need real content because settling loads them. The keys, graph and reviewers
  // files below stay empty: this step accepts them as long as they exist.
  testing::make_self_signed_certificate(dir.file("cert.pem"), dir.file("key.pem"));
  write_file(dir.file("k"), "");
  write_file(dir.file("g.json"), "");
  write_file(dir.file("reviewers"), "");
  const std::string graph = dir.file("g.json");
  // One command line has to satisfy all the pairing rules at once: lapse with retention, graph
  // with distance, audit with adjudications and a keys file, certificate with key. Leaving out one
  // half gets the whole line refused. The values also probe the number parser: "+10" and "+5" show
  // that a leading plus is accepted, 0 is valid where the text says non-negative, and 267386880 is
  // the largest ref state limit.
  Settled all = settle({"--review-retention", "+10", "--review-lapse-after-secs", "0", "--reviewer-conflict-graph",
                        graph, "--reviewer-conflict-distance", "2", "--keys-file", dir.file("k"), "--reviewers-file",
                        dir.file("reviewers"), "--newcomer-audit", "a",
                        "--newcomer-adjudications", "b", "--review-adjudications", "r", "--api-body-limit", "5",
                        "--batch-limit", "+5", "--push-ref-limit", "7", "--ready-min-free-bytes", "0",
                        "--repo-ref-limit", "50", "--account-proposal-limit", "5", "--ref-state-limit", "267386880",
                        "--last-commit-cache-bytes", "4096", "--tls-cert", dir.file("cert.pem"),
                        "--tls-key", dir.file("key.pem"), "--bind", "::1"});
  // Has to be an ASSERT: the next line dereferences the result, which holds no settings after a
  // refusal.
  ASSERT_TRUE(all.result.ok()) << all.result.error();
  const ServingSettings& s = *all.result;
  EXPECT_EQ(s.bind, "::1");
  EXPECT_EQ(s.review_retention, 10u);
  // The zero given on the command line must arrive as a value and not be taken for an option left
  // out.
  EXPECT_EQ(s.review_lapse_after_secs, 0u);
  // Given as a scratch directory path and expected back unchanged.
  EXPECT_EQ(s.reviewer_conflict_graph, graph);
  EXPECT_EQ(s.reviewer_conflict_distance, 2u);
  // "a", "b" and "r" were given as relative names and come back under the working directory.
  // Nothing in the test creates them, so settling does not demand that they exist, unlike the keys
  // file.
  EXPECT_EQ(s.newcomer_audit, cwd + "/a");
  EXPECT_EQ(s.newcomer_adjudications, cwd + "/b");
  EXPECT_EQ(s.review_adjudications, cwd + "/r");
  EXPECT_EQ(s.api_body_limit, 5u);
  EXPECT_EQ(s.ref_limits.repo, 50u);
  EXPECT_EQ(s.ref_limits.account, 5u);
  // The upper bound is inclusive; one more byte is refused in the table above.
  EXPECT_EQ(s.ref_limits.state_bytes, 267386880u);
  EXPECT_EQ(s.batch_limit, 5u);
  EXPECT_EQ(s.push_ref_limit, 7u);
  EXPECT_EQ(s.ready_min_free_bytes, 0u);
  EXPECT_EQ(s.last_commit_cache_bytes, 4096u);
  // Stops the test here if TLS is absent, because the next two lines dereference it.
  ASSERT_TRUE(s.tls.has_value());
  // The settings carry the PEM text itself and not the path, so the comparison is with the file's
  // content.
  EXPECT_EQ(s.tls->cert_pem, testing::read_file(dir.file("cert.pem")));
  EXPECT_EQ(s.tls->key_pem, testing::read_file(dir.file("key.pem")));

  // The body and connection bounds: a total below the default anonymous
  // share makes the share the total; behind a TLS proxy no address bound.
  Settled bodies = settle({"--body-memory-limit", "4096", "--body-time-limit", "5", "--connections-per-address", "512"});
  ASSERT_TRUE(bodies.result.ok()) << bodies.result.error();
  EXPECT_EQ(bodies.result->body_memory_limit, 4096u);
  EXPECT_EQ(bodies.result->anon_body_memory_limit, 4096u);
  EXPECT_EQ(bodies.result->body_time_limit_secs, 5u);
  EXPECT_EQ(bodies.result->connections_per_address, 512u);
  // The reverse case: a smaller share under the default total of 268435456 is taken as given.
  Settled anon = settle({"--anon-body-memory-limit", "1000"});
  ASSERT_TRUE(anon.result.ok()) << anon.result.error();
  EXPECT_EQ(anon.result->anon_body_memory_limit, 1000u);
  // Here 0 stands for no bound. The option itself refuses 0, and giving it a number together with
  // --behind-tls-proxy is refused as well.
  Settled proxied = settle({"--behind-tls-proxy"});
  ASSERT_TRUE(proxied.result.ok()) << proxied.result.error();
  EXPECT_EQ(proxied.result->connections_per_address, 0u);

  // --bind as the last argument is refused rather than left at the default.
  EXPECT_EQ(refusal({"--bind"}), "--bind needs a value");
  // --keys-file anywhere among the options, even without a value, satisfies the newcomer rule; the keys
  // file's own rule then wants its path.
  EXPECT_EQ(settle({"--newcomer-audit", "a", "--newcomer-adjudications", "b", "--keys-file"}).result.error(),
            "--keys-file needs a path");
}

// Shows that the auth file is read and its count printed ahead of the numeric checks, and how its
// lines are parsed.
TEST(ServingSettings, AuthFileIsReadFirstAndCounted) {
  ScratchDir dir;
  // The content covers the parsing rules in one go: a comment, CRLF line ends, spaces around an
  // entry, a blank line, a second colon and a repeated name.
  write_file(dir.file("auth"), "# operators\r\n  alice:one \r\n\nbob:two:three\nalice:four\n");
  // The bad batch limit forces a refusal after the auth file has been read, which makes the order
  // visible in the log.
  Settled s = settle({"--auth-file", dir.file("auth"), "--batch-limit", "0"});
  EXPECT_EQ(s.log, "auth enabled (2 users)\n");  // printed before the later refusal
  EXPECT_EQ(s.result.error(), "--batch-limit needs a positive integer (operations per batch)");

  Settled ok = settle({"--auth-file", dir.file("auth")});
  ASSERT_TRUE(ok.result.ok());
  // Only the first colon separates, so bob's secret is "two:three". The later alice line replaces
  // the earlier one, which is why the log counts 2 users for three entries.
  EXPECT_EQ(*ok.result->auth, (AuthTable{{"alice", "four"}, {"bob", "two:three"}}));

  write_file(dir.file("empty"), "# nobody yet\n");
  // A file with nothing but a comment is accepted and still turns auth on. Treating it as absent
  // would leave the node without authentication although the operator asked for it.
  Settled empty = settle({"--auth-file", dir.file("empty")});
  ASSERT_TRUE(empty.result.ok());
  EXPECT_TRUE(empty.result->auth.has_value());  // given, with no users
  EXPECT_EQ(empty.log, "auth enabled (0 users)\n");
}

}  // namespace
}  // namespace orvel
