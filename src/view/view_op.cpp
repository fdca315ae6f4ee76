/*
 * Turns the enums that ops carry into fixed texts and stamps a scope on an op. The name functions
 * treat a value outside their enum as fatal rather than inventing a text for it.
 */
#include "view/view_op.h"

#include <nlohmann/json.hpp>

namespace orvel {

std::string_view op_provenance_name(OpProvenance p) {
  switch (p) {
    case OpProvenance::PushCertified: return "PushCertified";
    case OpProvenance::PushTransport: return "PushTransport";
  }
  fatal("OpProvenance holds one of its two values");
}

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Approve: return "Approve";
    case Verdict::RequestChanges: return "RequestChanges";
  }
  fatal("Verdict holds one of its two values");
}

std::string_view check_status_text(CheckStatus s) {
  switch (s) {
    case CheckStatus::Passed: return "Passed";
    case CheckStatus::Failed: return "Failed";
    case CheckStatus::Running: return "Running";
    case CheckStatus::Errored: return "Errored";
  }
  fatal("CheckStatus holds one of its four values");
}

nlohmann::json check_status_name(CheckStatus s) { return nlohmann::json(std::string(check_status_text(s))); }

// Works on its own copy, so an op the caller passes without moving keeps its old scope. With
// `head` empty the result still has a scope, one with a node alone.
ViewOp view_op_with_scope(ViewOp op, ContentHash node, std::optional<ContentHash> head) {
  op.scope = OpScope{std::move(node), std::move(head)};
  return op;
}

}  // namespace orvel
