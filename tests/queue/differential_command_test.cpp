/*
 * Checks how the bytes of a JSON file become a DifferentialCommand or a refusal text, and three
 * rules beside it: where cargo may put its target directory, which variables a job starts with,
 * and how pairs are sorted by their text. The large parser table goes through refusal(), which
 * folds success and failure into one string, so accepted and refused files can share the table.
 * The other parser tests open the result themselves to look at single fields. Real files are
 * needed just for the reading test, which works in a temporary directory.
 */
#include "queue/differential_command.h"

#include <gtest/gtest.h>

#include "git_fixture.h"

namespace orvel {
namespace {

using testing::TempDir;

// Turns both outcomes into text: the word "accepted" for a parsed file, otherwise the parser's own
// message. The parsed fields are dropped here, so a row that expects "accepted" says nothing about
// their values.
std::string refusal(std::string_view bytes) {
  Result<DifferentialCommand, std::string> r = parse_differential_command(bytes);
  return r ? "accepted" : r.error();
}

// For a well-formed file the first failed check decides the message, and later faults go
// unmentioned. An env or timeout_seconds of null counts as absent, while 0, a fraction, a string
// or 18446744073709551616, one more than a uint64_t holds, is refused.
TEST(DifferentialCommand, FileChecksAndTheirMessages) {
  const std::string version = std::string(kCommandNeedsFormatVersion);
  const std::string program = std::string(kCommandNeedsProgram);
  const std::string args_array = std::string(kCommandArgsArray);
  const std::string args_strings = std::string(kCommandArgsStrings);
  const std::string env_object = std::string(kCommandEnvObject);
  const std::string env_names = std::string(kCommandEnvNames);
  const std::string env_values = std::string(kCommandEnvValues);
  const std::string timeout = std::string(kCommandTimeout);
  struct Case {
    const char* file;
    std::string result;
  };
  // Rows with several faults pin the order of the checks. With version 2, an empty program and a
  // string for args, the version message wins; the same file with version 1 gives the program
  // message. Among env entries, "A=" sorts before "B", so the bad name is reported, but "B" (0x42)
  // sorts before "b=" (0x62), so there the bad value is.
  const Case cases[] = {
      {R"({"format_version":1,"program":"make","args":[]})", "accepted"},
      {R"( {"args":[],"program":"make","format_version":1,"other":{"x":[1,2]}} )", "accepted"},
      // The order of the checks: format_version, program, args, env, timeout.
      {R"([1])", version},
      {R"("make")", version},
      {R"({"program":"make","args":[]})", version},
      {R"({"format_version":1.0,"program":"make","args":[]})", version},
      {R"({"format_version":"1","program":"make","args":[]})", version},
      {R"({"format_version":-1,"program":"make","args":[]})", version},
      {R"({"format_version":2,"program":"","args":"x"})", version},
      {R"({"format_version":1,"program":"","args":"x"})", program},
      {R"({"format_version":1,"program":7,"args":[]})", program},
      {R"({"format_version":1,"program":"make"})", args_array},
      {R"({"format_version":1,"program":"make","args":{"a":"b"}})", args_array},
      {R"({"format_version":1,"program":"make","args":["build",3]})", args_strings},
      {R"({"format_version":1,"program":"make","args":[],"env":{"":"x"}})", env_names},
      {R"({"format_version":1,"program":"make","args":[],"env":{"A=B":"x"}})", env_names},
      {R"({"format_version":1,"program":"make","args":[],"env":{"A\u0000B":"x"}})", env_names},
      {R"({"format_version":1,"program":"make","args":[],"env":{"A":1}})", env_values},
      {R"({"format_version":1,"program":"make","args":[],"env":["A"]})", env_object},
      {R"({"format_version":1,"program":"make","args":[],"env":null})", "accepted"},
      // Of two wrong entries, the one whose name sorts first decides.
      {R"({"format_version":1,"program":"make","args":[],"env":{"B":2,"A=":"x"}})", env_names},
      {R"({"format_version":1,"program":"make","args":[],"env":{"b=":"x","B":2}})", env_values},
      {R"({"format_version":1,"program":"make","args":[],"timeout_seconds":0})", timeout},
      {R"({"format_version":1,"program":"make","args":[],"timeout_seconds":-5})", timeout},
      {R"({"format_version":1,"program":"make","args":[],"timeout_seconds":2.5})", timeout},
      {R"({"format_version":1,"program":"make","args":[],"timeout_seconds":"60"})", timeout},
      {R"({"format_version":1,"program":"make","args":[],"timeout_seconds":18446744073709551616})", timeout},
      {R"({"format_version":1,"program":"make","args":[],"timeout_seconds":null})", "accepted"},
      {R"({"format_version":1,"program":"make","args":[],"timeout_seconds":1})", "accepted"},
      // A key given twice counts with its last value.
      {R"({"format_version":1,"program":"","program":"make","args":[]})", "accepted"},
      {R"({"format_version":1,"program":"make","program":"","args":[]})", program},
      {R"({"format_version":1,"program":"cargo","args":["--target-dir=/tmp/out"]})",
       std::string(kCargoTargetDir)},
      {"", "parse differential command: EOF while parsing a value at line 1 column 0"},
      {R"({"format_version":1,)", "parse differential command: EOF while parsing a value at line 1 column 20"},
      {R"({"format_version":1} x)", "parse differential command: trailing characters at line 1 column 22"},
  };
  // Columns in the parse errors count from 1: the cut-off file has 20 characters and fails at
  // column 20, and the stray x after the closed object is character 22. Empty input is reported at
  // column 0.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.file), c.result) << c.file;
}

TEST(DifferentialCommand, DeepNestingIsARefusedParse) {
  // The 200 arrays sit under "x", a key the command does not use, so the depth limit is shown to
  // hold for ignored members too.
  std::string deep = R"({"format_version":1,"program":"make","args":[],"x":)" + std::string(200, '[') +
                     std::string(200, ']') + "}";
  std::string r = refusal(deep);
  // Searching with rfind from position 0 can match just at the start, so this is a prefix test and
  // leaves the end of the message open.
  EXPECT_EQ(r.rfind("parse differential command: recursion limit exceeded", 0), 0u) << r;
}

TEST(DifferentialCommand, ACompleteFile) {
  // The two literals join into one JSON text. Its timeout, 18446744073709551615, is the largest
  // uint64_t and must survive without being rounded through a floating-point number.
  const std::string bytes =
      R"({"format_version":1,"program":"make","args":["check","-j4"],"env":{"LANG":"C","B":"2","A":"1"},)"
      R"("timeout_seconds":18446744073709551615})";
  Result<DifferentialCommand, std::string> r = parse_differential_command(bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->program, "make");
  EXPECT_EQ(r->args, (std::vector<std::string>{"check", "-j4"}));
  EXPECT_EQ(r->env, (JobEnv{{"A", "1"}, {"B", "2"}, {"LANG", "C"}}));
  EXPECT_EQ(r->timeout_seconds, std::optional<uint64_t>(18446744073709551615ULL));
  // The digest is taken over the file's raw bytes, not over the parsed values, so two files with
  // the same meaning but different spacing have different digests.
  EXPECT_EQ(r->digest, digest_text(blake3_content_hash(bytes)));

  // Without env and timeout_seconds the file is still complete: the environment is empty and the
  // timeout has no value, which differs from a timeout of zero.
  Result<DifferentialCommand, std::string> plain =
      parse_differential_command(R"({"format_version":1,"program":"make","args":[]})");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->args.empty());
  EXPECT_TRUE(plain->env.empty());
  EXPECT_FALSE(plain->timeout_seconds.has_value());
  // Any byte, white space included, changes the digest.
  EXPECT_NE(parse_differential_command(R"({"format_version":1,"program":"make","args":[]} )")->digest, plain->digest);
}

TEST(DifferentialCommand, ReadingTheFile) {
  TempDir tmp;
  Result<DifferentialCommand, std::string> missing = read_differential_command(tmp / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "read differential command: No such file or directory (os error 2)");
  // Linux lets a directory be opened for reading and fails at the read itself, so this reaches a
  // different error from the missing file above, under the same prefix.
  Result<DifferentialCommand, std::string> dir = read_differential_command(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "read differential command: Is a directory (os error 21)");
  testing::write_file(tmp / "ci.json", R"({"format_version":1,"program":"true","args":[]})");
  Result<DifferentialCommand, std::string> ok = read_differential_command(tmp / "ci.json");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->program, "true");
}

TEST(CargoRule, TargetDirectoriesMustStayInsideTheWorktree) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool passes;
  };
  // A relative path is followed step by step: "a/../../b" enters a, returns to the start and then
  // climbs above it, so it is refused, while "./t/./u" stays below. The rule applies when the
  // program's last path component is cargo, with or without .exe; "cargo.tar.gz" and ".cargo" are
  // other programs.
  const Case cases[] = {
      {"cargo", {"build", "--target-dir", "target/q"}, true},
      {"cargo", {"--target-dir=./t/./u"}, true},
      {"cargo", {"--target-dir=../out"}, false},
      {"cargo", {"--target-dir=/tmp/out"}, false},
      {"cargo", {"--target-dir="}, false},
      {"cargo", {"build", "--target-dir"}, false},
      {"cargo", {"--target-dir", "a/../../b"}, false},
      {"cargo", {"--target-dir", "--target-dir=../x"}, true},  // the value of the option, a plain name
      {"cargo", {"--target-directory=../x"}, true},             // another option, not looked at
      {"/usr/bin/cargo", {"--target-dir=/x"}, false},
      {"bin/cargo/", {"--target-dir=/x"}, false},
      {"cargo.exe", {"--target-dir=/x"}, false},
      {"make", {"build", "--target-dir=../out", "--target-dir"}, true},
      {".cargo", {"--target-dir=/x"}, true},
      {"cargo.tar.gz", {"--target-dir=/x"}, true},
      {"/", {"--target-dir=/x"}, true},
      {"..", {"--target-dir=/x"}, true},
      {"bin/.", {"--target-dir=/x"}, true},
      {"car\xFFgo", {"--target-dir=/x"}, true},
  };
  for (const Case& c : cases) {
    Status<std::string> s = check_cargo_target_dir(c.program, c.args);
    EXPECT_EQ(s.ok(), c.passes) << c.program << " " << (c.args.empty() ? "" : c.args.back());
    if (!s.ok()) {
      // An absolute path, a climbing path, an empty value and a missing value all give this one
      // message.
      EXPECT_EQ(s.error(), kCargoTargetDir);
    }
  }
}

TEST(JobBaseEnv, OnlyPathAndTmpdirOfTheNodeThenTheFile) {
  auto node = [](std::map<std::string, std::string> vars) {
    // The map is captured by value because the lambda outlives the call that received it; a
    // reference would dangle by the time job_base_env looks up a name.
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  struct Case {
    std::map<std::string, std::string> node;
    JobEnv file;
    JobEnv job;
  };
  // The file's entries win over the node's, as TMPDIR shows in the third row. That row also has a
  // PATH with the byte 0xFF, which is not valid UTF-8, and the variable is left out instead of
  // being passed on changed. SECRET is dropped since it is neither PATH nor TMPDIR.
  const Case cases[] = {
      {{{"PATH", "/bin"}, {"HOME", "/root"}, {"SECRET", "s"}},
       {{"HOME", "/work"}, {"LANG", "C"}},
       {{"HOME", "/work"}, {"LANG", "C"}, {"PATH", "/bin"}}},
      // The node's HOME never reaches a job: the executor gives it a fresh one.
      {{{"PATH", "/bin"}, {"HOME", "/root"}, {"TMPDIR", "/t"}}, {}, {{"PATH", "/bin"}, {"TMPDIR", "/t"}}},
      {{{"PATH", "/b\xFFin"}, {"TMPDIR", "/t"}}, {{"TMPDIR", "/mine"}}, {{"TMPDIR", "/mine"}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(job_base_env(c.file, node(c.node)), c.job);
}

TEST(SortByLeadingText, StableByteOrderWithPrefixesFirst) {
  // The numbers record the input order, so the three "a" entries must come out as 2, 5, 8. Bytes
  // compare as unsigned: "B" (0x42) precedes "a" (0x61), and the text starting with 0xC3 comes
  // last, where signed comparison would put it near the front.
  std::vector<std::pair<std::string, int>> items = {
      {"b", 1}, {"a", 2}, {"ab", 3}, {"", 4}, {"a", 5}, {"\xC3\xA9", 6}, {"B", 7}, {"a", 8}};
  sort_by_leading_text(items);
  std::vector<int> order;
  for (const auto& [text, n] : items) order.push_back(n);
  EXPECT_EQ(order, (std::vector<int>{4, 7, 2, 5, 8, 3, 1, 6}));
}

}  // namespace
}  // namespace orvel
