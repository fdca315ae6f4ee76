/*
 * Reads numbers from a request's query and cuts the map sections of a JSON document down to one
 * page. page_document parses the text and leaves the work to page_document_value, which gets
 * `limit` and `offset` through find_query_param, trims each section and adds the link to the next
 * page.
 */
#include "node/api/api_paging.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace orvel {
namespace {

std::optional<uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still fits,
    // a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

constexpr const char* kPagedSections[] = {"workspaces", "changes", "refs",      "reviews", "provenance",
                                          "bindings",   "vouches", "witnessed", "checks",  "pending"};

}  // namespace

std::optional<uint64_t> find_query_param(std::string_view target, std::string_view name) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    // The first match ends the search even when its value is unreadable: "limit=x&limit=5" gives
    // nothing.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return read_unsigned(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string get_str_field(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string page_document(std::string_view target, std::string body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return body;
  page_document_value(target, doc);
  return json_text(doc);
}

void page_document_value(std::string_view target, nlohmann::json& doc) {
  if (!doc.is_object()) return;
  uint64_t limit = find_query_param(target, "limit").value_or(kDefaultPageLimit);
  // With a limit of 0 the next link would name the same offset again and a client would never
  // advance.
  if (limit == 0) limit = 1;
  if (limit > kMaxPageLimit) limit = kMaxPageLimit;
  const uint64_t offset = find_query_param(target, "offset").value_or(0);

  bool more = false;
  for (const char* name : kPagedSections) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_object()) continue;
    nlohmann::json& section = *it;
    const uint64_t n = section.size();
    uint64_t omitted = 0;
    if (offset != 0 || n > limit) {
      nlohmann::json kept = nlohmann::json::object();
      uint64_t position = 0;
      for (auto entry = section.begin(); entry != section.end(); ++entry, ++position) {
        if (position < offset) continue;
        // Positions below `offset` were skipped above, so this subtraction cannot wrap.
        if (position - offset >= limit) break;
        // Values are moved out of the old section, which is replaced as a whole below.
        kept.emplace(entry.key(), std::move(entry.value()));
      }
      const uint64_t kept_count = kept.size();
      // Counts entries on both sides of the page: with 5 entries, offset 2 and limit 2, 3 are
      // omitted and one of them is still to come.
      omitted = n - kept_count;
      // The first test keeps n - offset from wrapping when the offset lies past the section's end.
      if (offset < n && n - offset > kept_count) more = true;
      section = std::move(kept);
    }
    doc[std::string(name) + "_omitted"] = omitted;
  }
  const std::string_view path = target.substr(0, target.find('?'));
  nlohmann::json next = nullptr;
  if (more) {
    // One link serves all sections, so it is set if any has entries left. Only limit and offset
    // are carried over from the query.
    next = std::string(path) + "?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset + limit);
  }
  doc["paging"] = {{"format_version", 1}, {"limit", limit}, {"offset", offset}, {"next", std::move(next)}};
}

}  // namespace orvel
