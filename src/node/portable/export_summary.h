// ExportSummary: the outcome of export, verify-export and import, and its
// one-line printed form:
//
//   "3 records through 1e-…, 2 bundles, 4 refs matched"
//   "0 records through an empty log, 0 bundles, 0 refs matched"
//   "9 records through 1e-…, 1 bundles, 2 refs matched, 3 ahead of the log"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvel {

struct ExportSummary {
  std::optional<std::string> head;  // digest text of the verified log's head; none for an empty log
  uint64_t records = 0;             // records in the verified log
  uint64_t bundles = 0;             // manifest rows that carry a bundle
  uint64_t refs_matched = 0;        // (repository, ref) pairs at the same object id in log and bundle
  uint64_t ahead_of_log = 0;        // refs the bundles carry that the log does not name

  bool operator==(const ExportSummary&) const = default;
};

std::string format_export_summary(const ExportSummary& summary);

}  // namespace orvel
