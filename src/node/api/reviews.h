// Reviews as JSON, and GET /api/reviews.
//
// review_json renders one ReviewRecord; the view document's `reviews`
// section, the reply of GET /api/reviews and the review pages all use it.
// Twelve keys, sorted:
//
//   {"approval_weight":1,"approved":true,"archived":false,
//    "comments":[{"at":7,"author":"bob/x","body":"ship it","id":"c1"}],
//    "complete":true,"re_review_required":false,"reviewers":["bob/x"],
//    "slashes":{},"target":"11-<40 hex>","target_ref":"acme/site.git:refs/heads/main",
//    "verdicts":{"bob/x":{"at":5,"note":"fine","verdict":"Approve"}},"viewed":{"bob/x":6}}
//
// An archived review has empty reviewers, comments, verdicts and viewed,
// `archived` and `complete` true, its kept outcome and its slashes.
//
// GET /api/reviews?reviewer=NAME answers {"pending": {id: review_json}} with
// every review that lists NAME as a reviewer and holds no verdict by NAME.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "view/materialized_view.h"

namespace orvel {

// The caller holds "view lock" (or owns the record).
nlohmann::json review_json(const ReviewRecord& review);

// True when archived; else when there are reviewers and each has a verdict.
bool review_complete(const ReviewRecord& review);

// Review id -> review_json for every review pending `reviewer`'s verdict
// (listed by exact name, no verdict under that name). The caller holds
// "view lock".
nlohmann::json pending_reviews_json(const std::map<std::string, ReviewRecord>& reviews, std::string_view reviewer);

// The reviewer named by the first "reviewer=" of a request target, up to the
// next '&': '+' becomes a blank and %XX a byte; a '%' without two hex digits
// after it, or decoded bytes that are not UTF-8, leave the text undecoded.
// Empty without "reviewer=".
std::string reviewer_of_target(std::string_view target);

// GET /api/reviews: 200 {"pending": {...}}, compact. Takes "view lock".
ApiReply reviews_reply(const PlatformState& platform, std::string_view target);

}  // namespace orvel
