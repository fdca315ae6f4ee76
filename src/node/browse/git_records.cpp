#include "node/browse/git_records.h"

namespace orvel {

bool is_object_id_text(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::vector<std::string_view>> split_nul_records(std::string_view text, std::size_t fields) {
  std::vector<std::vector<std::string_view>> records;
  if (fields == 0) return records;
  std::vector<std::string_view> record;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    std::string_view piece = text.substr(start, nul - start);
    start = nul + 1;
    if (record.empty()) {
      // git writes a line feed between records of some formats (a body's
      // own last line feed, or its separator before -z takes effect).
      while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
      if (!is_object_id_text(piece)) break;
    }
    record.push_back(piece);
    if (record.size() == fields) {
      records.push_back(std::move(record));
      record.clear();
    }
  }
  return records;
}

}  // namespace orvel
