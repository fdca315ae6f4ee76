// TreeEntry: a file, or a committed merge conflict, named by the digests of
// its parts.
//
// JSON form (externally tagged, compact, fields in this order; an absent
// `base` is null):
//   {"File":{"blob":{"codec":30,"digest":[...]}}}
//   {"Conflict":{"base":null,"left":{"codec":30,"digest":[...]},"right":{...}}}
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "oplog/content_hash.h"

namespace orvel {

struct TreeEntry {
  struct File {
    ContentHash blob;  // manifest digest of the content
    bool operator==(const File&) const = default;
  };
  struct Conflict {
    std::optional<ContentHash> base;  // common ancestor, absent when there is none
    ContentHash left;
    ContentHash right;
    bool operator==(const Conflict&) const = default;
  };

  // Declaration order is the variant order; do not reorder.
  std::variant<File, Conflict> value;
  bool operator==(const TreeEntry&) const = default;
};

// The JSON form above. Never fails.
std::string encode_tree_entry(const TreeEntry& e);

}  // namespace orvel
