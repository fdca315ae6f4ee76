// The decision on one ssh request: may this account run this command, and
// how git is to be run for it.
//
//   command                              service        repo_path                    env
//   git-upload-pack 'team/tools.git'     upload-pack    <root>/team/tools.git        (none)
//   git upload-pack /team/tools          upload-pack    <root>/team/tools.git        (none)
//   git-receive-pack 'team/tools.git'    receive-pack   <root>/team/tools.git        ORVEL_API, ORVEL_ABORT,
//                                                                                    ORVEL_REPO, ORVEL_USER,
//                                                                                    ORVEL_INTERNAL
//
// Steps, the first refusal ending the decision: the words of the command
// (ssh_command_words.h); the service (`git-upload-pack` asks `read`,
// `git-receive-pack` asks `propose`; "git" and a second word are joined as
// "git-{}") and its one repository argument `owner/repo[.git]`, leading
// slashes dropped, each piece made of ASCII letters, digits, '-', '.' and '_'
// and not beginning with '.'; the handoff file; the grant sources (the ACL
// file given by --acl-file, else the handoff's `acl` line; the handoff's
// `accounts` line); the grant check, made only when there is a grant source,
// exactly as the node makes it; the repository's `objects` directory; and
// for a push, the handoff, whose `api` and `secret` give git the environment
// of the pre-receive hook that routes every ref update through the node's
// sequencer.
//
// A repository the account may not read is refused exactly like one that
// does not exist ("no such repository"). The handoff's secret appears in no
// refusal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "ssh/ssh_options.h"

namespace orvel::ssh {

struct GitInvocation {
  std::string service;    // "upload-pack" or "receive-pack"
  std::string repo_path;  // root joined with "<owner>/<repo>.git"
  // Set on top of git's environment in this order; empty for a fetch.
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const GitInvocation&) const = default;
};

// `now` is the current time in whole unix seconds (0 before 1970): a grant
// is in force while it is before the grant's `until`. Reads the handoff, ACL
// and accounts files and the status of one directory; writes nothing.
Result<GitInvocation, std::string> authorize_ssh_command(const SshOptions& options,
                                                         std::string_view command, uint64_t now);

// The text without its trailing '/' characters.
std::string trim_trailing_slashes(std::string_view text);

}  // namespace orvel::ssh
