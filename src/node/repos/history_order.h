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
// Each answer is the one `git merge-base --is-ancestor` gives both ways.
// Commits are read as git reads them: the parents are the "parent" lines
// right after the "tree" line, and a "parent" line after any other header
// is no parent (git takes none there, and `git fsck` accepts such a
// commit); bytes git would not take as a commit make it unreadable. The
// objects are those every git the node runs sees (git_child.h).
//
// The commits are read through one `git cat-file --batch-command` per call.
// The pairs are walked together, kPairsPerWalk at a time, in one walk over
// the history shared by all of them (git's merge-base walk, newest commit
// first, with two flag bits per pair on each commit: a commit reached from
// both sides of a pair is a common ancestor, and its ancestors are no
// answer for that pair); every commit git is asked for is read once per
// call whatever the number of pairs, and asked in rounds: each round asks
// git in one write for every commit the walk needs next. A start after N
// refs moved one commit ahead reads about N commits; N refs moved to
// commits of their own over a deep history read the history once, and walk
// it once per kPairsPerWalk refs, with eight bytes of flags a commit. A pair
// stops as soon as one side reaches the other.
//
// Tags are peeled to the object they name; a pair whose sides peel to one
// commit, or where either names no commit (a tree, a blob), is Unordered, as
// nothing proves an order. An object the walk needs that git does not hold,
// or that it cannot read, makes its pair Unreadable, naming that object. A
// git that ends while reading an object (a damaged one) makes that object
// unreadable and a new git reads on; when no new git can be had, or the
// deadline of the caller's bounded work (GitDeadlineScope) passes, the
// pairs still open are Unreadable with why, and the walk ends: no git is
// asked after it ended, and the pairs already answered keep their answers.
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
  // Unreadable only: empty when git lacks the object or cannot read it;
  // else why it was not read ("git ended while reading it", ...).
  std::string why;
  bool operator==(const HistoryOrderAnswer&) const = default;
};

// "first_before_second", ..., "unreadable <id>" (and " (<why>)"): for
// messages and tests.
std::string describe(const HistoryOrderAnswer& answer);

// One answer per pair, in order; the error (its text) when git cannot be
// started in the repository at `repo_dir`. Ids are plain lower-case hex.
Result<std::vector<HistoryOrderAnswer>, std::string> history_order(
    const std::string& repo_dir, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace orvel
