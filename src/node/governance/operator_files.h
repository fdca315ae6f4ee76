// Reading the operator's line files (the reviewer pool, the conflict graph,
// the adjudication files, the newcomer audit): whole-file reads that report
// the operating system's error text, and the line split they share.
//
// Lines end at "\n"; one "\r" before it is dropped; a last line without "\n"
// is still a line. Line numbers count every physical line from 1, so a
// message about line 3 names the third line an editor shows, whatever blank
// or comment lines come before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/utf8.h"  // split_unicode_white_space, for the line parsers

namespace orvel {

struct FileLine {
  uint64_t number = 0;  // from 1
  std::string_view text;  // without "\n" and without one "\r" before it
};

// A line of an operator's file that does not read: its number and why.
struct LineFault {
  uint64_t line = 0;  // from 1; 0 where the fault is the whole file's
  std::string what;
};

// Every physical line of `text`; a trailing "\n" does not start another line.
std::vector<FileLine> split_file_lines(std::string_view text);

// The file's bytes, or the operating system's error text.
Result<std::string, std::string> read_operator_file(const std::filesystem::path& path);

// Creates the file when missing with mode 0600 (an existing one is neither
// truncated nor changed), after creating its parent directories; then sets
// the mode to 0600. The messages carry the three prefixes given, each
// followed by ": " and the error text.
struct PrivateFileMessages {
  std::string_view create_directory;
  std::string_view open;
  std::string_view chmod;
};
Status<std::string> create_private_file(const std::filesystem::path& path, const PrivateFileMessages& messages);

}  // namespace orvel
