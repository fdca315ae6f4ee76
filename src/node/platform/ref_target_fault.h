// Why a signed ref op may not land, found before it is sequenced
// (GitLandingFollower::target_fault): the refusal's message and its hint.
#pragma once

#include <string>

namespace orvel {

struct RefTargetFault {
  enum class Kind { NotServed, CannotStandBeside, ObjectMissing };
  Kind kind = Kind::ObjectMissing;
  std::string error;
  std::string next;
};

}  // namespace orvel
