// Why a signed ref op may not land, found before it is sequenced
// (GitLandingFollower::target_fault): the refusal's message and its hint.
// Unavailable is the node's trouble, not the op's: git's files of the
// repository could not be read (one that is no regular file, or keeps
// changing) or the repository did not answer in time; it is answered 503.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.h"

namespace orvel {

struct RefTargetFault {
  enum class Kind { NotServed, CannotStandBeside, ObjectMissing, SymbolicRef, Unavailable };
  Kind kind = Kind::ObjectMissing;
  std::string error;
  std::string next;
};

// What a push or a signed op naming `name`, which git holds as a symbolic
// ref to `target`, is told: the name is a pointer, and an update under it
// would move `target` past the rules that judged `name`.
inline std::string symbolic_ref_refusal_text(std::string_view name, std::string_view target) {
  return utf8_lossy(name) + " is a symbolic ref to " + utf8_lossy(target) +
         " in git, not a ref of its own: an update under that name would move " + utf8_lossy(target) +
         ", so none is taken; nothing was recorded";
}
// What to do instead.
inline std::string symbolic_ref_refusal_hint(std::string_view name, std::string_view target) {
  return "name " + utf8_lossy(target) + " itself; to make " + utf8_lossy(name) +
         " a ref of its own, an operator first removes the symbolic ref (git symbolic-ref --delete " +
         utf8_lossy(name) + ")";
}

}  // namespace orvel
