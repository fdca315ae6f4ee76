// Which way many pairs of commits of one repository are ordered in its
// history, asked of one long-lived git, not of two git runs a pair.
//
// For each pair (first, second) of object ids the answer says whether first
// peels to an ancestor of second's commit, second to an ancestor of first's,
// neither, or that git cannot read the history the question needs:
//
//   history_order(repo, {{log, git}})  -> {FirstBeforeSecond}   git ahead of the log
//                                      -> {SecondBeforeFirst}   git behind it
//                                      -> {Unordered}           diverged
//                                      -> {Unreadable, "<id>"}  a commit on the way is missing
//
// The commits are read through one `git cat-file --batch-command` per call:
// every pair walks its two sides down the history at once, newest commit
// first (git's own merge-base walk: a commit reached from both sides is a
// common ancestor, and its ancestors are not walked for either), and all
// pairs move in rounds, each round asking git in one write for every commit
// any pair needs next. A commit read once serves every pair, so a start
// after N refs moved one commit ahead reads about N commits in two rounds,
// whatever N is. A pair stops as soon as one side reaches the other.
//
// Tags are peeled to the object they name; a pair whose sides peel to one
// commit, or where either names no commit (a tree, a blob), is Unordered, as
// nothing proves an order. An object the walk needs that git does not hold,
// or that it cannot read (git ends while reading it: the walk goes on in a
// new git, without it), makes its pair Unreadable, naming that object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace orvel {

enum class HistoryOrder : uint8_t {
  FirstBeforeSecond,  // first's commit is an ancestor of second's (not the same)
  SecondBeforeFirst,  // second's commit is an ancestor of first's (not the same)
  Unordered,          // neither, one commit, or no commits at all
  Unreadable,         // an object the answer needs cannot be read
};

struct HistoryOrderAnswer {
  HistoryOrder order = HistoryOrder::Unordered;
  std::string unreadable;  // the object git could not read (Unreadable only)
  bool operator==(const HistoryOrderAnswer&) const = default;
};

// "first_before_second", ..., "unreadable <id>": for messages and tests.
std::string describe(const HistoryOrderAnswer& answer);

// One answer per pair, in order; the error (its text) when git cannot be
// started in the repository at `repo_dir`. Ids are plain lower-case hex.
Result<std::vector<HistoryOrderAnswer>, std::string> history_order(
    const std::string& repo_dir, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace orvel
