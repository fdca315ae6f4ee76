/*
 * Checks how the node's arguments are sorted into three outcomes: an error text for an offline
 * mode with the wrong number of operands, a command with its mode and operands, or success without
 * a command, which means the node should serve.
 */
#include "node/command_line.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using Args = std::vector<std::string>;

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
  // Texts are compared whole, so a change of wording has to be made here too. --verify-log has
  // two: one for a missing path, another for too many.
  for (const auto& [args, text] : cases) {
    Result<std::optional<OfflineCommand>, std::string> r = parse_offline_command(args);
    ASSERT_FALSE(r.ok()) << args[0] << " " << args.size();
    EXPECT_EQ(r.error(), text);
  }
}

TEST(ParseOfflineCommand, ModesAreNamedOnlyByTheFirstArgument) {
  Result<std::optional<OfflineCommand>, std::string> log = parse_offline_command({"--verify-log", "ops.jsonl"});
  ASSERT_TRUE(log.ok() && log->has_value());
  EXPECT_EQ((*log)->mode, OfflineCommand::Mode::VerifyLog);
  EXPECT_EQ((*log)->operands, Args{"ops.jsonl"});

  Result<std::optional<OfflineCommand>, std::string> imp = parse_offline_command({"--import", "exp", "root"});
  ASSERT_TRUE(imp.ok() && imp->has_value());
  EXPECT_EQ((*imp)->mode, OfflineCommand::Mode::Import);
  EXPECT_EQ((*imp)->operands, (Args{"exp", "root"}));

  // None of these is an offline command: no arguments at all, a plain path, a mode name in second
  // place, and --verify-logs, which merely begins like a mode and must not match by prefix.
  for (const Args& serving : {Args{}, Args{"./repos"}, Args{"./repos", "--verify-log"}, Args{"--verify-logs", "x"}}) {
    Result<std::optional<OfflineCommand>, std::string> r = parse_offline_command(serving);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

}  // namespace
}  // namespace orvel
