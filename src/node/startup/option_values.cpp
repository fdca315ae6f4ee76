/*
 * Checks the value of each serving option against what the node will do with it, and words the
 * refusal with the option, the value and, where it can be found, the line at fault.
 * check_option_values walks the table of serving options and sends each value to the check for its
 * kind. Input files go through the node's own parsers, and first_refused_line then finds the line
 * by parsing ever closer beginnings of the text. Files the node writes and reads back may be
 * missing, but must read if present. Directories, programs and the root are looked at with stat
 * and access. Two helpers at the end build a URL host and find the default forced-command program.
 */
#include "queue/job_users.h"
#include "node/startup/option_values.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/file_text.h"
#include "common/git_names.h"
#include "common/utf8.h"
#include "node/access/accounts_file.h"
#include "node/access/acl.h"
#include "node/governance/newcomer_audit.h"
#include "node/governance/newcomer_harm.h"
#include "node/governance/operator_files.h"
#include "node/governance/review_adjudications.h"
#include "node/hooks/hook_subscriptions.h"
#include "node/platform/protected_refs.h"
#include "node/startup/auth_file.h"
#include "node/startup/option_files.h"
#include "node/startup/option_rules.h"
#include "oplog/trusted_keys.h"
#include "queue/differential_command.h"

namespace orvel {

namespace {

namespace fs = std::filesystem;

using LineParse = std::optional<std::string> (*)(std::string_view text);

// "line 4: no level" -> "no level": the line is named apart.
std::string without_line_prefix(std::string what) {
  if (!what.starts_with("line ")) return what;
  const size_t colon = what.find(": ");
  if (colon == std::string::npos) return what;
  for (size_t i = 5; i < colon; ++i) {
    if (what[i] < '0' || what[i] > '9') return what;
  }
  return what.substr(colon + 2);
}

// This and the parsers below turn a parser's result round to fit LineParse: nothing means the text
// was accepted, a string is the refusal. The parsed table is dropped, as only the verdict matters
// here.
std::optional<std::string> parse_auth(std::string_view text) {
  Result<AuthTable, std::string> table = parse_auth_file(text);
  if (table) return std::nullopt;
  return std::move(table.error());
}

std::optional<std::string> parse_keys(std::string_view text) {
  Result<TrustedKeys, IoError> keys = parse_trusted_keys_text(text);
  if (keys) return std::nullopt;
  // The parser's bare code is replaced by words for the operator. The match is on the exact
  // message, so if the parser renames it the refusal falls back to the error's own text.
  if (keys.error().message == "BadKey") return std::string("not a usable Ed25519 public key");
  return keys.error().text();
}

std::optional<std::string> parse_acl(std::string_view text) {
  Result<AclTable, std::string> acl = parse_acl_text(text);
  if (acl) return std::nullopt;
  return std::move(acl.error());
}

std::optional<std::string> parse_hooks(std::string_view text) {
  Result<std::vector<HookSubscription>, std::string> hooks = parse_hook_subscriptions_text(text);
  if (hooks) return std::nullopt;
  return std::move(hooks.error());
}

std::optional<std::string> parse_protected_refs(std::string_view text) {
  // Only the words of the fault are kept; first_refused_line works out the line number by itself,
  // as for the other files.
  if (std::optional<ProtectedRefsFault> fault = protected_refs_fault(text)) return std::move(fault->what);
  return std::nullopt;
}

// The reviewer pool and the conflict graph take any line; they are text.
std::optional<std::string> parse_utf8_lines(std::string_view text) {
  if (utf8_valid(text)) return std::nullopt;
  return std::string("not UTF-8");
}

// The line grammar of each input file the node reads line by line, and the
// form of a line for the refusal.
struct InputFileGrammar {
  // Compared in full with the option's name, leading dashes included.
  std::string_view option;
  // Completes the sentence "a line is ..." at the end of a refusal.
  std::string_view form;
  // Is given the beginning of a file up to some line end, not a single line, so it must accept a
  // file that stops early.
  LineParse parse;
  std::string_view says_only_the_form = {};  // the parser's refusal that restates the form
  size_t max_bytes = SIZE_MAX;               // the most the node reads of the file
};

// The fourth entry of a row has to equal the parser's refusal exactly, after any "line N: " is
// removed; if the two drift apart, the refusal states the form twice. Rows that leave out the last
// entry put no limit of their own on the size read. An input file option without a row is accepted
// without being read, unless check_input_file handles it by name.
constexpr InputFileGrammar kInputFileGrammars[] = {
    {"--auth-file", "`user:token`", parse_auth, "auth file lines must be user:token"},
    {"--keys-file", "`<hex>` or `<name> <hex>`, the hex 64 digits of an Ed25519 public key", parse_keys,
     "keys file lines are `<hex>` or `<name> <hex>`, 64 hex chars"},
    {"--acl-file", "`<user> <target> <level> [until=<unix seconds>]`", parse_acl},
    {"--hooks-file", "`<repo:refname> <url> <secret> [allow-private]`", parse_hooks,
     "each line is `<repo:refname> <url> <secret> [allow-private]`", kMaxHookFileBytes},
    {"--protected-refs", kProtectedRefsLineForm, parse_protected_refs},
    {"--reviewers-file", "one reviewer channel, UTF-8 text", parse_utf8_lines},
    {"--reviewer-conflict-graph", "UTF-8 text", parse_utf8_lines},
};

// Points into a table that lasts as long as the program, so the result may be kept; null means the
// option has no line grammar.
const InputFileGrammar* input_file_grammar(std::string_view option) {
  for (const InputFileGrammar& g : kInputFileGrammars) {
    if (g.option == option) return &g;
  }
  return nullptr;
}

}  // namespace

Status<std::string> check_input_file(std::string_view option, const std::string& path, FileSystem& fsys) {
  // The CI command has a reader of its own that takes only the path, so `fsys` plays no part in
  // this branch.
  if (option == "--ci-command") {
    Result<DifferentialCommand, std::string> command = read_differential_command(path);
    if (!command) return Err(named_by_option(option, path, std::move(command.error())));
    return Ok{};
  }
  const InputFileGrammar* grammar = input_file_grammar(option);
  if (!grammar) return Ok{};  // the TLS files: PEM, read whole when the listener is built
  Result<std::string, IoError> text = read_file_bytes(path, fsys, {.max_bytes = grammar->max_bytes});
  if (!text) return Err(std::string(option) + " " + path + ": " + text.error().text());
  if (std::optional<LineFault> refused = first_refused_line(*text, grammar->parse)) {
    // Keeps the form from being said twice. A parser that answers "auth file lines must be
    // user:token" for the third line yields "--auth-file <path>:3: this line does not read; a line
    // is `user:token`".
    if (!grammar->says_only_the_form.empty() && refused->what == grammar->says_only_the_form)
      refused->what = "this line does not read";
    return Err(std::string(option) + " " + path + ":" + std::to_string(refused->line) + ": " + refused->what +
               "; a line is " + std::string(grammar->form));
  }
  return Ok{};
}

// The returned function owns its copies of the option and path, so it can be called long after
// this returns. It reads the file again when an error arrives: if the file is refused now, that
// refusal with its line replaces the error, and if it passes, the error is handed back unchanged.
std::function<std::string(std::string)> input_file_fault_namer(std::string option, std::string path) {
  return [option = std::move(option), path = std::move(path)](std::string error) {
    Status<std::string> refused = check_input_file(option, path);
    return refused ? std::move(error) : std::move(refused.error());
  };
}

namespace {

// nlohmann's messages carry their own tag, "[json.exception.parse_error.101] ".
std::string without_json_tag(std::string what) {
  const size_t tag = what.find("[json.exception.");
  if (tag == std::string::npos) return what;
  const size_t end = what.find("] ", tag);
  if (end != std::string::npos) what.erase(tag, end + 2 - tag);
  return what;
}

// A row reader's refusal is what follows "line N" in the file's own error
// (": <JSON error>" or " needs attempt_id"): the reason alone.
std::string row_reason(std::string suffix) {
  if (suffix.starts_with(": ")) suffix.erase(0, 2);
  else if (suffix.starts_with(" ")) suffix.erase(0, 1);
  return without_json_tag(std::move(suffix));
}

using RowCheck = std::optional<std::string> (*)(std::string_view line);

std::optional<std::string> newcomer_adjudication_row(std::string_view line) {
  Result<NewcomerAdjudicationRow, std::string> row = read_newcomer_adjudication_row(line);
  if (row) return std::nullopt;
  return row_reason(std::move(row.error()));
}

std::optional<std::string> review_adjudication_row(std::string_view line) {
  Result<ReviewAdjudicationLine, std::string> row = read_review_adjudication_row(0, line);
  if (row) return std::nullopt;
  return row_reason(std::move(row.error()));
}

// The first line, blank lines skipped, that is not UTF-8 or that `check` refuses.
std::optional<LineFault> first_bad_row(std::string_view text, RowCheck check) {
  // Each row is judged alone, unlike the input files, so a conflict between two rows is not seen
  // here. Numbers come from the split, made before blank lines are skipped, so a skipped line does
  // not shift the ones after it. UTF-8 is tested first, so `check` is given only valid text.
  for (const FileLine& line : split_file_lines(text)) {
    if (trim_unicode_white_space(line.text).empty()) continue;
    if (!utf8_valid(line.text)) return LineFault{line.number, "not UTF-8"};
    if (std::optional<std::string> why = check(line.text)) return LineFault{line.number, std::move(*why)};
  }
  return std::nullopt;
}

// A file the node writes and reads back is read at start as the node reads
// it: the first fault, and the form the file takes.
struct ReadBackFault {
  // A line of 0 means that no single line is named, and check_read_back_file then leaves ":N" out.
  LineFault fault;
  // A view that is not copied, so it must refer to text that outlives the fault, as the string
  // literals below do.
  std::string_view form;
};

// An option without a branch here yields no fault: its file must still be readable, but its
// content is not judged. A new option of this kind needs its own branch.
std::optional<ReadBackFault> read_back_fault(std::string_view option, std::string_view text) {
  if (option == "--accounts-file") {
    Result<AccountsState, std::string> state = parse_accounts_text(text);
    if (state) return std::nullopt;
    // The node writes the whole state on one line; a file of one line is
    // named by it, one of more by the parser's own line and column.
    const size_t lf = text.find('\n');
    const bool one_line = lf == std::string_view::npos || lf + 1 == text.size();
    return ReadBackFault{{one_line ? 1u : 0u, without_json_tag(std::move(state.error()))},
                         "the file is the one line of JSON the node writes, with format_version 1"};
  }
  if (option == "--newcomer-audit") {
    std::optional<LineFault> fault = newcomer_audit_fault(text);
    if (!fault) return std::nullopt;
    fault->what = without_json_tag(std::move(fault->what));
    return ReadBackFault{std::move(*fault), "a line is a row the node wrote, a JSON object with format_version 1 and "
                                            "its kind, the first an activation row"};
  }
  if (option == "--newcomer-adjudications") {
    std::optional<LineFault> fault = first_bad_row(text, newcomer_adjudication_row);
    if (!fault) return std::nullopt;
    return ReadBackFault{std::move(*fault), "a line is `{\"attempt_id\":0,\"format_version\":1,\"legitimate\":true}`"};
  }
  if (option == "--review-adjudications") {
    std::optional<LineFault> fault = first_bad_row(text, review_adjudication_row);
    if (!fault) return std::nullopt;
    return ReadBackFault{std::move(*fault),
                         "a line is `{\"classification\":\"valid\",\"format_version\":1,\"review_id\":\"<id>\"}`, "
                         "the classification valid, invalid, slop or unclear"};
  }
  return std::nullopt;
}

// A file the node both reads and writes: missing, it is made; present, it
// is read whole as the node reads it at start, so a fault stops the start
// before anything is written.
Status<std::string> check_read_back_file(std::string_view option, const std::string& path, FileSystem& fsys) {
  Result<std::string, IoError> text = read_file_bytes(path, fsys);
  if (!text) {
    // Only a missing file passes; a failure such as denied permission is refused, since the node
    // could not read the file back later.
    if (text.error().kind == IoError::Kind::NotFound) return Ok{};
    return Err(std::string(option) + " " + path + ": " + text.error().text());
  }
  std::optional<ReadBackFault> found = read_back_fault(option, *text);
  if (!found) return Ok{};
  std::string where = std::string(option) + " " + path;
  if (found->fault.line != 0) where += ":" + std::to_string(found->fault.line);
  return Err(where + ": " + found->fault.what + "; " + std::string(found->form));
}

// A directory the node creates when it first needs it may be missing; what
// is there must be a directory, and so must every part of its path. The
// node writes in it, or in the nearest existing directory to make it.
Status<std::string> check_directory(std::string_view option, const std::string& path) {
  if (path.empty()) return Err(std::string(option) + " needs a directory, not an empty value");
  const std::string named = std::string(option) + " " + path;
  struct stat st {};
  // stat follows links, so a link to a directory is accepted. Making an entry in a directory takes
  // both write and search permission, hence the two bits asked of access. `named` is built before
  // the call, so nothing comes between a failure and the reading of errno.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Err(named + ": not a directory");
    if (::access(path.c_str(), W_OK | X_OK) != 0)
      return Err(named + ": this user cannot write in it; give it to the user the node runs as, or name another");
    return Ok{};
  }
  if (errno == ENOTDIR) return Err(named + ": a part of its path is a file, not a directory");
  // Only a missing path goes on to the search below; other failures, such as a loop of links, are
  // reported as they are.
  if (errno != ENOENT) return Err(named + ": " + IoError::from_errno(errno).text());
  // Missing: the nearest directory that exists is where the node makes it.
  fs::path at = fs::path(path).parent_path();
  // Climbs one parent at a time until something exists. For "/srv/a/b/c" with only /srv present it
  // tries /srv/a/b, /srv/a and then /srv, and asks whether this user can write there. A relative
  // path such as "q/t" climbs to "q" and then to an empty path, which stands for the working
  // directory.
  while (true) {
    const std::string dir = at.empty() ? std::string(".") : at.string();
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Err(named + ": a part of its path is a file, not a directory");
      if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return Err(named + ": missing, and this user cannot make it in " + dir +
                   "; make the directory and give it to the user the node runs as, or name another");
      return Ok{};
    }
    if (errno == ENOTDIR) return Err(named + ": a part of its path is a file, not a directory");
    // The end of the climb: an empty path or the root has no parent left to try, and without this
    // stop the loop would repeat forever.
    if (at.empty() || at == at.root_path()) return Err(named + ": " + IoError::from_errno(errno).text());
    at = at.parent_path();
  }
}

// `shown` names the program in the refusal ("--ssh-shim /x" or the default's text).
Status<std::string> check_program(const std::string& shown, const std::string& path) {
  // An empty path fails here too, as it has no leading slash.
  if (!path.starts_with("/"))
    return Err(shown + ": give the program's absolute path; sshd runs it from another directory");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Err(shown + ": no such program");
    return Err(shown + ": " + IoError::from_errno(errno).text());
  }
  // This comes before the access test because a directory usually carries execute bits and would
  // pass as executable.
  if (!S_ISREG(st.st_mode)) return Err(shown + ": not a program (not a regular file)");
  if (::access(path.c_str(), X_OK) != 0) return Err(shown + ": not executable; the node must be able to run it");
  return Ok{};
}

bool numeric_address(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy. The 16
  // bytes fit an IPv6 address, and the 4 of an IPv4 address with room to spare. Short forms such
  // as "127.1" are not read as numbers.
  const std::string text(host);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

Status<std::string> check_address(std::string_view option, const std::string& value, bool tls) {
  // Must come first, as front() and back() below need at least one character.
  if (value.empty()) return Err(std::string(option) + " needs an address, not an empty value");
  if (value.front() == '[' && value.back() == ']')
    return Err(std::string(option) + " " + value + ": write the address without brackets, as " +
               value.substr(1, value.size() - 2));
  // With TLS a host name is let through to be resolved later; without it the value has to parse as
  // a number.
  if (numeric_address(value) || tls) return Ok{};
  return Err(std::string(option) + " " + value +
             ": without TLS the node listens only on a loopback address written as a number, 127.0.0.1 (or "
             "another 127.x.x.x) or ::1; a host name is resolved only with --tls-cert and --tls-key");
}

}  // namespace

// Finds the line by bisection over the beginnings of the text, so a long file takes a handful of
// parses and not one per line. This relies on `parse` refusing every longer beginning once it
// refuses a shorter one. With four lines and a fault in the third, it tries two lines (accepted),
// then three (refused), and returns 3.
std::optional<LineFault> first_refused_line(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& parse) {
  std::optional<std::string> whole = parse(text);
  if (!whole) return std::nullopt;
  // The ends of the lines: line k (from 1) ends at ends[k - 1].
  std::vector<size_t> ends;
  // Each end lies just past its newline, so a beginning cut there holds whole lines: "a\nb" gives
  // 2 and 3. A newline at the end of the text adds no empty line after it.
  for (size_t pos = 0; pos < text.size();) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    ends.push_back(end);
    pos = end;
  }
  if (ends.empty()) return LineFault{1, without_line_prefix(std::move(*whole))};
  // The smallest count of lines whose text is refused (the whole is);
  // `what` is the refusal of the `hi` lines.
  size_t lo = 1, hi = ends.size();
  std::string what = std::move(*whole);
  while (lo < hi) {
    // mid stays below hi, so each round shrinks the range, and it is at least 1, so ends[mid - 1]
    // is in range.
    const size_t mid = lo + (hi - lo) / 2;
    if (std::optional<std::string> refused = parse(text.substr(0, ends[mid - 1]))) {
      hi = mid;
      what = std::move(*refused);
    } else {
      lo = mid + 1;
    }
  }
  return LineFault{lo, without_line_prefix(std::move(what))};
}

// Returns the reason a name could not be served, or nothing. Unlike check_site_repo, which takes a
// name without ".git", this one requires it exactly once.
std::optional<std::string> served_repository_fault(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos)
    return std::string("the node serves a repository named owner/name.git, with one `/`");
  const std::string_view owner = name.substr(0, slash);
  std::string_view repo = name.substr(slash + 1);
  if (!repo.ends_with(".git")) return std::string("a repository name ends in .git");
  // The suffix comes off before the pieces are judged, so "o/.git" is judged as an empty name, and
  // "o/a.git.git" leaves "a.git", which the last test refuses.
  repo.remove_suffix(4);
  if (!repo_name_piece_ok(owner) || !repo_name_piece_ok(repo))
    return std::string("the owner and the name are each ASCII letters, digits, `-`, `.` and `_`, not beginning with `.`");
  if (owner.ends_with(".git") || repo.ends_with(".git"))
    return std::string("only the repository's own name ends in .git, once: pages address it as owner/name");
  return std::nullopt;
}

// Refuses only what can never become the root: an empty value, something other than a directory,
// or a path that runs through a file. Other stat failures, a missing root among them, pass here.
Status<std::string> check_root_value(const std::string& root) {
  if (root.empty()) return Err(std::string("the repository root is empty: name a directory"));
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      return Err("the repository root " + root + " is a file, not a directory: name a directory (a missing one is "
                 "created)");
    return Ok{};
  }
  if (errno == ENOTDIR)
    return Err("the repository root " + root + ": a part of its path is a file, not a directory");
  return Ok{};
}

// The order of kServingOptions, not that of the command line, decides which of several faults is
// reported.
Status<std::string> check_option_values(OptionArgs options, bool tls, FileSystem& fsys) {
  for (const OptionSpec& spec : kServingOptions) {
    if (!spec.takes_value() || !has_option(options, spec.name)) continue;
    // An option with no value is treated as having an empty one, so kinds that refuse an empty
    // value also catch a forgotten one.
    const std::string value = option_value(options, spec.name).value_or("");
    switch (spec.kind) {
      case ValueKind::InputFile:
        if (Status<std::string> s = check_input_file(spec.name, value, fsys); !s) return s;
        break;
      case ValueKind::ReadWrittenFile:
        if (Status<std::string> st = check_read_back_file(spec.name, value, fsys); !st) return st;
        break;
      case ValueKind::Directory:
        if (Status<std::string> s = check_directory(spec.name, value); !s) return s;
        break;
      case ValueKind::Program:
        if (value.empty()) return Err(std::string(spec.name) + " needs a program, not an empty value");
        if (Status<std::string> s = check_program(std::string(spec.name) + " " + value, value); !s) return s;
        break;
      case ValueKind::RepositoryName:
        // Every occurrence: the option repeats.
        for (const std::string& name : create_names(options)) {
          if (std::optional<std::string> fault = served_repository_fault(name)) {
            const std::string hint = name.ends_with(".git") ? "" : "; name it " + name + ".git";
            return Err("--create " + name + ": " + *fault + hint);
          }
        }
        break;
      case ValueKind::SiteRepository:
        if (Status<std::string> s = check_site_repo(value); !s) return s;
        break;
      case ValueKind::Address:
        if (Status<std::string> s = check_address(spec.name, value, tls); !s) return s;
        break;
      case ValueKind::UidRange:
        if (Result<JobUidRange, std::string> r = parse_job_uid_range(value); !r) return Err(std::move(r.error()));
        break;
      case ValueKind::None:
      case ValueKind::WrittenFile:  // compared with every other file once the paths are resolved (option_paths.h)
      case ValueKind::Number: break;
    }
  }
  // The default program of the forced commands, where one is written.
  if (option_value(options, "--ssh-authorized-keys") && !option_value(options, "--ssh-shim")) {
    Result<std::string, std::string> shim = ssh_shim_program(options);
    if (!shim) return Err(std::move(shim.error()));
    if (Status<std::string> s = check_program("--ssh-authorized-keys: its forced command's program " + *shim +
                                                  " (orvel-ssh beside orvel-node; or name one with --ssh-shim)",
                                              *shim);
        !s)
      return s;
  }
  return Ok{};
}

std::string url_host(std::string_view bind) {
  std::string host;
  const bool v6 = bind.find(':') != std::string_view::npos;
  host.reserve(bind.size() + 2);
  if (v6) host.push_back('[');
  host.append(bind);
  if (v6) host.push_back(']');
  return host;
}

Result<std::string, std::string> ssh_shim_program(OptionArgs options) {
  if (std::optional<std::string> given = option_value(options, "--ssh-shim")) return *given;
  std::error_code ec;
  // The kernel's link names the running program itself, whatever the working directory or the name
  // it was started by: /opt/bin/orvel-node leads to /opt/bin/orvel-ssh. Whether that file exists
  // is left to check_program.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(ec.message());
  fs::path dir = self.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / "orvel-ssh").string();
}

}  // namespace orvel
