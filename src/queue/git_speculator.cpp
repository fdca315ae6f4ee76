#include "queue/git_speculator.h"

#include <unistd.h>

#include <filesystem>

#include "common/debug_string.h"
#include "common/utf8.h"
#include "queue/child_process.h"
#include "queue/merge_attributes.h"
#include "queue/queue_git.h"

namespace orvel {

namespace {

constexpr std::string_view kDiffHeader = "diff --git ";

bool kept_line(std::string_view line) {
  if (line.starts_with(kDiffHeader)) return true;
  if (line.empty() || (line[0] != '+' && line[0] != '-')) return false;
  return !line.starts_with("+++") && !line.starts_with("---");
}

// Failures of a merge that no proposal causes: git missing, the disk full.
bool beyond_the_proposal(std::string_view text) {
  return text.starts_with("spawn git: ") || text.find("No space left on device") != std::string_view::npos ||
         text.find("Disk quota exceeded") != std::string_view::npos;
}

// A path as the reasons show it: quoted, at most 100 bytes of it.
std::string shown_path(std::string_view path) {
  constexpr size_t kShown = 100;
  if (path.size() <= kShown) return debug_quoted(path);
  return debug_quoted(path.substr(0, kShown)) + "...";
}

// Reads `ls-tree -r -t -l -z` records and stops at the first limit passed.
class CheckoutMeter {
 public:
  explicit CheckoutMeter(uint64_t limit) : limit_(limit) {}

  // False once a limit is passed (the refusal is then set).
  bool feed(std::string_view piece) {
    while (!piece.empty() && !refusal_) {
      size_t nul = piece.find('\0');
      std::string_view part = piece.substr(0, nul);
      // A record longer than any path allowed is refused before it is whole.
      if (record_.size() + part.size() > kCheckoutPathMax + kRecordMetaMax) {
        record_.append(part.substr(0, kCheckoutPathMax + kRecordMetaMax - record_.size()));
        size_t tab = record_.find('\t');
        refusal_ = "the path " + shown_path(tab == std::string::npos ? record_ : record_.substr(tab + 1)) +
                   " is longer than " + std::to_string(kCheckoutPathMax) + " bytes";
        return false;
      }
      record_.append(part);
      if (nul == std::string_view::npos) break;
      measure(record_);
      record_.clear();
      piece.remove_prefix(nul + 1);
    }
    return !refusal_;
  }

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  // "<mode> <type> <object> <size>\t<path>"; the size is "-" for all but blobs.
  static constexpr size_t kRecordMetaMax = 256;

  void measure(std::string_view record) {
    size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return;
    std::string_view meta = record.substr(0, tab);
    std::string_view path = record.substr(tab + 1);
    if (path.size() > kCheckoutPathMax) {
      refusal_ = "the path " + shown_path(path) + " is longer than " + std::to_string(kCheckoutPathMax) + " bytes";
      return;
    }
    for (size_t start = 0; start <= path.size();) {
      size_t slash = path.find('/', start);
      size_t end = slash == std::string_view::npos ? path.size() : slash;
      if (end - start > kCheckoutNameMax) {
        refusal_ = "the path " + shown_path(path) + " has a component longer than " +
                   std::to_string(kCheckoutNameMax) + " bytes";
        return;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    uint64_t blocks = 1;
    size_t last_space = meta.find_last_of(' ');
    if (meta.find(" blob ") != std::string_view::npos && last_space != std::string_view::npos) {
      uint64_t size = 0;
      for (char c : meta.substr(last_space + 1)) {
        if (c < '0' || c > '9') break;
        size = size > UINT64_MAX / 10 - 9 ? UINT64_MAX : size * 10 + static_cast<uint64_t>(c - '0');
      }
      blocks = std::max<uint64_t>(1, size / kCheckoutBlockBytes + (size % kCheckoutBlockBytes != 0));
    }
    const uint64_t bytes = blocks > UINT64_MAX / kCheckoutBlockBytes ? UINT64_MAX : blocks * kCheckoutBlockBytes;
    total_ = total_ > UINT64_MAX - bytes ? UINT64_MAX : total_ + bytes;
    if (total_ > limit_)
      refusal_ = "the checkout would take more than " + std::to_string(limit_) + " bytes (--queue-checkout-bytes)";
  }

  uint64_t limit_;
  uint64_t total_ = 0;
  std::string record_;
  std::optional<std::string> refusal_;
};

}  // namespace

SpeculationOutcome GitSpeculator::speculate(const std::string&, const std::string& state, const std::string& subject) {
  using O = SpeculationOutcome;
  if (!state.empty() && state.front() == '-')
    return O{O::Failed{"cannot merge onto " + state + ": " + std::string(kOptionLikeRevision)}};
  // The state is the target's tip or a merge of this round: one that is no
  // commit here is not the proposal's doing.
  if (Result<std::string, std::string> tip =
          run_queue_git(worktree_, {"rev-parse", "--verify", "--quiet", "--end-of-options", state + "^{commit}"});
      !tip) {
    return O{O::Failed{"cannot merge onto " + state + ": " +
                       (tip.error().empty() ? std::string("not a commit of this repository") : tip.error())}};
  }
  // A subject the state already holds leaves nothing to merge.
  if (run_queue_git(worktree_, {"merge-base", "--is-ancestor", "--end-of-options", subject, state}).ok())
    return O{O::Merged{state}};

  // The merge, without a checkout, under the attributes of the state's tree
  // as a checkout of it holds them (merge_attributes.h): the first line of
  // the output is the tree (the conflicted files that may follow are read and
  // dropped: the exit status tells a conflict).
  clear_worktree_files(worktree_);
  if (Status<std::string> written = write_state_attributes(worktree_, state); !written) {
    clear_worktree_files(worktree_);
    return O{O::Failed{"cannot merge " + subject + ": " + written.error()}};
  }
  std::string first_line;
  bool line_ended = false;
  Result<Ok, std::string> merged = stream_queue_git(
      worktree_,
      // merge.renormalize would take attributes from the merged top-level
      // .gitattributes (the subject's say) and run filters: never.
      {"-c", "merge.renormalize=false", "merge-tree", "--write-tree", "--no-messages", "--end-of-options", state,
       subject},
      [&first_line, &line_ended](std::string_view piece) {
        if (line_ended) return true;
        size_t nl = piece.find('\n');
        line_ended = nl != std::string_view::npos;
        first_line.append(piece.substr(0, std::min(nl, size_t{128} - std::min(first_line.size(), size_t{128}))));
        return true;
      });
  clear_worktree_files(worktree_);
  std::optional<std::string> tree;
  if (parse_git_oid(first_line)) tree = first_line;
  if (!merged) {
    // git answers a conflict with the conflicted tree and exit status 1, and
    // a subject it cannot merge with exit status 1 and no tree.
    if (tree) return O{O::Conflict{}};
    if (beyond_the_proposal(merged.error())) return O{O::Failed{"cannot merge " + subject + ": " + merged.error()}};
    return O{O::Unmergeable{merged.error()}};
  }
  if (!tree) return O{O::Unmergeable{"git merge-tree wrote no tree: " + first_line}};

  if (std::optional<std::string> refused = checkout_refusal(*tree)) {
    if (beyond_the_proposal(*refused)) return O{O::Failed{"cannot merge " + subject + ": " + *refused}};
    return O{O::Unmergeable{std::move(*refused)}};
  }

  Result<std::string, std::string> commit =
      run_queue_git(worktree_, {"commit-tree", *tree, "-p", state, "-p", subject + "^{commit}", "-m",
                                kSpeculativeMergePrefix + subject});
  if (!commit) return O{O::Failed{"merge left no head: " + commit.error()}};
  return O{O::Merged{std::string(trim_unicode_white_space(*commit))}};
}

std::optional<std::string> GitSpeculator::checkout_refusal(const std::string& tree) {
  // The limits, from the listing as git writes it.
  CheckoutMeter meter(checkout_bytes_);
  Result<Ok, std::string> listed =
      stream_queue_git(worktree_, {"ls-tree", "-r", "-t", "-l", "-z", "--full-tree", "--end-of-options", tree},
                       [&meter](std::string_view piece) { return meter.feed(piece); });
  if (meter.refusal()) return meter.refusal();
  if (!listed) return listed.error();

  // git's own verdict on every path, in an index of the worktree's own that
  // no other git of the node uses (a lock a killed run left is stale).
  std::error_code ec;
  const std::string index = (std::filesystem::absolute(worktree_, ec) / ".orvel-check-index").string();
  ::unlink(index.c_str());
  ::unlink((index + ".lock").c_str());
  Result<std::string, std::string> read =
      run_queue_git(worktree_, {"read-tree", "--end-of-options", tree}, {"GIT_INDEX_FILE=" + index});
  ::unlink(index.c_str());
  ::unlink((index + ".lock").c_str());
  if (!read) return read.error();
  return std::nullopt;
}

void DiffFingerprinter::emit(std::string_view bytes) {
  if (bytes.empty()) return;
  if (pending_cr_) {
    hash_.update("\r");
    pending_cr_ = false;
  }
  if (bytes.back() == '\r') {
    pending_cr_ = true;
    bytes.remove_suffix(1);
  }
  hash_.update(bytes);
}

void DiffFingerprinter::decide() {
  if (head_.empty()) return;
  const char c = head_[0];
  if (c == '+' || c == '-') {
    if (head_.size() >= 3) line_ = head_[1] == c && head_[2] == c ? Line::Dropped : Line::Kept;
    else if (head_.size() == 2 && head_[1] != c) line_ = Line::Kept;
  } else if (c == 'd') {
    const size_t n = std::min(head_.size(), kDiffHeader.size());
    if (std::string_view(head_).substr(0, n) != kDiffHeader.substr(0, n)) line_ = Line::Dropped;
    else if (n == kDiffHeader.size()) line_ = Line::Kept;
  } else {
    line_ = Line::Dropped;
  }
  if (line_ == Line::Kept) emit(head_);
  if (line_ != Line::Deciding) head_.clear();
}

void DiffFingerprinter::feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    std::string_view seg = piece.substr(0, nl);
    if (line_ == Line::Deciding) {
      const size_t take = std::min(seg.size(), kDiffHeader.size() - head_.size());
      head_.append(seg.substr(0, take));
      seg.remove_prefix(take);
      decide();
    }
    if (line_ == Line::Kept) emit(seg);
    if (nl == std::string_view::npos) return;
    // The line's end.
    if (line_ == Line::Deciding) {
      std::string_view line = head_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (kept_line(line)) {
        hash_.update(line);
        hash_.update("\n");
      }
    } else if (line_ == Line::Kept) {
      pending_cr_ = false;
      hash_.update("\n");
    }
    head_.clear();
    line_ = Line::Deciding;
    piece.remove_prefix(nl + 1);
  }
}

std::string DiffFingerprinter::finish() {
  // A last line without its "\n" is a line too.
  if (line_ == Line::Deciding && !head_.empty()) feed("\n");
  else if (line_ == Line::Kept) feed("\n");
  uint8_t digest[Blake3::kOutLen];
  hash_.finalize(digest);
  return digest_text(ContentHash{kCodecBlake3, std::string(reinterpret_cast<const char*>(digest), sizeof digest)});
}

std::string fingerprint_of_diff(std::string_view diff) {
  DiffFingerprinter f;
  f.feed(diff);
  return f.finish();
}

std::string GitSpeculator::diff_fingerprint(const QueueEntry& entry) {
  auto key = std::make_pair(entry.base, entry.subject);
  if (auto it = fingerprints_.find(key); it != fingerprints_.end()) return it->second;
  DiffFingerprinter fingerprinter;
  Result<Ok, std::string> diff = stream_queue_git(
      worktree_, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-U0", "--end-of-options", entry.base, entry.subject, "--"},
      [&fingerprinter](std::string_view piece) {
        fingerprinter.feed(piece);
        return true;
      });
  std::string fingerprint = diff ? fingerprinter.finish()
                                 : digest_text(blake3_content_hash("unreadable:" + entry.base + ":" + entry.subject));
  fingerprints_.emplace(std::move(key), fingerprint);
  return fingerprint;
}

ContentHash GitSpeculator::state_id(const std::string& state) {
  std::optional<ContentHash> id = parse_git_oid(state);
  if (!id) fatal("speculative state `" + state + "` is not a git object id");
  return std::move(*id);
}

std::optional<ContentHash> GitSpeculator::subject_id(const std::string& subject) { return parse_git_oid(subject); }

bool GitSpeculator::already_contains(const std::string& tip, const std::string& subject) {
  return run_queue_git(worktree_, {"merge-base", "--is-ancestor", "--end-of-options", subject, tip}).ok();
}

}  // namespace orvel
