/*
 * Builds view errors and renders them as text. The factories fill only the fields their kind uses,
 * and debug() picks the fields to print by kind, after the kind's name. ViewError's equality
 * compares that text, so a change to what debug() prints also changes which errors count as equal.
 */
#include "view/view_error.h"

#include "common/debug_string.h"

namespace orvel {

namespace {

std::string optional_hash_debug(const std::optional<ContentHash>& h) {
  if (!h) return "None";
  return "Some(" + content_hash_debug(*h) + ")";
}

}  // namespace

std::string StoreError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound(" + debug_quoted(detail) + ")";
    case Kind::Io: return "Io(" + debug_quoted(detail) + ")";
    case Kind::HashMismatch: return "HashMismatch(" + debug_quoted(detail) + ")";
    case Kind::BadManifest: return "BadManifest(" + debug_quoted(detail) + ")";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks a case.
  return "Io";
}

std::string_view view_error_kind_name(ViewError::Kind kind) {
  switch (kind) {
    case ViewError::Kind::StaleHead: return "StaleHead";
    case ViewError::Kind::Decode: return "Decode";
    case ViewError::Kind::Log: return "Log";
    case ViewError::Kind::Store: return "Store";
    case ViewError::Kind::Review: return "Review";
    case ViewError::Kind::Provenance: return "Provenance";
    case ViewError::Kind::Check: return "Check";
    case ViewError::Kind::Change: return "Change";
    case ViewError::Kind::Identity: return "Identity";
    case ViewError::Kind::Snapshot: return "Snapshot";
    case ViewError::Kind::Resolution: return "Resolution";
    case ViewError::Kind::Vouch: return "Vouch";
    case ViewError::Kind::Witness: return "Witness";
  }
  return "Review";
}

ViewError ViewError::stale_head(std::string target, std::optional<ContentHash> expected,
                                std::optional<ContentHash> actual) {
  ViewError e;
  e.kind = Kind::StaleHead;
  e.target = std::move(target);
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}

// Suited to the kinds whose debug form is the message: for StaleHead, Log and Store debug() does
// not print `message`, so text given with them would not show.
ViewError ViewError::text(Kind kind, std::string message) {
  ViewError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string ViewError::debug() const {
  std::string out(view_error_kind_name(kind));
  switch (kind) {
    case Kind::StaleHead:
      out += " { target: " + debug_quoted(target) + ", expected: " + optional_hash_debug(expected) +
             ", actual: " + optional_hash_debug(actual) + " }";
      return out;
    case Kind::Log:
      // `log` and `store` are optionals that nothing ties to the kind, so each has a fallback
      // text: a Log error with `log` unset prints Log(HeadMismatch) instead of dereferencing an
      // empty optional.
      return out + "(" + (log ? log->debug() : std::string("HeadMismatch")) + ")";
    case Kind::Store:
      return out + "(" + (store ? store->debug() : std::string("NotFound(\"\")")) + ")";
    default:
      return out + "(" + debug_quoted(message) + ")";
  }
}

}  // namespace orvel
