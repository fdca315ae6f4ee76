// The retirements file: the names revoked accounts held, which are never
// issued again, and the actor keys they had bound, which sign nothing more.
// Both only grow, and a node whose agents come and go keeps tens of
// thousands of them, so they are not in the accounts file (which every change
// rewrites whole) but in a file of their own beside it, "<accounts file>.retired",
// that a revocation appends to and that is read once, at start-up.
//
// One entry a line, each ended by a line feed; words are separated by one
// space:
//
//   retired eve                                   a retired name
//   retired eve eve/agent d75a98…(64 hex digits)  a retired name and the key its account bound
//   revoked-key crew/bot d75a98…                  a revoked binding without its name
//
// A word is written with every byte that is a space or lower, `%`, or 0x7f
// and above as `%` and two upper-case hex digits, so that any name reads
// back as it was ("a b" is "a%20b"). The key is the 64 lower-case hex digits
// the account stored. `revoked-key` lines come only from accounts files
// written before this file existed, whose revoked bindings were kept apart
// from their names.
//
// A revocation appends its line and syncs the file before the accounts file
// drops the account, so the line is the revocation's commit: an account whose
// name has a line was revoked by a revocation cut before its accounts-file
// write, and start-up finishes it. Any line this reader does not know
// refuses the start rather than drop an entry.
//
// The accounts file records what this file held at its last write: the
// number of lines and their chained digest (d0 = BLAKE3 of nothing, then
// d = BLAKE3(d || line) for each line with its line feed), which an append
// carries on at the cost of its own lines, whatever the file holds. A start
// refuses a file that is missing, a link to nothing, or holds fewer lines
// than recorded, or other ones, naming the file and what to restore (and,
// for one that holds less than recorded, the way out when no copy exists:
// the `retirements` member deleted from the stopped node's accounts file);
// lines beyond the record are revocations cut before their accounts-file
// write. A link to nothing anywhere on its path refuses alike.
//
// A last line without its line feed is an append cut by a kill, of a
// revocation that had not committed: start-up cuts it off and says what it
// cut. One that the record counts (its line feed lost to an edit) is kept,
// its line feed put back, when the digest shows it whole.
//
// A link is followed alike by reading and appending: the lines go to the
// file it points to.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "node/access/accounts_file.h"

namespace orvel {

// One revocation's entry: the name, and the binding its account held.
struct RetirementEntry {
  std::string name;     // empty for a `revoked-key` line
  std::string channel;  // empty when no key was bound
  std::string key;      // 64 lower-case hex digits, or empty
  bool operator==(const RetirementEntry&) const = default;
};

// The line of one entry, line feed included.
std::string retirement_line(const RetirementEntry& entry);

// The entries of the file's text, and how many bytes of it are whole lines
// (less than the text's size when the last line was cut). A line that does not
// read is "line {n}: {what}".
struct RetirementsText {
  std::vector<RetirementEntry> entries;
  size_t whole_bytes = 0;
};
Result<RetirementsText, std::string> parse_retirements_text(std::string_view text);

// The retired names and revoked bindings in hash sets, for look-ups that cost
// the same whatever their number. Not synchronized: the account store guards
// it with "accounts read lock" / "accounts write lock".
class Retirements {
 public:
  Retirements() = default;
  // The sets view into storage_: moved, never copied.
  Retirements(Retirements&&) = default;
  Retirements& operator=(Retirements&&) = default;
  Retirements(const Retirements&) = delete;
  Retirements& operator=(const Retirements&) = delete;

  bool name_retired(std::string_view name) const { return names_.contains(name); }
  // By the key's 64 lower-case hex digits, as redemption stored it.
  bool key_revoked(std::string_view channel, std::string_view key_hex) const;
  size_t revoked_key_count() const { return revoked_keys_.size(); }
  size_t name_count() const { return names_.size(); }
  // Whether the file already holds what `entry` says.
  bool holds(const RetirementEntry& entry) const;
  // The retired names in byte order, for the listing.
  std::vector<std::string> sorted_names() const;

  void add(const RetirementEntry& entry);
  void add(std::string_view name, std::string_view channel, std::string_view key_hex);
  // Keeps `text` (a whole file's) for the sets to view into; the views given
  // to add_kept must lie in what it returns.
  std::string_view keep(std::string text);
  // `channel_key` is "<channel> <key hex>"; either view may be empty.
  void add_kept(std::string_view name, std::string_view channel_key);
  // Room for this many more entries, before a load adds them.
  void reserve(size_t entries);

 private:
  // The bytes the sets view: the file's text as read, then one string per
  // added entry. A deque never moves what it holds.
  std::deque<std::string> storage_;
  std::unordered_set<std::string_view> names_;
  std::unordered_set<std::string_view> revoked_keys_;  // "<channel> <key hex>"
};

// The file: its path, the sets read from it, and where the next line goes.
class RetirementsFile {
 public:
  RetirementsFile(std::string path, FileSystem& fs);

  // Reads the file and checks it against `recorded`, what the accounts file
  // `accounts_file` records it held (none for an accounts file written
  // before it was recorded: the file is taken as it stands, a missing one
  // as empty). Then cuts off a last line left without its line feed, or puts
  // the line feed back when the record counts that line. What it cut or
  // mended goes to `notes`, one operator line each. Failures are
  // "{path}: {what}", with what to restore.
  Status<std::string> load(const std::optional<RetirementsRecord>& recorded = std::nullopt,
                           const std::string& accounts_file = {}, std::vector<std::string>* notes = nullptr);

  // What the file holds now, appended lines included: for the accounts file.
  RetirementsRecord record() const;

  // Appends the entries' lines and syncs the file (loading it first when
  // load() has not run, so that nothing in it is cut); the sets take them only
  // once commit() is called. On failure the file is cut back to where it was
  // (an entry the cut could not take back stays, and is added to the sets:
  // it is the revocation's commit) and the failure is "{path}: {what}".
  Status<std::string> append(const std::vector<RetirementEntry>& entries);
  // Cuts the file back to its length before the last append(): the change
  // the lines belonged to was not written. False when the cut failed; the
  // lines then stand, and are added to the sets.
  bool take_back(const std::vector<RetirementEntry>& entries);
  void commit(const std::vector<RetirementEntry>& entries);

  const Retirements& sets() const { return sets_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileSystem* fs_;
  Retirements sets_;
  bool loaded_ = false;       // load() ran: length_ is the file's
  uint64_t length_ = 0;       // bytes of whole lines in the file
  uint64_t lines_ = 0;        // its whole lines
  std::string chain_;         // their chained digest, 32 bytes
  uint64_t appended_at_ = 0;  // length_ before the last append
  uint64_t appended_lines_ = 0;
  std::string appended_chain_;
};

// The chained digest of no lines, and of `chain` followed by `line` (its
// line feed included): 32 raw bytes each.
std::string retirements_chain_start();
std::string retirements_chain_next(std::string_view chain, std::string_view line);

// The retirements file that goes with an accounts file.
std::string retirements_path_for(const std::string& accounts_file);

}  // namespace orvel
