/*
 * Parses access lines of user, target, level and optional deadline into a table of grants per
 * user, and keeps one such table current while its file changes. parse_acl_text splits the lines
 * and leaves the columns to parse_grant_columns; parse_issued_grant sends a single grant down the
 * same path, so both obey one grammar. load_acl_file makes the first table and its AclState. After
 * that file_mu_ serialises reloads and the fault records, while table_mu_ guards the table pointer
 * that readers copy; where both are held, file_mu_ is taken first.
 */
#include "node/access/acl.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/file_text.h"
#include "common/utf8.h"
#include "node/access/grant_grammar.h"

namespace orvel {

namespace grant_grammar {

namespace {

// "{}" placeholder of the option message: the column before its first '='.
std::string_view option_word(std::string_view column) {
  size_t eq = column.find('=');
  return eq == std::string_view::npos ? column : column.substr(0, eq);
}

// One leading '+' is accepted, so `+5` gives 5. A bare '+', a minus sign or another non-digit
// gives no value.
std::optional<uint64_t> parse_deadline(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string not_a_grant_message(std::string_view grant) {
  std::string message = "`";
  message.append(grant);
  message.append("` is not a grant; write `<repo|*> <read|write>`, optionally followed by `until=<unix seconds>`");
  return message;
}

Result<Grant, std::string> parse_grant_columns(std::string_view target, std::string_view level,
                                               std::optional<std::string_view> option) {
  Grant g;
  if (target == "@node") {
    g.target = GrantTarget::node();
  } else if (target == "*") {
    g.target = GrantTarget::every_repo();
  } else if (!target.empty() && target[0] == '@') {
    return Err("`" + std::string(target) + "` is not a pseudo-repository; the only one is `@node`");
  } else {
    std::string_view name = target;
    // Removed before the shape check, so `acme/site.git` names the same repository as `acme/site`,
    // and `acme/.git` is refused for its empty second half.
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
    size_t slash = name.find('/');
    // Exactly one slash with text on both sides: `site`, `/site`, `acme/` and `a/b/c` all fail.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size() ||
        name.find('/', slash + 1) != std::string_view::npos) {
      return Err("`" + std::string(target) + "` is not a repository name; write `owner/repo`");
    }
    g.target = GrantTarget::repository(std::string(name));
  }

  // The two kinds of target share only the level `write`. A level that belongs to the other kind
  // gets a message pointing to the right spelling or target.
  if (g.target.kind == GrantTarget::Kind::Node) {
    if (level == "auditor") g.level = GrantLevel::Auditor;
    else if (level == "write") g.level = GrantLevel::Write;
    else if (level == "read") return Err(std::string("the node-wide read grant is spelled `auditor`, not `read`"));
    else if (level == "propose") return Err(std::string("`propose` is a repository grant; `@node` takes `auditor` or `write`"));
    else if (level == "own") return Err(std::string("`own` is a repository grant; `@node` takes `auditor` or `write`"));
    else return Err("`" + std::string(level) + "` is not a level; write `auditor` or `write`");
  } else {
    if (level == "read") g.level = GrantLevel::Read;
    else if (level == "propose") g.level = GrantLevel::Propose;
    else if (level == "write") g.level = GrantLevel::Write;
    else if (level == "own") g.level = GrantLevel::Own;
    else if (level == "auditor") return Err(std::string("`auditor` is a node-wide role; on a repository write `read`"));
    else return Err("`" + std::string(level) + "` is not a level; write `read`, `propose`, `write` or `own`");
  }

  if (option) {
    constexpr std::string_view kUntil = "until=";
    // substr stops at the end of a short option, so this cannot throw. For `untill=5` it compares
    // `untill` with `until=`, fails, and the message names `untill`.
    if (option->substr(0, kUntil.size()) != kUntil) {
      return Err("`" + std::string(option_word(*option)) +
                 "` is not a grant option; the only fourth column is `until=<unix seconds>`");
    }
    std::string_view value = option->substr(kUntil.size());
    std::optional<uint64_t> until = parse_deadline(value);
    if (!until) {
      return Err("`" + std::string(value) +
                 "` is not a unix-seconds deadline; `until=` takes a whole number");
    }
    // A deadline already past is accepted like any other; expired_grants_note is what counts
    // those.
    g.until = until;
  }
  return g;
}

}  // namespace grant_grammar

namespace {

std::string line_message(size_t line, std::string_view message) {
  return "line " + std::to_string(line) + ": " + std::string(message);
}


}  // namespace

Result<AclTable, std::string> parse_acl_text(std::string_view text) {
  using namespace grant_grammar;
  AclTable table;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Blank and comment lines count too, so the number in a message matches the line in the file.
    ++line_no;
    size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    // Moved on before the `continue` below, which would otherwise meet the same blank line for
    // ever.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Cut before the columns are split: `ada acme/site read # until=5` has three columns and no
    // deadline. A '#' inside a word starts a comment as well.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_unicode_white_space(line);
    if (line.empty()) continue;

    std::vector<std::string_view> cols = split_unicode_white_space(line);
    if (cols.size() < 3 || cols.size() > 4) return Err(line_message(line_no, kColumnsMessage));
    std::optional<std::string_view> option;
    if (cols.size() == 4) option = cols[3];
    Result<Grant, std::string> g = parse_grant_columns(cols[1], cols[2], option);
    if (!g) return Err(line_message(line_no, g.error()));
    auto it = table.find(cols[0]);
    // A user may appear on several lines; the grants gather in file order, repeats included.
    if (it == table.end()) it = table.emplace(std::string(cols[0]), std::vector<Grant>{}).first;
    it->second.push_back(std::move(*g));
  }
  return table;
}

Result<AclTable, std::string> read_acl_file(const std::string& path) {
  Result<std::string, IoError> text = read_file_text(path);
  if (!text) return Err(path + ": " + text.error().text());
  // Parse failures carry a line number but no path, unlike the read failure above.
  return parse_acl_text(*text);
}

size_t count_grants(const AclTable& table) {
  size_t n = 0;
  for (const auto& [user, grants] : table) n += grants.size();
  return n;
}

std::string expired_grants_note(const AclTable& table, uint64_t now) {
  size_t expired = 0;
  for (const auto& [user, grants] : table) {
    for (const Grant& g : grants) {
      // The deadline second itself counts as expired: until=100 is over when now is 100.
      if (g.until && *g.until <= now) ++expired;
    }
  }
  // The result starts with a comma so that callers can put it straight after their count, as in `5
  // grants, 2 expired`.
  if (expired == 0) return {};
  return ", " + std::to_string(expired) + " expired";
}

namespace grant_grammar {

Result<Grant, std::string> parse_issued_grant(std::string_view user, std::string_view grant) {
  std::vector<std::string_view> tokens = split_unicode_white_space(grant);
  if (tokens.size() < 2 || tokens.size() > 3) return Err(not_a_grant_message(grant));
  // Refused here because parse_grant_columns accepts `@node`, which a line of the file may name.
  if (tokens[0][0] == '@') return Err(std::string(kNodeNotIssued));
  std::string line = std::string(user) + " " + std::string(tokens[0]) + " " + std::string(tokens[1]);
  if (tokens.size() == 3) line += " " + std::string(tokens[2]);
  line += "\n";
  Result<AclTable, std::string> parsed = parse_acl_text(line);
  if (!parsed) return Err(std::move(parsed).error());
  // The tokens hold no white space and the line starts with the user, so a
  // successful parse holds exactly one grant, the last of the user's list.
  for (auto& [name, grants] : *parsed) {
    if (!grants.empty()) return grants.back();
  }
  return Err(line_message(1, kColumnsMessage));
}

}  // namespace grant_grammar

// Checks the grant first, then joins its own words with single spaces. The spelling is kept:
// `acme/site.git   write` becomes `acme/site.git write`, suffix included.
Result<std::string, std::string> normalize_grant(std::string_view user, std::string_view grant) {
  using namespace grant_grammar;
  Result<Grant, std::string> g = parse_issued_grant(user, grant);
  if (!g) return Err(std::move(g).error());
  std::vector<std::string_view> tokens = split_unicode_white_space(grant);
  std::string out = std::string(tokens[0]) + " " + std::string(tokens[1]);
  if (tokens.size() == 3) out += " " + std::string(tokens[2]);
  return out;
}

// Members initialise in the order the class declares them, so path_ must be declared ahead of
// file_, which moves from the same parameter.
AclState::AclState(PolicyFile file, std::shared_ptr<const AclTable> table)
    : path_(file.path()), file_(std::move(file)), table_(std::move(table)) {}

// Hands out a shared pointer to a const table, so a caller can go on reading its copy without a
// lock after a reload has replaced it.
std::shared_ptr<const AclTable> AclState::table() const {
  std::shared_lock lock(table_mu_);
  return table_;
}

void AclState::say_fault(const std::string& why, std::FILE* log) {
  const std::string named = name_fault_ ? name_fault_(why) : why;
  // Polling would meet the same fault on each pass; it is logged once, until the text changes or
  // reload_locked clears the memory of it.
  if (said_fault_ == named) return;
  said_fault_ = named;
  std::fprintf(log, "acl: file unusable, keeping previous: %s\n", named.c_str());
}

// The caller must hold file_mu_. True means a new table is in place; on a fault or an unchanged
// file the previous table stays.
bool AclState::reload_locked(uint64_t now, std::FILE* log) {
  Result<PolicyFile::Reading, IoError> read =
      file_.read([log](const std::string& line) { std::fprintf(log, "%s\n", line.c_str()); });
  if (!read) {
    read_fault_ = Fault{true, read.error().text()};
    say_fault(path_ + ": " + read.error().text(), log);
    return false;
  }
  // A successful read ends only the read fault. A parse fault stands until newly taken text
  // parses.
  read_fault_.reset();
  if (!read->taken_now) {
    // With no parse fault left, the file has recovered from a read fault, so the same fault is
    // logged again if it returns.
    if (!parse_fault_) said_fault_.reset();
    return false;
  }
  Result<AclTable, std::string> fresh = parse_acl_text(*read->text);
  if (!fresh) {
    parse_fault_ = Fault{false, fresh.error()};
    say_fault(fresh.error(), log);
    return false;
  }
  parse_fault_.reset();
  said_fault_.reset();
  std::fprintf(log, "acl: reloaded (%zu grants%s)\n", count_grants(*fresh), expired_grants_note(*fresh, now).c_str());
  // Built before the lock is taken, so readers wait for the pointer assignment and not for the
  // parsing.
  auto shared = std::make_shared<const AclTable>(std::move(*fresh));
  {
    std::unique_lock lock(table_mu_);
    table_ = std::move(shared);
  }
  // Raised after the swap, so a reader that acquires the new number and then calls table() gets
  // this table or a later one.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool AclState::reload_if_changed(uint64_t now, std::FILE* log) {
  std::lock_guard lock(file_mu_);
  const bool fresh = reload_locked(now, log);
  std::fflush(log);
  return fresh;
}

// Stricter than reload_if_changed followed by table(): while a fault stands, the caller gets the
// fault and not the previous table.
Result<std::shared_ptr<const AclTable>, AclState::Fault> AclState::table_in_force(uint64_t now, std::FILE* log) {
  std::lock_guard lock(file_mu_);
  reload_locked(now, log);
  std::fflush(log);
  if (read_fault_) return Err(*read_fault_);
  if (parse_fault_) return Err(*parse_fault_);
  return table();
}

Result<std::shared_ptr<AclState>, std::string> load_acl_file(const std::string& path, uint64_t now, std::FILE* log,
                                                             PolicyClock clock) {
  PolicyFile file("acl", path, std::move(clock));
  // The empty callback discards what the reader would log. A failure here ends the load, as there
  // is no earlier table to keep.
  Result<PolicyFile::Reading, IoError> read = file.read([](const std::string&) {});
  if (!read) return Err(path + ": " + read.error().text());
  Result<AclTable, std::string> table = parse_acl_text(*read->text);
  if (!table) return Err(std::move(table).error());
  std::fprintf(log, "acl enabled (%zu grants%s)\n", count_grants(*table),
               expired_grants_note(*table, now).c_str());
  // The PolicyFile that did the first read moves into the state, so later reloads go on from that
  // reading.
  return std::make_shared<AclState>(std::move(file), std::make_shared<const AclTable>(std::move(*table)));
}

uint64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 gives 0. Casting -1 would give the largest uint64_t, and every
  // deadline would look past.
  return s <= 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace orvel
