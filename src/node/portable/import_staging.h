// Where an import builds a root, the marker that proves a staging area an
// import's own, and what a killed import leaves for the next import or start.
//
// An import into <root> draws a token of 32 random lower-case hex digits for
// the run (never the pid: a container's entrypoint is pid 1 every time) and
// builds in a staging area that depends on what stands at <root>:
//
//   nothing:             <parent>/.<name>.import-<token>   renamed onto <root> whole
//   an empty directory:  <root>/.orvel-import-<token>       its entries moved into <root>
//   a directory with
//   content:             <root>/.orvel/.import-<token>      under the root's writer lock
//
// Beside the staging area stands its marker "<staging>.lock"
// (locked_marker.h), made and locked before the staging area and removed
// after it, so a staging area is an import's own exactly when its marker
// proves it, and a dead one is told from a running one by the marker's lock.
// The marker's bytes grow with the import's state, each line flushed to disk
// before the step it announces:
//
//   orvel-import <token>\n
//   placing\n      the journal is written: moves into the root may have begun
//   finished\n     the log is in place: the import is whole, only its
//                  staging area is left to remove
//
// In the staging area, ".import-work/" holds the import's scratch files:
//   log       a hard link to the staged log, made before "placing": while it
//             exists, <root>/.orvel/ops.jsonl being this very file proves
//             the log was placed, even before "finished" was written
//   placing   the journal, one move a line, in the order they are made:
//               repo <name>   <staging>/<name> to <root>/<name> (parents made)
//               entry <name>  <staging>/<name> to <root>/<name> (into an empty root)
//               file <name>   <staging>/.orvel/<name> to <root>/.orvel/<name>, replacing
//               log           <staging>/.orvel/ops.jsonl linked as <root>/.orvel/ops.jsonl
//             an empty root's journal ends with "entry .orvel", which moves the log
//
// A move leaves its source empty, so a journal can be carried on from any
// line: what is no longer in the staging area was moved. An import cut off
// while placing is finished by the next run of the same import, never taken
// back: nothing it placed is removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace orvel {

inline constexpr const char* kImportWorkDir = ".import-work";
inline constexpr const char* kImportJournal = "placing";
inline constexpr const char* kImportLogPin = "log";

// The places an import into `root` builds in, by what stands at the root.
enum class ImportPlace { Beside, InsideEmpty, UnderData };

struct ImportStagingNames {
  std::string dir;      // where the staging area and its marker stand
  std::string staging;  // "{dir}/{prefix}{token}"
  std::string marker;   // "{staging}.lock"
};
ImportStagingNames import_staging_names(const std::string& root, ImportPlace place, const std::string& token);

// The first bytes of a marker: "orvel-import {token}\n".
std::string import_marker_head(const std::string& token);
inline constexpr const char* kImportPlacingLine = "placing\n";
inline constexpr const char* kImportFinishedLine = "finished\n";

enum class ImportState {
  Running,   // its marker is locked: the import runs
  Building,  // nothing of it is in the root
  Placing,   // cut off while it moved its entries into the root
  Finished,  // whole in the root; its staging area is left over
};

// An import found in one of a root's staging places. Unless it runs, this
// holds its marker's lock, so no other run acts on it meanwhile.
struct FoundImport {
  ImportState state = ImportState::Building;
  std::string staging;
  std::string marker;
  UniqueFd lock;
};

// `root` without trailing slashes ("/srv/r/" is "/srv/r").
std::string import_root_path(const std::string& root);

// Every import into `root` whose marker proves it, in every place.
std::vector<FoundImport> find_imports(const std::string& root);

// Removes a dead import's staging area and then its marker. A kill part way
// leaves the marker, with the state it had, to prove the rest.
Status<IoError> clear_import(FoundImport& found);

// Removes a directory tree (or a file) depth first; before each removal the
// "import-fs" crash point.
Status<IoError> remove_import_tree(const std::string& path);

// For a serving start: removes what finished imports left and names an
// import into the root that runs or was cut off, as the start's refusal:
//   "{staging}: an import into {root} is running; start the node once it has ended"
//   "{staging}: an import into {root} was cut off before it moved anything into place; run the same --import
//    again, which removes what it left and then imports whole"
//   "{staging}: an import into {root} was cut off while it moved repositories into place; run the same --import
//    again, which moves the rest into place"
std::optional<std::string> import_cut_off_in(const std::string& repo_root);

// The refusal texts above, for one found import.
std::string import_state_message(const FoundImport& found, const std::string& root);

}  // namespace orvel
