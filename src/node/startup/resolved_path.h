// A path as the kernel will reach it, found once at start so that what the
// node compares, keeps and hands to another program (sshd's forced command,
// orvel-ssh's handoff file) names one file from any working directory.
//
// The path is made absolute against the working directory; then, part by
// part from the left, every part that exists is looked at on disk: a
// symbolic link is replaced by its target, "." is dropped and ".." goes up
// from the directory reached so far (the parent of a link's target, not of
// the link). Parts that do not exist yet are kept as a writer that creates
// its missing directories makes them: no link lies among them, so "." and
// ".." there are read as text ("nope/../f" is "f"; the writer never makes
// "nope").
//
//   cwd /srv, "repos"                        -> /srv/repos
//   cwd /srv, "log" -> a link to r/.orvel/ops.jsonl
//                                            -> /srv/r/.orvel/ops.jsonl
//   "/srv/r/.orvel/nope/../ops.jsonl"        -> /srv/r/.orvel/ops.jsonl
//   "/dev/stdout"                            -> /proc/<pid>/fd/1 ..., through_kernel
#pragma once

#include <string>

#include "common/result.h"

namespace orvel {

struct ResolvedPath {
  std::string path;        // absolute, without ".", ".." or a link in its existing part
  std::string existing;    // the longest leading part of `path` that exists ("/" at least)
  bool exists = false;     // the whole path exists (`existing` == `path`)
  bool through_kernel = false;  // it lies in /proc or /sys, or follows a link there (which names what a process holds)
};

// The path resolved as above; the refusal says what stopped it ("a part of
// its path, /a/f, is a file, not a directory", "too many symbolic links",
// "this user cannot look in /a: permission denied"). An empty path is refused.
Result<ResolvedPath, std::string> resolve_path(const std::string& path);

// Whether `path` is `dir` or lies below it (both resolved, absolute).
bool path_within(const std::string& path, const std::string& dir);

}  // namespace orvel
