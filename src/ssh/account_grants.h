// The grants issued to accounts, as orvel-ssh reads them from the node's
// accounts file (the handoff's `accounts` line).
//
// The file is validated exactly as the node validates it when it loads it,
// and its account grants go through the node's own structured path: each
// grant string is parsed alone, so no user name or grant text can add a
// line or a column, an `@` target is refused, and a grant that does not
// parse is left out by itself while the account's other grants stay in
// force. ssh and HTTP therefore reach exactly the same repositories.
//
//   {"format_version":1,"accounts":[{"user":"bob","grants":["team/tools read","* propose"]},
//                                   {"user":"ada","grants":["acme/site write","bad"]}]}
//   -> ada: [acme/site write]; bob: [team/tools read, * propose]   ("bad" left out)
#pragma once

#include <string>

#include "common/result.h"
#include "node/access/acl.h"

namespace orvel::ssh {

// The account grants by user, accounts in byte order of their names and each
// account's grants in file order. A missing file, or one holding only white
// space, grants nothing. Refusals: "{path}: {system error}" for a file that
// cannot be read, and "{path}: {fault}" for a file the node would refuse to
// load ("not JSON: ...", "missing format_version", "format_version {} is newer
// than this binary understands (1); ...", "an account record is missing
// `user`", "an invite record is missing `invite_id` or `secret_hash`", "a
// request record is missing `request_id`, `secret_hash` or `display_name`").
Result<AclTable, std::string> read_account_grants(const std::string& path);

}  // namespace orvel::ssh
