/*
 * Turns a RejectReason into text. std::visit picks the overload for the alternative held: those
 * without data return a fixed word, the others build the text around their fields, with free text
 * going through append_debug_quoted.
 */
#include "queue/reject_reason.h"

#include "common/debug_string.h"

namespace orvel {

namespace {

// The separator goes before each item but the first, so an empty list gives [] and a single item
// has no comma.
void append_text_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string reject_reason_text(const RejectReason& reason) {
  struct Visitor {
    std::string operator()(const RejectReason::Conflict&) const { return "Conflict"; }
    std::string operator()(const RejectReason::CiFailure&) const { return "CiFailure"; }
    std::string operator()(const RejectReason::SafetyViolation& v) const {
      std::string out = "SafetyViolation { strategy: ";
      append_debug_quoted(out, v.strategy);
      out += ", violation: Violation { reverted: ";
      append_text_list(out, v.violation.reverted);
      out += ", injected: ";
      append_text_list(out, v.violation.injected);
      out += " } }";
      return out;
    }
    std::string operator()(const RejectReason::DependencyEjection& v) const {
      return "DependencyEjection { on: " + std::to_string(v.on) + " }";
    }
    std::string operator()(const RejectReason::AlreadyLanded&) const { return "AlreadyLanded"; }
    std::string operator()(const RejectReason::Unmergeable& v) const {
      std::string out = "Unmergeable { reason: ";
      append_debug_quoted(out, v.reason);
      out += " }";
      return out;
    }
  };
  // The visitor has no catch-all overload, so a new alternative in the variant fails to compile
  // here until it gets its own text.
  return std::visit(Visitor{}, reason.value);
}

}  // namespace orvel
