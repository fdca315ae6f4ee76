/*
 * Renders a StoreError as text by visiting its variant.
 */
#include "store/store_error.h"

#include "common/debug_string.h"

namespace orvel {

std::string store_error_debug(const StoreError& e) {
  // There is one overload for each alternative and no catch-all, so a new alternative in
  // StoreError does not compile until it is given its text here.
  struct Visitor {
    std::string operator()(const StoreError::NotFound& v) const {
      return "NotFound(" + content_hash_debug(v.hash) + ")";
    }
    std::string operator()(const StoreError::HashMismatch& v) const {
      return "HashMismatch(" + content_hash_debug(v.hash) + ")";
    }
    std::string operator()(const StoreError::BadManifest& v) const {
      return "BadManifest(" + debug_quoted(v.message) + ")";
    }
    std::string operator()(const StoreError::Io& v) const { return "Io(" + v.error.debug() + ")"; }
  };
  return std::visit(Visitor{}, e.value);
}

}  // namespace orvel
