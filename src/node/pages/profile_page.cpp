/*
 * Turns an actor's profile, held as loosely typed JSON, into one HTML string. The public entry
 * opens the page, decides from the profile's known flag whether there is a record, and then passes
 * the same string through three section writers in turn, each of which closes the section it
 * opens. Small readers put a fallback in place of a badly typed text or count. Text from the JSON
 * goes through escape_html before it reaches the page, while counts are printed as numbers. A
 * separate notice serves when there is no profile at all.
 */
#include "node/pages/profile_page.h"

#include "node/pages/lenient_json.h"

namespace orvel {

namespace {

// Neither the value nor the fallback is escaped here, so callers escape the result. That matters
// for the vouches heading, whose fallback is the channel name rather than a literal.
std::string text_or(const nlohmann::json* value, std::string_view fallback) {
  const std::string* text = json_string(value);
  return text ? *text : std::string(fallback);
}

// A zero on the page can mean a real zero or a value that was missing or of another type. The
// result is a printed number, so callers append it without escape_html.
std::string count_of(const nlohmann::json* value) { return std::to_string(json_count(value).value_or(0)); }

void append_keys(std::string& page, const nlohmann::json& profile) {
  page += "<section><h2>keys</h2>";
  const nlohmann::json* keys = json_member(profile, "keys");
  // A missing member, one that is not an array and an empty array share one answer. This branch
  // closes the section itself because it returns before the closing markup below.
  if (keys == nullptr || !keys->is_array() || keys->empty()) {
    page += "<p class=\"empty\">No key bound to this name, or none you may see.</p></section>";
    return;
  }
  page += "<table><thead><tr><th>key</th><th>operator</th><th>bound at</th><th>ops since</th><th>state</th></tr>"
          "</thead><tbody>";
  for (const nlohmann::json& row : *keys) {
    page += "<tr><td><code>" + escape_html(text_or(json_member(row, "key"), "?")) + "</code></td><td>" +
            escape_html(text_or(json_member(row, "operator"), "?")) + "</td><td class=\"num\">" +
            count_of(json_member(row, "bound_at")) + "</td><td class=\"num\">" +
            count_of(json_member(row, "ops_since_binding")) + "</td><td>";
    page += json_present(json_member(row, "revoked")) ? "<b class=\"tag bad\">revoked</b>" : "<b class=\"tag ok\">live</b>";
    page += "</td></tr>";
  }
  page += "</tbody></table><p class=\"lede\">Age is counted in sequenced ops, the only clock the log has. It orders "
          "keys by standing in a way a replay reproduces exactly.</p></section>";
}

void append_record(std::string& page, const nlohmann::json& profile) {
  const nlohmann::json* changes = json_member(profile, "changes");
  const nlohmann::json* reviews = json_member(profile, "reviews");
  const nlohmann::json* checks = json_member(profile, "checks");
  // The values are pointers into profile, so nothing is copied and the table must not outlive it.
  // Rows appear in the order given here. For example, an "owned" of 7 under "changes" gives the
  // row "changes owned" with 7, and one that is not a count gives 0.
  const std::pair<std::string_view, const nlohmann::json*> rows[] = {
      {"changes owned", json_member(changes, "owned")},
      {"reviews assigned", json_member(reviews, "assigned")},
      {"approved", json_member(reviews, "approved")},
      {"changes requested", json_member(reviews, "changes_requested")},
      {"approvals slashed", json_member(reviews, "slashed")},
      {"comments written", json_member(reviews, "comments")},
      {"checks reported", json_member(checks, "reported")},
      {"checks failed", json_member(checks, "failed")},
  };
  page += "<section><h2>record</h2><table><tbody>";
  for (const auto& [label, value] : rows) {
    page += "<tr><td>";
    // Labels are literals from the table above, so they go in unescaped. A label is a string_view,
    // which is why it is appended alone rather than joined with + to the markup around it.
    page += label;
    page += "</td><td class=\"num\">" + count_of(value) + "</td></tr>";
  }
  page += "</tbody></table><p class=\"lede\">Counted from the view this credential may read, so another reader may "
          "see different numbers for the same actor.</p></section>";
}

// The heading names the operator given in the profile and falls back to the channel when that is
// not a string. The received vouches become a table or a single sentence; the given count follows
// in both cases, so it stays outside the branch.
void append_vouches(std::string& page, std::string_view channel, const nlohmann::json& profile) {
  const nlohmann::json* vouches = json_member(profile, "vouches");
  page += "<section><h2>vouches</h2><p class=\"lede\">Vouches are between operators. These are the ones held by <code>" +
          escape_html(text_or(json_member(vouches, "operator"), channel)) + "</code>.</p>";
  const nlohmann::json* received = json_member(vouches, "received");
  if (received != nullptr && received->is_array() && !received->empty()) {
    page += "<table><thead><tr><th>voucher</th><th>at</th><th>note</th><th>direction</th></tr></thead><tbody>";
    for (const nlohmann::json& row : *received) {
      const std::string* voucher = json_string(json_member(row, "voucher"));
      page += "<tr><td class=\"mono\"><a href=\"" + escape_html(profile_address(voucher ? *voucher : "")) +
              "\">" + escape_html(voucher ? *voucher : "?") + "</a></td><td class=\"num\">" +
              count_of(json_member(row, "at")) + "</td><td>" + escape_html(text_or(json_member(row, "note"), "")) +
              "</td><td>";
      page += json_flag(json_member(row, "reciprocal")) ? "<b class=\"tag\">mutual</b>" : "one way";
      page += "</td></tr>";
    }
    page += "</tbody></table>";
  } else {
    page += "<p class=\"empty\">Nobody vouches for this operator on the records you may read. A vouch needs both ends "
            "to hold a key bound in the log, so a node whose operator has bound no keys has none to show.</p>";
  }
  page += "<p class=\"lede\">Vouched for " + count_of(json_member(vouches, "given")) +
          " other operator(s). A vouch authorizes nothing on its own: no threshold reads it, and there is no score. "
          "D24 wants key age, vouches, scoped grants and bonds. Bonds do not exist; scoped grants do (D66), but they "
          "live in the node's authorization files rather than in the log, so no number here can count them.</p>"
          "</section>";
}

}  // namespace

std::string render_profile_page(std::string_view channel, const nlohmann::json& profile, const RequestChrome& chrome) {
  std::string page = begin_page(channel, page_chrome_of(chrome));
  // A profile whose known flag does not read as true gets the no-record text, and its keys,
  // changes and vouches are left out even if present. Header, main and footer are written either
  // way, so both outcomes are complete pages.
  const bool known = json_flag(json_member(profile, "known"));
  page += "<header class=\"top\"><h1>" + escape_html(channel) + "</h1><div class=\"sub\"><span class=\"pill\">";
  page += known ? "known to this node" : "no record";
  page += "</span></div></header><main id=\"main\">";
  if (!known) {
    page += "<section><p class=\"empty\">This node holds no key, change, review or check for that name. That is not "
            "the same as an actor who has done nothing: a name you cannot see the records of looks identical from "
            "here.</p></section>";
  } else {
    append_keys(page, profile);
    append_record(page, profile);
    append_vouches(page, channel, profile);
  }
  page += "</main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return page;
}

// Takes only the chrome: neither the name asked for nor the reason can reach the text, so callers
// cannot make two of these answers differ by cause.
std::string render_no_such_actor(const RequestChrome& chrome) {
  return render_notice_page(
      "No actor here", 404,
      Notice{"no_such_actor",
             "This node has nothing recorded under that name, or nothing this credential may see. The two look "
             "identical from here, on purpose.",
             "Open a review and follow the link on a verdict — every name on a review page is one this node can tell "
             "you about.",
             std::string("the name an actor signs as"), std::nullopt},
      {}, chrome);
}

}  // namespace orvel
