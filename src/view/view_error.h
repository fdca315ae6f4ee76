// ViewError: the error of decoding, validating and applying ops.
//
// Every text-carrying variant holds the complete human-readable message.
// Debug form, used where a whole error is printed ("replay: {}"):
//   Review("no such review r1")
//   StaleHead { target: "acme/site:refs/heads/main", expected: None,
//               actual: Some(ContentHash { codec: 17, digest: [1, 2] }) }
//   Log(Io(Os { code: 5, kind: Uncategorized, message: "Input/output error" }))
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "oplog/content_hash.h"
#include "oplog/op_log_store.h"

namespace orvel {

// A failure of the merge queue's content store.
struct StoreError {
  enum class Kind { NotFound, Io, HashMismatch, BadManifest };
  Kind kind = Kind::NotFound;
  std::string detail;
  std::string debug() const;
};

struct ViewError {
  enum class Kind {
    StaleHead, Decode, Log, Store, Review, Provenance, Check, Change, Identity, Snapshot,
    Resolution, Vouch, Witness,
  };

  Kind kind = Kind::Review;
  std::string message;  // every text-carrying variant
  // StaleHead: what was compared, the value the op saw, the value the view holds.
  std::string target;
  std::optional<ContentHash> expected;
  std::optional<ContentHash> actual;
  std::optional<OpLogError> log;      // Log
  std::optional<StoreError> store;    // Store

  static ViewError stale_head(std::string target, std::optional<ContentHash> expected,
                              std::optional<ContentHash> actual);
  static ViewError text(Kind kind, std::string message);
  static ViewError decode(std::string message) { return text(Kind::Decode, std::move(message)); }
  static ViewError review(std::string message) { return text(Kind::Review, std::move(message)); }

  std::string debug() const;
  bool operator==(const ViewError& o) const { return debug() == o.debug(); }
};

std::string_view view_error_kind_name(ViewError::Kind kind);

}  // namespace orvel
