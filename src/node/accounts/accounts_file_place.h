// Where the accounts file and its retirements file are, found once at start.
//
// The accounts file given by --accounts-file may be a symbolic link (into a
// volume of its own, say). Every change replaces the file the link points
// to, never the link, and the retirements file is looked for beside that
// file, so the two travel together with the volume (a serving start gives
// the store the path already resolved, option_paths.h; the store finds the
// same place from any path it is given):
//
//   accounts.json -> /vol/accounts.json
//     -> file    /vol/accounts.json
//        retired /vol/accounts.json.retired
//
// A link on the way to the file that leads to nothing (a volume not
// mounted, a target moved away) is never taken for a missing file: the
// start refuses rather than write a new accounts file where the old one
// should be found.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace orvel {

struct AccountsFilePlace {
  std::string given;    // as --accounts-file gave it
  std::string file;     // the file every read and write reaches: `given`, or what its links point to
  std::string retired;  // the retirements file
};

// The place of the accounts file `given`. Refused: a link to nothing on the
// way (link_to_nothing), a chain of links longer than the kernel follows, or
// a link that cannot be read; each "{given}: {what}", with what to do.
Result<AccountsFilePlace, std::string> place_accounts_file(const std::string& given);

// A symbolic link on the way to `path` (the path itself or one of the
// directories above it) whose target does not exist.
struct DanglingLink {
  std::string link;    // the link, as it stands in `path`
  std::string target;  // what it points to, as written in it
};
std::optional<DanglingLink> link_to_nothing(const std::string& path);

}  // namespace orvel
