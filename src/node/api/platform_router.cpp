/*
 * The method selects a group of targets, the first match returns its handler's reply unchanged,
 * and a method other than POST or GET falls through to the same 404 as an unmatched target.
 */
#include "node/api/platform_router.h"

#include "node/api/log_paging.h"
#include "node/api/read_documents.h"
#include "node/api/submit_endpoint.h"
#include "node/platform/hook_callbacks.h"

namespace orvel {

ApiReply route_platform(PlatformState& platform, std::string_view method, std::string_view target,
                        std::string_view body, std::shared_ptr<const ReviewIdSet> unseen_reviews,
                        std::shared_ptr<const RelyingParty> relying_party) {
  if (method == "POST") {
    if (target == "/api/submit") {
      // Both pointers can be moved out because this branch returns, so no later branch sees them
      // emptied.
      return handle_submit(platform, body, std::move(unseen_reviews), std::move(relying_party));
    }
    if (target == "/api/submit-batch") {
      return handle_submit_batch(platform, body, std::move(unseen_reviews), std::move(relying_party));
    }
    if (target == "/api/git-update") return handle_git_update(platform, *platform.governance, body);
    if (target == "/api/git-abort") return handle_git_abort(platform, *platform.governance, body);
    if (target == "/api/appeal") return platform.governance->file_appeal(platform, body);
  } else if (method == "GET") {
    // Here the path must end or go on with '?', so /api/viewer gets the 404; the two prefix tests
    // below also accept longer paths such as /api/reviewsx.
    if (target == "/api/view" || target.starts_with("/api/view?")) return view_document_reply(platform);
    if (target.starts_with("/api/reviews")) return reviews_reply(platform, target);
    if (target.starts_with("/api/log")) return handle_log_page(platform, target);
  }
  return api_error(404, "no such endpoint");
}

}  // namespace orvel
