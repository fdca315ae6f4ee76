/*
 * Joins the counts into one line without a newline, keeping plural nouns even for one, as in "1
 * bundles".
 */
#include "node/portable/export_summary.h"

namespace orvel {

std::string format_export_summary(const ExportSummary& s) {
  std::string out = std::to_string(s.records) + " records through " + (s.head ? *s.head : "an empty log") + ", " +
                    std::to_string(s.bundles) + " bundles, " + std::to_string(s.refs_matched) + " refs matched";
  // At zero the line ends after "refs matched".
  if (s.ahead_of_log > 0) out += ", " + std::to_string(s.ahead_of_log) + " ahead of the log";
  return out;
}

}  // namespace orvel
