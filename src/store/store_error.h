// StoreError: the error type of the content store's interface.
//
// Debug text: the variant name and its payload in parentheses:
//   NotFound(ContentHash { codec: 30, digest: [1, 2] })
//   HashMismatch(ContentHash { codec: 30, digest: [] })
//   BadManifest("text")
//   Io(Os { code: 2, kind: NotFound, message: "No such file or directory" })
// The in-memory store never produces one; the type is there for stores that can.
#pragma once

#include <string>
#include <variant>

#include "common/io_error.h"
#include "oplog/content_hash.h"

namespace orvel {

struct StoreError {
  struct NotFound {
    ContentHash hash;
  };
  struct HashMismatch {
    ContentHash hash;
  };
  struct BadManifest {
    std::string message;
  };
  struct Io {
    IoError error;
  };

  // Declaration order is the variant order; do not reorder.
  std::variant<NotFound, HashMismatch, BadManifest, Io> value;
};

std::string store_error_debug(const StoreError& e);

}  // namespace orvel
