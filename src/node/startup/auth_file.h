// The auth file named by --auth-file: the operator's user names and tokens.
//
// UTF-8 text, one entry per line. Lines end at LF (a CR before it belongs to
// the line end) and are trimmed of white space at both ends; empty lines and
// lines beginning with "#" are skipped. Every other line is `user:token`,
// split at the first colon; both parts are kept exactly as they stand, so a
// token may itself hold colons. A later line for a user replaces the token of
// an earlier one. A token may not be empty: an empty token would let anybody
// who knows the user name sign in.
//
//   # operators
//   alice:s3cret
//   u1:s:3          -> u1's token is "s:3"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_system.h"
#include "common/result.h"
#include "node/startup/node_options.h"

namespace orvel {

// User name to token. Present exactly when --auth-file was given, also when
// the file names no user: every rule that needs --auth-file asks that.
using AuthTable = std::map<std::string, std::string>;

// The file's content into the table, or "auth file lines must be user:token"
// for a line without a colon, or the empty-token refusal.
Result<AuthTable, std::string> parse_auth_file(std::string_view text);

// --auth-file read from the options: nothing without the option; "--auth-file
// needs a path" when it is the last argument; a file that cannot be read as
// "--auth-file {path}: {what is wrong}" (option_files.h).
Result<std::optional<AuthTable>, std::string> read_auth_file(OptionArgs options, FileSystem& fs = real_file_system());

}  // namespace orvel
