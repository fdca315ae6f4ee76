// The webhook subscriptions file (--hooks-file): where landed refs are
// delivered.
//
// One subscription a line; blank lines and lines whose first character after
// trimming is '#' are skipped. White space is the Unicode White_Space set.
//
//   <repo:refname> <url> <secret> [allow-private ...]
//
//   # every branch of acme/app, to a public receiver
//   acme/app:refs/heads/* https://hooks.example.com/orvel s3cr3t-token
//   acme/app:refs/heads/main http://127.0.0.1:9000/hook local-token allow-private
//
// The target matches a ref key (repository name, ':', ref name) byte for byte,
// or, when its last character is '*', every ref key that begins with the text
// before that '*'; a lone '*' matches everything. The secret travels to the
// receiver in the header X-Orvel-Hook-Secret and holds no double quote, no
// backslash and no control character. The URL's host, credentials, port and
// characters are judged at every delivery (hook_target.h), not here.
//
// The file holds at most kMaxHookFileBytes and each line, comments included,
// at most kMaxHookLineBytes (so no URL is longer). No message names a field
// of the line: a URL holding a space shifts the secret into the options, and
// the refusal must not print it.
//
// Errors, the first failing line ending the parse:
//   "{path}: {system error}"   the file cannot be read, is not UTF-8, or is
//                              larger than kMaxHookFileBytes
//   "line {n}: {message}"      lines counted from 1, blank and comments included
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"

namespace orvel {

inline constexpr size_t kMaxHookFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxHookLineBytes = 4096;

struct HookSubscription {
  std::string target;          // ref key pattern
  std::string url;             // as written; begins with http:// or https://; at most kMaxHookLineBytes
  std::string secret;          // never journalled, never on a command line
  bool allow_private = false;  // may resolve to internal addresses

  bool operator==(const HookSubscription&) const = default;
};

// Reads and parses the whole file; the list is in file order and may be empty.
Result<std::vector<HookSubscription>, std::string> parse_hook_subscriptions(const std::string& path,
                                                                          FileSystem& fs = real_file_system());

// The grammar above applied to text already read.
Result<std::vector<HookSubscription>, std::string> parse_hook_subscriptions_text(std::string_view text);

// Whether a subscription's target matches a ref key (exact, or prefix before a
// final '*'); case-sensitive.
bool hook_target_matches(std::string_view target, std::string_view ref_key);

}  // namespace orvel
