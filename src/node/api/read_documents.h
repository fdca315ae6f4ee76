// The platform API's read documents, as route_platform answers them before
// the dispatcher narrows (filter_by_read_grants) and pages them:
//
//   GET /api/view      view_document_reply: the whole, unpaged view document (view_document.h)
//   GET /api/reviews   reviews_reply: {"pending": {...}} for ?reviewer= (reviews.h)
//
// filter_by_read_grants, for a node with an ACL, sorts the top-level keys of
// such a body into three classes:
//
//   never touched     log, build, paging, and every "<section>_omitted" of the
//                     paged sections
//   node-wide only    snapshot, bindings, vouches, witnessed, concentration,
//                     view_growth, newcomer_harm, new_actor_review_outcomes,
//                     sequencer_lag; and any key in no class
//                     -> removed for a requester without a grant on @node
//   per entry         refs, workspaces, provenance (by key), changes (by
//                     `workspace_id`), reviews, pending, checks (by `target_ref`)
//                     -> an entry stays when the requester may read its
//                        repository, or when it names no repository and the
//                        requester holds a node-wide grant; being named in
//                        an entry (a review's reviewer, say) keeps nothing
//
// Example: bob holds "acme/site read" only.
//   {"bindings":{..},"log":{..},"refs":{"acme/site.git:refs/heads/main":"11-..",
//    "acme/other.git:refs/heads/main":"11-.."}}
//   -> {"log":{..},"refs":{"acme/site.git:refs/heads/main":"11-.."}}
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/access/grant_table.h"
#include "node/api/reviews.h"
#include "node/api/view_document.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"

namespace orvel {

// Narrows a body of /api/view or /api/reviews to what `user` may read under
// `grants`; any other target, and a body that is not a JSON object, goes back
// unchanged. Never fails.
std::string filter_by_read_grants(const GrantTable& grants, const std::string& user, std::string_view target,
                                  std::string body);
// The same on a document already parsed (anything but an object is left
// alone); the text form is this on the parsed body, written compactly.
void filter_document_by_read_grants(const GrantTable& grants, const std::string& user, nlohmann::json& doc);
// Removes from the per-entry sections every entry whose repository `keep`
// refuses ("owner/name", without ".git"); entries that name no repository,
// and every other key, stay. Anything but an object is left alone.
void filter_document_by_repository(nlohmann::json& doc, const std::function<bool(std::string_view)>& keep);

}  // namespace orvel
