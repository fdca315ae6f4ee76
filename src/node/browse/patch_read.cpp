/*
 * Runs git for a diff and splits what it prints into numstat, patch and, for a commit, header
 * fields, keeping the patch within what the file table leaves of the byte budget. read_patch needs
 * two runs, numstat first, because its size decides the cap of the patch run.
 * read_commit_and_patch needs one, whose chunks go to CommitOutputReader::feed; the reader only
 * moves forward through its sections, and a chunk may end anywhere, even inside a field or record.
 * finish comes last and once, since it moves the result out.
 */
#include "node/browse/patch_read.h"

#include <algorithm>

#include "common/utf8.h"
#include "node/browse/git_runner.h"

namespace orvel {

namespace {

// Options go before the revisions because those may open with --end-of-options, after which git
// reads nothing as an option.
std::vector<std::string> git_args(const std::vector<std::string>& command, std::vector<std::string> options,
                                  const std::vector<std::string>& revisions) {
  std::vector<std::string> args = command;
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), revisions.begin(), revisions.end());
  return args;
}

}  // namespace

Result<PatchRead, std::string> read_patch(const std::filesystem::path& repo_dir,
                                          const std::vector<std::string>& command,
                                          const std::vector<std::string>& revisions, std::size_t byte_budget) {
  PatchRead read;
  GitTextOutput numstat = run_git_text(repo_dir, git_args(command, {"--numstat", "-z"}, revisions));
  if (!numstat) return Err(std::move(numstat.error()));
  read.numstat = std::move(numstat->text);
  read.numstat_cut = patch_cut_of(numstat->cut);
  // The table takes at most half the budget, the patch what the table left.
  read.table_bytes = std::min(read.numstat.size(), byte_budget / 2);
  // With a budget of 1000 bytes, 800 bytes of numstat give the table 500 and leave the patch 500;
  // 200 bytes leave it 800. Records past the table's share stay in read.numstat for the totals.
  GitLimits patch_limits;
  patch_limits.byte_cap = byte_budget - read.table_bytes;
  GitTextOutput patch = run_git_text(repo_dir, git_args(command, {"--patch"}, revisions), patch_limits);
  if (!patch) return Err(std::move(patch.error()));
  read.patch = std::move(patch->text);
  read.patch_cut = patch_cut_of(patch->cut);
  return read;
}

CommitOutputReader::CommitOutputReader(std::size_t fields, std::size_t byte_budget,
                                       std::function<bool(const std::vector<std::string>&)> wants_diff)
    : fields_(fields), budget_(byte_budget), wants_diff_(std::move(wants_diff)) {}

// Returns false only for the empty piece that ends the block. feed must call it for each NUL in
// order: scanned_ is where the next piece starts, and also the length to keep when a cut leaves
// half a record behind.
bool CommitOutputReader::numstat_piece_done(std::size_t piece_end) {
  // The piece numstat[scanned_, piece_end) has ended with the NUL at piece_end.
  const std::string_view piece = std::string_view(read_.diff.numstat).substr(scanned_, piece_end - scanned_);
  scanned_ = piece_end + 1;
  // A rename's paths are passed over unexamined, so a tab inside one is not taken for a count
  // separator.
  if (paths_to_come_ > 0) {
    --paths_to_come_;
    return true;
  }
  if (piece.empty()) return false;  // the block's terminator
  // "<added>\t<deleted>\t<path>", or with an empty path a rename or copy
  // whose two paths follow as pieces of their own.
  const std::size_t tab1 = piece.find('\t');
  const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : piece.find('\t', tab1 + 1);
  // "0\t0\t" has its second tab at index 3 of 4 bytes, so two path pieces follow; "3\t1\ta.c" has
  // bytes after that tab and is complete.
  if (tab2 != std::string_view::npos && tab2 + 1 == piece.size()) paths_to_come_ = 2;
  return true;
}

bool CommitOutputReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    switch (section_) {
      case Section::Header: {
        const std::size_t nul = chunk.find('\0');
        // Without a NUL, substr takes the whole chunk and the field goes on in the next one. UTF-8
        // conversion waits for the full field, as a chunk may split a character.
        field_.append(chunk.substr(0, nul));
        if (nul == std::string_view::npos) return true;
        chunk.remove_prefix(nul + 1);
        read_.header.push_back(utf8_lossy(field_));
        field_.clear();
        if (read_.header.size() < fields_) break;
        if (!wants_diff_(read_.header)) {
          section_ = Section::Done;
          return false;
        }
        read_.diff_read = true;
        section_ = Section::Numstat;
        break;
      }
      case Section::Numstat: {
        std::string& numstat = read_.diff.numstat;
        if (!numstat_started_) {
          // A line feed parts the header from the block.
          numstat_started_ = true;
          if (chunk.front() == '\n') chunk.remove_prefix(1);
          break;
        }
        const std::size_t from = numstat.size();
        numstat.append(chunk);
        chunk = {};
        // Starts at the newly appended bytes; earlier NULs have been handled.
        for (std::size_t nul = numstat.find('\0', from); nul != std::string::npos; nul = numstat.find('\0', nul + 1)) {
          if (numstat_piece_done(nul)) continue;
          // The terminator: what follows it is the patch's.
          std::string rest = numstat.substr(nul + 1);
          // rest is a copy, so shrinking numstat leaves it intact. The feed call below goes one
          // level deep, since the section is Patch by then.
          numstat.resize(nul);
          read_.diff.table_bytes = std::min(numstat.size(), budget_ / 2);
          patch_budget_ = budget_ - read_.diff.table_bytes;
          section_ = Section::Patch;
          return feed(rest);
        }
        // Tested after the chunk's NULs, so a terminator arriving in the same chunk wins over the
        // cap.
        if (numstat.size() > kGitOutputByteCap) {
          numstat.resize(scanned_);
          read_.diff.numstat_cut = PatchReadCut::kByteCap;
          read_.diff.patch_cut = PatchReadCut::kByteCap;
          section_ = Section::Done;
          return false;
        }
        return true;
      }
      case Section::Patch: {
        std::string& patch = read_.diff.patch;
        // The min keeps the unsigned subtraction from wrapping. A chunk that fills the room
        // exactly is no cut; one more byte is.
        const std::size_t room = patch_budget_ - std::min(patch_budget_, patch.size());
        if (chunk.size() > room) {
          patch.append(chunk.substr(0, room));
          read_.diff.patch_cut = PatchReadCut::kByteCap;
          section_ = Section::Done;
          return false;
        }
        patch.append(chunk);
        return true;
      }
      case Section::Done:
        return false;
    }
  }
  return true;
}

CommitRead CommitOutputReader::finish(PatchReadCut cut) {
  read_.run_cut = cut;
  if (section_ == Section::Header && !field_.empty() && read_.header.size() < fields_) {
    read_.header.push_back(utf8_lossy(field_));  // a last field without its NUL
  }
  if (cut != PatchReadCut::kWhole) {
    if (section_ == Section::Numstat) {
      read_.diff.numstat.resize(scanned_);
      read_.diff.numstat_cut = cut;
      // None of the patch had been reached, so it carries the same cut.
      read_.diff.patch_cut = cut;
    } else if (section_ == Section::Patch && read_.diff.patch_cut == PatchReadCut::kWhole) {
      read_.diff.patch_cut = cut;
    }
  }
  if (read_.diff_read) {
    // feed sets table_bytes only at the block's terminator; this also covers a block that ended or
    // was cut before it.
    read_.diff.table_bytes = std::min(read_.diff.numstat.size(), budget_ / 2);
    read_.diff.numstat = utf8_lossy(read_.diff.numstat);
    read_.diff.patch = utf8_lossy(read_.diff.patch);
  }
  return std::move(read_);
}

Result<CommitRead, std::string> read_commit_and_patch(
    const std::filesystem::path& repo_dir, std::string_view header_format, std::size_t fields,
    const std::string& rev, std::size_t byte_budget,
    const std::function<bool(const std::vector<std::string>& header)>& wants_diff) {
  CommitOutputReader reader(fields, byte_budget, wants_diff);
  GitLimits limits;
  limits.byte_cap = SIZE_MAX;  // the reader keeps the budget
  Result<GitStreamEnd, std::string> run = stream_git(
      repo_dir,
      {"show", "-z", std::string(header_format), "--diff-merges=first-parent", "--numstat", "--patch", rev, "--"},
      [&](std::string_view chunk) { return reader.feed(chunk); }, limits);
  if (!run) return Err(std::move(run.error()));
  // A stop asked for by feed is no cut of the run: where a budget ran out, the reader has marked
  // that section itself.
  return reader.finish(run->stopped ? PatchReadCut::kWhole : patch_cut_of(run->cut));
}

bool patch_read_timed_out(const PatchRead& read) {
  return read.numstat_cut == PatchReadCut::kTimeLimit || read.patch_cut == PatchReadCut::kTimeLimit;
}

}  // namespace orvel
