/*
 * Checks how the node's argument list is taken apart, using tables that pair argument lists with
 * the expected value or the exact refusal text. parse_offline_command gives an empty optional when
 * the list names no offline mode, and parse_serving_args splits a serving list into root, port and
 * the options after them. check_option_words, option_value and number_option are then tried on
 * lists of options alone. The usage summary is compared with the option table in both directions,
 * so a new option has to be added to both.
 */
#include "node/startup/command_line.h"

#include <gtest/gtest.h>

#include <limits>

#include "node/startup/node_options.h"
#include "node/startup/unsigned_decimal.h"

namespace orvel {
namespace {

using Args = std::vector<std::string>;

// Both too few and too many operands are errors, not a fall back to serving. --verify-log has two
// texts: with no operand it says that a path is needed, with two it gives the usage line.
TEST(ParseOfflineCommand, WrongArgumentCountsGiveTheModesTexts) {
  const std::pair<Args, std::string> cases[] = {
      {{"--export"}, "usage: orvel-node --export <repo-root> <export-dir>"},
      {{"--export", "root"}, "usage: orvel-node --export <repo-root> <export-dir>"},
      {{"--export", "a", "b", "c"}, "usage: orvel-node --export <repo-root> <export-dir>"},
      {{"--import", "dir"}, "usage: orvel-node --import <export-dir> <repo-root>"},
      {{"--verify-export"}, "usage: orvel-node --verify-export <export-dir>"},
      {{"--verify-export", "a", "b"}, "usage: orvel-node --verify-export <export-dir>"},
      {{"--verify-log"}, "--verify-log needs an op-log path"},
      {{"--verify-log", "a", "b"}, "usage: orvel-node --verify-log <op-log>"},
  };
  for (const auto& [args, text] : cases) {
    Result<std::optional<OfflineCommand>, std::string> r = parse_offline_command(args);
    // Reading args[0] in the message relies on each case holding at least the mode's name.
    ASSERT_FALSE(r.ok()) << args[0] << " " << args.size();
    EXPECT_EQ(r.error(), text);
  }
}

TEST(ParseOfflineCommand, ModesAreNamedOnlyByTheFirstArgument) {
  Result<std::optional<OfflineCommand>, std::string> log = parse_offline_command({"--verify-log", "ops.jsonl"});
  // Two layers are checked in order: the parse succeeded, and a mode was found. Only then may the
  // lines below go through both with (*log)->.
  ASSERT_TRUE(log.ok() && log->has_value());
  EXPECT_EQ((*log)->mode, OfflineCommand::Mode::VerifyLog);
  EXPECT_EQ((*log)->operands, Args{"ops.jsonl"});

  Result<std::optional<OfflineCommand>, std::string> imp = parse_offline_command({"--import", "exp", "root"});
  ASSERT_TRUE(imp.ok() && imp->has_value());
  EXPECT_EQ((*imp)->mode, OfflineCommand::Mode::Import);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((*imp)->operands, (Args{"exp", "root"}));

  // These lists succeed with an empty optional, which means serving and not an error. A mode's
  // name in second place does not count, and "--verify-logs" shows that the name must match whole,
  // not as a prefix.
  for (const Args& serving : {Args{}, Args{"./repos"}, Args{"./repos", "--verify-log"}, Args{"--verify-logs", "x"}}) {
    Result<std::optional<OfflineCommand>, std::string> r = parse_offline_command(serving);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(ParseServingArgs, RootPortAndOptionsByPosition) {
  struct Case {
    Args args;
    std::string root;
    uint16_t port;
    Args options;
  };
  const Case cases[] = {
      {{}, "./repos", 8417, {}},
      {{"/srv/r"}, "/srv/r", 8417, {}},
      {{"rel/root", "9000"}, "rel/root", 9000, {}},
      {{"/srv/r", "0"}, "/srv/r", 0, {}},  // the system chooses
      {{"/srv/r", "00080"}, "/srv/r", 80, {}},
      {{"/srv/r", "65535"}, "/srv/r", 65535, {}},
      // A root whose name begins with a dash is written as a path.
      {{"./-r", "0"}, "./-r", 0, {}},
      {{"/srv/r", "8417", "--passkeys", "--bind", "0.0.0.0"}, "/srv/r", 8417, {"--passkeys", "--bind", "0.0.0.0"}},
  };
  for (const Case& c : cases) {
    Result<ServingArgs, std::string> a = parse_serving_args(c.args);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->root, c.root);
    EXPECT_EQ(a->port, c.port) << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(a->options, c.options);
  }
}

// A second argument that is no port is refused by name, never served on the
// default port in its place.
TEST(ParseServingArgs, ASecondArgumentThatIsNoPortIsRefusedByName) {
  const std::string give = ": give a number from 0 to 65535 (0 lets the system choose)";
  // The port is stricter than the numbers parse_unsigned_decimal reads: "+80" is refused here,
  // while "+5" is accepted there. 18446744073709551696 is 2^64 + 80, so arithmetic that wrapped at
  // 64 bits would take it for port 80. An empty argument has a text of its own, because quoting it
  // would show nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"notaport", "`notaport` is not a port" + give},
      {"99999", "`99999` is not a port" + give},
      {"65536", "`65536` is not a port" + give},
      {"-1", "`-1` is not a port" + give},
      {"-0", "`-0` is not a port" + give},
      {"+80", "`+80` is not a port" + give},
      {" 80", "` 80` is not a port" + give},
      {"80 ", "`80 ` is not a port" + give},
      {"0x50", "`0x50` is not a port" + give},
      {"8e3", "`8e3` is not a port" + give},
      {"18446744073709551696", "`18446744073709551696` is not a port" + give},
      {"", "the port argument is empty" + give},
  };
  for (const auto& [port, text] : cases) {
    // The valid option after the port shows that the refusal comes from the port alone.
    Result<ServingArgs, std::string> a = parse_serving_args({"/srv/r", port, "--passkeys"});
    ASSERT_FALSE(a.ok()) << port;
    EXPECT_EQ(a.error(), text);
  }
}

TEST(ParseServingArgs, AnOptionInTheRootOrPortPositionIsRefusedByName) {
  const std::pair<Args, std::string> cases[] = {
      {{"/srv/r", "--keys-file", "keys"}, "--keys-file"},
      {{"--passkeys"}, "--passkeys"},
      {{"--keys-file", "keys", "--bind", "127.0.0.1"}, "--keys-file"},
      {{"/srv/r", "--"}, "--"},
      {{"--", "8417"}, "--"},
      // An offline mode's name anywhere but first is an option out of place too.
      {{"/srv/r", "--verify-log", "ops.jsonl"}, "--verify-log"},
  };
  for (const auto& [args, named] : cases) {
    Result<ServingArgs, std::string> a = parse_serving_args(args);
    ASSERT_FALSE(a.ok()) << named;
    EXPECT_EQ(a.error(), "`" + named +
                             "` is not a repository root or a port; options come after them: "
                             "orvel-node [root] [port] [options]");
  }
}

// The whole list is searched, including places where a value or an operand is expected: in
// "--export -h x" the -h stands where the repository root would, and still asks for help. The
// match is exact and case-sensitive, so "--helpful" and "-H" do not count.
TEST(Usage, AskedForByEitherSpellingAnywhere) {
  const std::pair<Args, bool> cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"/srv/r", "--help"}, true},
      {{"/srv/r", "0", "--keys-file", "k", "-h"}, true},
      {{"--export", "-h", "x"}, true},
      {{}, false},
      {{"/srv/r", "0", "--helpful", "-H", "--HELP", "help"}, false},
  };
  for (const auto& [args, asks] : cases) EXPECT_EQ(asks_for_usage(args), asks) << ::testing::PrintToString(args);
}

TEST(Usage, NamesEveryOptionOnALineOfItsOwn) {
  const std::string usage(usage_summary());
  for (const char* name :
       {"--bind", "--auth-file", "--keys-file", "--acl-file", "--accounts-file", "--tls-cert", "--tls-key",
        "--hooks-file", "--journal", "--ssh-handoff", "--ssh-authorized-keys", "--ssh-shim", "--request-log",
        "--request-log-max-bytes", "--rate-limit-api", "--rate-limit-git", "--quota-push-bytes",
        "--quota-workspaces", "--api-body-limit", "--batch-limit", "--push-ref-limit", "--repo-ref-limit",
        "--account-proposal-limit", "--ref-state-limit", "--ready-min-free-bytes",
        "--site-repo", "--ci-command", "--queue-tree", "--protected-refs", "--reviewers-file", "--review-retention",
        "--review-lapse-after-secs", "--reviewer-conflict-graph", "--reviewer-conflict-distance",
        "--newcomer-audit", "--newcomer-adjudications", "--review-adjudications", "--create", "--require-review",
        "--require-assignment", "--require-scope", "--behind-tls-proxy", "--passkeys", "--invite-binds-keys",
        "--read-only-browser", "--export", "--import", "--verify-export", "--verify-log"}) {
    // The space after the name matters: without it "--request-log" would be found inside
    // "--request-log-max-bytes" and its own line could go missing unnoticed. Offline modes may
    // appear in the second form, after the program's name.
    const std::string as_line = "\n  " + std::string(name) + " ";
    const std::string as_mode = "orvel-node " + std::string(name) + " ";
    EXPECT_TRUE(usage.find(as_line) != std::string::npos || usage.find(as_mode) != std::string::npos) << name;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
}

// The option table and the usage summary name the same options, so that no
// option the summary offers is refused as unknown, and none the node takes is
// missing from the summary.
TEST(Usage, NamesExactlyTheOptionsTheNodeKnows) {
  const std::string usage(usage_summary());
  // First direction: each entry of the table has an indented line in the summary.
  for (const OptionSpec& spec : kServingOptions)
    EXPECT_NE(usage.find("\n  " + std::string(spec.name) + " "), std::string::npos) << spec.name;
  // Second direction: each indented line that begins with two dashes must name an entry of the
  // table.
  size_t listed = 0;
  for (size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) {
    // The match starts at the newline, so the name begins three characters later, after two
    // spaces. With a match at 100 and "--bind" at 103, the next space is at 109 and the length is
    // 109 - 103 = 6.
    const std::string name = usage.substr(at + 3, usage.find(' ', at + 3) - at - 3);
    EXPECT_NE(find_serving_option(name), nullptr) << name;
    ++listed;
  }
  // Equal counts catch a name that the summary lists twice, which neither loop above would notice.
  EXPECT_EQ(listed, kServingOptions.size());
}

// Every option argument is read as the table spells it; the first the node
// would not understand is refused by name.
TEST(OptionWords, EveryArgumentIsUnderstoodOrRefusedByName) {
  const std::string help = "; orvel-node --help lists every option";
  // An empty text means that the list is accepted. An empty string counts as a value, as after
  // --bind, and --passkeys and --create may be repeated. The order of checks shows in "--keys-file
  // k --keys-file": the repetition is reported, not the missing value. A close name is suggested
  // for "--keys-fiel", but "--acl" is too far from any known name to get one.
  const std::pair<Args, std::string> cases[] = {
      {{}, ""},
      {{"--keys-file", "k", "--passkeys", "--passkeys", "--create", "a/b.git", "--create", "c/d.git", "--bind", ""}, ""},
      // Unknown names, with the nearest known one when it is a typo away.
      {{"--keys-fiel", "k"}, "unknown option `--keys-fiel` (did you mean --keys-file?)" + help},
      {{"--passkeys", "--bogus"}, "unknown option `--bogus`" + help},
      {{"--Passkeys"}, "unknown option `--Passkeys` (did you mean --passkeys?)" + help},
      {{"-passkeys"}, "unknown option `-passkeys` (did you mean --passkeys?)" + help},
      {{"--acl-file=a.acl"}, "unknown option `--acl-file=a.acl`" + help},
      {{"--acl"}, "unknown option `--acl`" + help},
      {{"-p"}, "unknown option `-p`" + help},
      {{"--"}, "unknown option `--`" + help},
      // A mode's name out of place.
      {{"--verify-log", "ops.jsonl"},
       "`--verify-log` is a mode of its own, not an option: it comes first, as in orvel-node --verify-log <op-log>"},
      // Words where a name belongs.
      {{"extra"}, "unexpected argument `extra`: only the repository root and the port come before the options"},
      {{"--require-review", "yes"}, "unexpected argument `yes`: --require-review takes no value"},
      {{"--acl-file", "a", "b"}, "unexpected argument `b`: --acl-file takes one value, `a`"},
      {{"--create", "a/b.git", "c/d.git"},
       "unexpected argument `c/d.git`: --create takes one value, `a/b.git`; give the option again for another"},
      // A value option without its value.
      {{"--passkeys", "--bind"}, "--bind needs a value"},
      {{"--create"}, "--create needs a value"},
      {{"--protected-refs"}, "--protected-refs needs a value"},
      {{"--keys-file"}, "--keys-file needs a path"},
      {{"--auth-file"}, "--auth-file needs a path"},
      {{"--acl-file", "--passkeys"},
       "--acl-file needs a value, and `--passkeys` is an option; give the value right after --acl-file"},
      {{"--create", "--create", "x/y.git"},
       "--create needs a value, and `--create` is an option; give the value right after --create"},
      // A value option given twice: the second would be ignored.
      {{"--acl-file", "a", "--passkeys", "--acl-file", "b"}, "--acl-file is given twice; give each option once"},
      {{"--keys-file", "k", "--keys-file"}, "--keys-file is given twice; give each option once"},
  };
  for (const auto& [options, text] : cases) {
    Status<std::string> st = check_option_words(options);
    // Success is turned into an empty string so that accepted and refused lists fit one
    // comparison.
    EXPECT_EQ(st.ok() ? std::string() : st.error(), text) << ::testing::PrintToString(options);
  }
}

// The caller passes the largest value it accepts, and both malformed and too large text give
// nullopt, so a caller cannot tell the two apart.
TEST(UnsignedDecimal, OptionalPlusThenDigitsWithinTheWidth) {
  constexpr uint64_t u16 = 65535, u32 = std::numeric_limits<uint32_t>::max(),
                     u64 = std::numeric_limits<uint64_t>::max();
  // The two long numbers overflow 64 bits at different steps of digit-by-digit reading. For
  // 18446744073709551616 the product 18446744073709551610 still fits and adding the last 6 passes
  // the maximum; 184467440737095516150 is ten times the maximum, so the multiplication itself is
  // too large.
  const std::tuple<std::string, uint64_t, std::optional<uint64_t>> cases[] = {
      {"0", u16, 0},
      {"+5", u16, 5},
      {"007", u16, 7},
      {"65535", u16, 65535},
      {"65536", u16, std::nullopt},
      {"4294967295", u32, 4294967295u},
      {"4294967296", u32, std::nullopt},
      {"18446744073709551615", u64, u64},
      {"18446744073709551616", u64, std::nullopt},
      {"184467440737095516150", u64, std::nullopt},
      {"", u64, std::nullopt},
      {"+", u64, std::nullopt},
      {"++1", u64, std::nullopt},
      {"-1", u64, std::nullopt},
      {"-0", u64, std::nullopt},
      {" 1", u64, std::nullopt},
      {"1 ", u64, std::nullopt},
      {"5x", u64, std::nullopt},
      {"0x10", u64, std::nullopt},
      {"1e3", u64, std::nullopt},
      {"\xd9\xa3", u64, std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& [text, max, want] : cases) EXPECT_EQ(parse_unsigned_decimal(text, max), want) << text;
}

// option_value returns the argument after the first exact match and does not judge it. That is why
// "--journal" can come back as the value of --hooks-file, although check_option_words refuses an
// option name in a value's place.
TEST(OptionValue, FirstOccurrenceWholeArgumentsOnly) {
  const Args options = {"--acl-file", "a.acl", "--ACL-FILE", "b", "--bind=0.0.0.0", "--acl-file", "c.acl",
                        "--hooks-file", "--journal", "j", "--passkeys"};
  EXPECT_EQ(option_value(options, "--acl-file"), "a.acl");  // later occurrences are never looked at
  EXPECT_EQ(option_value(options, "--bind"), std::nullopt);  // no name=value form
  EXPECT_EQ(option_value(options, "--acl"), std::nullopt);   // no prefixes
  // A value that is another option's name counts for both.
  EXPECT_EQ(option_value(options, "--hooks-file"), "--journal");
  EXPECT_EQ(option_value(options, "--journal"), "j");
  EXPECT_EQ(option_value(options, "--passkeys"), std::nullopt);  // last argument: no value
  // option_value gave nullopt for this same option, so only has_option can tell a present option
  // without a value from an absent one.
  EXPECT_TRUE(has_option(options, "--passkeys"));
  EXPECT_FALSE(has_option(options, "--Passkeys"));
  EXPECT_EQ(option_value(Args{}, "--acl-file"), std::nullopt);
}

// number_option has three outcomes: success with an empty optional when the option is absent,
// success with the number, or the option's own text as the error. Zero, values beyond the bound
// and malformed text share that one text.
TEST(NumberOptions, EachOptionsGrammarBoundAndText) {
  struct Case {
    const NumberOption& option;
    // Goes with the wording: "non-negative" options take 0, "positive" ones refuse it.
    bool zero_allowed;
    // False means that the largest accepted value is 4294967295, as for the two rate limits and
    // the workspace quota.
    bool wide;  // 64-bit
    std::string text;
  };
  const Case cases[] = {
      {kReviewRetention, true, true, "--review-retention needs a non-negative integer"},
      {kReviewLapseAfterSecs, true, true, "--review-lapse-after-secs needs a non-negative integer"},
      {kReviewerConflictDistance, true, true, "--reviewer-conflict-distance needs a non-negative integer"},
      {kBatchLimit, false, true, "--batch-limit needs a positive integer (operations per batch)"},
      {kPushRefLimit, false, true, "--push-ref-limit needs a positive integer (ref updates per push)"},
      {kRepoRefLimit, false, true, "--repo-ref-limit needs a positive integer (refs one repository may hold)"},
      {kAccountProposalLimit, false, true,
       "--account-proposal-limit needs a positive integer (proposals one account may hold in one repository)"},
      {kReadyMinFreeBytes, true, true, "--ready-min-free-bytes needs a non-negative integer"},
      {kRequestLogMaxBytes, true, true, "--request-log-max-bytes needs a non-negative integer"},
      {kRateLimitApi, false, false, "--rate-limit-api needs a positive integer (requests per minute)"},
      {kRateLimitGit, false, false, "--rate-limit-git needs a positive integer (requests per minute)"},
      {kQuotaPushBytes, false, true, "--quota-push-bytes needs a positive integer (bytes per git request)"},
      {kQuotaWorkspaces, false, false, "--quota-workspaces needs a positive integer (workspaces per user)"},
  };
  for (const Case& c : cases) {
    const std::string name(c.option.name);
    SCOPED_TRACE(name);
    // Another option comes first, so the name has to be searched for and is not simply the first
    // word.
    auto read = [&](const std::string& value) { return number_option(Args{"--passkeys", name, value}, c.option); };
    // An absent option is not an error; the default is left to the caller.
    EXPECT_EQ(number_option(Args{"--passkeys"}, c.option)->has_value(), false);
    EXPECT_EQ(*read("+5"), std::optional<uint64_t>(5));
    // The largest 32-bit value, which the narrow options must still accept.
    EXPECT_EQ(*read("4294967295"), std::optional<uint64_t>(4294967295u));
    // The last value is 2^64, one more than even the wide options can hold. The empty string is a
    // value that is present but holds no digits, so it is an error and not an absent option.
    for (const std::string bad : {"-1", "", "+", "5x", " 5", "0x5", "18446744073709551616"}) {
      Result<std::optional<uint64_t>, std::string> r = read(bad);
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_EQ(r.error(), c.text);
    }
    Result<std::optional<uint64_t>, std::string> zero = read("0");
    if (c.zero_allowed) EXPECT_EQ(*zero, std::optional<uint64_t>(0));
    else EXPECT_EQ(zero.error(), c.text);
    // One past the 32-bit maximum, the first value on which wide and narrow options differ.
    Result<std::optional<uint64_t>, std::string> above_32 = read("4294967296");
    if (c.wide) EXPECT_EQ(*above_32, std::optional<uint64_t>(4294967296u));
    else EXPECT_EQ(above_32.error(), c.text);
  }
  // The body limit stops where an op of that size would no longer fit in a
  // line of the op log.
  const std::string body_text = "--api-body-limit needs a positive integer of at most 67108864 (bytes per API request; a larger op would not fit in a line of the op log)";
  // Kept out of the table above because its bound lies between the two widths: it must refuse
  // 4294967295, which each option there accepts.
  auto body = [](const std::string& value) { return number_option(Args{"--api-body-limit", value}, kApiBodyLimit); };
  // The bound is inclusive: 67108864, which is 64 * 1024 * 1024, is accepted and 67108865 is the
  // first value refused.
  EXPECT_EQ(*body("67108864"), std::optional<uint64_t>(67108864u));
  for (const std::string bad : {"0", "-1", "67108865", "4294967296"}) EXPECT_EQ(body(bad).error(), body_text) << bad;
}

TEST(NumberOptions, OnlyTheFirstOccurrenceIsRead) {
  // The "x" in second place would be an error if it were read.
  EXPECT_EQ(*number_option(Args{"--batch-limit", "7", "--batch-limit", "x"}, kBatchLimit),
            std::optional<uint64_t>(7));
  // A later good value does not rescue a bad first one.
  EXPECT_EQ(number_option(Args{"--batch-limit", "x", "--batch-limit", "7"}, kBatchLimit).error(),
            "--batch-limit needs a positive integer (operations per batch)");
}

}  // namespace
}  // namespace orvel
