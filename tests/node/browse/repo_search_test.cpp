// The repository search's parts on their own: the parsers of git's three
// outputs, the marks of highlight_matches (texts whose lower-case form changes
// length or character sizes among them), the notes of the search page, and
// the node-wide search's time budget over real repositories.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node/browse/browse_repo_fixture.h"
#include "node/browse/git_records.h"
#include "node/browse/repo_search.h"
#include "node/browse/search_api.h"
#include "node/browse/search_page.h"

namespace orvel {
namespace {

using namespace std::string_literals;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(RepoSearchParse, CodeHitsKeepPathsHoldingColonsAndLineFeeds) {
  const std::string out = kCommit + ":src/a:b.c\0" "12\0" "x = a:b; // TODO\n"s +  //
                          kCommit + ":odd\nname\0" "3\0" "todo\n"s +                //
                          "other:skipped\0" "1\0" "no\n"s +                        //
                          kCommit + ":cut\0" "4\0" "no line feed"s;
  const std::vector<CodeHit> hits = parse_code_hits(out, kCommit);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "src/a:b.c");
  EXPECT_EQ(hits[0].line, "12");
  EXPECT_EQ(hits[0].text, "x = a:b; // TODO");
  EXPECT_EQ(hits[1].path, "odd\nname");
  EXPECT_EQ(hits[1].text, "todo");
}

TEST(RepoSearchParse, AFileKeepsItsFirstLinesAndOneMoreMarksItCut) {
  // git asks for one line past the per-file limit: a file that has it holds more.
  const size_t limit = kSearchLinesPerFile;
  std::vector<CodeHit> hits;
  auto lines = [&](const std::string& path, size_t n) {
    for (size_t i = 1; i <= n; ++i) hits.push_back(CodeHit{path, std::to_string(i), "x"});
  };
  lines("exact", limit);
  lines("over", limit + 1);
  lines("a:b\nc", limit + 1);
  lines("few", 2);
  const std::vector<CodeFileCut> cut = keep_lines_per_file(hits);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].path, "over");
  EXPECT_EQ(cut[1].path, "a:b\nc");
  EXPECT_FALSE(cut[0].lines.has_value());
  ASSERT_EQ(hits.size(), 3 * limit + 2);
  EXPECT_EQ(hits[2 * limit - 1].path, "over");
  EXPECT_EQ(hits[2 * limit - 1].line, std::to_string(limit));
  EXPECT_EQ(hits[2 * limit].path, "a:b\nc");
  EXPECT_EQ(hits.back().path, "few");

  const std::string out = kCommit + ":over\0" "111\n"s + kCommit + ":a:b\nc\0" "11\n"s + "other:x\0" "5\n"s +
                          kCommit + ":bad\0" "1x\n"s + kCommit + ":cut\0" "7"s;
  const auto counts = parse_line_counts(out, kCommit);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, uint64_t>>{{"over", 111}, {"a:b\nc", 11}}));

  SearchResults found;
  found.code = hits;
  found.code_files_cut = {{"over", 111}, {"a:b\nc", std::nullopt}};
  // 32 kept, 101 more in "over", at least one more in the file git did not count.
  EXPECT_EQ(scope_match_count(found, SearchScope::Code), 3 * limit + 2 + 101 + 1);
  EXPECT_TRUE(scope_leaves_out(found, SearchScope::Code));
  EXPECT_FALSE(scope_leaves_out(found, SearchScope::FileNames));
}

TEST(RepoSearchParse, PathHitsMatchLowerCasedAndKeepGitsSpelling) {
  const std::string out = "README.md\0src/Main.c\0docs/\xC4\xB0stanbul.md\0a\nb/main\0"s;
  EXPECT_EQ(parse_path_hits(out, "MAIN"), (std::vector<std::string>{"src/Main.c", "a\nb/main"}));
  EXPECT_EQ(parse_path_hits(out, "i\xCC\x87stan"), (std::vector<std::string>{"docs/\xC4\xB0stanbul.md"}));
  EXPECT_TRUE(parse_path_hits(out, "*").empty());
}

TEST(RepoSearchParse, CommitHitsAreFiveNulEndedFieldsWhateverTheyHold) {
  // Tabs, 0x1F and line feeds in an author, a subject or a body are theirs;
  // a record cut short at the end of the output is dropped.
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  const std::string out = a + "\0Eve\t0\tFORGED\0" "1700000000\0Fix\x1f" "it\0body\twith tab\nline two\n\0"s + b +
                          "\0Bob\0not-a-time\0Tidy\0\0"s + a + "\0short\0" "fields"s;
  const std::vector<CommitHit> hits = parse_commit_hits(out);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].oid, a);
  EXPECT_EQ(hits[0].author, "Eve\t0\tFORGED");
  EXPECT_EQ(hits[0].time, "1700000000");
  EXPECT_EQ(hits[0].subject, "Fix\x1fit");
  EXPECT_EQ(hits[0].body, "body\twith tab\nline two\n");
  EXPECT_EQ(hits[1].oid, b);
  EXPECT_EQ(hits[1].time, "not-a-time");
  EXPECT_EQ(hits[1].body, "");
}

TEST(HighlightMatches, MarksAtCharacterBoundariesOnly) {
  struct Case {
    std::string text, term, html;
  };
  const std::vector<Case> cases = {
      {"Main main MAIN", "main", "<mark>Main</mark> <mark>main</mark> <mark>MAIN</mark>"},
      {"aaaa", "aa", "<mark>aa</mark><mark>aa</mark>"},
      {"a<b>&'\"", "<B>", "a<mark>&lt;b&gt;</mark>&amp;&#39;&quot;"},
      {"no hit <here>", "zzz", "no hit &lt;here&gt;"},
      {"x.b*c", ".B*", "x<mark>.b*</mark>c"},
      // Lower-casing keeps each size: marked in the text's own letters.
      {"\xC3\x84rger \xC3\xA4rger", "\xC3\xA4r", "<mark>\xC3\x84r</mark>ger <mark>\xC3\xA4r</mark>ger"},
      // Lower-casing changes the length (İ grows, ẞ and the Kelvin sign shrink): no marks.
      {"\xC4\xB0stanbul", "stan", "\xC4\xB0stanbul"},
      {"Stra\xE1\xBA\x9E" "e", "stra", "Stra\xE1\xBA\x9E" "e"},
      {"5 \xE2\x84\xAA", "5", "5 \xE2\x84\xAA"},
      // Same length overall (İ +1, ẞ -1) but characters change size: a match
      // that lines up with the text's characters is marked, one that does
      // not leaves the whole text unmarked.
      {"\xC4\xB0\xE1\xBA\x9E x", "x", "\xC4\xB0\xE1\xBA\x9E <mark>x</mark>"},
      {"\xC4\xB0\xE1\xBA\x9E x", "\xC3\x9F", "\xC4\xB0\xE1\xBA\x9E x"},
      {"\xC4\xB0\xE1\xBA\x9E x", "i", "\xC4\xB0\xE1\xBA\x9E x"},
  };
  for (const Case& c : cases) {
    std::string page;
    highlight_matches(page, c.text, c.term);
    EXPECT_EQ(page, c.html) << c.text << " / " << c.term;
  }
}

TEST(SearchPageNotes, NoHitsAndCutNoteRead) {
  std::string page;
  render_no_hits(page, "a<b", "file content");
  EXPECT_EQ(page, "<p class=\"empty\">No file content matches <b>a&lt;b</b> at this revision.</p>");
  page.clear();
  render_hits_cut_note(page, false, "1 line");
  EXPECT_EQ(page, "<p class=\"note\">1 line.</p>");
  page.clear();
  render_hits_cut_note(page, true, "200 files");
  EXPECT_EQ(page, "<p class=\"note\">200 files, and the list stopped there. Narrow the term to see the rest.</p>");
}

// A node-wide search starts no repository once its budget is spent, and says
// so; the counts cover the repositories it searched.
TEST(SearchApiBudget, StopsStartingRepositoriesOnceTheBudgetIsSpent) {
  http::testing::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "root";
  for (const char* name : {"t/a", "t/b", "t/c"}) {
    testing::TestRepo repo(root, name);
    repo.commit({{"f.txt", "needle\n"}}, "one");
  }
  using Clock = std::chrono::steady_clock;
  int calls = 0;
  SearchTimeBudget time;
  time.budget = std::chrono::milliseconds(2500);
  time.now = [&calls] { return Clock::time_point(std::chrono::seconds(calls++)); };
  SearchApiQuery query;
  query.q = "needle";

  auto [status, body] = handle_search_api(root, make_repo_filter(RepoViewer{}), query, time);
  ASSERT_EQ(status, 200) << body;
  const nlohmann::json doc = nlohmann::json::parse(body);
  EXPECT_EQ(doc["repositories"], 2);
  EXPECT_EQ(doc["matches"], 2);
  EXPECT_EQ(doc["time_budget_spent"], true);
  EXPECT_EQ(doc["not_searched"], 1);
  ASSERT_EQ(doc["results"].size(), 2u);
  EXPECT_EQ(doc["results"][1]["repo"], "t/b");

  // A single repository is never cut short by the budget.
  time.budget = std::chrono::milliseconds(0);
  query.repo = "t/c";
  auto [one_status, one_body] = handle_search_api(root, make_repo_filter(RepoViewer{}), query, time);
  ASSERT_EQ(one_status, 200);
  EXPECT_EQ(nlohmann::json::parse(one_body)["matches"], 1);
  EXPECT_EQ(nlohmann::json::parse(one_body)["time_budget_spent"], false);
}

// NUL-ended git fields grouped into records: whatever bytes a field holds,
// a record is its fields and nothing else.
std::string describe_records(const std::vector<std::vector<std::string_view>>& records) {
  std::string out;
  for (const auto& record : records) {
    for (std::string_view field : record) out += "[" + std::string(field) + "]";
    out += "\n";
  }
  return out;
}

TEST(SplitNulRecords, GroupsFieldsWhateverTheyHold) {
  const std::string a(40, 'a');
  const std::string b(64, 'b');
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"tabs, 0x1F, line feeds and spaces stay inside their field",
       a + "\0Eve\t0\tX\0" "1\x1f" "2\0"s + b + "\0a b\nc\0\0"s,
       "[" + a + "][Eve\t0\tX][1\x1f" "2]\n[" + b + "][a b\nc][]\n"},
      {"the last record needs no NUL after it", a + "\0x\0y"s, "[" + a + "][x][y]\n"},
      {"a line feed before a record's id is git's separator", a + "\0x\0body\n\0\n"s + a + "\0y\0z"s,
       "[" + a + "][x][body\n]\n[" + a + "][y][z]\n"},
      {"a last record short of fields is dropped", a + "\0x\0y\0"s + a + "\0only"s, "[" + a + "][x][y]\n"},
      {"a record that does not begin with an id ends the reading", a + "\0x\0y\0"s + "nope\0x\0y\0"s + a + "\0x\0y"s,
       "[" + a + "][x][y]\n"},
      {"upper-case hex is not what git prints", std::string(40, 'A') + "\0x\0y"s, ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_records(split_nul_records(c.text, 3)), c.expected) << c.name;
}

}  // namespace
}  // namespace orvel
