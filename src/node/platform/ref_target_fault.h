// Why a signed ref op may not land, found before it is sequenced
// (GitLandingFollower::target_fault): the refusal's message and its hint.
// Unavailable is the node's trouble, not the op's: git's files of the
// repository could not be read (one that is no regular file, or keeps
// changing) or the repository did not answer in time; it is answered 503.
#pragma once

#include <string>

namespace orvel {

struct RefTargetFault {
  enum class Kind { NotServed, CannotStandBeside, ObjectMissing, Unavailable };
  Kind kind = Kind::ObjectMissing;
  std::string error;
  std::string next;
};

}  // namespace orvel
