#include "node/platform/push_journal.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/file_text.h"
#include "common/hex.h"
#include "node/platform/platform_state.h"
#include "oplog/durable_replace.h"

namespace orvel {
namespace {

constexpr std::string_view kJournalHeader = "orvel push journal 1\n";

// A journal file is at most the push body's own bound, and far less in
// practice; a larger file is none the node wrote.
constexpr size_t kMaxJournalFileBytes = size_t{1} << 30;

bool journal_hex_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "<old>\t<new>\t<repo>\t<ref>", or nothing.
std::optional<RefUpdate> read_journal_line(std::string_view line) {
  RefUpdate update;
  std::string* fields[] = {&update.old_oid, &update.new_oid, &update.repo, &update.refname};
  for (size_t i = 0; i < std::size(fields); ++i) {
    const size_t tab = i + 1 < std::size(fields) ? line.find('\t') : std::string_view::npos;
    if (i + 1 < std::size(fields) && tab == std::string_view::npos) return std::nullopt;
    fields[i]->assign(line.substr(0, tab));
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  }
  if (!journal_hex_id(update.old_oid) || !journal_hex_id(update.new_oid)) return std::nullopt;
  if (update.repo.empty() || update.refname.empty()) return std::nullopt;
  update.origin.user = "node";
  return update;
}

}  // namespace

std::optional<std::string> push_journal_dir(const PlatformState& platform) {
  if (!platform.op_log_path) return std::nullopt;
  std::filesystem::path dir = platform.op_log_path->parent_path();
  if (dir.empty()) dir = ".";
  return (dir / kPushJournalDirName).string();
}

Result<std::string, IoError> write_push_journal(const std::string& dir, const std::vector<RefUpdate>& updates) {
  std::string text(kJournalHeader);
  for (const RefUpdate& u : updates) {
    text += u.old_oid + '\t' + u.new_oid + '\t' + u.repo + '\t' + u.refname + '\n';
  }
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  const std::string path =
      dir + "/" + hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)) +
      std::string(kPushJournalSuffix);
  if (Status<IoError> s = durable_replace(path, text); !s) return Err(std::move(s.error()));
  return path;
}

void remove_push_journal(const std::string& path) { (void)::unlink(path.c_str()); }

std::vector<JournalledPush> read_push_journals(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() == kPushJournalSuffix && it->is_regular_file(ec)) paths.push_back(path.string());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<JournalledPush> pushes;
  for (const std::string& path : paths) {
    JournalledPush push{path, {}};
    Result<std::string, IoError> text =
        read_file_bytes(path, real_file_system(), {.no_follow = true, .max_bytes = kMaxJournalFileBytes});
    if (text && std::string_view(*text).starts_with(kJournalHeader)) {
      std::string_view rest = std::string_view(*text).substr(kJournalHeader.size());
      while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        // A line without its line feed was cut short: not an update.
        if (lf == std::string_view::npos) break;
        std::optional<RefUpdate> update = read_journal_line(rest.substr(0, lf));
        if (update) push.updates.push_back(std::move(*update));
        rest.remove_prefix(lf + 1);
      }
    }
    pushes.push_back(std::move(push));
  }
  return pushes;
}

}  // namespace orvel
