// One-line operator settings kept as files under the repository root's
// ".orvel" directory, read afresh by every page that shows them:
//
//   .orvel/contact          how strangers reach the operator; written by the
//                           people page (save_contact_line), shown on the
//                           people page and the front door
//   .orvel/install-command  the shell command that installs the signed
//                           command-line client, shown on the front door;
//                           written by the operator
//
// A file holds its text and one line feed ("ops@example.org\n"). Readers take
// the text before the first line feed, trimmed of white space; a missing or
// unreadable file, text that is not UTF-8 and a blank line all read as unset.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_system.h"
#include "common/result.h"

namespace orvel {

inline constexpr std::string_view kContactFile = ".orvel/contact";
inline constexpr std::string_view kInstallCommandFile = ".orvel/install-command";
// The longest contact line, in code points.
inline constexpr size_t kMaxContactChars = 200;

// The contact line, or nothing.
std::optional<std::string> read_contact_line(const std::string& root);

// The installer command, or nothing; a line holding a control character is
// refused (nothing), since it is shown as a command to paste.
std::optional<std::string> read_install_command(const std::string& root);

// Sets the contact line to `text` trimmed of white space. An empty text
// removes the file (a missing file counts as removed). Otherwise the text must
// be at most 200 code points of UTF-8 without control characters, and is
// written with its line feed by durable replacement with mode 0600; every
// failure leaves the previous file in place. The message of a failure is for
// logs and tests, never shown.
Status<std::string> save_contact_line(const std::string& root, std::string_view text,
                                      FileSystem& fs = real_file_system());

}  // namespace orvel
