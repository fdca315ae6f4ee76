// Small helpers the tests of pages and served nodes share: looking for text
// in a page, reading or filling files, and the Authorization header of a user.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.h"

namespace orvel::testing {

// The operator seed (hex) the served-node tests start their nodes with.
inline constexpr const char* kOperatorKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` (what git printed, say), sorted; a last line without
// its newline counts.
inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// How many times `needle` occurs in `text`, not overlapping.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The whole file; empty when it cannot be read.
inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills the file system under `dir` until it refuses a write.
inline void fill_up(const std::string& dir) {
  std::ofstream filler(dir + "/filler", std::ios::binary);
  std::string block(4096, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
}

// The request header of HTTP basic authentication.
inline std::vector<std::pair<std::string, std::string>> basic_auth(const std::string& user, const std::string& secret) {
  return {{"Authorization", "Basic " + base64_encode(user + ":" + secret)}};
}

}  // namespace orvel::testing
