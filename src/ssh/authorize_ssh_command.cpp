/*
 * Turns one ssh command line into a git invocation or a refusal text. authorize_ssh_command picks
 * a service by the first word, and parse_repo_argument gives the repository's name in two forms,
 * one for the grant check and one for the path on disk. The handoff is read before load_grants
 * because it can supply the paths of both grant sources, and its api and secret are needed again
 * at the end for a push. Nothing is kept between calls.
 */
#include "ssh/authorize_ssh_command.h"

#include <filesystem>
#include <optional>

#include "common/utf8.h"
#include "node/access/acl.h"
#include "node/access/grant_table.h"
#include "node/access/repository_on_disk.h"
#include "ssh/account_grants.h"
#include "ssh/handoff_file.h"
#include "ssh/ssh_command_words.h"

namespace orvel::ssh {

namespace {

// Shared by the refusal of an owner ending in ".git" and that of a missing directory, so the two
// read the same.
constexpr std::string_view kNoSuchRepository = "no such repository";

struct Service {
  std::string_view command_word;
  std::string_view name;
  GrantLevel level;
  bool push;
};

// The first string is matched against the client's command; the second is what GitInvocation
// carries. The last field marks the service that cannot run without a handoff.
constexpr Service kServices[] = {
    {"git-upload-pack", "upload-pack", GrantLevel::Read, false},
    {"git-receive-pack", "receive-pack", GrantLevel::Propose, true},
};

// Where a repository argument leads: its path below the root and the name
// its grants use.
struct RepoArgument {
  std::string relative_path;  // "<owner>/<repo>.git"
  std::string grant_name;     // "<owner>/<repo>"
};

bool allowed_in_repo_name(uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '-' || cp == '.' || cp == '_';
}

// "/team/tools.git" loses its slash and splits into "team" and "tools.git"; the suffix is cut and
// put back, giving the path "team/tools.git" and the grant name "team/tools". "team/tools" gives
// the same pair, so both spellings meet the same grants.
Result<RepoArgument, std::string> parse_repo_argument(std::string_view argument) {
  const std::string not_a_repository =
      "`" + std::string(argument) + "` is not a repository; write `owner/repo.git`";
  std::string_view rest = argument;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  size_t slash = rest.find('/');
  // Exactly one slash may remain: "tools" has none, while "a/b/c" and "a/b/" have two, and all
  // three are refused.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return Err(not_a_repository);
  }
  std::string_view owner = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  for (std::string_view piece : {owner, name}) {
    if (piece.empty()) return Err(not_a_repository);
    // This also refuses "." and "..", so the path joined to the root has no step upwards.
    if (piece.front() == '.') return Err("`" + std::string(piece) + "` may not start with a dot");
    for (size_t i = 0; i < piece.size();) {
      uint32_t cp = 0;
      // The decoded length lets the refusal quote a whole character instead of its first byte.
      size_t len = decode_utf8_at(piece, i, cp);
      if (!allowed_in_repo_name(cp)) {
        return Err("`" + std::string(piece.substr(i, len)) + "` is not allowed in a repository name");
      }
      i += len;
    }
  }
  // A name of only ".git" was refused above for its dot, so something is left once the suffix
  // goes. One suffix is cut: "a.git.git" has the grant name "a.git".
  if (name.size() >= 4 && name.ends_with(".git")) name.remove_suffix(4);
  // The git gateway splits repository paths at their first ".git/", so no
  // repository it serves lives below such an owner.
  if (owner.ends_with(".git")) return Err(std::string(kNoSuchRepository));
  std::string grant_name = std::string(owner) + "/" + std::string(name);
  return RepoArgument{grant_name + ".git", grant_name};
}

// The grants in force from the ACL file and the accounts file, built as the
// node builds them; none when there is neither (no grant check is made).
Result<std::optional<GrantTable>, std::string> load_grants(const SshOptions& options,
                                                           const std::optional<SshHandoff>& handoff,
                                                           uint64_t now) {
  std::optional<std::string> acl_path = options.acl_file;
  if (!acl_path && handoff) acl_path = handoff->acl;
  std::optional<std::string> accounts_path;
  if (handoff) accounts_path = handoff->accounts;
  // No table differs from an empty one: an accounts file that grants nothing still yields a table,
  // and the caller then makes the grant check.
  if (!acl_path && !accounts_path) return std::optional<GrantTable>();

  AclTable file_grants;
  if (acl_path) {
    Result<AclTable, std::string> read = read_acl_file(*acl_path);
    // A source that is named but cannot be read ends the request; going on would decide it on only
    // part of the grants.
    if (!read) return Err(std::move(read).error());
    file_grants = std::move(*read);
  }
  AclTable account_grants;
  if (accounts_path) {
    Result<AclTable, std::string> read = read_account_grants(*accounts_path);
    if (!read) return Err(std::move(read).error());
    account_grants = std::move(*read);
  }
  return std::optional<GrantTable>(build_grant_table(merge_account_grants(file_grants, account_grants), now));
}

}  // namespace

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<GitInvocation, std::string> authorize_ssh_command(const SshOptions& options,
                                                         std::string_view command, uint64_t now) {
  Result<std::vector<std::string>, std::string> split = split_command_words(command);
  if (!split) return Err(std::move(split).error());
  std::vector<std::string>& words = *split;
  // "git upload-pack x" becomes "git-upload-pack" and "x", so the size checks below count the same
  // words for both spellings. A lone "git" stays as it is and is refused as not served.
  if (words[0] == "git" && words.size() >= 2) {
    words[1] = "git-" + words[1];
    words.erase(words.begin());
  }

  const Service* service = nullptr;
  for (const Service& s : kServices) {
    if (words[0] == s.command_word) service = &s;
  }
  if (!service) {
    return Err("`" + words[0] +
               "` is not served here; this account serves git-upload-pack and git-receive-pack");
  }
  if (words.size() < 2) return Err(words[0] + " needs a repository");
  if (words.size() > 2) return Err(words[0] + " takes exactly one repository");

  Result<RepoArgument, std::string> repo = parse_repo_argument(words[1]);
  if (!repo) return Err(std::move(repo).error());

  std::optional<SshHandoff> handoff;
  if (options.handoff) {
    Result<SshHandoff, std::string> read = read_handoff_file(*options.handoff);
    if (!read) return Err(std::move(read).error());
    handoff = std::move(*read);
  }

  Result<std::optional<GrantTable>, std::string> grants = load_grants(options, handoff, now);
  if (!grants) return Err(std::move(grants).error());
  // The Result was checked above; this tests the optional inside it, which is empty when there is
  // no grant source.
  if (*grants) {
    Status<GrantRefusal> allowed =
        require_grant(**grants, options.user, GrantTarget::repository(repo->grant_name), service->level);
    if (!allowed) return Err(std::move(allowed.error().message));
  }

  GitInvocation invocation;
  invocation.service = std::string(service->name);
  // The right side must not begin with a slash, or the path operator would drop the root;
  // parse_repo_argument has removed any leading ones.
  invocation.repo_path = (std::filesystem::path(options.root) / repo->relative_path).string();
  // Found as the HTTP gateway finds it: no symbolic link below the root.
  if (!repository_on_disk(options.root, repo->relative_path)) return Err(std::string(kNoSuchRepository));

  // Tested after the grants and the directory, so a push to a missing repository gets that refusal
  // even without a handoff.
  if (service->push) {
    if (!handoff) {
      return Err(std::string(
          "this account cannot accept pushes: it was installed without --handoff, so a push would "
          "bypass the sequencer"));
    }
    // An api value ending in a slash would otherwise give a double slash before "api/git-update".
    const std::string base = trim_trailing_slashes(handoff->api);
    invocation.env = {
        {"ORVEL_API", base + "/api/git-update"},
        {"ORVEL_ABORT", base + "/api/git-abort"},
        {"ORVEL_REPO", repo->relative_path},
        {"ORVEL_USER", options.user},
        {"ORVEL_INTERNAL", handoff->secret},
    };
  }
  return invocation;
}

}  // namespace orvel::ssh
