// The command line of orvel-ssh, as sshd runs it for a key line the node
// wrote into its authorized_keys file:
//
//   orvel-ssh --root /srv/repos --user ada --handoff /run/orvel/handoff
//
// Options, each followed by its value as the next argument: --root and --user
// (required), --acl-file and --handoff (optional), --git-binary (default
// "git", looked up through PATH when it holds no slash). Only the first
// occurrence of an option counts and its value is taken as it stands, even
// when it begins with "--" (`--root --user` makes the root "--user").
// Arguments that are no option are ignored, and so is a joined form such as
// `--root=/srv/repos`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel::ssh {

struct SshOptions {
  std::string root;                     // repositories live at <root>/<owner>/<repo>.git
  std::string user;                     // the account the key line belongs to
  std::optional<std::string> acl_file;  // takes precedence over the handoff's `acl` line
  std::optional<std::string> handoff;   // without it pushes are refused
  std::string git_binary;               // the program exec'd for git
};

// The argument right after the first argument equal to `option` byte for
// byte; none when the option does not occur or that occurrence is the last
// argument. Later occurrences are never looked at.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view option);

std::string default_git_binary();

// The options from the arguments after the program name. Refusals, in the
// order they are checked:
//   "{option} needs a value"   (--root, --user, --acl-file, --handoff, --git-binary, in that order)
//   "orvel-ssh needs --root and --user; it is meant to be run by sshd as a forced command"
Result<SshOptions, std::string> parse_ssh_options(std::span<const std::string> args);

}  // namespace orvel::ssh
