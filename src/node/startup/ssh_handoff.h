// The ssh handoff file named by --ssh-handoff: what orvel-ssh, run by sshd,
// needs from the running node to route a push through its sequencer.
//
// UTF-8 text, one item per line, each ending with a newline, in this order:
//
//   # orvel ssh handoff, rewritten on every start. Not a file to share: the secret line authenticates the sequencer callback.
//   api http://127.0.0.1:8417
//   secret 1e-<64 lower-case hex digits>
//   acl /etc/orvel/acl              (only when an ACL file was loaded)
//   accounts /var/orvel/accounts    (only when an accounts file was loaded)
//
// The api base always names 127.0.0.1 with the listener's own scheme ("https"
// only when the node itself serves TLS) and the port it bound. Values are
// written as they stand. The reader (orvel-ssh, ssh/handoff_file.h) takes a
// "#" as a comment only as a line's first non-blank character and trims
// values, so a path holding "#" is carried whole; one beginning or ending
// with white space cannot be.
//
// The secret line is a credential: the file is never readable by anyone but
// its owner, at no moment. It is written to a new sibling created with mode
// 0600 and renamed over the path, so an existing file of another mode is
// replaced whole rather than rewritten in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

struct SshHandoff {
  std::string listen_scheme;  // "http" or "https"
  uint16_t port = 0;          // the port the listener bound
  std::string internal_token;
  std::optional<std::string> acl_path;       // the --acl-file value as given
  std::optional<std::string> accounts_path;  // the --accounts-file value as given
};

std::string render_ssh_handoff(const SshHandoff& handoff);

// Creates the path's parent directory with its missing parents (mode 0777
// before the umask) and replaces the file. A failure leaves the previous
// file, if any, untouched and no temporary file behind.
Status<IoError> write_ssh_handoff(const std::string& path, const SshHandoff& handoff,
                                  FileSystem& fs = real_file_system());

}  // namespace orvel
