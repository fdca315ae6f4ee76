/*
 * Reads the operator's verdicts on reviews in two steps: the file is parsed alone, then its lines
 * are checked against the reviews in a view. The parse keeps the lines before its first problem,
 * so the check can report the earliest faulty line. One fault anywhere leaves no verdicts in the
 * result.
 */
#include "node/governance/review_adjudications.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "node/governance/operator_files.h"
#include "oplog/content_hash.h"

namespace orvel {

Status<std::string> open_review_adjudications(PlatformState& platform, const std::filesystem::path& path) {
  if (Status<std::string> s = create_private_file(path, {"create review adjudications directory",
                                                         "open review adjudications", "chmod review adjudications"});
      !s) {
    return s;
  }
  // Set only once the file exists with its mode, so a failed start leaves the platform's path
  // unchanged.
  platform.review_adjudications = path;
  return Ok{};
}

ReviewAdjudicationFile parse_review_adjudications(const std::optional<std::filesystem::path>& path) {
  ReviewAdjudicationFile out;
  // Without a path the result is unconfigured and carries no error, unlike a path that cannot be
  // read.
  if (!path) return out;
  out.configured = true;
  Result<std::string, std::string> bytes = read_operator_file(*path);
  if (!bytes) {
    out.error = "read review adjudications: " + bytes.error();
    return out;
  }
  // Hashes the bytes as read, before they are known to be UTF-8 or to parse.
  out.snapshot_hash = digest_text(blake3_content_hash(*bytes));
  if (!utf8_valid(*bytes)) {
    out.error = "review adjudications are not UTF-8";
    return out;
  }
  for (const FileLine& line : split_file_lines(*bytes)) {
    if (trim_unicode_white_space(line.text).empty()) continue;
    Result<ReviewAdjudicationLine, std::string> row = read_review_adjudication_row(line.number, line.text);
    if (!row) {
      out.error = "review adjudication line " + std::to_string(line.number) + row.error();
      return out;
    }
    out.lines.push_back(std::move(*row));
  }
  return out;
}

// `number` is not checked here; it travels with the row so that the later check against the view
// can name the line.
Result<ReviewAdjudicationLine, std::string> read_review_adjudication_row(uint64_t number, std::string_view text) {
  nlohmann::json row;
  try {
    row = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(": ") + e.what());
  }
  // find() is used only on an object. The type test lets 1 through and refuses 1.0, which would
  // otherwise compare equal to 1.
  auto version = row.is_object() ? row.find("format_version") : row.end();
  if (!row.is_object() || version == row.end() || !version->is_number_integer() || *version != 1)
    return Err(std::string(" has unsupported format_version"));
  auto id = row.find("review_id");
  if (id == row.end() || !id->is_string()) return Err(std::string(" needs review_id"));
  auto cls = row.find("classification");
  // Stays empty for a missing key, a value that is no string and an unknown word, so all three
  // give the same message. Case counts: "Valid" is refused.
  std::optional<ReviewClassification> classification;
  if (cls != row.end() && cls->is_string()) {
    const std::string& c = cls->get_ref<const std::string&>();
    if (c == "valid") classification = ReviewClassification::Valid;
    else if (c == "invalid") classification = ReviewClassification::Invalid;
    else if (c == "slop") classification = ReviewClassification::Slop;
    else if (c == "unclear") classification = ReviewClassification::Unclear;
  }
  if (!classification) return Err(std::string(" needs classification valid|invalid|slop|unclear"));
  return ReviewAdjudicationLine{number, id->get<std::string>(), *classification};
}

ReviewAdjudications check_review_adjudications(const ReviewAdjudicationFile& file, const MaterializedView& view) {
  ReviewAdjudications out;
  out.configured = file.configured;
  if (!file.configured) return out;
  // Discards verdicts from earlier lines too. The hash has not been set at this point, so a
  // refused file reports none.
  auto unusable = [&out](uint64_t line, std::string_view what) {
    out.error = "review adjudication line " + std::to_string(line) + std::string(what);
    out.by_review.clear();
    return out;
  };
  for (const ReviewAdjudicationLine& line : file.lines) {
    if (!view.reviews.count(line.review_id)) return unusable(line.number, " references an unknown review");
    // A repeated review is refused even if the classification is the same.
    if (!out.by_review.emplace(line.review_id, line.classification).second) {
      return unusable(line.number, " duplicates a review");
    }
  }
  if (file.error) {
    out.error = file.error;
    out.by_review.clear();
    return out;
  }
  out.snapshot_hash = file.snapshot_hash;
  return out;
}

// Reads the file while the caller's view is in use; calling the two halves separately lets the
// read happen first.
ReviewAdjudications read_review_adjudications(const std::optional<std::filesystem::path>& path,
                                              const MaterializedView& view) {
  return check_review_adjudications(parse_review_adjudications(path), view);
}

}  // namespace orvel
