/*
 * Turns the view document into the HTML of the status page by appending to one string from top to
 * bottom. render_status_page takes text or parsed JSON, replaces anything that is not an object
 * with null, and calls the append helpers in page order; append_header opens the main element that
 * render_status_page closes. Refs, reviews and workspaces appear when their member is an object,
 * while attestation and health are drawn for any document. Identifiers are shortened by
 * short_dash_id, and text from the document goes through escape_html before it reaches the page.
 * Both review lists share render_status_reviews.
 */
#include "node/pages/view/status_page.h"

#include <unordered_map>

#include "node/browse/review_display.h"
#include "node/pages/lenient_json.h"
#include "node/pages/notice_page.h"

namespace orvel {

namespace {

constexpr std::string_view kDash = "—";
constexpr size_t kStatusPageCapacity = 16384;

// Compares plain ranges, so the answer does not depend on the locale and a negative char is simply
// not a digit.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// short_dash_id of a text member, the dash when it is not a text.
std::string short_or_dash(const nlohmann::json* value) {
  // An empty text is still a text and comes out empty; the dash stands for a missing member or
  // another JSON type.
  const std::string* text = json_string(value);
  return text ? short_dash_id(*text) : std::string(kDash);
}

// "{ms}.{tenths} ms" of a duration in microseconds.
std::string millis(uint64_t us) { return std::to_string(us / 1000) + "." + std::to_string((us % 1000) / 100) + " ms"; }

// The repository part of a ref key or review target ("acme/app.git:refs/heads/x"
// -> "acme/app"): before the first ':', with a trailing ".git" removed.
std::string repo_of(std::string_view repo) {
  // Both callers have already cut the text at the first ':', so just the suffix is handled here.
  // It is removed once: "a.git.git" becomes "a.git".
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  return std::string(repo);
}

void append_header(std::string& page, const nlohmann::json& doc, uint64_t view_seq) {
  // Either lookup may give null, and the result is passed on to further lookups without a check. A
  // missing "build" or "log" therefore ends as a dash in its pill, or as no "dirty" tag and no
  // "scope gate" pill.
  const nlohmann::json* log = json_member(doc, "log");
  const nlohmann::json* build = json_member(doc, "build");
  page += "<header class=\"top\"><h1>orvel</h1><div class=\"sub\">";
  page += "<span class=\"pill\">seq " + std::to_string(view_seq) + "</span>";
  page += "<span class=\"pill\">build " + escape_html(short_or_dash(json_member(build, "commit")));
  if (json_flag(json_member(build, "dirty"))) page += " <b class=\"tag warn\">dirty</b>";
  page += "</span>";
  if (json_flag(json_member(log, "scope_required"))) page += "<span class=\"pill on\">scope gate</span>";
  page += "<span class=\"pill\">node " + escape_html(short_or_dash(json_member(log, "node"))) + "</span>";
  page += "<span class=\"pill\"><a href=\"/\">repositories</a></span>";
  page += "</div></header><main id=\"main\">";
}

void append_refs(std::string& page, const nlohmann::json& refs, const nlohmann::json* reviews) {
  page += "<section><h2>Refs <span class=\"count\">" + std::to_string(refs.size()) + "</span></h2>";
  if (refs.empty()) {
    page += "<p class=\"empty\">No refs yet. This node is holding repositories that nobody has pushed to.</p>";
    append_next_callout(page,
                        "Push a branch — <code>git push &lt;clone-url&gt; HEAD:&lt;branch&gt;</code>, naming the "
                        "branch the repository's <code>HEAD</code> names (an empty repository's page shows the "
                        "command with it) — or submit a signed <code>SetRef</code>. Either way it appears here at "
                        "the next sequence.");
    page += "</section>";
    return;
  }
  // Open, unarchived reviews per target ref: the one index of the page.
  std::unordered_map<std::string_view, uint64_t> pending;
  // The map's keys are views into the strings of the reviews document, so that document must stay
  // alive and unchanged until the rows are written. Without a reviews object the map stays empty
  // and no row gets a tag.
  if (reviews != nullptr && reviews->is_object()) {
    for (const auto& [id, review] : reviews->items()) {
      (void)id;
      if (!review.is_object() || json_flag(json_member(review, "complete")) ||
          json_flag(json_member(review, "archived"))) {
        continue;
      }
      // Counted under the full ref key, ".git" included: two open reviews targeting
      // "acme/app.git:refs/heads/x" give that row "2 pending". A review without a text target
      // counts for no row.
      if (const std::string* target = json_string(json_member(review, "target_ref"))) ++pending[*target];
    }
  }
  // Each row a line that wraps as a whole: on a narrow screen the id moves
  // below its ref rather than either breaking inside.
  page += "<table class=\"stack refs\"><tbody>";
  // Remembering one repository is enough for grouping because nlohmann::json keeps object keys
  // sorted, so keys with the same part before ':' stand next to each other. An unordered JSON type
  // would repeat the headings.
  std::optional<std::string> previous_repo;
  for (const auto& [key, value] : refs.items()) {
    // The first ':' splits the key: "acme/app.git:refs/heads/x" gives repository "acme/app.git"
    // and ref "refs/heads/x". A key without one is shown whole as the ref, under a dash.
    const size_t colon = key.find(':');
    const std::string repo = colon == std::string::npos ? std::string(kDash) : key.substr(0, colon);
    const std::string ref = colon == std::string::npos ? key : key.substr(colon + 1);
    // The empty optional makes the first row open a group even when its repository part is an
    // empty string. The comparison uses the raw name, before repo_of shortens it.
    if (!previous_repo || *previous_repo != repo) {
      const std::string shown = repo_of(repo);
      // Two encodings in a fixed order: percent-encoding makes the name fit a URL path, then HTML
      // escaping makes the result fit the attribute.
      page += "<tr class=\"group\"><th colspan=\"2\"><a href=\"/r/" + escape_html(percent_encode_path(shown)) + "\">" +
              escape_html(shown) + "</a></th></tr>";
      previous_repo = repo;
    }
    page += "<tr><td>" + escape_html(ref);
    // Looks up the whole key, not the shortened ref shown in the row, since two repositories can
    // have a branch of the same name.
    auto count = pending.find(key);
    if (count != pending.end() && count->second > 0) {
      page += " <b class=\"tag pending\">" + std::to_string(count->second) + " pending</b>";
    }
    page += "</td><td class=\"mono\">" + escape_html(short_or_dash(&value)) + "</td></tr>";
  }
  page += "</tbody></table></section>";
}

void append_reviews(std::string& page, const nlohmann::json& reviews, const DisplayNames& names, bool reviewer_pool) {
  // The lists hold pointers into `reviews`, which must outlive them, and keep its key order. A
  // review whose "complete" is missing or not true goes to `open`. Archived reviews are listed
  // here too, tagged by render_status_reviews, although append_refs leaves them out of its pending
  // counts.
  std::vector<std::pair<std::string, const nlohmann::json*>> open, completed;
  for (const auto& [id, review] : reviews.items()) {
    (json_flag(json_member(review, "complete")) ? completed : open).emplace_back(id, &review);
  }
  // The second number covers both lists: three open and two completed reviews read "3 open / 5
  // total".
  page += "<section><h2>Reviews <span class=\"count\">" + std::to_string(open.size()) + " open / " +
          std::to_string(reviews.size()) + " total</span></h2>";
  if (reviews.empty()) {
    page += "<p class=\"empty\">No reviews recorded. Nobody has asked for one yet.</p>";
    std::string next =
        "Request one with <code>orvel review &lt;api&gt; &lt;key-file&gt; &lt;channel&gt; &lt;id&gt; "
        "&lt;git-oid&gt;</code>. ";
    next += reviewer_pool ? "Name no reviewers and this node draws them."
                          : "Name its reviewers in the request: this node has no reviewer pool, so a review naming "
                            "none stays unassigned.";
    append_next_callout(page, next);
    page += "</section>";
    return;
  }
  if (!open.empty()) {
    render_status_reviews(page, open, names);
  } else {
    // Reached when there are reviews and all of them are complete; the case of no reviews at all
    // has returned above.
    page += "<p class=\"empty\">Nothing awaiting a verdict. Every review here has been answered.</p>";
  }
  if (!completed.empty()) {
    page += "<details><summary>" + std::to_string(completed.size()) + " completed</summary>";
    render_status_reviews(page, completed, names);
    page += "</details>";
  }
  page += "</section>";
}

void append_attestation(std::string& page, const nlohmann::json& doc) {
  page += "<section><h2>Attestation</h2>";
  const nlohmann::json* snapshot = json_member(doc, "snapshot");
  if (json_present(snapshot)) {
    // Zero is a valid sequence, so absence is kept apart from it in the optional: 0 prints as "0",
    // a missing count as a dash.
    const std::optional<uint64_t> at_seq = json_count(json_member(snapshot, "at_seq"));
    const std::string* prev = json_string(json_member(snapshot, "prev_snapshot"));
    page += "<table class=\"kv\"><tbody><tr><td>at seq</td><td class=\"mono\">";
    page += at_seq ? std::to_string(*at_seq) : std::string(kDash);
    page += "</td></tr><tr><td>id</td><td class=\"mono\">";
    page += escape_html(short_or_dash(json_member(snapshot, "id")));
    page += "</td></tr><tr><td>chains from</td><td class=\"mono\">";
    // A missing predecessor has a meaning here, the start of the chain, so it reads "genesis"
    // where other missing identifiers read as a dash.
    page += prev ? escape_html(short_dash_id(*prev)) : std::string("genesis");
    page += "</td></tr></tbody></table>";
    page += "<p class=\"note\">Compare <code>id</code> at the same <code>at_seq</code> with another reader to check you "
            "were shown the same ref state. It is the node's own signature, so this is a comparison primitive, not "
            "proof of non-equivocation.</p>";
  } else {
    page += "<p class=\"empty\">No attestation yet. This node signs one after a ref moves, and no ref has moved since "
            "it started.</p>";
    append_next_callout(page,
                        "Push anything, or wait for somebody else to. Nothing here needs fixing — an attestation is a "
                        "consequence of a ref update, not a thing to switch on.");
  }
  page += "</section>";
}

void append_workspaces(std::string& page, const nlohmann::json& workspaces, const DisplayNames& names) {
  page += "<section><h2>Workspaces <span class=\"count\">" + std::to_string(workspaces.size()) + "</span></h2>";
  if (workspaces.empty()) {
    page += "<p class=\"empty\">None provisioned. A workspace is an agent's copy-on-write checkout, so an idle node "
            "has none.</p>";
    append_next_callout(page,
                        "Provision one with <code>orvel workspace &lt;api&gt; &lt;owner/repo&gt; &lt;name&gt;</code>, "
                        "or leave this empty — nothing else on this page depends on it.");
    page += "</section>";
    return;
  }
  page += "<table><tbody>";
  for (const auto& [name, head] : workspaces.items()) {
    // The key goes through display_channel with the account names before it is escaped, so a name
    // taken from an account is escaped as well. The value is the workspace's head and is shortened
    // like a ref's id.
    page += "<tr><td>" + escape_html(display_channel(name, names.names)) + "</td><td class=\"mono\">" +
            escape_html(short_or_dash(&head)) + "</td></tr>";
  }
  page += "</tbody></table></section>";
}

void append_health(std::string& page, const nlohmann::json& doc) {
  page += "<section><h2>Health</h2><table class=\"kv\"><tbody>";
  const nlohmann::json* lag = json_member(doc, "sequencer_lag");
  if (json_present(lag)) {
    const std::optional<uint64_t> gate = json_count(json_member(lag, "gate_us"));
    // Both latencies are held against the one "gate_us". The two rows appear whenever the lag
    // section is present, with a dash for a missing figure.
    for (const auto& [label, key] : {std::pair{"durable p99", "durable"}, std::pair{"decision p99", "decision"}}) {
      const std::optional<uint64_t> p99 = json_count(json_member(json_member(lag, key), "p99_us"));
      std::string value = p99 ? millis(*p99) : std::string(kDash);
      // The gate is added when both numbers are known: 12345 and 50000 microseconds give "12.3 ms
      // of 50.0 ms gate". The tenths are cut off, not rounded, so 999 microseconds read "0.9 ms".
      if (p99 && gate) value += " of " + millis(*gate) + " gate";
      render_kv_row(page, label, value);
    }
    // Breaches are read from the "durable" part alone. Zero gets no row, the same as a missing
    // count, so the red tag appears when there is something to report.
    const std::optional<uint64_t> breaches = json_count(json_member(json_member(lag, "durable"), "breaches"));
    if (breaches && *breaches > 0) {
      page += "<tr><td>gate breaches</td><td><b class=\"tag danger\">" + std::to_string(*breaches) + "</b></td></tr>";
    }
  }
  const std::optional<uint64_t> view_bytes = json_count(
      json_member(json_member(json_member(doc, "view_growth"), "serialized_bytes"), "total_authoritative_view"));
  if (view_bytes) render_kv_row(page, "authoritative view", std::to_string(*view_bytes) + " bytes");
  bool indeterminate = false;
  for (const auto& [caption, key] : {std::pair{"concentration (D24 T3)", "concentration"},
                                     std::pair{"newcomer harm (D24 T4)", "newcomer_harm"},
                                     std::pair{"new-actor reviews (D24 T2)", "new_actor_review_outcomes"}}) {
    const nlohmann::json* section = json_member(doc, key);
    // An absent section loses its row, whereas a section that is there without a text status keeps
    // it and shows a muted dash.
    if (!json_present(section)) continue;
    const std::string* status = json_string(json_member(section, "tripwire_status"));
    // Muted is the starting class and stays for "indeterminate" and for any word not tested below,
    // so a new status shows up without a colour that would judge it.
    std::string_view cls = "muted";
    if (status && *status == "pass") cls = "ok";
    if (status && *status == "observed") cls = "warn";
    // The loop just records that the word occurred; the explanation is written once after the
    // table, however many rows carry it.
    if (status && *status == "indeterminate") indeterminate = true;
    page += "<tr><td>";
    page += caption;
    page += "</td><td><b class=\"tag ";
    page += cls;
    page += "\">" + (status ? escape_html(*status) : std::string(kDash)) + "</b></td></tr>";
  }
  page += "</tbody></table>";
  if (indeterminate) {
    page += "<p class=\"note\"><code>indeterminate</code> is neither a pass nor a breach: the node could not complete "
            "the evaluation, and each tripwire reports what it was missing as <code>evaluation_complete</code> in "
            "<code>/api/view</code>. Concentration completes once every trusted key has a sequenced binding — that "
            "one is waiting on this node. The other two are waiting on bounds D24 records as unset pending a first "
            "real measurement, so they stay here however long the node runs.</p>";
  }
  page += "</section>";
}

}  // namespace

std::string short_dash_id(std::string_view text) {
  // The first dash decides, and a text that has one returns from this branch without reaching the
  // hex test. For "1e-" and 64 hex digits the dash is at 2 and the cut at 12, so 2 + 1 + 12 = 15
  // bytes are kept.
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view rest = text.substr(dash + 1);
    // Count code points: every byte that is not a UTF-8 continuation byte.
    size_t points = 0;
    // Starts at the full length, which means nothing to cut. With exactly 12 code points the loop
    // ends before a thirteenth is met, and the text is returned whole.
    size_t cut = rest.size();
    for (size_t i = 0; i < rest.size(); ++i) {
      // Continuation bytes are skipped before the limit is tested, so all bytes of the twelfth
      // code point are kept and the cut falls on the first byte of the next. Testing first could
      // split a character and leave invalid UTF-8.
      if ((static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) continue;
      if (points == 12) {
        cut = i;
        break;
      }
      ++points;
    }
    if (cut < rest.size()) return std::string(text.substr(0, dash + 1 + cut));
    return std::string(text);
  }
  // Twelve digits or fewer are already short. One character that is not a hex digit keeps the
  // whole text, so an ordinary name is not cut.
  if (text.size() >= 13) {
    bool hex = true;
    for (char c : text) hex = hex && is_hex_digit(c);
    if (hex) return std::string(text.substr(0, 12));
  }
  return std::string(text);
}

// Each entry gives one row whatever its value holds. Links, tags and cells are worked out from the
// review's own members, so the same code serves open and completed lists.
void render_status_reviews(std::string& page, const std::vector<std::pair<std::string, const nlohmann::json*>>& reviews,
                           const DisplayNames& names) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  page += "<table class=\"stack node-reviews\"><thead><tr><th>Review</th><th>Target</th><th>Weight</th><th>Verdicts</th></tr></thead><tbody>";
  for (const auto& [id, value] : reviews) {
    // A null pointer or a value that is not an object is read as an empty review: its row still
    // shows the id, with "pending", dashes and weight 0. The static object keeps the reference
    // valid.
    const nlohmann::json& review = value != nullptr && value->is_object() ? *value : kEmpty;
    const bool complete = json_flag(json_member(review, "complete"));
    page += complete ? "<tr><td><span class=\"id\">" : "<tr class=\"open\"><td><span class=\"id\">";
    const std::string* target_ref = json_string(json_member(review, "target_ref"));
    // npos covers both a missing target and one without ':'. In either case the repository is
    // unknown, so the id is printed without a link. With "acme/app.git:refs/heads/x" the review is
    // linked under acme/app.
    const size_t colon = target_ref ? target_ref->find(':') : std::string::npos;
    if (colon != std::string::npos) {
      const std::string repo = repo_of(std::string_view(*target_ref).substr(0, colon));
      page += "<a href=\"/r/" + escape_html(percent_encode_path(repo)) + "/review/" +
              escape_html(percent_encode_path(id)) + "\">" + escape_html(id) + "</a>";
    } else {
      page += escape_html(id);
    }
    page += "</span>";
    // Approval is tested first, so an approved review reads "approved" even if it is not complete.
    // A complete one without approval reads "changes", and the rest are pending.
    if (json_flag(json_member(review, "approved"))) {
      page += " <b class=\"tag ok\">approved</b>";
    } else if (complete) {
      page += " <b class=\"tag warn\">changes</b>";
    } else {
      page += " <b class=\"tag pending\">pending</b>";
    }
    if (json_flag(json_member(review, "re_review_required"))) page += " <b class=\"tag warn\">re-review</b>";
    if (json_flag(json_member(review, "archived"))) page += " <span class=\"muted\">archived</span>";
    page += "</td><td class=\"mono\">";
    if (target_ref == nullptr) {
      page += kDash;
    } else {
      page += escape_html(colon == std::string::npos ? *target_ref : target_ref->substr(colon + 1));
    }
    page += "<br><span class=\"muted\">" + escape_html(short_or_dash(json_member(review, "target"))) +
            "</span></td><td class=\"num\">" +
            std::to_string(json_count(json_member(review, "approval_weight")).value_or(0)) + "</td><td>";
    render_verdicts_cell(page, review, names);
    page += "</td></tr>";
  }
  page += "</tbody></table>";
}

std::string render_status_page(const nlohmann::json& document, uint64_t view_seq, const DisplayNames& names,
                               const PageChrome& chrome, bool reviewer_pool) {
  static const nlohmann::json kNull;
  // The reference needs an object that outlives this line, hence the static null. Lookups in it
  // find nothing, so the page comes out with its header, attestation, health and footer.
  const nlohmann::json& doc = document.is_object() ? document : kNull;
  // Works on a copy because the caller's chrome is const. The cleared fields belong to pages about
  // one repository, and this page is about the whole node.
  PageChrome bar = chrome;
  bar.repo.reset();
  bar.rev = {};
  bar.query = {};
  bar.site_mode = false;
  std::string page;
  page.reserve(kStatusPageCapacity + kStyleSheet.size());
  page += begin_page("orvel", bar);
  append_header(page, doc, view_seq);
  // Passed to append_refs unchecked, since that function tests the type itself and can do without
  // reviews. append_reviews expects an object, so its call is guarded here.
  const nlohmann::json* reviews = json_member(doc, "reviews");
  if (const nlohmann::json* refs = json_member(doc, "refs"); refs != nullptr && refs->is_object()) {
    append_refs(page, *refs, reviews);
  }
  if (reviews != nullptr && reviews->is_object()) append_reviews(page, *reviews, names, reviewer_pool);
  append_attestation(page, doc);
  if (const nlohmann::json* workspaces = json_member(doc, "workspaces");
      workspaces != nullptr && workspaces->is_object()) {
    append_workspaces(page, *workspaces, names);
  }
  append_health(page, doc);
  page += "</main><footer>Served pre-rendered at view seq " + std::to_string(view_seq) +
          ". This page is a read-only projection; every write goes through the signed-op API.</footer></body></html>";
  return page;
}

std::string render_status_page(std::string_view document, uint64_t view_seq, const DisplayNames& names,
                               const PageChrome& chrome, bool reviewer_pool) {
  // The last argument turns exceptions off: text that does not parse gives a discarded value,
  // which is replaced by null below before anything reads it.
  const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  return render_status_page(doc.is_discarded() ? nlohmann::json() : doc, view_seq, names, chrome, reviewer_pool);
}

}  // namespace orvel
