// The command line of orvel-ssh, as sshd runs it for a key line the node
// wrote into its authorized_keys file:
//
//   orvel-ssh --root /srv/repos --handoff /run/orvel/handoff -- ada
//
// Options, each followed by its value as the next argument: --root and --user
// (required), --acl-file and --handoff (optional), --git-binary (default
// "git", looked up through PATH when it holds no slash). The arguments are
// read from left to right: an option takes the argument after it as its
// value as it stands, even when it begins with "--" (`--root --user` makes
// the root "--user", and that "--user" is no option). Only the first
// occurrence of an option counts. Arguments that are no option are ignored,
// and so is a joined form such as `--root=/srv/repos`.
//
// "--" ends the options: the argument after it is the account name, which
// the node's key lines give there so that no name an account may hold is
// ever read as an option. Lines written by hand may use `--user` instead;
// giving both is refused.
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

std::string default_git_binary();

// The options from the arguments after the program name. Refusals:
//   "{option} needs a value"   (the last argument is an option)
//   "the account name is given twice: by --user and after --"
//   "orvel-ssh needs --root and --user; it is meant to be run by sshd as a forced command"
Result<SshOptions, std::string> parse_ssh_options(std::span<const std::string> args);

}  // namespace orvel::ssh
