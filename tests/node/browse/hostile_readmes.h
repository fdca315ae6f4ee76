// READMEs built to cost a renderer what no README should: tables that pad
// to 50 million cells written so that a line or a delimiter row looks
// different to a scan than to the parser, nesting behind a lone CR, and
// 512 KB of constructs the inline parser re-reads to the end of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::testing {

struct HostileReadme {
  const char* name;
  const char* dir;  // where the tests put it in a repository
  std::string markdown;
};

// `unit` repeated for as long as it fits in `size` bytes.
inline std::string repeated_to(std::string_view unit, size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// A 5,000-column header, its delimiter row (each cell `divider_cell`, then
// `divider_end`) and 10,000 one-cell rows, every line ended by `eol`.
inline std::string wide_table(std::string_view divider_cell, std::string_view divider_end, std::string_view eol) {
  std::string md;
  for (int i = 0; i < 5000; ++i) md += "|a";
  md += "|";
  md += eol;
  for (int i = 0; i < 5000; ++i) md += divider_cell;
  md += divider_end;
  md += eol;
  for (int i = 0; i < 10000; ++i) {
    md += "x";
    md += eol;
  }
  return md;
}

// The six, each at most `max_bytes` (the largest README a page reads).
inline std::vector<HostileReadme> hostile_readmes(size_t max_bytes) {
  return {
      {"a table whose delimiter row ends in a vertical tab", "vtab", wide_table("|-", "|\v", "\n")},
      {"a table whose delimiter row holds form feeds", "formfeed", wide_table("-\f|", "", "\n")},
      {"a table whose lines end in a lone CR", "lonecr", wide_table("|-", "|", "\r")},
      {"100,000 quote markers after a lone CR", "quotes", "x\r" + std::string(100'000, '>') + " a\n"},
      {"512 KB of unclosed processing instructions", "pi", repeated_to("a<?", max_bytes)},
      {"512 KB of unclosed declarations", "decl", repeated_to("a<!A ", max_bytes)},
  };
}

}  // namespace orvel::testing
