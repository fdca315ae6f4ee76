// The ssh handoff file as orvel-ssh reads it. The node writes it at every
// start (node/startup/ssh_handoff.h holds the writer and the layout):
//
//   # orvel ssh handoff, rewritten on every start. Not a file to share: ...
//   api http://127.0.0.1:8417
//   secret 1e-<64 hex digits>
//   acl /etc/orvel/acl           (optional)
//   accounts /var/orvel/accounts (optional)
//
// Lines are split at line feeds, a carriage return before one dropped, and
// numbered from 1. A line whose first non-blank character is '#' is a
// comment; a '#' anywhere else is part of the line, so a path holding one is
// carried whole. Each other line is trimmed of Unicode White_Space and
// skipped when empty; an entry is the key (the text before the first white
// space), then the value (the rest, trimmed). Keys: `api` and `secret`
// (required), `acl` and `accounts` (optional); a key given twice keeps its
// last value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel::ssh {

// The handoff's entries. Not the node's writer input of the same name
// (orvel::SshHandoff): this is what a reader finds in the file.
struct SshHandoff {
  std::string api;     // the node's API base on loopback, e.g. "http://127.0.0.1:8417"
  std::string secret;  // the internal token of the node's current start; never printed
  std::optional<std::string> acl;
  std::optional<std::string> accounts;
};

// Refusals, without a path:
//   "line {}: expected `<key> <value>`", "line {}: unknown key `{}`",
//   "no `api` line", "no `secret` line"
Result<SshHandoff, std::string> parse_handoff_text(std::string_view text);

// Reads and parses the file; every refusal is "{path}: {}", a read failure
// carrying the system's error text.
Result<SshHandoff, std::string> read_handoff_file(const std::string& path);

}  // namespace orvel::ssh
