#include "node/accounts/retirements.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "common/file_text.h"
#include "common/hex.h"
#include "oplog/content_hash.h"
#include "oplog/durable_replace.h"
#include "oplog/signatures.h"

namespace orvel {

namespace {

constexpr std::string_view kRetired = "retired";
constexpr std::string_view kRevokedKey = "revoked-key";
constexpr mode_t kRetirementsFileMode = 0600;

bool retirement_escaped_byte(unsigned char c) { return c <= 0x20 || c == '%' || c >= 0x7f; }

void append_retirement_word(std::string& out, std::string_view word) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : word) {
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

std::optional<std::string> read_retirement_word(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c != '%') {
      if (retirement_escaped_byte(c)) return std::nullopt;
      out.push_back(word[i]);
      continue;
    }
    if (i + 2 >= word.size()) return std::nullopt;
    const int hi = hex_digit_value(static_cast<unsigned char>(word[i + 1]));
    const int lo = hex_digit_value(static_cast<unsigned char>(word[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> retirement_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return words;
    start = space + 1;
  }
}

bool retirement_key_hex(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<channel> <key id>" of a stored key, or nothing when it does not decode.
std::optional<std::string> key_id_entry(std::string_view channel, std::string_view key) {
  std::optional<std::string> bytes = hex_decode(key);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::string(channel) + " " + digest_text(ed25519_key_hash(*bytes));
}

Result<RetirementEntry, std::string> retirement_entry_of(std::string_view line) {
  std::vector<std::string_view> words = retirement_words(line);
  std::vector<std::string> decoded;
  for (std::string_view w : words) {
    std::optional<std::string> d = read_retirement_word(w);
    if (!d || d->empty()) return Err(std::string("a word is empty or holds a byte that is not escaped"));
    decoded.push_back(std::move(*d));
  }
  RetirementEntry e;
  if (decoded[0] == kRetired && (decoded.size() == 2 || decoded.size() == 4)) {
    e.name = std::move(decoded[1]);
    if (decoded.size() == 4) {
      e.channel = std::move(decoded[2]);
      e.key = std::move(decoded[3]);
    }
  } else if (decoded[0] == kRevokedKey && decoded.size() == 3) {
    e.channel = std::move(decoded[1]);
    e.key = std::move(decoded[2]);
  } else {
    return Err("not `retired <name>[ <channel> <key>]` or `revoked-key <channel> <key>`: " +
               std::string(line.substr(0, 80)));
  }
  if (!e.key.empty() && !retirement_key_hex(e.key)) return Err(std::string("a key is not 64 lower-case hex digits"));
  return e;
}

std::string retirements_failure(const std::string& path, const IoError& error) { return path + ": " + error.text(); }

}  // namespace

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
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;  // a cut append: not a line
    ++number;
    Result<RetirementEntry, std::string> e = retirement_entry_of(text.substr(start, end - start));
    if (!e) return Err("line " + std::to_string(number) + ": " + e.error());
    out.entries.push_back(std::move(*e));
    start = end + 1;
  }
  out.whole_bytes = start;
  return out;
}

bool Retirements::key_revoked(std::string_view channel, std::string_view key_id) const {
  std::string entry;
  entry.reserve(channel.size() + 1 + key_id.size());
  entry.append(channel).append(" ").append(key_id);
  return revoked_key_ids_.contains(entry);
}

bool Retirements::holds(const RetirementEntry& entry) const {
  if (!entry.name.empty() && !names_.contains(entry.name)) return false;
  if (!entry.key.empty() && !revoked_keys_.contains(entry.channel + " " + entry.key)) return false;
  return true;
}

std::vector<std::string> Retirements::sorted_names() const {
  std::vector<std::string> out(names_.begin(), names_.end());
  std::sort(out.begin(), out.end());
  return out;
}

void Retirements::add(const RetirementEntry& entry) {
  if (!entry.name.empty()) names_.insert(entry.name);
  if (entry.key.empty()) return;
  revoked_keys_.insert(entry.channel + " " + entry.key);
  // A key that does not decode was never in force, and nothing asks for it.
  if (std::optional<std::string> id = key_id_entry(entry.channel, entry.key)) revoked_key_ids_.insert(std::move(*id));
}

Status<std::string> RetirementsFile::load() {
  Result<std::string, IoError> text = read_file_bytes(path_, *fs_);
  if (!text) {
    if (text.error().kind == IoError::Kind::NotFound) return Ok{};
    return Err(retirements_failure(path_, text.error()));
  }
  Result<RetirementsText, std::string> parsed = parse_retirements_text(*text);
  if (!parsed) return Err(path_ + ": " + parsed.error());
  if (parsed->whole_bytes < text->size()) {
    // The cut append of a revocation that never committed: nothing relies on it.
    Result<FileHandle, IoError> file = fs_->open_file(path_, O_WRONLY | O_NOFOLLOW, kRetirementsFileMode);
    Status<IoError> cut = file ? fs_->ftruncate(file->fd(), parsed->whole_bytes) : Status<IoError>(Err(file.error()));
    if (cut) cut = fs_->fsync(file->fd());
    if (!cut) return Err(retirements_failure(path_, cut.error()));
  }
  for (const RetirementEntry& e : parsed->entries) sets_.add(e);
  length_ = parsed->whole_bytes;
  appended_at_ = length_;
  return Ok{};
}

Status<std::string> RetirementsFile::append(const std::vector<RetirementEntry>& entries) {
  std::string lines;
  for (const RetirementEntry& e : entries) lines += retirement_line(e);
  const std::string parent = std::filesystem::path(path_).parent_path().string();
  if (!parent.empty()) {
    if (Status<IoError> s = create_dirs(*fs_, parent, 0777); !s) return Err(retirements_failure(parent, s.error()));
  }
  bool created = false;
  Result<FileHandle, IoError> file = fs_->open_file(path_, O_WRONLY | O_APPEND | O_NOFOLLOW, kRetirementsFileMode);
  if (!file && file.error().kind == IoError::Kind::NotFound) {
    file = fs_->open_file(path_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, kRetirementsFileMode);
    created = true;
  }
  if (!file) return Err(retirements_failure(path_, file.error()));
  appended_at_ = length_;
  // Cut to the length this file knows first, so that whatever a failed
  // append left beyond it goes.
  Status<IoError> written = fs_->ftruncate(file->fd(), length_);
  if (written) written = write_all(*fs_, file->fd(), lines);
  if (written) written = fs_->fsync(file->fd());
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
  length_ += lines.size();
  return Ok{};
}

bool RetirementsFile::take_back(const std::vector<RetirementEntry>& entries) {
  Result<FileHandle, IoError> file = fs_->open_file(path_, O_WRONLY | O_NOFOLLOW, kRetirementsFileMode);
  Status<IoError> cut = file ? fs_->ftruncate(file->fd(), appended_at_) : Status<IoError>(Err(file.error()));
  if (cut) cut = fs_->fsync(file->fd());
  if (cut) {
    length_ = appended_at_;
    return true;
  }
  // The lines stand in the file, synced: they are in force from now on.
  commit(entries);
  return false;
}

void RetirementsFile::commit(const std::vector<RetirementEntry>& entries) {
  for (const RetirementEntry& e : entries) sets_.add(e);
}

std::string retirements_path_for(const std::string& accounts_file) { return accounts_file + ".retired"; }

}  // namespace orvel
