/*
 * Walks a path from the root down, testing each existing directory against a job's uid and gid,
 * and words the refusal that names the first one shutting the job out.
 */
#include "queue/job_reach.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The first class that matches decides alone, as in the kernel: with mode 0077 the owner is
// refused although group and others hold the x bit.
bool searchable(const struct stat& st, const JobIdentity& identity) {
  if (identity.uid == 0) return true;
  if (st.st_uid == identity.uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == identity.gid) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

std::optional<Unsearchable> first_unsearchable(const std::string& path, const JobIdentity& identity) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // When links cannot be resolved, the walk goes over the path as spelled, with "." and ".."
  // folded away.
  if (ec) full = fs::absolute(path, ec).lexically_normal();
  fs::path walked;
  for (const fs::path& piece : full) {
    walked /= piece;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0) return std::nullopt;  // the rest is made by the node
    if (!S_ISDIR(st.st_mode)) return std::nullopt;              // the queue's own steps report it
    if (!searchable(st, identity)) return Unsearchable{walked.string(), st.st_mode};
  }
  return std::nullopt;
}

std::string unreachable_queue_tree_text(const std::string& tree, const JobIdentity& identity, const Unsearchable& at) {
  char mode[8];
  // The mask drops the file type: 040700 prints as "0700".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(at.mode & 07777));
  return "queue tree " + tree + ": CI jobs run as uid " + std::to_string(identity.uid) + " and cannot enter " +
         at.dir + " (mode " + mode + "); make it searchable (chmod o+x " + at.dir +
         ") or choose a --queue-tree they can reach";
}

}  // namespace orvel
