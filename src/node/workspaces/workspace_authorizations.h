// The owner's signed word on a change-bound workspace, held against the
// request it travels with.
//
// A creation request carries the owner's CreateAuthorization, an archive
// request its ArchiveAuthorization, each inside a submission envelope
// (owner_envelope.h). The checks decode the envelope and the payload and
// compare the payload with the request's own fields; they do not verify the
// signature: it travels on as the owner_sig of the op the node authors, and
// the decider verifies it over the canonical bytes it rebuilds from that op.
//
// Payloads are decoded as objects by key (unknown keys skipped, a key given
// twice refused) or as arrays of the values in field order, with only white
// space after the value. A CreateAuthorization without `cone` has an empty
// cone: that is exactly how the canonical encoding writes an empty cone, so
// the bytes an owner signs for a change without a cone decode here too.
//
// Failures are refusal texts (the compact JSON of a Refusal):
//   envelope        malformed_request, the envelope's message
//   payload         malformed_op, "decode failed: {} at line {} column {}"
//   mismatch        workspace_state
// Pure functions: no shared state, no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "node/workspaces/owner_envelope.h"
#include "oplog/content_hash.h"
#include "view/signed_payloads.h"

namespace orvel {

Result<CreateAuthorization, std::string> decode_create_authorization(std::string_view bytes);
Result<ArchiveAuthorization, std::string> decode_archive_authorization(std::string_view bytes);

struct CreateGrant {
  Witness owner_sig;
  std::vector<std::string> cone;
};

Result<CreateGrant, std::string> check_create_authorization(const nlohmann::json& body, std::string_view change_id,
                                                            std::string_view owner, std::string_view workspace,
                                                            const ContentHash& base,
                                                            std::string_view idempotency_key);

Result<OwnerEnvelope, std::string> check_archive_authorization(const nlohmann::json& body,
                                                               std::string_view change_id,
                                                               std::string_view workspace,
                                                               const ContentHash& expected_revision);

}  // namespace orvel
