/*
 * Turns a push's ref updates into a small text file, carries that file from one name to the next,
 * and reads a directory of such files back. The order is write_push_journal, mark_push_accepted,
 * then remove_push_journal; read_push_journals is the way back in, passing each file through
 * decode_push_journal and stopping at the first damaged one. Nothing is kept in memory between
 * calls: the suffix holds the stage and the stem identifies the push. encode_push_journal and
 * decode_push_journal must change together, because the decoder accepts no deviation in layout.
 */
#include "node/platform/push_journal.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/file_text.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "node/platform/platform_state.h"
#include "oplog/durable_replace.h"

namespace orvel {
namespace {

// The line feed is part of the constant, so a first line that merely begins this way, such as
// `orvel push journal 20`, does not match.
constexpr std::string_view kJournalHeader = "orvel push journal 2\n";
constexpr std::string_view kLegacyJournalHeader = "orvel push journal 1\n";
constexpr std::string_view kEndPrefix = "end ";

// A journal file is at most the push body's own bound, and far less in
// practice; a larger file is none the node wrote.
constexpr size_t kMaxJournalFileBytes = size_t{1} << 30;

// The two lengths are those of git's SHA-1 and SHA-256 object ids in hex; upper-case digits are
// refused.
bool journal_hex_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "<old>\t<new>\t<repo>\t<ref>", or nothing.
std::optional<RefUpdate> read_journal_line(std::string_view line) {
  RefUpdate update;
  std::string* fields[] = {&update.old_oid, &update.new_oid, &update.repo, &update.refname};
  for (size_t i = 0; i < std::size(fields); ++i) {
    // The last field takes the rest of the line, so a further tab stays inside refname and is left
    // to the checks below.
    const size_t tab = i + 1 < std::size(fields) ? line.find('\t') : std::string_view::npos;
    if (i + 1 < std::size(fields) && tab == std::string_view::npos) return std::nullopt;
    fields[i]->assign(line.substr(0, tab));
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  }
  if (!journal_hex_id(update.old_oid) || !journal_hex_id(update.new_oid)) return std::nullopt;
  // An update cannot go from an id of one hash length to one of the other.
  if (update.old_oid.size() != update.new_oid.size()) return std::nullopt;
  if (update.repo.empty() || update.refname.empty()) return std::nullopt;
  if (!utf8_valid(update.repo) || !utf8_valid(update.refname)) return std::nullopt;
  if (holds_control_character(update.repo) || holds_control_character(update.refname)) return std::nullopt;
  update.origin.user = "node";
  return update;
}

// The decimal count of an "end" line, or nothing.
std::optional<size_t> read_end_count(std::string_view line) {
  if (!line.starts_with(kEndPrefix)) return std::nullopt;
  std::string_view digits = line.substr(kEndPrefix.size());
  // Twelve digits at most keep the sum below 10^12, within a 64-bit size_t. Refusing leading zeros
  // leaves one spelling for each count: `end 2` reads, `end 02` does not.
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  size_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<size_t>(c - '0');
  return n;
}

// Names from push_journal_id consist of hex digits, so a journal written under one never matches.
bool temporary_name(std::string_view name) {
  // durable_replace's temporaries: ".<target name>.tmp-<pid>-<ns>".
  return name.starts_with(".") && name.find(".tmp-") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> push_journal_dir(const PlatformState& platform) {
  if (!platform.op_log_path) return std::nullopt;
  std::filesystem::path dir = platform.op_log_path->parent_path();
  // A bare file name such as `ops.log` has no parent path; the journals then go to `./pushes`.
  if (dir.empty()) dir = ".";
  return (dir / kPushJournalDirName).string();
}

std::string encode_push_journal(const std::vector<RefUpdate>& updates) {
  std::string text(kJournalHeader);
  for (const RefUpdate& u : updates) {
    text += u.old_oid + '\t' + u.new_oid + '\t' + u.repo + '\t' + u.refname + '\n';
  }
  // An empty list would give `end 0`, which the decoder refuses as naming no update, so callers
  // must pass at least one.
  text += std::string(kEndPrefix) + std::to_string(updates.size()) + "\n";
  return text;
}

Result<std::vector<RefUpdate>, std::string> decode_push_journal(std::string_view text) {
  if (text.empty()) return Err(std::string("it is empty"));
  // The older version differs only in having no `end` line; in such a file a line starting with
  // `end ` is parsed as an update and fails.
  const bool legacy = text.starts_with(kLegacyJournalHeader);
  if (!legacy && !text.starts_with(kJournalHeader)) {
    return Err(std::string("its first line is not `orvel push journal 2`"));
  }
  std::string_view rest = text.substr((legacy ? kLegacyJournalHeader : kJournalHeader).size());
  std::vector<RefUpdate> updates;
  std::optional<size_t> end;
  for (size_t number = 2; !rest.empty(); ++number) {
    const std::string where = "line " + std::to_string(number);
    if (end) return Err(where + " comes after the `end` line");
    const size_t lf = rest.find('\n');
    // Without this check a last line cut from `refs/heads/main` to `refs/heads/mai` would pass as
    // a valid update of another ref.
    if (lf == std::string_view::npos) return Err(where + " has no line feed: the file was cut short");
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.find('\r') != std::string_view::npos) return Err(where + " holds a carriage return");
    if (!legacy && line.starts_with(kEndPrefix)) {
      end = read_end_count(line);
      if (!end) return Err(where + " is not `end <number of updates>`");
      if (*end != updates.size()) {
        return Err(where + " says " + std::to_string(*end) + " update(s), but " + std::to_string(updates.size()) +
                   " come before it");
      }
      continue;
    }
    std::optional<RefUpdate> update = read_journal_line(line);
    if (!update) return Err(where + " is not `<old id>\\t<new id>\\t<repository>\\t<ref>`");
    // Comparing with the first update is enough, as each later one had to equal it before being
    // added.
    if (!updates.empty() && update->repo != updates.front().repo) {
      return Err(where + " names " + update->repo + ", not " + updates.front().repo + " as the lines before it");
    }
    updates.push_back(std::move(*update));
  }
  // A file cut exactly between two lines holds only well-formed lines. If three updates were
  // written and two remain, the absent `end 3` is the one sign of it.
  if (!legacy && !end) return Err(std::string("it ends before its `end` line: the file was cut short"));
  if (updates.empty()) return Err(std::string("it names no ref update"));
  return updates;
}

std::string push_journal_id(std::string_view push) {
  // The id becomes a file name, so anything but 32 hex digits is replaced; a slash or dot can
  // never reach the path.
  if (push.size() == 32 && push.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
    return std::string(push);
  }
  // Sixteen random bytes give the same 32 digits that the check above accepts.
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Result<std::string, IoError> write_push_journal(const std::string& dir, const std::string& id,
                                                const std::vector<RefUpdate>& updates) {
  const std::string path = dir + "/" + id + std::string(kPushJournalSuffix);
  if (Status<IoError> s = durable_replace(path, encode_push_journal(updates)); !s) return Err(std::move(s.error()));
  return path;
}

std::string accepted_push_journal_path(const std::string& dir, const std::string& id) {
  return dir + "/" + id + std::string(kAcceptedPushSuffix);
}

Result<std::string, IoError> mark_push_accepted(const std::string& path) {
  const std::filesystem::path from(path);
  // stem() drops the old suffix: `pushes/ab.push` becomes `pushes/ab.accepted`.
  const std::string to = (from.parent_path() / from.stem()).string() + std::string(kAcceptedPushSuffix);
  FileSystem& fs = real_file_system();
  if (Status<IoError> s = fs.rename(path, to); !s) return Err(std::move(s.error()));
  // A rename survives a crash only once its directory is synced. If this step fails, the file
  // already bears the new name although the caller gets an error; accepted_push_journal_path still
  // finds it.
  if (Status<IoError> s = fsync_path(from.parent_path().string(), fs); !s) return Err(std::move(s.error()));
  return to;
}

// The directory is not synced, so a crash soon afterwards can bring the file back.
void remove_push_journal(const std::string& path) { (void)::unlink(path.c_str()); }

std::string damaged_journal_text(const DamagedJournal& damage) {
  // Path and reason may both carry raw bytes from disk, hence the lossy conversion before they
  // enter a message.
  return "the push journal " + utf8_lossy(damage.path) + " is damaged: " + utf8_lossy(damage.what) +
         ". It is the node's only record of a push that git and the log may hold in part, so the node does not "
         "start: restore the file from a backup and start again, or, once you have compared the repository's refs "
         "with the log's and settled them yourself, move the file out of its directory and start again";
}

Result<std::vector<JournalledPush>, DamagedJournal> read_push_journals(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> found;  // path, accepted
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().string();
    if (temporary_name(name)) {
      // Written before anything of its push was sequenced: nothing to settle.
      (void)::unlink(path.string().c_str());
      continue;
    }
    const bool accepted = path.extension() == kAcceptedPushSuffix;
    // Files with other suffixes are ignored, not reported as damage.
    if (!accepted && path.extension() != kPushJournalSuffix) continue;
    // A separate error code keeps a failed type query from ending the listing through ec; the
    // query then returns false, and the entry is reported as damaged.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) return Err(DamagedJournal{path.string(), "it is not a regular file"});
    found.emplace_back(path.string(), accepted);
  }
  // A missing directory means that no push was journalled, and gives an empty result.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Err(DamagedJournal{dir, "the directory cannot be listed: " + ec.message()});
  }
  // Directory order is unspecified; sorting makes both the result and the first damage reported
  // repeatable.
  std::sort(found.begin(), found.end());
  std::vector<JournalledPush> pushes;
  for (const auto& [path, accepted] : found) {
    Result<std::string, IoError> text =
        read_file_bytes(path, real_file_system(), {.no_follow = true, .max_bytes = kMaxJournalFileBytes});
    if (!text) return Err(DamagedJournal{path, "it cannot be read: " + text.error().text()});
    Result<std::vector<RefUpdate>, std::string> updates = decode_push_journal(*text);
    if (!updates) return Err(DamagedJournal{path, std::move(updates.error())});
    const std::filesystem::path stem = std::filesystem::path(path).stem();
    for (const auto& [other, other_accepted] : found) {
      // The stage change is a rename, so one push should have one file. With `ab.accepted` and
      // `ab.push` both present the stage is ambiguous, and `ab.accepted`, first in order, is the
      // path reported.
      if (other != path && std::filesystem::path(other).stem() == stem) {
        return Err(DamagedJournal{path, "the same push is journalled twice, as " + other + " too"});
      }
    }
    pushes.push_back(JournalledPush{path, accepted, std::move(*updates)});
  }
  return pushes;
}

}  // namespace orvel
