// Replacing a whole file so that readers, and the disk after a crash, see the
// old content or the new one, never a part, and never a moment in which the
// content is readable by others.
//
//   write_file_atomically("/srv/orvel/accounts.json", text)
//     1. creates /srv/orvel (and missing ancestors) when absent
//     2. writes /srv/orvel/accounts.json.tmp, created with mode 0600 (the mode is
//        set again on the open file before the first byte, so a stale temporary
//        file left with another mode is tightened first), and fsyncs it
//     3. renames it over accounts.json, then fsyncs /srv/orvel
//
// The target therefore ends with mode 0600: the accounts file and the
// authorized_keys file hold digests of secrets and who may log in. A failure
// before the rename removes the temporary file and leaves the target as it was.
#pragma once

#include <string>
#include <string_view>

#include "common/file_system.h"
#include "common/result.h"

namespace orvel {

// Failures, "{}: {}" with the path concerned and the system's error text:
//   the parent directory when it cannot be created or synced,
//   the temporary file when it cannot be created, written or synced,
//   the target when the rename fails;
// and "{path}: not a file path" when the path has no final file name.
Status<std::string> write_file_atomically(const std::string& path, std::string_view bytes,
                                          FileSystem& fs = real_file_system());

}  // namespace orvel
