/*
 * Turns review records into JSON and answers which reviews still wait for one reviewer. A
 * request's target is first reduced to a reviewer name, then the view's reviews are scanned under
 * the view lock and each match is rendered into a JSON value of its own. That value holds copies,
 * so the text is written after the lock is released.
 */
#include "node/api/reviews.h"

#include <algorithm>
#include <optional>

#include "common/json_text.h"
#include "common/utf8.h"
#include "oplog/content_hash.h"
#include "view/view_op.h"
#include "view/view_queries.h"

namespace orvel {

bool review_complete(const ReviewRecord& review) {
  if (review.archived) return true;
  // Without the empty test, all_of over no reviewers would be true and a review nobody was asked
  // to do would count as complete.
  if (review.reviewers.empty() || review.verdicts.empty()) return false;
  // Only listed reviewers count: with reviewers a and b and verdicts by a and c, b is missing and
  // the result is false.
  return std::all_of(review.reviewers.begin(), review.reviewers.end(),
                     [&](const std::string& r) { return review.verdicts.count(r) > 0; });
}

nlohmann::json review_json(const ReviewRecord& review) {
  nlohmann::json comments = nlohmann::json::array();
  for (const ReviewComment& c : review.comments) {
    comments.push_back({{"at", c.seq}, {"author", c.author}, {"body", c.body}, {"id", c.id}});
  }
  nlohmann::json verdicts = nlohmann::json::object();
  for (const auto& [reviewer, v] : review.verdicts) {
    verdicts[reviewer] = {{"at", v.seq}, {"note", v.note}, {"verdict", std::string(verdict_name(v.verdict))}};
  }
  nlohmann::json viewed = nlohmann::json::object();
  for (const auto& [viewer, seq] : review.receipts) viewed[viewer] = seq;
  nlohmann::json slashes = nlohmann::json::object();
  for (const auto& [reviewer, reason] : review.slashes) slashes[reviewer] = reason;

  nlohmann::json out = nlohmann::json::object();
  out["approval_weight"] = approval_weight(review);
  out["approved"] = review_is_approved(review);
  out["archived"] = review.archived.has_value();
  out["comments"] = std::move(comments);
  out["complete"] = review_complete(review);
  out["re_review_required"] = !review.slashes.empty();
  out["reviewers"] = review.reviewers;
  out["slashes"] = std::move(slashes);
  out["target"] = digest_text(review.target);
  // The key stays present as null when there is no ref; the read filter then finds no repository
  // for the entry and keeps it only for a requester with a node-wide grant.
  out["target_ref"] = review.target_ref ? nlohmann::json(*review.target_ref) : nlohmann::json(nullptr);
  out["verdicts"] = std::move(verdicts);
  out["viewed"] = std::move(viewed);
  return out;
}

nlohmann::json pending_reviews_json(const std::map<std::string, ReviewRecord>& reviews, std::string_view reviewer) {
  nlohmann::json pending = nlohmann::json::object();
  for (const auto& [id, review] : reviews) {
    const bool listed = std::find(review.reviewers.begin(), review.reviewers.end(), reviewer) != review.reviewers.end();
    // A verdict of any kind, not just an approval, takes the review off this reviewer's list.
    if (!listed || review.verdicts.count(std::string(reviewer)) > 0) continue;
    pending[id] = review_json(review);
  }
  return pending;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' as a blank, %XX as a byte; none when a '%' lacks its two hex digits.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: in "a%41" the '%' is at 1 and 1 + 2 < 4 passes,
      // while "a%4" stops here.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example %C3 gives 12 * 16 + 3 = 195, one byte of a UTF-8 sequence, which is why
      // validity can only be judged on the whole decoded text.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string reviewer_of_target(std::string_view target) {
  constexpr std::string_view kKey = "reviewer=";
  const size_t at = target.find(kKey);
  if (at == std::string_view::npos) return {};
  std::string_view raw = target.substr(at + kKey.size());
  raw = raw.substr(0, raw.find('&'));
  std::optional<std::string> decoded = form_decode(raw);
  // The fallback is all or nothing: "a+b%" comes back as "a+b%", with its '+' kept too.
  if (!decoded || !utf8_valid(*decoded)) return std::string(raw);
  return *decoded;
}

ApiReply reviews_reply(const PlatformState& platform, std::string_view target) {
  const std::string reviewer = reviewer_of_target(target);
  nlohmann::json pending;
  {
    // The guard must outlive the scan, since the reviews are read by reference from the locked
    // view.
    ViewCell::Guard guard = platform.cells.view->lock();
    pending = pending_reviews_json(guard.view().reviews, reviewer);
  }
  nlohmann::json body = {{"pending", std::move(pending)}};
  return ApiReply{200, json_text(body)};
}

}  // namespace orvel
