// Keeping a served repository's objects packed, the bulk of them in one
// pack with a reachability bitmap, so that a clone or fetch copies what is
// stored instead of compressing afresh, at a cost near what each push
// brought.
//
// git keeps a small push's objects loose (receive.unpackLimit, 100 objects),
// and a push of any size as a pack of its own. Serving a clone from loose
// objects, or from packs no bitmap covers, makes every clone inflate, search
// for deltas and deflate the whole history again: CPU that a crowd of
// clients asking for clones can keep busy for minutes. With a bitmap, git
// counts the bitmapped pack's objects from the bitmap and sends that pack
// as it is; it walks only the commits pushed since, down to the newest
// commit the bitmap covers.
//
// The upkeep after a push is git's own geometric repack, run in the
// repository:
//
//   git repack --geometric=2 -d -q
//
// It packs the loose objects and rolls up only the small packs that break a
// progression where each pack holds at least twice the objects of the next
// smaller one, so the bitmapped pack is left as it is (with its bitmap) and
// a push costs about what it brought. It never drops an object: a pack is
// deleted only once every object in it is in the new one, so the objects of
// a push whose refs are not updated yet (moved out of its quarantine, its
// hook still running) are never lost.
//
// A whole repack is run only where it pays:
//
//   git repack -d --cruft -b -q
//
// when the repository has no pack with a bitmap yet (its first push, where
// the whole repository is what the push brought), when the objects outside
// the bitmapped pack reach a kWholeRepackShare-th of those in it (so each
// whole repack follows pushes that brought a fixed share of the repository,
// and a clone walks at most that share), or when there are more than
// kWholeRepackAbovePacks packs. `--cruft` moves unreachable objects into a
// cruft pack instead of dropping them. Either repack also brings the files
// of git's dumb protocol up to date (objects/info/packs, info/refs).
//
// What a repack or a graph write that fails or is killed leaves in the
// repository is removed: git's temporary packs, indexes and bitmaps
// (objects/pack/tmp_pack_*, tmp_idx_*, tmp_rev_*, tmp_bitmap_*,
// tmp_mtimes_*), a repack's finished pack not yet renamed
// (objects/pack/.tmp-*), the dumb protocol's files being rewritten
// (objects/info/packs_*, info/refs_*), the split commit-graph's temporary
// layer and chain lock (objects/info/commit-graphs/tmp_graph_*,
// commit-graph-chain.lock). After a failed run only the files that appeared
// during it go (remove_upkeep_leftovers_since); at start, before any git
// runs, every such file goes, with the pieces of a pack whose index was
// never put in place (remove_upkeep_leftovers). A push's quarantine
// (objects/tmp_objdir-incoming-*) is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvel {

// The factor of the geometric progression the small packs keep.
inline constexpr uint64_t kGeometricFactor = 2;
// Objects outside the bitmapped pack reaching this share of those in it
// (one in kWholeRepackShare) ask for a whole repack.
inline constexpr uint64_t kWholeRepackShare = 4;
// More packs than this ask for a whole repack.
inline constexpr std::size_t kWholeRepackAbovePacks = 32;
// Repacks one upkeep runs at most.
inline constexpr int kMostRepackRounds = 3;

enum class RepackKind {
  None,       // nothing to do
  Geometric,  // pack the loose objects, roll up the small packs
  Whole,      // everything into one pack and a cruft pack
};

// What upkeep `repo_dir` (a bare repository) needs now: None when it holds no
// object at all; Whole when it holds objects and no pack with a bitmap, or
// its objects outside the largest bitmapped pack (loose objects and packs
// other than cruft packs and packs a .keep holds) reach one in
// kWholeRepackShare of those in it, or it has more than
// kWholeRepackAbovePacks packs; Geometric when it holds loose objects or the
// other packs break the progression; None otherwise.
RepackKind repack_needed(const std::string& repo_dir);

// repack_needed(repo_dir) != RepackKind::None.
bool needs_repack(const std::string& repo_dir);

// The upkeep temporaries present in `repo_dir` now, as paths relative to it
// ("objects/pack/tmp_pack_Ab12Cd").
std::set<std::string> upkeep_temporaries(const std::string& repo_dir);

// Removes the upkeep temporaries of `repo_dir` that are not in `before`;
// gives the relative paths removed. For a run that failed: what git was
// writing when it stopped.
std::vector<std::string> remove_upkeep_leftovers_since(const std::string& repo_dir,
                                                        const std::set<std::string>& before);

// At start, while no git runs in `repo_dir`: removes every upkeep temporary
// and the pieces (.pack, .rev, .bitmap, .mtimes) of a pack that has no .idx;
// gives the relative paths removed. A file that cannot be removed is left,
// silently.
std::vector<std::string> remove_upkeep_leftovers(const std::string& repo_dir);

// Runs the repack repack_needed asks for in `repo_dir`, and again while it
// asks for more (a roll-up can leave a pack that breaks the progression), at
// most kMostRepackRounds times; git's trimmed standard error, or "git repack
// exited with {}", when one fails.
Status<std::string> keep_objects_packed(const std::string& repo_dir);

}  // namespace orvel
