#include "queue/merge_attributes.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// Attribute lines as the queue writes them for a merge: every merge driver
// and filter named so that only git's built-in ones can be reached, each line
// as git reads it (cut at a NUL, a byte order mark dropped first, a line of
// 2,048 bytes or more ignored), the rest of each line (patterns quoted or
// not, macros, comments) as it was.
TEST(BuiltinDriverAttributes, NameOnlyGitsBuiltInDriversAsGitReadsEachLine) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string nul(1, '\0');
  const std::string long_line = "a.txt merge=evil " + std::string(2040, 'x') + "=1";
  // What git reads of these is 2,047 and 2,048 bytes.
  const std::string read_2047 = "a.txt merge=evil " + std::string(2047 - 17, 'x');
  const std::string read_2048 = "a.txt merge=evil " + std::string(2048 - 17, 'x');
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
      {"a.txt merge=evil\r\nb.txt merge=union\r\n", "a.txt merge\nb.txt merge=union\n"},
      {bom + "a.txt merge=evil", "a.txt merge"},
      {"x\n" + bom + "a.txt merge=evil\n", "x\n" + bom + "a.txt merge\n"},  // a mark opens only the file
      // A NUL ends the line as git reads it, whatever follows.
      {"a.txt merge=evil" + nul + std::string(3000, 'x') + "\nb merge=evil\n", "a.txt merge\nb merge\n"},
      {"a.txt merge=union" + nul + " merge=evil\r\n", "a.txt merge=union\n"},
      {"a.txt merge=evil\r" + nul + "\n", "a.txt merge\r\n"},
      // Lines git ignores are written empty; the length is what git reads.
      {long_line + "\nb merge=evil\n", "\nb merge\n"},
      {read_2048 + "\n", "\n"},
      {read_2048 + "\r\n", "\n"},
      {read_2047 + "\r\n", "a.txt merge " + std::string(2047 - 17, 'x') + "\n"},
      {bom + read_2047 + "\n", "a.txt merge " + std::string(2047 - 17, 'x') + "\n"},
      {bom + read_2048 + "\n", "\n"},
      {read_2047 + nul + std::string(10, 'y') + "\n", "a.txt merge " + std::string(2047 - 17, 'x') + "\n"},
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
