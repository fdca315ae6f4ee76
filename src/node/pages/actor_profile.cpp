/*
 * Reduces a view document to the figures of one channel. The sections are walked through one
 * iteration helper, whose callbacks add to local counters or row lists, and the closing
 * initializer assembles these into the result. Vouches are filed by operator rather than by
 * channel, so they are looked up by the channel's first part. Row lists are sorted before they are
 * moved out.
 */
#include "node/pages/actor_profile.h"

#include <algorithm>
#include <optional>

#include "node/pages/lenient_json.h"

namespace orvel {

namespace {

// Ties keep the order in which the rows were gathered, here the key order of the JSON object.
void stable_sort_by(std::vector<nlohmann::json>& rows, std::string_view key) {
  std::stable_sort(rows.begin(), rows.end(), [key](const nlohmann::json& a, const nlohmann::json& b) {
    return json_count(json_member(a, key)).value_or(0) < json_count(json_member(b, key)).value_or(0);
  });
}

nlohmann::json copy_or_null(const nlohmann::json* value) { return value ? *value : nlohmann::json(); }

// A missing or non-object section makes no calls, so callers need no check of their own and their
// counters stay 0.
template <typename F>
void for_each_value(const nlohmann::json* section, F&& f) {
  if (section == nullptr || !section->is_object()) return;
  for (const auto& [key, value] : section->items()) f(key, value);
}

}  // namespace

void sort_by_bound_at(std::vector<nlohmann::json>& rows) { stable_sort_by(rows, "bound_at"); }
void sort_by_at(std::vector<nlohmann::json>& rows) { stable_sort_by(rows, "at"); }

nlohmann::json build_actor_profile(const nlohmann::json& view, const std::string& channel) {
  const uint64_t next_seq = json_count(json_member(json_member(view, "log"), "next_seq")).value_or(0);

  std::vector<nlohmann::json> keys;
  for_each_value(json_member(view, "bindings"), [&](const std::string& key, const nlohmann::json& binding) {
    if (!json_equals_text(json_member(binding, "channel"), channel)) return;
    const uint64_t bound_at = json_count(json_member(binding, "bound_at")).value_or(0);
    // With next_seq 45, a key bound at 40 gets ops_since_binding 5. The comparison comes first
    // because the subtraction is unsigned: a key bound at 45 or later, or a view without next_seq,
    // gives 0 instead of wrapping round.
    keys.push_back(nlohmann::json{{"bound_at", bound_at},
                                  {"key", key},
                                  {"operator", copy_or_null(json_member(binding, "operator"))},
                                  {"ops_since_binding", bound_at < next_seq ? next_seq - bound_at : 0},
                                  {"revoked", copy_or_null(json_member(binding, "revoked"))}});
  });
  sort_by_bound_at(keys);

  uint64_t owned = 0;
  for_each_value(json_member(view, "changes"), [&](const std::string&, const nlohmann::json& change) {
    if (json_equals_text(json_member(change, "owner"), channel)) ++owned;
  });

  uint64_t assigned = 0, approved = 0, changes_requested = 0, slashed = 0, comments = 0;
  std::optional<uint64_t> first_verdict_at;
  for_each_value(json_member(view, "reviews"), [&](const std::string&, const nlohmann::json& review) {
    if (const nlohmann::json* reviewers = json_member(review, "reviewers"); reviewers && reviewers->is_array()) {
      // A review counts once, even if its list names the channel twice.
      if (std::any_of(reviewers->begin(), reviewers->end(),
                      [&](const nlohmann::json& r) { return json_equals_text(&r, channel); })) {
        ++assigned;
      }
    }
    // Verdicts are keyed by channel, so one review adds to at most one of approved and
    // changes_requested. Another verdict text adds to neither, though its `at` still counts below.
    const nlohmann::json* verdict = json_member(json_member(review, "verdicts"), channel);
    if (json_equals_text(json_member(verdict, "verdict"), "Approve")) ++approved;
    if (json_equals_text(json_member(verdict, "verdict"), "RequestChanges")) ++changes_requested;
    if (json_string(json_member(json_member(review, "slashes"), channel))) ++slashed;
    if (const nlohmann::json* list = json_member(review, "comments"); list && list->is_array()) {
      for (const nlohmann::json& comment : *list) {
        if (json_equals_text(json_member(comment, "author"), channel)) ++comments;
      }
    }
    // Reviews come in key order, not time order, hence the minimum: 30 then 12 leaves 12. The
    // optional keeps "no verdict" (null) apart from a verdict at 0.
    if (std::optional<uint64_t> at = json_count(json_member(verdict, "at"))) {
      first_verdict_at = first_verdict_at ? std::min(*first_verdict_at, *at) : *at;
    }
  });

  uint64_t reported = 0, failed = 0;
  for_each_value(json_member(view, "checks"), [&](const std::string&, const nlohmann::json& check) {
    if (!json_equals_text(json_member(check, "reporter"), channel)) return;
    ++reported;
    if (json_equals_text(json_member(check, "status"), "Failed")) ++failed;
  });

  // Without a '/', find gives npos and substr keeps the whole name.
  const std::string op = channel.substr(0, channel.find('/'));
  const nlohmann::json* vouches = json_member(view, "vouches");
  std::vector<nlohmann::json> received;
  // The outer key is the operator vouched for, the inner key the one vouching. For op "ops" and
  // voucher "lab", `back` is therefore vouches["lab"]["ops"].
  for_each_value(json_member(vouches, op), [&](const std::string& voucher, const nlohmann::json& vouch) {
    const nlohmann::json* back = json_member(json_member(vouches, voucher), op);
    received.push_back(nlohmann::json{{"at", json_count(json_member(vouch, "at")).value_or(0)},
                                      {"note", copy_or_null(json_member(vouch, "note"))},
                                      {"reciprocal", back != nullptr && back->is_object()},
                                      {"voucher", voucher}});
  });
  sort_by_at(received);
  uint64_t given = 0;
  for_each_value(vouches, [&](const std::string&, const nlohmann::json& vouchers) {
    const nlohmann::json* mine = json_member(vouchers, op);
    if (mine != nullptr && mine->is_object()) ++given;
  });

  // Must be computed before the return, which moves keys and received away.
  const bool known = !keys.empty() || owned > 0 || assigned > 0 || comments > 0 || reported > 0 || !received.empty();
  return nlohmann::json{
      {"changes", {{"owned", owned}}},
      {"channel", channel},
      {"checks", {{"failed", failed}, {"reported", reported}}},
      {"keys", std::move(keys)},
      {"known", known},
      {"reviews",
       {{"approved", approved},
        {"assigned", assigned},
        {"changes_requested", changes_requested},
        {"comments", comments},
        {"first_verdict_at", first_verdict_at ? nlohmann::json(*first_verdict_at) : nlohmann::json()},
        {"slashed", slashed}}},
      {"vouches", {{"given", given}, {"operator", op}, {"received", std::move(received)}}}};
}

}  // namespace orvel
