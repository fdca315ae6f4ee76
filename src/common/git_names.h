// The names git can store: the one set of rules for ref names and repository
// names that the decider, the hook callbacks, reconciliation, repository
// creation and the browser all apply.
//
// Ref names follow `git check-ref-format` for a full ref name, written here
// so that no name is ever handed to git that git would refuse or alter (git
// cuts a name at a NUL byte):
//
//   ref_name_fault("refs/heads/main")        -> nothing (git stores it)
//   ref_name_fault("refs/heads/a..b")        -> "a ref name holds no `..`"
//   ref_name_fault("refs/heads/x.lock")      -> "no component of a ref name ends with `.lock`"
//   ref_name_fault("main")                   -> "a full ref name begins with `refs/`"
//   ref_name_fault("refs/heads/" + 300 × 'a') -> "no component of a ref name is longer than 250 bytes"
//
// Repository names are '/'-separated pieces of ASCII letters, digits, '-',
// '.' and '_', none beginning with '.' and none but the last ending in
// ".git" (a repository never lies inside another):
//
//   repo_name_fault("team/site.git")         -> nothing
//   repo_name_fault("../../etc.git")         -> "a repository name piece does not begin with `.`"
//   repo_name_fault("team/site.git/x.git")   -> "a repository never lies inside another: only the last piece ends in `.git`"
//
// A key of the log's refs is "{repository}:{full ref name}", split at its first
// ':'; a key without ':' names a ref outside every repository and is never
// handed to git, so it only has to be a ref name git could hold at one level:
//
//   log_ref_name_fault("team/site.git:refs/heads/main")  -> nothing
//   log_ref_name_fault("/abs.git:refs/heads/main")       -> "a repository name does not begin with `/`"
//   log_ref_name_fault("team/site.git:")                 -> "a ref name is not empty"
//
// Two names git stores but the node never lets take a value: a branch named
// `HEAD` and one named `@`. When the branch a repository's HEAD names does not
// exist yet, git's lookup of "HEAD" goes on to refs/heads/HEAD, so such a
// branch would stand in for HEAD everywhere; and git reads `@` as HEAD, so
// a branch `@` can be named neither to git nor in a page's address (git's
// porcelain refuses to create either for those reasons). A proposal onto one
// is refused alike; deleting one is not:
//
//   reserved_ref_name_fault("refs/heads/HEAD")    -> "no branch is named `HEAD`: ..."
//   reserved_ref_name_fault("refs/heads/@")       -> "no branch is named `@`: ..."
//   reserved_ref_name_fault("refs/for/HEAD/fix")  -> "no proposal targets a branch named `HEAD`: ..."
//   reserved_ref_name_fault("refs/heads/HEADS")   -> nothing
//   reserved_ref_name_fault("refs/heads/a@b")     -> nothing
//
// Every fault is a fixed text naming the rule; the functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvel {

// Bounds of the names the node accepts (bytes).
inline constexpr size_t kMaxRefNameBytes = 1024;
// Git keeps a ref as a file named by its components (and `<component>.lock`
// while it moves it), so a component must fit a file name with that suffix.
inline constexpr size_t kMaxRefComponentBytes = 250;
inline constexpr size_t kMaxRepoNamePieceBytes = 100;
inline constexpr size_t kMaxRepoNameBytes = 1024;

// Nothing when git stores `ref` unchanged as a full ref name ("refs/..."),
// else the rule it breaks.
std::optional<std::string_view> ref_name_fault(std::string_view ref);

// The same rules without the "refs/" prefix and the need for a '/': a name of
// one level ("main") passes.
std::optional<std::string_view> one_level_ref_name_fault(std::string_view ref);

// True for one piece of a repository name: 1 to 100 bytes of ASCII letters,
// digits, '-', '.' and '_', not beginning with '.'.
bool repo_name_piece_ok(std::string_view piece);

// Nothing when `name` is a repository name by the rules above, else the rule
// it breaks. The ".git" suffix of the last piece is not required here (the
// callers that create repositories ask for it themselves).
std::optional<std::string_view> repo_name_fault(std::string_view name);

// Nothing when the log's ref key `key` is one git can hold, else the rule.
std::optional<std::string_view> log_ref_name_fault(std::string_view key);

// Nothing when the full ref name `ref` may be created or moved, else why not
// (the rules above are not repeated here).
std::optional<std::string_view> reserved_ref_name_fault(std::string_view ref);

// reserved_ref_name_fault of the ref name of a log key ("{repository}:{ref}");
// nothing for a key without ':'.
std::optional<std::string_view> reserved_log_ref_name_fault(std::string_view key);

}  // namespace orvel
