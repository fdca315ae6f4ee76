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
// git gets the inherited environment without any GIT_* variable but
// GIT_PROTOCOL and without any ORVEL_* variable, then the invocation's own
// variables: sshd may pass client variables on (AcceptEnv), and a client's
// GIT_CONFIG_PARAMETERS or GIT_CONFIG_COUNT would otherwise configure git,
// run a command of its choosing or turn the pre-receive hook off.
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

// The environment git runs with, as "NAME=value" entries: `inherited` (in
// environ's form) less every GIT_* variable except GIT_PROTOCOL and every
// ORVEL_* variable, then each pair of `set` in order, replacing an entry of
// the same name.
std::vector<std::string> git_environment(const char* const* inherited,
                                         const std::vector<std::pair<std::string, std::string>>& set);

// The program: never returns; it execs git or dies.
[[noreturn]] void ssh_main(int argc, char** argv);

}  // namespace orvel::ssh
