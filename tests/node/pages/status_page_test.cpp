// The status page body from fixture view documents, the identifier shortening
// it uses, the weak tag and viewer text of /status, and the cache's rule that
// a page of an older view never replaces a newer one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/access/acl.h"
#include "node/pages/status_page_cache.h"
#include "node/pages/view/status_page.h"
#include "node/pages/view/view_pages.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::has;
using nlohmann::json;

// Display names are empty and the chrome has only its address set, so the result varies with the
// document and the sequence number alone. Tests that need names call render_status_page
// themselves.
std::string render(const std::string& doc, uint64_t seq = 7) {
  PageChrome chrome;
  chrome.here = "/status";
  return render_status_page(std::string_view(doc), seq, DisplayNames{}, chrome);
}

// The text from <main id="main"> to the end.
std::string main_of(const std::string& page) { return page.substr(page.find("<header class=\"top\">")); }

// With a dash, the part up to it stays and the rest is cut to 12 code points, so "1e-" and 64
// digits become "1e-" and 12. Without a dash, only text made wholly of hex digits, in either case,
// is cut. Text that already fits is returned as it is.
TEST(ShortDashId, ShortensDigestsAndLongHexOnly) {
  const std::string hex64(64, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"1e-" + hex64, "1e-aaaaaaaaaaaa"},
      {std::string(40, 'f'), std::string(12, 'f')},
      {"abc-def", "abc-def"},
      {std::string(12, 'b'), std::string(12, 'b')},
      {"0123456789abg", "0123456789abg"},  // 13 characters, one beyond f
      {"0123456789ABC", "0123456789AB"},
      {"—", "—"},
      {"x-ééééééééééééé", "x-éééééééééééé"},  // 12 code points, not 12 bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(short_dash_id(c.in), c.out) << c.in;
}

TEST(StatusPageBody, AnEmptyDocumentShowsOnlyAttestationAndAnEmptyHealthTable) {
  // An empty object, text that does not parse and JSON that is not an object all give the same
  // page. Absent refs, reviews and workspaces leave out their sections entirely, while the
  // attestation and health sections remain. The sequence number comes from the argument, so it
  // shows even when the document is unreadable.
  for (const std::string doc : {"{}", "not json", "[1,2]"}) {
    const std::string page = render(doc, 12);
    EXPECT_TRUE(has(page, "<title>orvel</title>")) << doc;
    EXPECT_EQ(main_of(page),
              "<header class=\"top\"><h1>orvel</h1><div class=\"sub\"><span class=\"pill\">seq 12</span>"
              "<span class=\"pill\">build —</span><span class=\"pill\">node —</span>"
              "<span class=\"pill\"><a href=\"/\">repositories</a></span></div></header><main id=\"main\">"
              "<section><h2>Attestation</h2><p class=\"empty\">No attestation yet. This node signs one after a ref "
              "moves, and no ref has moved since it started.</p><div class=\"callout callout-note\"><span "
              "class=\"ico\">next</span><p>Push anything, or wait for somebody else to. Nothing here needs fixing — "
              "an attestation is a consequence of a ref update, not a thing to switch on.</p></div></section>"
              "<section><h2>Health</h2><table class=\"kv\"><tbody></tbody></table></section></main><footer>Served "
              "pre-rendered at view seq 12. This page is a read-only projection; every write goes through the "
              "signed-op API.</footer></body></html>")
        << doc;
  }
}

// The commit and the node identifier are both shortened to 12 digits, the node's after its "1e-"
// prefix. The dirty tag and the scope gate pill appear for true flags; the empty document above
// shows neither.
TEST(StatusPageBody, HeaderPillsShowBuildDirtyScopeAndNode) {
  const std::string page = render(json{{"build", {{"commit", std::string(40, 'c')}, {"dirty", true}}},
                                       {"log", {{"node", "1e-" + std::string(64, '0')}, {"scope_required", true}}}}
                                      .dump());
  EXPECT_TRUE(has(page, "<span class=\"pill\">build cccccccccccc <b class=\"tag warn\">dirty</b></span>"
                        "<span class=\"pill on\">scope gate</span><span class=\"pill\">node 1e-000000000000</span>"));
}

TEST(StatusPageBody, RefsAreGroupedByRepositoryWithPendingCounts) {
  const json doc = {
      {"refs",
       {{"acme/app.git:refs/heads/main", std::string(40, 'a')},
        {"acme/app.git:refs/heads/topic", "11-" + std::string(40, 'b')},
        {"loose", 5},
        {"we <b>\"ird\".git:refs/heads/x", "c"}}},
      {"reviews",
       {{"r1", {{"target_ref", "acme/app.git:refs/heads/main"}}},
        {"r2", {{"target_ref", "acme/app.git:refs/heads/topic"}, {"archived", true}}},
        {"r3", {{"target_ref", "acme/app.git:refs/heads/topic"}, {"complete", true}}}}}};
  // Only r1 counts as pending, because r2 is archived and r3 is complete; main therefore gets "1
  // pending" and topic no tag. The key is split into repository and ref, and ".git" is dropped
  // from the group name. "loose" has no repository part, so it falls under a dash, and its value 5
  // is not a string, so that becomes a dash too.
  const std::string page = render(doc.dump());
  EXPECT_TRUE(has(page,
                  "<section><h2>Refs <span class=\"count\">4</span></h2><table class=\"stack refs\"><tbody>"
                  "<tr class=\"group\"><th colspan=\"2\"><a href=\"/r/acme/app\">acme/app</a></th></tr>"
                  "<tr><td>refs/heads/main <b class=\"tag pending\">1 pending</b></td><td class=\"mono\">aaaaaaaaaaaa"
                  "</td></tr><tr><td>refs/heads/topic</td><td class=\"mono\">11-bbbbbbbbbbbb</td></tr>"
                  "<tr class=\"group\"><th colspan=\"2\"><a href=\"/r/%E2%80%94\">—</a></th></tr>"
                  "<tr><td>loose</td><td class=\"mono\">—</td></tr>"))
      << main_of(page);
  // A repository name from the view is percent-encoded in the link and escaped in the text.
  EXPECT_TRUE(has(page, "<a href=\"/r/we%20%3Cb%3E%22ird%22\">we &lt;b&gt;&quot;ird&quot;</a>")) << main_of(page);
}

// A key that is present but empty still gets its section, with a zero count and a hint, unlike an
// absent key, which gets no section.
TEST(StatusPageBody, EmptySectionsCarryTheirCallouts) {
  const std::string page = render(R"({"refs":{},"reviews":{},"workspaces":{}})");
  EXPECT_TRUE(has(page, "<h2>Refs <span class=\"count\">0</span></h2><p class=\"empty\">No refs yet."));
  // Repositories differ in the branch their HEAD names: the note names none.
  EXPECT_TRUE(has(page, "<code>git push &lt;clone-url&gt; HEAD:&lt;branch&gt;</code>, naming the branch the "
                        "repository's <code>HEAD</code> names"));
  EXPECT_TRUE(has(page, "<h2>Reviews <span class=\"count\">0 open / 0 total</span></h2><p class=\"empty\">No reviews "
                        "recorded. Nobody has asked for one yet.</p>"));
  EXPECT_TRUE(has(page, "<h2>Workspaces <span class=\"count\">0</span></h2><p class=\"empty\">None provisioned."));
}

TEST(StatusPageBody, ReviewsSplitIntoOpenAndCompletedWithTheirTags) {
  const json doc = {
      {"reviews",
       {{"a/1",
         {{"target_ref", "acme/app.git:refs/heads/main"},
          {"target", std::string(40, 'd')},
          {"approval_weight", 3},
          {"re_review_required", true}}},
        {"b", {{"approved", true}, {"archived", true}, {"target_ref", "norepo"}}},
        {"c", {{"complete", true}, {"approval_weight", -2}}},
        {"d", {{"complete", true}, {"approved", true}}},
        {"e", 7}}}};
  // Only "complete" moves a review out of the open list: c and d are completed, and a/1, b and e
  // are open, giving 3 of 5. The archived review b still counts as open here, although an archived
  // review is not counted as pending beside its ref.
  const std::string page = render(doc.dump());
  EXPECT_TRUE(has(page, "<h2>Reviews <span class=\"count\">3 open / 5 total</span></h2>")) << main_of(page);
  // The link needs the repository from target_ref, and the slash in the review name a/1 stays a
  // slash in the address.
  EXPECT_TRUE(has(page, "<tr class=\"open\"><td><span class=\"id\"><a href=\"/r/acme/app/review/a/1\">a/1</a></span>"
                        " <b class=\"tag pending\">pending</b> <b class=\"tag warn\">re-review</b></td><td "
                        "class=\"mono\">refs/heads/main<br><span class=\"muted\">dddddddddddd</span></td><td "
                        "class=\"num\">3</td>"))
      << main_of(page);
  // "norepo" names no repository, so the review name is plain text and the target is shown whole.
  EXPECT_TRUE(has(page, "<tr class=\"open\"><td><span class=\"id\">b</span> <b class=\"tag ok\">approved</b> <span "
                        "class=\"muted\">archived</span></td><td class=\"mono\">norepo<br>"))
      << main_of(page);
  // The value 7 is not an object, yet the review keeps its row, with dashes for the target and 0
  // for the weight.
  EXPECT_TRUE(has(page, "<tr class=\"open\"><td><span class=\"id\">e</span> <b class=\"tag pending\">pending</b></td>"
                        "<td class=\"mono\">—<br><span class=\"muted\">—</span></td><td class=\"num\">0</td>"));
  EXPECT_TRUE(has(page, "<details><summary>2 completed</summary>"));
  // A completed review without approval reads "changes", where an open one would read "pending".
  EXPECT_TRUE(has(page, "<tr><td><span class=\"id\">c</span> <b class=\"tag warn\">changes</b></td>"));
  EXPECT_TRUE(has(page, "<tr><td><span class=\"id\">d</span> <b class=\"tag ok\">approved</b></td>"));

  // With every review completed, the open list gives way to a sentence, and the completed ones
  // stay in their fold.
  const std::string answered = render(R"({"reviews":{"x":{"complete":true}}})");
  EXPECT_TRUE(has(answered, "<p class=\"empty\">Nothing awaiting a verdict. Every review here has been answered.</p>"
                            "<details><summary>1 completed</summary>"));
}

TEST(StatusPageBody, AttestationRowsFollowTheSnapshot) {
  const std::string full = render(json{{"snapshot", {{"at_seq", 9}, {"id", "1e-" + std::string(64, '1')},
                                                     {"prev_snapshot", "1e-" + std::string(64, '2')}}}}
                                      .dump());
  EXPECT_TRUE(has(full, "<tr><td>at seq</td><td class=\"mono\">9</td></tr><tr><td>id</td><td class=\"mono\">"
                        "1e-111111111111</td></tr><tr><td>chains from</td><td class=\"mono\">1e-222222222222</td>"));
  EXPECT_TRUE(has(full, "It is the node's own signature"));
  // A negative sequence number and a missing id both show a dash, but a missing previous snapshot
  // reads "genesis", since the chain then has no earlier link.
  const std::string odd = render(R"({"snapshot":{"at_seq":-1}})");
  EXPECT_TRUE(has(odd, "<td>at seq</td><td class=\"mono\">—</td></tr><tr><td>id</td><td class=\"mono\">—</td></tr>"
                       "<tr><td>chains from</td><td class=\"mono\">genesis</td>"));
  // A null snapshot is treated as an absent one, not as a row of dashes.
  EXPECT_TRUE(has(render(R"({"snapshot":null})"), "No attestation yet."));
}

TEST(StatusPageBody, HealthRowsReadLagSizeAndTripwires) {
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"sequencer_lag":{"gate_us":100000,"durable":{"p99_us":2345,"breaches":0},"decision":{"p99_us":40}}})",
       "<tbody><tr><td>durable p99</td><td class=\"mono\">2.3 ms of 100.0 ms gate</td></tr><tr><td>decision p99</td>"
       "<td class=\"mono\">0.0 ms of 100.0 ms gate</td></tr></tbody>"},
      {R"({"sequencer_lag":{"gate_us":5.0,"durable":{"p99_us":999,"breaches":2},"decision":{"p99_us":-4}}})",
       "<tbody><tr><td>durable p99</td><td class=\"mono\">0.9 ms</td></tr><tr><td>decision p99</td><td "
       "class=\"mono\">—</td></tr><tr><td>gate breaches</td><td><b class=\"tag danger\">2</b></td></tr></tbody>"},
      {R"({"sequencer_lag":null,"view_growth":{"serialized_bytes":{"total_authoritative_view":4096}}})",
       "<tbody><tr><td>authoritative view</td><td class=\"mono\">4096 bytes</td></tr></tbody>"},
      {R"({"concentration":{"tripwire_status":"not_observed"},"newcomer_harm":{"tripwire_status":"pass"},)"
       R"("new_actor_review_outcomes":{"tripwire_status":"observed"}})",
       "<tbody><tr><td>concentration (D24 T3)</td><td><b class=\"tag muted\">not_observed</b></td></tr><tr><td>"
       "newcomer harm (D24 T4)</td><td><b class=\"tag ok\">pass</b></td></tr><tr><td>new-actor reviews (D24 T2)</td>"
       "<td><b class=\"tag warn\">observed</b></td></tr></tbody></table></section>"},
      {R"({"concentration":[],"newcomer_harm":null})",
       "<tbody><tr><td>concentration (D24 T3)</td><td><b class=\"tag muted\">—</b></td></tr></tbody>"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(render(c.doc), c.want)) << c.doc << "\n" << main_of(render(c.doc));

  // Two tripwires share the status, but the note that explains it must appear once.
  const std::string twice = render(R"({"concentration":{"tripwire_status":"indeterminate"},)"
                                   R"("newcomer_harm":{"tripwire_status":"indeterminate"}})");
  const size_t note = twice.find("<p class=\"note\"><code>indeterminate</code> is neither");
  ASSERT_NE(note, std::string::npos);
  // The note's opening tag is 16 characters, so starting 20 past it skips the first match and
  // finds only a second one.
  EXPECT_EQ(twice.find("<code>indeterminate</code> is neither", note + 20), std::string::npos);
}

TEST(StatusPageBody, WorkspacesShowDisplayNames) {
  PageChrome chrome;
  DisplayNames names;
  // Only the part before the slash is looked up, so "ops/agent-7" keeps its agent name, and the
  // replacement is escaped like other text. "z" has no display name and stays as it is, and its
  // null value shows a dash.
  names.names = {{"ops", "Operations <1>"}};
  const std::string page =
      render_status_page(std::string_view(R"({"workspaces":{"ops/agent-7":"1e-0123456789abcdef","z":null}})"), 1,
                         names, chrome);
  EXPECT_TRUE(has(page, "<h2>Workspaces <span class=\"count\">2</span></h2><table><tbody><tr><td>Operations &lt;1&gt;/"
                        "agent-7</td><td class=\"mono\">1e-0123456789ab</td></tr><tr><td>z</td><td class=\"mono\">—"
                        "</td></tr></tbody></table>"));
}

TEST(StatusTag, PartsFollowTheViewTheThemeAndTheViewer) {
  const std::string commit(40, 'a');
  const std::string plain = status_etag({12, 0}, commit, "auto", "");
  // The readable part is the sequence number and a dash, and 16 hash characters follow before the
  // closing quote.
  ASSERT_EQ(plain.size(), std::string("W/\"12-\"").size() + 16);
  EXPECT_EQ(plain.rfind("W/\"12-", 0), 0u);
  // The second number joins the tag after a dot only when it is not zero.
  EXPECT_EQ(status_etag({12, 3}, commit, "auto", "").rfind("W/\"12.3-", 0), 0u);
  EXPECT_NE(status_etag({12, 0}, commit, "dark", ""), plain);
  // The theme changes the hash alone; the first six characters, W/"12-, stay the same.
  EXPECT_EQ(status_etag({12, 0}, commit, "dark", "").substr(0, 6), plain.substr(0, 6));
  const std::string viewed = status_etag({12, 0}, commit, "auto", "ada\x1f");
  // Viewer text leaves the anonymous tag intact up to its closing quote and adds 17 characters
  // there, so tags for different viewers of one view share their beginning.
  EXPECT_EQ(viewed.substr(0, plain.size() - 1), plain.substr(0, plain.size() - 1));
  EXPECT_EQ(viewed.size(), plain.size() + 17);
  // FNV-1a 64 of the empty text is the offset basis; of "a" the published value.
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
}

TEST(StatusTag, ViewerTextListsDistinctGrantsInByteOrder) {
  auto table_of = [](const std::string& acl) {
    Result<AclTable, std::string> parsed = parse_acl_text(acl);
    // EXPECT is used because the lambda returns a value, which ASSERT does not allow.
    EXPECT_TRUE(parsed) << acl;
    return build_grant_table(*parsed, 0);
  };
  const GrantTable a = table_of("ada acme/app write\nada * read\n");
  // The same grants as in the first table, in another order and with one repeated. Both must give
  // the same text, or an edit that changes no right would change the page's tag.
  const GrantTable b = table_of("ada * read\nada acme/app write\nada * read\n");
  // The star sorts before "a" by byte value, so the grant for all repositories comes first
  // whatever order the file has.
  EXPECT_EQ(viewer_grants_text(&a, "ada"), "ada\x1f*=r,acme/app=w");
  EXPECT_EQ(viewer_grants_text(&b, "ada"), viewer_grants_text(&a, "ada"));
  // A user without grants still yields a name and separator, while a missing table yields empty
  // text, so the two cases remain distinct.
  EXPECT_EQ(viewer_grants_text(&a, "nobody"), "nobody\x1f");
  EXPECT_EQ(viewer_grants_text(nullptr, "ada"), "");
  // The docs address follows its own separator and is kept even without a grant table; without an
  // address, the text is the grants text unchanged.
  EXPECT_EQ(status_viewer_text(nullptr, "ada", std::string("https://docs.example")), "\x1fhttps://docs.example");
  EXPECT_EQ(status_viewer_text(&a, "ada", std::nullopt), "ada\x1f*=r,acme/app=w");
}

TEST(StatusCache, APageOfAnOlderViewNeverReplacesANewerOne) {
  StatusPageCache cache;
  // Pages are shared and constant, so one handed to a reader outlives its removal from the cache.
  auto page = [](const char* text) { return std::make_shared<const std::string>(text); };
  EXPECT_EQ(cache.find_page({5, 0}, "k"), nullptr);
  EXPECT_TRUE(cache.install_page({5, 0}, "k", page("five")));
  EXPECT_EQ(*cache.find_page({5, 0}, "k"), "five");
  // A request that read seq 6 moves the cache on; the slow renderer of seq 5
  // then offers its page and is refused.
  EXPECT_EQ(cache.find_page({6, 0}, "k"), nullptr);
  // The lookup alone dropped the page of seq 5, before anything newer was installed.
  EXPECT_EQ(cache.page_count(), 0u);
  // The refusal shows in the return value; a caller still holds the page it rendered.
  EXPECT_FALSE(cache.install_page({5, 0}, "k", page("stale")));
  EXPECT_EQ(cache.find_page({6, 0}, "k"), nullptr);
  EXPECT_TRUE(cache.install_page({6, 0}, "k", page("six")));
  // A newer accounts generation empties it too; an older lookup misses without emptying.
  EXPECT_EQ(cache.find_page({5, 9}, "k"), nullptr);
  // The sequence number is compared first, so {5, 9} is older than {6, 0} despite its higher
  // generation, and the page of seq 6 survives that lookup.
  EXPECT_EQ(*cache.find_page({6, 0}, "k"), "six");
  // Pages and documents share one current view, so installing a document for {6, 1} also drops the
  // pages of {6, 0}.
  EXPECT_TRUE(cache.install_document({6, 1}, "v", std::make_shared<const nlohmann::json>(1)));
  EXPECT_EQ(cache.page_count(), 0u);
  EXPECT_EQ(cache.document_count(), 1u);
  EXPECT_EQ(*cache.find_document({6, 1}, "v"), 1);
}

}  // namespace
}  // namespace orvel
