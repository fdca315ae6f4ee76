// The files an export keeps beside its directory while it runs, and the
// clearing of what a killed export left.
//
// An export to /backup/x, with a token of 32 random lower-case hex digits
// drawn for the run (never the pid: a pid repeats, across runs in pid
// namespaces above all), keeps beside it:
//
//   /backup/.x.export-<token>.lock   its marker and lock (below)
//   /backup/.x.export-<token>.hold   the empty directory that becomes the
//                                    placeholder at /backup/x
//   /backup/.x.export-<token>        the staging directory the export is built in
//
// The marker is a regular file, written and locked (flock, exclusive) before
// it is linked under its name, so it is never seen unmarked or unlocked
// while its export runs; the kernel releases the lock of a killed run. Its
// bytes:
//
//   orvel-export <token>\n
//   placeholder <st_dev> <st_ino> <birth>\n   (once the hold is made)
//
// all decimal, <birth> the directory's birth time "<seconds>.<nanoseconds>"
// (statx), or "none" where the file system keeps no birth time. A directory
// number alone proves nothing: an operator's `rmdir x; mkdir x` may well get
// the same inode back, but never the same birth time. A placeholder is
// therefore removed by a later run only when its device, inode and birth time
// all match the marker's; one recorded without a birth time (or by the build
// before birth times, "placeholder <st_dev> <st_ino>") is left where it is.
//
// The hold directory is made after the marker and recorded in it before it
// is renamed to the final name without replacing anything (RENAME_NOREPLACE),
// and the staging directory is made after that. So every one of an export's
// own files is named by a marker from the moment it exists, and whatever a
// kill leaves is proven an export's own by a marker whose lock can be taken:
// its staging and hold directories, and the empty directory at the final
// name whose identity the marker records. Nothing else is ever removed: not a
// directory of a similar name without such a marker (".x.export-4242"), not
// a marker whose lock a running export holds, not a placeholder that is no
// longer empty.
//
//   CutExports cut = clear_cut_exports("/backup", "x", "/backup/x");
//   Result<ExportClaim, IoError> claim = claim_export_dir("/backup", "x", "/backup/x", fs);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace orvel {

struct ExportSiblings {
  std::string lock;     // "{parent}/.{name}.export-{token}.lock"
  std::string hold;     // "{parent}/.{name}.export-{token}.hold"
  std::string staging;  // "{parent}/.{name}.export-{token}"
};
ExportSiblings export_siblings(const std::string& parent, const std::string& name, const std::string& token);

// 32 lower-case hex digits from the kernel's random source.
Result<std::string, IoError> new_export_token();

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  // The birth time (statx); none where the file system keeps none.
  std::optional<std::pair<int64_t, uint32_t>> birth;
  bool operator==(const FileIdentity&) const = default;
};

// The longest last part of an export's path: the marker beside it,
// ".{name}.export-{token}.lock", must fit in one name (NAME_MAX, 255 bytes).
inline constexpr size_t kMaxExportNameBytes = 255 - 46;

// The hidden siblings ".{name}.export-{digits}" that a killed export of an
// earlier build (which named its staging directory after its pid) may have
// left in `parent`; this build never removes them, since nothing proves them
// an export's own, and names them in its refusals.
std::vector<std::string> earlier_build_leftovers(const std::string& parent, const std::string& name);

// How a claim fails: the I/O error, and whether it failed because something
// already stood at the final name.
struct ClaimFailure {
  IoError error;
  bool final_name_taken = false;
};

// An export's claim on its final name: the marker locked, the placeholder in
// place at the final name, the staging directory made. What it made so far
// is undone by `discard`, in the reverse order, the marker last.
class ExportClaim {
 public:
  ExportClaim() = default;
  ExportClaim(ExportClaim&&) = default;
  ExportClaim& operator=(ExportClaim&&) = default;
  ExportClaim(const ExportClaim&) = delete;
  ExportClaim& operator=(const ExportClaim&) = delete;

  const ExportSiblings& siblings() const { return siblings_; }
  // The staging directory was renamed onto the final name: nothing but the
  // marker is left to remove.
  void moved_into_place() {
    staging_made_ = false;
    placeholder_.reset();
  }
  // Removes what the claim made; the marker goes last and its lock with it.
  void discard(const std::string& final_dir);
  // Removes the marker of a finished export.
  void finish();

 private:
  friend Result<ExportClaim, ClaimFailure> claim_export_dir(const std::string& parent,
                                                                     const std::string& name,
                                                                     const std::string& final_dir, FileSystem& fs);
  ExportSiblings siblings_;
  UniqueFd lock_;  // the marker, locked until the claim ends (or the process does)
  bool hold_made_ = false;
  std::optional<FileIdentity> placeholder_;  // what stands at the final name, when it is ours
  bool staging_made_ = false;
};

// Makes the marker, the hold, the placeholder at `final_dir` and the staging
// directory, in that order. A failure removes what it made. A crash point
// after each step lets tests stop it there ("export-lock-made",
// "export-hold-made", "export-placeholder-made", "export-staging-made").
Result<ExportClaim, ClaimFailure> claim_export_dir(const std::string& parent, const std::string& name,
                                                   const std::string& final_dir, FileSystem& fs);

struct CutExports {
  uint64_t cleared = 0;  // markers of killed exports whose files were removed
};

// Removes what killed exports to `parent`/`name` left: for each marker that
// proves itself (its name, its first line) and whose lock can be taken, its
// staging and hold directories, the empty placeholder it recorded at
// `final_dir`, and then the marker. A marker a running export holds is left
// with everything of its own.
CutExports clear_cut_exports(const std::string& parent, const std::string& name, const std::string& final_dir);

// The marker of the running export whose placeholder stands at `final_dir`,
// when one does.
std::optional<std::string> export_holding(const std::string& parent, const std::string& name,
                                          const std::string& final_dir);

// The marker of a killed export that recorded the directory at `final_dir`
// by its number alone (no birth time), so that nothing proves it the
// export's own: a refusal names it and leaves the choice to the operator.
std::optional<std::string> unproven_placeholder_marker(const std::string& parent, const std::string& name,
                                                       const std::string& final_dir);

// Whether `path` is a directory (not a link to one) with no entry.
bool is_empty_directory(const std::string& path);

}  // namespace orvel
