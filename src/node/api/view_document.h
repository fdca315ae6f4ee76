// The view document of GET /api/view: the whole materialized view at one
// moment, with the scope a node-authored op would be signed for, the latest
// ref-state attestation, the evaluation reports, the view's growth, the
// sequencer's lag and the node's build. Seventeen keys, each object at every
// depth written with its keys in byte order:
//
//   bindings   key id -> {"bound_at":N,"channel":C|null,"operator":O,
//                         "revoked":null|{"at":N,"reason":R}}
//   build      see view_sections.h
//   changes    id -> {"active_workspace":W|null,"base_revision":D,"cone":[..]|null,
//                     "owner":C,"revision_id":D,"workspace_id":W}
//   checks     check_key (materialized_view.h): "<subject digest>:<name>:<repository>" for a
//              repository's own outcome, "<subject digest>:<name>" for the node's ->
//              {"evidence":E,"reporter":R,"status":"Passed","target_ref":T}   (target_ref only
//              when recorded)
//   concentration, new_actor_review_outcomes, newcomer_harm   review governance's reports
//   log        {"head":D|null,"next_seq":N,"node":D,"scope_required":B}
//   provenance subject -> kind -> body
//   refs       "repo.git:refs/heads/x" -> D
//   reviews    id -> review_json (reviews.h), archived ones included
//   sequencer_lag, view_growth   see view_sections.h
//   snapshot   null | {"at_seq":N,"id":D,"prev_snapshot":D|null}
//   vouches    subject -> voucher -> {"at":N,"note":T}
//   witnessed  witness -> {"at":N,"snapshot":{"codec":30,"digest":[..]}}
//   workspaces name -> D
//
// D is a digest text ("11-" + 40 hex for a git SHA-1 commit, "1e-" + 64 hex
// for BLAKE3). The document is built unpaged and unfiltered; the dispatcher
// narrows it by read grants and pages its sections.
//
// Locks: "protected refs lock" and "newcomer audit lock" alone first; then
// "view lock", "concentration lock" and "key names lock" together, in that
// order, while the view is copied and two reports run; then, one at a time,
// "newcomer audit lock", "entries lock", "lag state lock", "lag log error lock".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "node/access/grant_table.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"

namespace orvel {

nlohmann::json build_view_document(const PlatformState& platform);

// GET /api/view: 200 with the document as compact JSON.
ApiReply view_document_reply(const PlatformState& platform);

// The view document for the status page and the profiles, in-process:
// narrowed by read grants when a table is given, never paged.
Result<std::string, std::string> fetch_view_json(PlatformState& platform, const GrantTable* grants,
                                                 const std::string& user);

}  // namespace orvel
