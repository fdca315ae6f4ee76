#include "queue/merge_attributes.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// Attribute lines as the queue writes them for a merge: every merge driver
// and filter named so that only git's built-in ones can be reached, the rest
// of each line (patterns quoted or not, macros, comments, lines git ignores)
// as it was.
TEST(BuiltinDriverAttributes, NameOnlyGitsBuiltInDriversAndKeepTheRest) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string long_line = "a.txt merge=evil " + std::string(2040, 'x') + "=1";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"*.txt merge=union\n", "*.txt merge=union\n"},
      {"a.txt merge=text\n", "a.txt merge\n"},
      {"a.txt merge=binary\n", "a.txt -merge\n"},
      {"a.txt merge=ours\n", "a.txt merge\n"},
      {"a.txt merge=\n", "a.txt merge\n"},
      {"a.txt -merge binary !merge merge\n", "a.txt -merge binary !merge merge\n"},
      {"a.txt filter=lfs diff=lfs\n", "a.txt -filter diff=lfs\n"},
      {"\"a b.txt\" merge=x\tfilter=y -diff\n", "\"a b.txt\" merge\t-filter -diff\n"},
      {"\"a\\\"b\" merge=x\n", "\"a\\\"b\" merge\n"},
      {"\"a\\qb\" merge=x\n", "\"a\\qb\" merge\n"},  // not quoting git takes: the pattern ends at the blank
      {"merge=x merge=y\n", "merge=x merge\n"},      // the first word is the pattern
      {"[attr]mine merge=evil filter=evil\n", "[attr]mine merge -filter\n"},
      {"# a.txt merge=evil\n", "# a.txt merge=evil\n"},
      {"   \n\n", "   \n\n"},
      {"a.txt merge=evil\r\nb.txt merge=union\r\n", "a.txt merge\r\nb.txt merge=union\r\n"},
      {bom + "a.txt merge=evil", bom + "a.txt merge"},
      {long_line + "\nb merge=evil\n", long_line + "\nb merge\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(builtin_driver_attributes(c.in), c.out) << c.in;
    // Fed a byte at a time, the same.
    BuiltinDriverAttributes rewriter;
    std::string out;
    for (char ch : c.in) rewriter.feed(std::string_view(&ch, 1), out);
    rewriter.finish(out);
    EXPECT_EQ(out, c.out) << "byte by byte: " << c.in;
  }
}

}  // namespace
}  // namespace orvel
