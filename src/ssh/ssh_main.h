// The entry of orvel-ssh: sshd runs it as the forced command of a key line,
//
//   command="'/usr/lib/orvel/orvel-ssh' --root '/srv/repos' --user 'ada' --handoff '/run/orvel/handoff'",restrict ssh-ed25519 AAAA... ada
//
// with the client's command in SSH_ORIGINAL_COMMAND. It checks the options,
// greets a login without a command, authorizes the command
// (authorize_ssh_command.h) and replaces itself with git's `upload-pack` or
// `receive-pack` on the repository, which then speaks the pack protocol over
// the inherited standard input and output.
//
// Every refusal, and the greeting, is one line "orvel: {}" on standard error
// and exit status 1. Standard output is never written: it belongs to git.
//
// git gets an environment built from a short list, nothing else of what
// sshd passed on: PATH (sshd's, or a default), HOME as the node's account
// has it, GIT_PROTOCOL as the client sent it, then the invocation's own
// variables. sshd may pass client variables on (AcceptEnv), and any other
// would let the client steer git or its hook: GIT_CONFIG_PARAMETERS or
// GIT_CONFIG_COUNT configure git, XDG_CONFIG_HOME or HOME point it at a
// configuration file of the client's choosing (a pushed one), EDITOR, PAGER
// or LD_PRELOAD name programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::ssh {

// SSH_ORIGINAL_COMMAND; none when it is absent or not well-formed UTF-8.
std::optional<std::string> read_original_command();

// Writes "orvel: {message}" and a line feed to standard error.
void print_error_line(std::string_view message);

// print_error_line, then exit status 1.
[[noreturn]] void die(std::string_view message);

// The environment git runs with, as "NAME=value" entries: PATH and
// GIT_PROTOCOL taken from `inherited` (in environ's form; PATH defaults to
// /usr/local/bin:/usr/bin:/bin), HOME as `home`, then each pair of `set` in
// order, replacing an entry of the same name.
std::vector<std::string> git_environment(const char* const* inherited, const std::string& home,
                                         const std::vector<std::pair<std::string, std::string>>& set);

// The home directory of the account orvel-ssh runs as, from the password
// database rather than the environment a client may have set.
std::string node_home();

// The program: never returns; it execs git or dies.
[[noreturn]] void ssh_main(int argc, char** argv);

}  // namespace orvel::ssh
