/*
 * Answers the status page and the actor profile, as HTML or JSON, from one view document per
 * reader. reader_view_document builds that document, filters it by the reader's grants and caches
 * it under a stamp of view sequence and accounts generation. handle_status_page derives an entity
 * tag and a cache key from the stamp, the theme and the viewer text, and renders when neither the
 * browser nor the cache has the page. The platform must be checked before current_stamp or
 * reader_view_document is called, as both dereference it.
 */
#include "node/pages/view/view_pages.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/json_text.h"
#include "node/api/build_info.h"
#include "node/api/read_documents.h"
#include "node/api/view_document.h"
#include "node/browse/browse_context.h"
#include "node/browse/browse_route.h"
#include "node/browse/review_display.h"
#include "node/http/query_string.h"
#include "node/http/request_headers.h"
#include "node/http/site_links.h"
#include "node/pages/actor_profile.h"
#include "node/pages/notice_page.h"
#include "node/pages/profile_page.h"
#include "node/pages/view/status_page.h"

namespace orvel {

namespace {

// Keeps joined parts apart: without it user "ab" with "c" and user "a" with "bc" would give the
// same key.
constexpr char kUnitSeparator = '\x1f';

char level_letter(GrantLevel level) {
  switch (level) {
    case GrantLevel::Read: return 'r';
    case GrantLevel::Propose: return 'p';
    case GrantLevel::Write: return 'w';
    case GrantLevel::Own: return 'o';
  }
  // Reached for a value outside the four enumerators, which a C++ enum variable can hold.
  return 'r';
}

std::string target_text(const GrantTarget& target) {
  switch (target.kind) {
    case GrantTarget::Kind::Repo: return target.repo;
    case GrantTarget::Kind::EveryRepo: return "*";
    case GrantTarget::Kind::Node: return "@node";
  }
  return "@node";
}

http::SendOutcome send_profile_json(http::RequestPtr request, uint16_t status, const nlohmann::json& body) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(http::kJsonContentType)});
  response.body = json_text(body) + "\n";
  // Read before the send call, where the body is moved away together with the response.
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

StatusPageCache::Stamp current_stamp(const ViewPageInputs& in) {
  // Without an accounts store the generation is 0, and status_etag leaves a 0 out of the tag.
  return StatusPageCache::Stamp{current_view_seq(*in.platform->cells.view), in.accounts ? in.accounts->generation() : 0};
}

http::SendOutcome send_platform_disabled(http::RequestPtr request) {
  RequestChrome chrome;
  chrome.theme = http::theme_from_cookie(request->headers());
  const Notice notice{"platform_disabled",
                      "This node serves git repositories, but its platform API is switched off, so there is no op log, "
                      "no sequencer and no materialized view behind this page.",
                      "Browse the repositories instead — the link above works, and cloning and pushing work exactly as "
                      "they always did. This page fills in once the operator restarts the node with the platform API "
                      "on.",
                      std::string("a node started with the platform API enabled"), std::string("a git-only node")};
  return send_html_page(std::move(request), 503,
                        render_notice_page("This node has no view to show", 503, notice,
                                           {NoticeLink{"/r/", "repositories"}}, chrome));
}

}  // namespace

// The FNV-1a hash in 64 bits: xor the byte in first, then multiply, with unsigned overflow
// wrapping as the algorithm wants. It shortens text for a tag and keeps no secret.
std::string fnv1a64_hex(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : text) {
    // The cast stops a byte of 0x80 or above from being sign-extended where char is signed, which
    // would flip the upper bits and change the hash between platforms.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  // Sixteen digits and the terminating zero byte. The width pads with zeros, so the result has 16
  // characters for every hash.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(out, 16);
}

// Names the reader and what they may see, for use in cache keys and tags. User ann with read on
// every repository and write on acme/app gives "ann", the separator and "*=r,acme/app=w". Without
// a grant table the text is empty, so all readers share one entry; with a table, a user without
// grants still has the name and the separator.
std::string viewer_grants_text(const GrantTable* grants, std::string_view user) {
  if (grants == nullptr) return {};
  std::vector<std::string> held;
  if (const std::vector<LiveGrant>* list = grants->grants_of(user)) {
    for (const LiveGrant& grant : *list) {
      held.push_back(target_text(grant.target) + "=" + level_letter(grant.level));
    }
  }
  // Sorting and removing duplicates makes the text depend on the set of grants, not on the order
  // or number of times they were given.
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  std::string text(user);
  text.push_back(kUnitSeparator);
  for (size_t i = 0; i < held.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += held[i];
  }
  return text;
}

std::string status_viewer_text(const GrantTable* grants, std::string_view user,
                               const std::optional<std::string>& docs_url) {
  std::string text = viewer_grants_text(grants, user);
  if (docs_url) {
    text.push_back(kUnitSeparator);
    text += *docs_url;
  }
  return text;
}

// For sequence 42 and generation 3 the tag is W/"42.3-", a 16-digit hash of commit and theme, a
// dash, a 16-digit hash of the viewer, and the closing quote. The commit is included because a new
// build may render the same data differently. An empty viewer adds no third part.
std::string status_etag(const StatusPageCache::Stamp& stamp, std::string_view commit, std::string_view theme_word,
                        std::string_view viewer) {
  std::string a = std::to_string(stamp.view_seq);
  if (stamp.accounts_generation != 0) a += "." + std::to_string(stamp.accounts_generation);
  std::string b_input(commit);
  b_input.push_back(kUnitSeparator);
  b_input += theme_word;
  std::string tag = "W/\"" + a + "-" + fnv1a64_hex(b_input);
  if (!viewer.empty()) tag += "-" + fnv1a64_hex(viewer);
  tag += "\"";
  return tag;
}

std::shared_ptr<const nlohmann::json> reader_view_document(const ViewPageInputs& in,
                                                           const StatusPageCache::Stamp& stamp) {
  // The key must cover everything the filter below depends on, or one reader could be given a
  // document cut for another.
  const std::string key = viewer_grants_text(in.grants.get(), in.user);
  if (StatusPageCache::Document cached = in.cache->find_document(stamp, key)) return cached;
  // Built outside the cache's lock: build_view_document takes the view lock
  // and the report locks itself, and concurrent misses do not wait on each other.
  nlohmann::json doc = build_view_document(*in.platform);
  if (in.grants) filter_document_by_read_grants(*in.grants, in.user, doc);
  // Shared as const: the cache and several requests may hold the same document, so a caller that
  // wants to change it has to copy it first.
  auto shared = std::make_shared<const nlohmann::json>(std::move(doc));
  in.cache->install_document(stamp, key, shared);
  return shared;
}

http::SendOutcome handle_status_page(http::RequestPtr request, const ViewPageInputs& in) {
  if (!in.platform) return send_platform_disabled(std::move(request));
  // The bar is the reader's (in.chrome); what it shows follows from the
  // theme, the documentation link and the viewer text, which the tag covers.
  const std::optional<std::string>& docs_url = in.chrome.docs_url;
  const std::string viewer = status_viewer_text(in.grants.get(), in.user, docs_url);
  // Taken before the document is built. If the view moves in between, newer content is filed under
  // the older stamp, and the next request computes a new stamp and does not use it.
  const StatusPageCache::Stamp stamp = current_stamp(in);
  const std::optional<std::string>& theme = in.chrome.theme;
  const std::string_view theme_word = theme ? std::string_view(*theme) : std::string_view("auto");
  static const std::string commit = build_commit_id();
  const std::string tag = status_etag(stamp, commit, theme_word, viewer);

  // Only a byte-for-byte match of the first If-None-Match counts: no list, no "*".
  if (std::optional<std::string> wanted = http::header_value(request->headers(), "If-None-Match");
      wanted && *wanted == tag) {
    return http::send_empty_response(std::move(request), http::static_asset_headers(tag, http::kPagePolicy), 304);
  }

  // The page depends on the theme as well as on the viewer, so both go into the key; the document
  // cache is keyed without the theme.
  std::string key = viewer;
  key.push_back(kUnitSeparator);
  key += theme_word;
  StatusPageCache::Page page = in.cache->find_page(stamp, key);
  if (!page) {
    // The names come from the accounts store, whose generation is part of the stamp, so a change
    // there leads to a new page.
    const DisplayNames names = snapshot_display_names(in.accounts.get());
    std::shared_ptr<const nlohmann::json> doc = reader_view_document(in, stamp);
    if (in.site_repo) {
      // The document is the reader's, shared with the profiles: narrow a copy.
      nlohmann::json presented = *doc;
      filter_document_by_repository(presented,
                                    [&](std::string_view repo) { return site_presents(in.site_repo, repo); });
      doc = std::make_shared<const nlohmann::json>(std::move(presented));
    }
    PageChrome chrome = page_chrome_of(in.chrome);
    chrome.here = "/status";
    // The pool is fixed for the node's life, so the cached page may say it.
    const bool reviewer_pool = in.platform && in.platform->reviewers_file.has_value();
    page = std::make_shared<const std::string>(render_status_page(*doc, stamp.view_seq, names, chrome, reviewer_pool));
    in.cache->install_page(stamp, key, page);
  }

  http::Response response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(http::kHtmlContentType)},
                      {"ETag", tag},
                      {"Cache-Control", std::string(http::kPrivateNoCache)},
                      {"Content-Security-Policy", std::string(http::kPagePolicy)},
                      {"Referrer-Policy", std::string(http::kSameOrigin)}};
  // A copy, because the cached string is shared with other requests.
  response.body = *page;
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), 200, length);
}

http::SendOutcome serve_profile_api(http::RequestPtr request, const ViewPageInputs& in) {
  const std::optional<std::string> raw = http::raw_query_value(request->target(), "channel");
  // Takes the raw query value so that decode_channel_path does the decoding, once. A missing
  // parameter and one that does not decode both end as 400, and this is tested before the
  // platform, so a bad request gets 400 on a git-only node too.
  const std::optional<std::string> channel = raw ? decode_channel_path(*raw) : std::nullopt;
  if (!channel) return send_profile_json(std::move(request), 400, {{"error", "channel is required"}});
  if (!in.platform) {
    return send_profile_json(std::move(request), 503,
                             {{"error", "this node runs no sequencer, so it holds no view to derive a profile from"}});
  }
  // The profile is derived from the document already filtered for this reader, so it draws on
  // nothing their grants hide.
  const std::shared_ptr<const nlohmann::json> doc = reader_view_document(in, current_stamp(in));
  return send_profile_json(std::move(request), 200, build_actor_profile(*doc, *channel));
}

http::SendOutcome serve_profile_page(http::RequestPtr request, std::string_view tail, const ViewPageInputs& in) {
  const RequestChrome& chrome = in.chrome;
  const std::optional<std::string> channel = decode_channel_path(tail);
  // A node without a platform and a path that does not decode get the same 404 page. A channel
  // that decodes is answered with 200, whatever its profile holds.
  if (!in.platform || !channel) return send_html_page(std::move(request), 404, render_no_such_actor(chrome));
  const std::shared_ptr<const nlohmann::json> doc = reader_view_document(in, current_stamp(in));
  return send_html_page(std::move(request), 200,
                        render_profile_page(*channel, build_actor_profile(*doc, *channel), chrome));
}

}  // namespace orvel
