/*
 * Judges from directory listings and pack index tables whether a repository's objects need
 * repacking, has git do the work, and deletes what interrupted runs left behind. repack_needed
 * weighs the loose objects against a PackDir summary of the packs, and keep_objects_packed turns
 * its answer into a git command, asking again after each run that succeeds. Clean-up works on sets
 * of relative paths: a set taken by upkeep_temporaries before a run is what later separates that
 * run's files from older ones. Nothing is remembered between calls, so every answer comes from the
 * disk as it is then.
 */
#include "node/repos/pack_upkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "node/repos/git_child.h"

namespace orvel {

namespace {

bool is_hex_pair(std::string_view name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

// Calls `each` with the name of every entry of `dir` until it returns false.
template <class Each>
void for_each_entry(const std::string& dir, Each&& each) {
  // A directory that cannot be opened counts as empty, so a repository without objects/pack simply
  // has no packs. The "." and ".." entries are passed on too, and the callers' name tests drop
  // them.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    // The view points into readdir's own buffer, which the next call may overwrite, so a callback
    // that keeps a name must copy it.
    if (!each(std::string_view(e->d_name))) break;
  }
  ::closedir(d);
}

// How many loose objects `objects` holds.
std::size_t loose_objects(const std::string& objects) {
  std::size_t loose = 0;
  for_each_entry(objects, [&](std::string_view name) {
    if (!is_hex_pair(name)) return true;
    for_each_entry(objects + "/" + std::string(name), [&](std::string_view file) {
      // A loose object's file name is its hash without the two digits that name the directory: 38
      // characters for SHA-1 and 62 for SHA-256, hence the lower bound. Shorter names, such as
      // temporary files, are not counted.
      if (file.size() >= 38 && file.find('.') == std::string_view::npos) ++loose;
      return true;
    });
    return true;
  });
  return loose;
}

// The object count of a pack index (version 1 or 2): the last entry of its
// fan-out table; 0 when it cannot be read.
uint64_t objects_in_index(const std::string& idx_path) {
  const int fd = ::open(idx_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char head[8] = {};
  unsigned char last[4] = {};
  uint64_t count = 0;
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    const bool v2 = head[0] == 0xff && head[1] == 't' && head[2] == 'O' && head[3] == 'c';
    // A version 2 index has eight bytes of magic and version before the fan-out table, while
    // version 1 starts with the table itself.
    const off_t fanout = v2 ? 8 : 0;
    if (::pread(fd, last, sizeof last, fanout + 255 * 4) == static_cast<ssize_t>(sizeof last)) {
      // Fan-out entries are cumulative big-endian counts, so entry 255, at byte 1020 of the table,
      // is the total. Bytes 00 00 01 2c give 300.
      count = (uint64_t{last[0]} << 24) | (uint64_t{last[1]} << 16) | (uint64_t{last[2]} << 8) | last[3];
    }
  }
  ::close(fd);
  return count;
}

struct PackDir {
  uint64_t bitmapped = 0;          // objects in the largest pack with a bitmap
  std::vector<uint64_t> others;    // objects in each other pack (no cruft, no .keep)
  std::size_t packs = 0;           // every pack with its index
};

PackDir read_pack_dir(const std::string& pack_dir) {
  std::set<std::string> with_pack, with_idx, with_other;  // with_other: "<base>.mtimes" / ".keep" / ".bitmap"
  for_each_entry(pack_dir, [&](std::string_view name) {
    if (!name.starts_with("pack-")) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return true;
    const std::string base(name.substr(0, dot));
    const std::string_view ext = name.substr(dot);
    if (ext == ".pack") with_pack.insert(base);
    if (ext == ".idx") with_idx.insert(base);
    if (ext == ".mtimes" || ext == ".keep" || ext == ".bitmap") with_other.emplace(name);
    return true;
  });
  PackDir dir;
  std::vector<std::pair<uint64_t, bool>> counted;  // objects, has a bitmap
  for (const std::string& base : with_pack) {
    // A pack without an index is left out entirely, since git cannot read objects from it.
    if (!with_idx.contains(base)) continue;
    ++dir.packs;
    // Cruft and kept packs have already been added to dir.packs, so they count towards the pack
    // limit but not towards the share or the progression.
    if (with_other.contains(base + ".mtimes") || with_other.contains(base + ".keep")) continue;
    counted.emplace_back(objects_in_index(pack_dir + "/" + base + ".idx"), with_other.contains(base + ".bitmap"));
  }
  auto largest = counted.end();
  for (auto it = counted.begin(); it != counted.end(); ++it) {
    // Only one bitmapped pack is singled out; a smaller one goes into others like a plain pack. On
    // a tie the strict comparison keeps the first by name.
    if (it->second && (largest == counted.end() || it->first > largest->first)) largest = it;
  }
  for (auto it = counted.begin(); it != counted.end(); ++it) {
    if (it == largest) {
      dir.bitmapped = it->first;
    } else {
      dir.others.push_back(it->first);
    }
  }
  // repack_needed compares neighbours, so it relies on this ascending order.
  std::sort(dir.others.begin(), dir.others.end());
  return dir;
}

constexpr std::array<std::string_view, 6> kPackTemporaryPrefixes = {
    "tmp_pack_", "tmp_idx_", "tmp_rev_", "tmp_bitmap_", "tmp_mtimes_", ".tmp-",
};

bool is_pack_temporary(std::string_view name) {
  for (std::string_view prefix : kPackTemporaryPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool is_graph_temporary(std::string_view name) {
  return name.starts_with("tmp_graph_") || name == "commit-graph-chain.lock";
}

// Removes `rel` under `repo_dir`; adds it to `removed` when it is gone.
void remove_one(const std::string& repo_dir, const std::string& rel, std::vector<std::string>& removed) {
  if (::unlink((repo_dir + "/" + rel).c_str()) == 0) removed.push_back(rel);
}

}  // namespace

RepackKind repack_needed(const std::string& repo_dir) {
  const std::string objects = repo_dir + "/objects";
  const std::size_t loose = loose_objects(objects);
  const PackDir dir = read_pack_dir(objects + "/pack");
  if (loose == 0 && dir.packs == 0) return RepackKind::None;
  if (dir.bitmapped == 0) return RepackKind::Whole;
  uint64_t outside = loose;
  for (uint64_t n : dir.others) outside += n;
  // Multiplying avoids the rounding of a division. With 1000 objects in the bitmapped pack, 250
  // outside give 1000 and ask for a whole repack, while 249 give 996 and do not.
  if (outside * kWholeRepackShare >= dir.bitmapped) return RepackKind::Whole;
  if (dir.packs > kWholeRepackAbovePacks) return RepackKind::Whole;
  if (loose > 0) return RepackKind::Geometric;
  // The packs beside the bitmapped one keep the progression git's geometric
  // repack leaves: each at least twice the objects of the next smaller.
  for (std::size_t i = 1; i < dir.others.size(); ++i) {
    // Sizes 10, 20, 45 pass, while 10, 19 fail because 19 is below 20. With fewer than two other
    // packs there is nothing to compare.
    if (dir.others[i] < kGeometricFactor * dir.others[i - 1]) return RepackKind::Geometric;
  }
  return RepackKind::None;
}

bool needs_repack(const std::string& repo_dir) { return repack_needed(repo_dir) != RepackKind::None; }

std::set<std::string> upkeep_temporaries(const std::string& repo_dir) {
  std::set<std::string> found;
  for_each_entry(repo_dir + "/objects/pack", [&](std::string_view name) {
    if (is_pack_temporary(name)) found.insert("objects/pack/" + std::string(name));
    return true;
  });
  for_each_entry(repo_dir + "/objects/info", [&](std::string_view name) {
    if (name.starts_with("packs_")) found.insert("objects/info/" + std::string(name));
    return true;
  });
  for_each_entry(repo_dir + "/info", [&](std::string_view name) {
    if (name.starts_with("refs_")) found.insert("info/" + std::string(name));
    return true;
  });
  for_each_entry(repo_dir + "/objects/info/commit-graphs", [&](std::string_view name) {
    if (is_graph_temporary(name)) found.insert("objects/info/commit-graphs/" + std::string(name));
    return true;
  });
  return found;
}

std::vector<std::string> remove_upkeep_leftovers_since(const std::string& repo_dir,
                                                        const std::set<std::string>& before) {
  std::vector<std::string> removed;
  // The set is complete before the first unlink, so no directory is being read while its entries
  // are removed.
  for (const std::string& rel : upkeep_temporaries(repo_dir)) {
    if (!before.contains(rel)) remove_one(repo_dir, rel, removed);
  }
  return removed;
}

std::vector<std::string> remove_upkeep_leftovers(const std::string& repo_dir) {
  std::vector<std::string> removed = remove_upkeep_leftovers_since(repo_dir, {});
  // A repack renames a new pack's files into place with the .idx last, so a
  // pack without one was never in use: git reads no pack without its index.
  const std::string pack_dir = repo_dir + "/objects/pack";
  std::set<std::string> idx;
  // Directory order is arbitrary, so a piece may be listed before its index. Pieces are therefore
  // held back until the whole listing has been read.
  std::vector<std::string> pieces;
  for_each_entry(pack_dir, [&](std::string_view name) {
    if (!name.starts_with("pack-")) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return true;
    const std::string_view ext = name.substr(dot);
    if (ext == ".idx") idx.emplace(name.substr(0, dot));
    if (ext == ".pack" || ext == ".rev" || ext == ".bitmap" || ext == ".mtimes") pieces.emplace_back(name);
    return true;
  });
  for (const std::string& name : pieces) {
    if (!idx.contains(name.substr(0, name.rfind('.')))) remove_one(repo_dir, "objects/pack/" + name, removed);
  }
  return removed;
}

Status<std::string> keep_objects_packed(const std::string& repo_dir) {
  // Each round measures the repository afresh, and None ends the loop early. When the last
  // permitted round succeeds the result is Ok without another check, so Ok does not promise that
  // nothing is left to repack.
  for (int round = 0; round < kMostRepackRounds; ++round) {
    std::vector<std::string> args;
    switch (repack_needed(repo_dir)) {
      case RepackKind::None:
        return Ok{};
      case RepackKind::Geometric:
        args = {"repack", "--geometric=" + std::to_string(kGeometricFactor), "-d", "-q"};
        break;
      case RepackKind::Whole:
        args = {"repack", "-d", "--cruft", "-b", "-q"};
        break;
    }
    GitCommand command = git_in_repository(repo_dir, std::move(args), ChildStream::Discard, ChildStream::Capture);
    Result<GitRun, IoError> run = run_git_child(command);
    if (!run) return Err(run.error().text());
    // A run that could not be carried out was reported above with its own error text; here git ran
    // and failed. Its temporaries stay on disk, for the caller to remove.
    if (run->exit_code != 0) {
      std::string said(trim_unicode_white_space(utf8_lossy(run->err)));
      if (said.empty()) said = "git repack exited with " + std::to_string(run->exit_code);
      return Err(std::move(said));
    }
  }
  return Ok{};
}

}  // namespace orvel
