// The files that the serving options name, checked before the node creates
// anything: a start that would fail on one of them fails while the root, the
// data directory and every file the node makes are still untouched.
//
// Each refusal names the option, the path and what is wrong, in one form:
//
//   --keys-file nope: no such file
//   --acl-file /etc/orvel: not a regular file; name the file itself, not a directory
//   --tls-key key.pem: permission denied; the node must be able to read it
//
// A file the node only reads must exist and be a readable regular file. A
// file the node writes (the journals, the request log, the accounts file, the
// ssh handoff and authorized_keys files) may be absent, since the node
// creates it; when present it must be a regular file the node can write (and
// read, where the node reads it back).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "node/startup/node_options.h"

namespace orvel {

enum class OptionFileUse {
  Read,       // read whole at start or later; must exist
  Written,    // created when absent, appended or replaced by the node
  ReadWrite,  // created when absent; read back when present
};

// The refusal for `path` of `option` if the node could not use it as `use`
// says, else success. Opening goes through `fs`, so a test can fail it.
Status<std::string> check_option_file(std::string_view option, const std::string& path, OptionFileUse use,
                                      FileSystem& fs = real_file_system());

// Every file option that this start will use, in the order the start-up
// reaches them: --keys-file and the options that only a keys file gives a
// meaning to are checked only when some option argument is --keys-file. The
// first refusal is returned. (--auth-file and the TLS files are read before
// this, with the same check.)
Status<std::string> check_option_files(OptionArgs options, FileSystem& fs = real_file_system());

// A failure of reading or parsing `path`, given by `option`, as
// "{option} {path}: {error}"; an error that already begins with the path
// keeps it once.
std::string named_by_option(std::string_view option, const std::string& path, std::string error);

// The paths of the files this start may create: those the options that
// check_option_files looks at name for the node to write.
std::vector<std::string> option_files_written(OptionArgs options);

}  // namespace orvel
