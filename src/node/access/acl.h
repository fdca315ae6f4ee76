// The ACL file and the grant grammar: the one definition of a grant line.
//
// Format, one grant a line:
//
//   <user> <target> <level> [until=<unix seconds>]    # comment
//
//   alice  acme/site      write                       (a repository, `.git` optional)
//   bob    *              read    until=1767225600    (every repository, until then)
//   carol  @node          auditor                     (the node itself)
//
// Columns are separated by runs of white space (every Unicode White_Space
// character); text from the first '#' is a comment; blank lines are skipped but
// counted, so errors name the physical line ("line 5: ..."). A carriage return
// before a line feed is dropped. Levels: on a repository or `*` read 0,
// propose 1, write 2, own 3; on `@node` auditor 0 and write 2. A grant is in
// force while the current unix second is strictly below `until`.
//
// The parser is pure and reports the first bad line; it never prints and never
// returns part of a table. Account grant strings use the same grammar for
// their target, level and deadline (see grant_table.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/access/policy_file.h"

namespace orvel {

// A level, ordered by its number. Node grants use Auditor (0) and Write (2).
enum class GrantLevel : uint8_t { Read = 0, Auditor = 0, Propose = 1, Write = 2, Own = 3 };

// What a grant names: one repository ("owner/name", no `.git`), every
// repository (`*`) or the node (`@node`).
struct GrantTarget {
  enum class Kind : uint8_t { Repo, EveryRepo, Node };
  Kind kind = Kind::Node;
  std::string repo;  // Repo only

  static GrantTarget repository(std::string name) { return {Kind::Repo, std::move(name)}; }
  static GrantTarget every_repo() { return {Kind::EveryRepo, {}}; }
  static GrantTarget node() { return {Kind::Node, {}}; }
  bool operator==(const GrantTarget&) const = default;
};

struct Grant {
  std::optional<uint64_t> until;  // unix seconds; in force while now < until
  GrantTarget target;
  GrantLevel level = GrantLevel::Read;
  bool operator==(const Grant&) const = default;
};

// User name (exact text) to that user's grants in line order.
using AclTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// Parses ACL text; the first bad line's message ("line {}: {}") on failure.
Result<AclTable, std::string> parse_acl_text(std::string_view text);

// Reads and parses a file; a read failure is "{path}: {system error}".
Result<AclTable, std::string> read_acl_file(const std::string& path);

// Every grant of every user, expired ones included.
size_t count_grants(const AclTable& table);

// ", {} expired" with the number of grants whose `until` is at or before `now`,
// or empty text when none are.
std::string expired_grants_note(const AclTable& table, uint64_t now);

// Checks a grant string issued to an account ("<repo|*> <level> [until=N]") and
// returns it with its tokens joined by single blanks, exactly as written
// otherwise; `@` targets are refused. Failure texts are the parser's.
Result<std::string, std::string> normalize_grant(std::string_view user, std::string_view grant);

// The node's ACL file: its one reader (PolicyFile, so a rewrite in place is
// judged as policy_file.h says and a re-pointed link is followed) and the
// table its text in force gives. The grants in force of every request and
// the landing gate's owners both come from here, so they never decide on two
// texts of the file.
class AclState {
 public:
  // Use load_acl_file.
  AclState(PolicyFile file, std::shared_ptr<const AclTable> table);

  // The path as given: opened anew at every read.
  const std::string& path() const { return path_; }
  // A share of the last table that parsed (under "acl read lock").
  std::shared_ptr<const AclTable> table() const;
  // 0 at load, one more after every new table. Read without a lock.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Reads the file (under "acl file lock"). A newly taken text that parses
  // replaces the table and prints "acl: reloaded ({} grants{})" to `log`; one
  // that does not parse, or a file that cannot be read, keeps the previous
  // table and prints "acl: file unusable, keeping previous: {}" once per
  // fault, the reason as `name_fault` gives it when one is set. The reader's
  // own lines (a text set aside while a rewrite may be under way) go to
  // `log` as well. True when a new table was installed.
  bool reload_if_changed(uint64_t now, std::FILE* log);

  // What keeps the landing gate from deciding on the text in force.
  struct Fault {
    bool unreadable = false;  // the file does not read; else its text does not parse
    std::string text;         // the I/O error's or the parser's text
  };
  // The landing gate's read: reload_if_changed, then the table of the text in
  // force, or its fault (the gate refuses rather than fall back).
  Result<std::shared_ptr<const AclTable>, Fault> table_in_force(uint64_t now, std::FILE* log);

  // How a reload names the fault of a file that does not read; set once at
  // start, before the run loop reloads.
  void set_fault_namer(std::function<std::string(std::string)> name_fault) { name_fault_ = std::move(name_fault); }

 private:
  bool reload_locked(uint64_t now, std::FILE* log);
  void say_fault(const std::string& why, std::FILE* log);

  const std::string path_;
  std::mutex file_mu_;  // "acl file lock": guards file_, faults, said_fault_
  PolicyFile file_;
  std::optional<Fault> read_fault_;   // the last read's, until a read succeeds
  std::optional<Fault> parse_fault_;  // the text in force's, until a text parses
  std::optional<std::string> said_fault_;  // the last fault printed, so each is printed once
  mutable std::shared_mutex table_mu_;  // "acl read lock" / "acl write lock": guards table_
  std::shared_ptr<const AclTable> table_;
  std::atomic<uint64_t> generation_{0};
  std::function<std::string(std::string)> name_fault_;
};

// Start-up: reads the file, prints "acl enabled ({} grants{})" to `log`, and
// gives the state with generation 0; the read failure ("{path}: {system
// error}") or the parse failure otherwise.
Result<std::shared_ptr<AclState>, std::string> load_acl_file(const std::string& path, uint64_t now,
                                                             std::FILE* log, PolicyClock clock = {});

// Whole unix seconds of the system clock; 0 before 1970.
uint64_t unix_seconds_now();

}  // namespace orvel
