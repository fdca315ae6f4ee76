/*
 * Writes a TreeEntry as compact JSON by appending fixed text and encoded hashes.
 */
#include "store/tree_entry.h"

namespace orvel {

std::string encode_tree_entry(const TreeEntry& e) {
  std::string out;
  out.reserve(360);
  if (const auto* f = std::get_if<TreeEntry::File>(&e.value)) {
    out += "{\"File\":{\"blob\":";
    encode_content_hash(out, f->blob);
    out += "}}";
    return out;
  }
  // Conflict is what remains after the File branch has returned; a third alternative in the
  // variant would make this std::get throw.
  const auto& c = std::get<TreeEntry::Conflict>(e.value);
  out += "{\"Conflict\":{\"base\":";
  if (c.base) encode_content_hash(out, *c.base);
  else out += "null";
  out += ",\"left\":";
  encode_content_hash(out, c.left);
  out += ",\"right\":";
  encode_content_hash(out, c.right);
  out += "}}";
  return out;
}

}  // namespace orvel
