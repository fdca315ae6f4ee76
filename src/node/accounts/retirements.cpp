/*
 * Keeps retired names and revoked key bindings in an append-only text file and in hash sets for
 * look-ups. At start-up load() reads the file once, checks it against the line count and chained
 * digest the accounts file recorded, repairs a cut last line and fills the sets. A revocation then
 * goes in two steps: append() syncs the new lines and moves length, count and digest forward, so
 * that record() already covers them, and the sets learn of them only through commit(), or
 * take_back() cuts them off again. Parsing works on views, so a large file is not copied entry by
 * entry.
 */
#include "node/accounts/retirements.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/debug_string.h"
#include "common/file_text.h"
#include "common/hex.h"
#include "node/accounts/accounts_file_place.h"
#include "oplog/content_hash.h"
#include "oplog/durable_replace.h"

namespace orvel {

namespace {

constexpr std::string_view kRetired = "retired";
constexpr std::string_view kRevokedKey = "revoked-key";
// Owner read and write only. The mode takes effect just where the file is created, in append();
// the other opens pass it without O_CREAT, where it is ignored.
constexpr mode_t kRetirementsFileMode = 0600;

// Shared by writer and reader, so both agree on which bytes may stand bare. Space and line feed
// fall under 0x20 or equal it, so no name can split a word or a line, and `%` itself becomes
// "%25".
bool retirement_escaped_byte(unsigned char c) { return c <= 0x20 || c == '%' || c >= 0x7f; }

void append_retirement_word(std::string& out, std::string_view word) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : word) {
    // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, and the
    // index `c >> 4` with it. As unsigned it gives 'C' and '3', so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (retirement_escaped_byte(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

// The word unescaped: the word itself when it holds no `%`, else its bytes
// decoded into `buffer`. Nothing for a byte that should have been escaped
// or a `%` without two hex digits.
std::optional<std::string_view> read_retirement_word(std::string_view word, std::string& buffer) {
  // The word is returned as a view of the input itself, which spares a copy and lets load() tell
  // by the address that the word stands in the file's text.
  if (word.find('%') == std::string_view::npos) {
    for (char ch : word) {
      if (retirement_escaped_byte(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    return word;
  }
  buffer.clear();
  for (size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c != '%') {
      if (retirement_escaped_byte(c)) return std::nullopt;
      buffer.push_back(word[i]);
      continue;
    }
    // Both digits must lie inside the word: in "a%2" the `%` is at 1 and 1 + 2 reaches the size 3,
    // so it is refused, while "a%20" has size 4 and passes.
    if (i + 2 >= word.size()) return std::nullopt;
    const int hi = hex_digit_value(static_cast<unsigned char>(word[i + 1]));
    const int lo = hex_digit_value(static_cast<unsigned char>(word[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%20" gives 2 * 16 + 0 = 32, a space. A decoded byte is not tested again, so an escape that
    // was not needed reads too: "%41" is "A".
    buffer.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return std::string_view(buffer);
}

// Upper-case digits are refused because the sets compare bytes: the same key in another case would
// never match a look-up.
bool retirement_key_hex(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One line's entry as views into the line or into `buffers`.
struct RetirementView {
  std::string_view name, channel, key;
};

// Splits a line, given without its line feed, at single spaces and picks the form by first word
// and word count. Each word has a buffer of its own, so decoding one does not overwrite another;
// the views hold until the buffers are used again or the line's text goes.
Result<RetirementView, std::string> retirement_view_of(std::string_view line, std::array<std::string, 5>& buffers) {
  // Up to four words; a fifth is as wrong as a missing one.
  std::array<std::string_view, 5> words;
  size_t count = 0;
  size_t start = 0;
  while (count < words.size()) {
    const size_t space = line.find(' ', start);
    const std::string_view raw =
        line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    std::optional<std::string_view> word = read_retirement_word(raw, buffers[count]);
    // Two spaces in a row, a space at either end and a blank line all give an empty word, so they
    // are refused here and not skipped.
    if (!word || word->empty()) return Err(std::string("a word is empty or holds a byte that is not escaped"));
    words[count++] = *word;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  RetirementView e;
  // A count of 3 is refused for `retired`: a channel without its key, or the reverse, would lose
  // half of the binding.
  if (words[0] == kRetired && (count == 2 || count == 4)) {
    e.name = words[1];
    if (count == 4) {
      e.channel = words[2];
      e.key = words[3];
    }
  } else if (words[0] == kRevokedKey && count == 3) {
    e.channel = words[1];
    e.key = words[2];
  } else {
    return Err("not `retired <name>[ <channel> <key>]` or `revoked-key <channel> <key>`: " +
               std::string(line.substr(0, 80)));
  }
  if (!e.key.empty() && !retirement_key_hex(e.key)) return Err(std::string("a key is not 64 lower-case hex digits"));
  return e;
}

// Calls `f` with each whole line's entry and the line, its line feed
// included; the bytes of whole lines, or the first line that does not read.
template <class F>
Result<size_t, std::string> for_each_retirement(std::string_view text, F&& f) {
  // Reused from line to line, so an unescaped word is valid only during its call of `f`; whatever
  // `f` keeps of it must be copied.
  std::array<std::string, 5> buffers;
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;  // a cut append: not a line
    ++number;
    Result<RetirementView, std::string> e = retirement_view_of(text.substr(start, end - start), buffers);
    // Earlier lines have already been passed to `f` by now, so a caller that gets this error has
    // to drop what it collected.
    if (!e) return Err("line " + std::to_string(number) + ": " + e.error());
    f(*e, text.substr(start, end + 1 - start));
    start = end + 1;
  }
  // The offset just past the last line feed: for "retired eve\nreti" it is 12, and the 4 bytes
  // after it are the cut tail.
  return start;
}

// What an operator does when the file does not hold what the accounts file
// `accounts_file` recorded: put it back, or, with no copy anywhere, take it
// as it stands by dropping the record.
std::string restore_advice(const std::string& path, const std::string& accounts_file) {
  std::string advice = "restore " + path + " from a backup (or mount the volume its link points to) before "
                       "starting: without it, names of revoked accounts could be issued again and the keys they "
                       "bound sign again";
  if (!accounts_file.empty()) {
    advice += ". Only when no copy exists anywhere: with the node stopped, delete the `retirements` member from " +
              accounts_file + ", and the next start takes " + path + " as it stands and records it anew";
  }
  return advice;
}

std::string retirements_failure(const std::string& path, const IoError& error) { return path + ": " + error.text(); }

}  // namespace

// The entry needs a name or a key, and a key needs its channel: a bare `revoked-key`, or an empty
// word between two spaces, would not read back. A channel without a key is left out of the line.
std::string retirement_line(const RetirementEntry& entry) {
  std::string line;
  if (entry.name.empty()) {
    line.append(kRevokedKey);
  } else {
    line.append(kRetired);
    line.push_back(' ');
    append_retirement_word(line, entry.name);
  }
  if (!entry.key.empty()) {
    line.push_back(' ');
    append_retirement_word(line, entry.channel);
    line.push_back(' ');
    append_retirement_word(line, entry.key);
  }
  line.push_back('\n');
  return line;
}

Result<RetirementsText, std::string> parse_retirements_text(std::string_view text) {
  RetirementsText out;
  Result<size_t, std::string> whole = for_each_retirement(text, [&](const RetirementView& e, std::string_view) {
    // Copied into strings because the views may point into buffers that the next line overwrites.
    out.entries.push_back(RetirementEntry{std::string(e.name), std::string(e.channel), std::string(e.key)});
  });
  if (!whole) return Err(std::move(whole).error());
  out.whole_bytes = *whole;
  return out;
}

// Builds the same "<channel> <key hex>" text that add() and load() put in the set. The channel is
// part of it, so a key revoked for one channel does not match under another.
bool Retirements::key_revoked(std::string_view channel, std::string_view key_hex) const {
  std::string entry;
  entry.reserve(channel.size() + 1 + key_hex.size());
  entry.append(channel).append(" ").append(key_hex);
  return revoked_keys_.contains(entry);
}

void Retirements::reserve(size_t entries) {
  names_.reserve(names_.size() + entries);
  revoked_keys_.reserve(revoked_keys_.size() + entries);
}

bool Retirements::holds(const RetirementEntry& entry) const {
  // Name and binding are looked up apart, so two separate lines, `retired eve` and a `revoked-key`
  // line with her binding, together satisfy one entry that has both.
  if (!entry.name.empty() && !names_.contains(std::string_view(entry.name))) return false;
  if (!entry.key.empty() && !key_revoked(entry.channel, entry.key)) return false;
  return true;
}

std::vector<std::string> Retirements::sorted_names() const {
  std::vector<std::string> out(names_.begin(), names_.end());
  std::sort(out.begin(), out.end());
  return out;
}

void Retirements::add(const RetirementEntry& entry) { add(entry.name, entry.channel, entry.key); }

void Retirements::add(std::string_view name, std::string_view channel, std::string_view key_hex) {
  // One string holding "<name><channel> <key hex>", viewed in two parts.
  std::string& kept = storage_.emplace_back();
  // With name "eve" and channel "eve/agent" the string is "eveeve/agent <key>", viewed as its
  // first 3 bytes and the rest. The views are taken after the last append, since growing the
  // string could move its bytes.
  kept.reserve(name.size() + channel.size() + 1 + key_hex.size());
  kept.append(name);
  if (!key_hex.empty()) kept.append(channel).append(" ").append(key_hex);
  const std::string_view all(kept);
  add_kept(all.substr(0, name.size()), all.substr(name.size()));
}

std::string_view Retirements::keep(std::string text) { return storage_.emplace_back(std::move(text)); }

void Retirements::add_kept(std::string_view name, std::string_view channel_key) {
  // Inserting a name already present keeps the first view, so a repeated line is harmless here,
  // though RetirementsFile still counts it as a line.
  if (!name.empty()) names_.insert(name);
  if (!channel_key.empty()) revoked_keys_.insert(channel_key);
}

// appended_chain_ copies chain_, which works because the class declares chain_ first. The file
// system is held by pointer and must outlive this object.
RetirementsFile::RetirementsFile(std::string path, FileSystem& fs)
    : path_(std::move(path)), fs_(&fs), chain_(retirements_chain_start()), appended_chain_(chain_) {}

// Appended lines count from the moment append() returns, before commit(), so an accounts file
// written between the two records them as well.
RetirementsRecord RetirementsFile::record() const {
  return RetirementsRecord{lines_, digest_text(ContentHash{kCodecBlake3, chain_})};
}

Status<std::string> RetirementsFile::load(const std::optional<RetirementsRecord>& recorded,
                                          const std::string& accounts_file, std::vector<std::string>* notes) {
  // A link to nothing is a volume not mounted or a target moved away: never
  // an empty file, whatever the accounts file records.
  if (std::optional<DanglingLink> nothing = link_to_nothing(path_)) {
    const std::string what = nothing->link == path_ ? std::string() : nothing->link + ", on its way, is ";
    // The advice is asked for without the accounts file: dropping the record would not help, as
    // this check runs whether there is a record or not.
    return Err(path_ + ": " + what + "a link to " + nothing->target + ", which does not exist; " +
               restore_advice(nothing->target, {}));
  }
  Result<std::string, IoError> text = read_file_bytes(path_, *fs_);
  bool missing = false;
  if (!text) {
    // Only a file that is not there may count as empty. Any other read error refuses, or revoked
    // names and keys would silently be missing from the sets.
    if (text.error().kind != IoError::Kind::NotFound) return Err(retirements_failure(path_, text.error()));
    missing = true;
    text = std::string();
  }
  // Room for one entry a line, a line being some 90 bytes.
  Retirements sets;
  sets.reserve(text->size() / 64);
  const size_t size = text->size();
  const std::string_view kept = sets.keep(std::move(*text));
  uint64_t lines = 0;
  std::string chain = retirements_chain_start();
  // A record of no lines has to match the starting digest. It is set here because the loop
  // compares only after counting a line, so it never sees 0.
  std::string chain_at_record = recorded && recorded->lines == 0 ? chain : std::string();
  Result<size_t, std::string> whole = for_each_retirement(kept, [&](const RetirementView& e, std::string_view line) {
    // Hashes the line as it stands in the file, escapes included, so a different spelling of the
    // same name changes the digest.
    chain = retirements_chain_next(chain, line);
    ++lines;
    if (recorded && lines == recorded->lines) chain_at_record = chain;
    // A word without escapes is viewed where it stands in the text kept;
    // "<channel> <key>" stands there whole when the channel was not escaped.
    const bool name_in_text = e.name.empty() || (e.name.data() >= kept.data() && e.name.data() < kept.data() + size);
    const bool channel_in_text = e.channel.empty() || (e.channel.data() >= kept.data() && e.channel.data() < kept.data() + size);
    if (name_in_text && channel_in_text) {
      std::string_view channel_key;
      if (!e.key.empty()) channel_key = std::string_view(e.channel.data(), e.key.data() + e.key.size() - e.channel.data());
      sets.add_kept(e.name, channel_key);
    } else {
      // A word that was decoded lies in a buffer the next line overwrites, so this entry gets a
      // string of its own.
      sets.add(e.name, e.channel, e.key);
    }
  });
  if (!whole) return Err(path_ + ": " + whole.error());
  const std::string_view tail = kept.substr(*whole);

  // A last line the record counts, whose line feed is all it lacks.
  bool mend_tail = false;
  // Only a tail that is exactly the next line the record expects can be mended: with 3 recorded, 2
  // whole lines and a tail. Otherwise the tail is an append that never finished and is cut.
  if (recorded && !tail.empty() && lines + 1 == recorded->lines) {
    const std::string line = std::string(tail) + "\n";
    const std::string mended = retirements_chain_next(chain, line);
    Result<size_t, std::string> reads = for_each_retirement(line, [&](const RetirementView& e, std::string_view) {
      sets.add(e.name, e.channel, e.key);
    });
    // When this fails, `lines` stays one short and the count check below refuses the start, so the
    // entry just added goes away with the local `sets`.
    if (reads && *reads == line.size() && digest_text(ContentHash{kCodecBlake3, mended}) == recorded->digest) {
      mend_tail = true;
      chain = mended;
      chain_at_record = mended;
      ++lines;
    }
  }
  if (recorded) {
    if (missing && recorded->lines > 0) {
      return Err(path_ + ": missing, but " + accounts_file + " records " + std::to_string(recorded->lines) +
                 " revocations in it; " + restore_advice(path_, accounts_file));
    }
    if (lines < recorded->lines) {
      return Err(path_ + ": holds " + std::to_string(lines) + " whole lines" +
                 (tail.empty() ? std::string() : " and a last line without its line feed") + ", but " +
                 accounts_file + " records " + std::to_string(recorded->lines) + "; " + restore_advice(path_, accounts_file));
    }
    // Comes after the count check: with fewer lines than recorded, chain_at_record would still be
    // empty and the message would name the wrong trouble.
    if (digest_text(ContentHash{kCodecBlake3, chain_at_record}) != recorded->digest) {
      return Err(path_ + ": its first " + std::to_string(recorded->lines) + " lines are not the ones " +
                 accounts_file + " recorded; " + restore_advice(path_, accounts_file));
    }
  }

  // The file is changed only from here on, after the checks have passed, so a refused start leaves
  // it as it was found for the operator to look at.
  uint64_t length = *whole;
  if (!tail.empty()) {
    // Through a link as a read goes: the file the lines are in.
    Result<FileHandle, IoError> file =
        fs_->open_file(path_, mend_tail ? O_WRONLY | O_APPEND : O_WRONLY, kRetirementsFileMode);
    Status<IoError> fixed = file ? Status<IoError>(Ok{}) : Status<IoError>(Err(file.error()));
    if (fixed) fixed = mend_tail ? write_all(*fs_, file->fd(), "\n") : fs_->ftruncate(file->fd(), *whole);
    if (fixed) fixed = fs_->fsync(file->fd());
    if (!fixed) return Err(retirements_failure(path_, fixed.error()));
    if (notes) {
      if (mend_tail) {
        notes->push_back(path_ + ": its last line had lost its line feed; " + accounts_file +
                         " counts it, so it is kept and the line feed put back: " + debug_quoted(tail));
      } else {
        notes->push_back(path_ + ": cut off a last line left without its line feed by a revocation that never "
                                 "finished (" + std::to_string(tail.size()) + " bytes): " +
                         debug_quoted(tail.substr(0, 200)) + (tail.size() > 200 ? " …" : ""));
      }
    }
    // With 12 bytes of whole lines and the tail "retired bo", `size` is 22 and the mended file has
    // 23 bytes; had the tail been cut, length would stay 12.
    if (mend_tail) length = size + 1;
  }
  // The members are set only after everything has succeeded, so a failed load leaves loaded_ false
  // and the earlier state in place. Moving the sets keeps their views valid, since the deque hands
  // over its strings where they are.
  sets_ = std::move(sets);
  length_ = length;
  lines_ = lines;
  chain_ = std::move(chain);
  // Nothing has been appended yet, so the point take_back() returns to is the present end of the
  // file.
  appended_at_ = length_;
  appended_lines_ = lines_;
  appended_chain_ = chain_;
  loaded_ = true;
  return Ok{};
}

Status<std::string> RetirementsFile::append(const std::vector<RetirementEntry>& entries) {
  if (!loaded_) {
    if (Status<std::string> s = load(); !s) return s;
  }
  std::string lines;
  // Text and digest are built in locals, and the members change only once the lines are synced; a
  // failure on the way leaves length, count and digest describing the old file.
  std::string chain = chain_;
  for (const RetirementEntry& e : entries) {
    const std::string line = retirement_line(e);
    chain = retirements_chain_next(chain, line);
    lines += line;
  }
  const std::string parent = std::filesystem::path(path_).parent_path().string();
  if (!parent.empty()) {
    if (Status<IoError> s = create_dirs(*fs_, parent, 0777); !s) return Err(retirements_failure(parent, s.error()));
  }
  // A link is followed, as the read at start-up followed it.
  bool created = false;
  Result<FileHandle, IoError> file = fs_->open_file(path_, O_WRONLY | O_APPEND, kRetirementsFileMode);
  if (!file && file.error().kind == IoError::Kind::NotFound) {
    if (length_ > 0) {
      return Err(path_ + ": gone, though it held " + std::to_string(lines_) +
                 " revocations; restore it from a backup (or mount the volume its link points to): a new file "
                 "would leave them out");
    }
    // Reached only when no line is known to exist. O_EXCL does not follow a link at the end of the
    // path, so a link whose target is gone gives AlreadyExists and no new file is made at its
    // target.
    file = fs_->open_file(path_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, kRetirementsFileMode);
    if (!file && file.error().kind == IoError::Kind::AlreadyExists) {
      return Err(path_ + ": a link to a file that does not exist; restore the file it points to, or mount its "
                         "volume");
    }
    created = true;
  }
  if (!file) return Err(retirements_failure(path_, file.error()));
  struct stat st {};
  // Must come before the cut below: ftruncate to length_ would lengthen a shorter file with zero
  // bytes, hiding the lost lines behind bytes that do not read.
  if (::fstat(file->fd(), &st) == 0 && static_cast<uint64_t>(st.st_size) < length_) {
    return Err(path_ + ": holds " + std::to_string(st.st_size) + " bytes where " + std::to_string(length_) +
               " were written; restore it from a backup (or mount the volume its link points to)");
  }
  // The undo point for take_back(), which reaches back over this one append and no further.
  appended_at_ = length_;
  appended_lines_ = lines_;
  appended_chain_ = chain_;
  // Cut to the length this file knows first, so that whatever a failed
  // append left beyond it goes.
  Status<IoError> written = fs_->ftruncate(file->fd(), length_);
  if (written) written = write_all(*fs_, file->fd(), lines);
  if (written) written = fs_->fsync(file->fd());
  // Syncing a new file does not make its directory entry durable; without this a crash could lose
  // the whole file after the revocation was reported written.
  if (written && created) {
    const std::string dir = parent.empty() ? "." : parent;
    if (Status<IoError> s = fsync_path(dir, *fs_); !s) written = Err(s.error());
  }
  if (!written) {
    // Whatever of the lines reached the file is cut off again; when the cut
    // fails too, a line may stand: the next append starts at length_ and
    // writes over it, and a start-up reads it only if it was synced whole.
    (void)fs_->ftruncate(file->fd(), length_);
    return Err(retirements_failure(path_, written.error()));
  }
  // With length_ 12, appending "retired bo\n" (11 bytes) gives 23, while appended_at_ stays 12.
  // The sets are left alone: the caller must follow with commit() or take_back().
  length_ += lines.size();
  lines_ += entries.size();
  chain_ = std::move(chain);
  return Ok{};
}

// Used in place of commit(), with the same entries the last append() got. On success the sets need
// no change, as they never took the entries.
bool RetirementsFile::take_back(const std::vector<RetirementEntry>& entries) {
  Result<FileHandle, IoError> file = fs_->open_file(path_, O_WRONLY, kRetirementsFileMode);
  Status<IoError> cut = file ? fs_->ftruncate(file->fd(), appended_at_) : Status<IoError>(Err(file.error()));
  if (cut) cut = fs_->fsync(file->fd());
  if (cut) {
    length_ = appended_at_;
    lines_ = appended_lines_;
    chain_ = appended_chain_;
    return true;
  }
  // The lines stand in the file, synced: they are in force from now on.
  commit(entries);
  return false;
}

void RetirementsFile::commit(const std::vector<RetirementEntry>& entries) {
  // Touches memory only and does no I/O, so it has no failure to report once the accounts file is
  // written.
  for (const RetirementEntry& e : entries) sets_.add(e);
}

std::string retirements_path_for(const std::string& accounts_file) { return accounts_file + ".retired"; }

std::string retirements_chain_start() { return blake3_content_hash({}).digest; }

// The 32 digest bytes come first, then the line: for "retired eve\n" that is 32 + 12 = 44 bytes
// hashed. Each digest depends on the one before, so changing, dropping or swapping an earlier line
// changes those that follow.
std::string retirements_chain_next(std::string_view chain, std::string_view line) {
  std::string input;
  input.reserve(chain.size() + line.size());
  input.append(chain).append(line);
  return blake3_content_hash(input).digest;
}

}  // namespace orvel
