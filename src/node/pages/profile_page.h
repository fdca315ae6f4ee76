// The actor profile page under /p/<channel>: an ActorProfile (actor_profile.h)
// as a read-only tool page, and the one notice that stands in for it when
// there is no profile to show (no platform, a path that does not decode, a
// view that does not parse), which never says which of them it was.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/pages/notice_page.h"

namespace orvel {

// The page for a profile (status 200), also for a name the node knows
// nothing about ("no record"). Values are read leniently: a text that is not
// a string shows "?", a count that is not a non-negative integer shows 0.
std::string render_profile_page(std::string_view channel, const nlohmann::json& profile, const RequestChrome& chrome);

// The "no_such_actor" notice, status 404.
std::string render_no_such_actor(const RequestChrome& chrome);

}  // namespace orvel
