// What a person sees, measured in headless chromium against one running
// orvel-node: every kind of page, signed out and signed in, at a phone's
// width and two desktop widths, in both themes. For each the test checks
// that the document is no wider than the viewport, that no two pieces of
// text in `main` are painted over each other, that no table cell is
// narrower than what it holds and that no id, time or ref in a table is
// broken across lines (a review id wraps at most once, after a separator),
// that no table hides columns behind a sideways scroll, that no cell of
// prose is squeezed into a sliver, that a code block scrolls inside its own
// box, and that a README's task list puts each box before its text on one
// line.
// Screenshots of every page go to screenshots/layout-<page>-<width>-<theme>.png
// beside the node binary (or to $ORVEL_SCREENSHOT_DIR).
//
// The client script's passkey ceremonies need a host name: WebAuthn refuses
// an IP address as the relying party, so at http://127.0.0.1:PORT the pages
// show a note pointing at localhost in place of the passkey button.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/browse/browse_repo_fixture.h"
#include "node/http/http_test_support.h"
#include "oplog/signatures.h"
#include "support/devtools_client.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using http::testing::TempDir;
using http::testing::write_file;
using testing::basic_auth;
using testing::Browser;
using testing::HttpReply;
using testing::Tab;

// Measures the page as laid out at the current viewport and returns one
// sentence per fault found (an empty list for a sound page).
//
// Text boxes are the client rectangles of every text node under `main`,
// clipped to the boxes of their scrolling ancestors (text scrolled out of a
// code well is not painted). Two boxes of different text nodes that share
// more than 2 px each way are text painted over text. Words that are ids
// (7 to 64 hex digits), refs ("refs/...") or dates inside table cells must
// lie on one line, unless one line of the table's container could not hold
// them anyway.
constexpr const char* kLayoutProblems = R"js((() => {
  const problems = [];
  const vw = document.documentElement.clientWidth;
  const wide = Math.max(document.documentElement.scrollWidth, document.body.scrollWidth);
  if (wide > vw) problems.push('the document is ' + wide + ' px wide in a ' + vw + ' px viewport');
  const main = document.querySelector('main');
  if (!main) return problems;
  const said = (node) => JSON.stringify(node.data.trim().slice(0, 40));

  const clips = new Map();
  const clipOf = (el) => {
    if (!el || el === document.documentElement) return {left: -1e9, top: -1e9, right: 1e9, bottom: 1e9};
    if (clips.has(el)) return clips.get(el);
    const outer = clipOf(el.parentElement);
    const s = getComputedStyle(el);
    const r = Object.assign({}, outer);
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
      const b = el.getBoundingClientRect();
      if (s.overflowX !== 'visible') { r.left = Math.max(r.left, b.left); r.right = Math.min(r.right, b.right); }
      if (s.overflowY !== 'visible') { r.top = Math.max(r.top, b.top); r.bottom = Math.min(r.bottom, b.bottom); }
    }
    clips.set(el, r);
    return r;
  };

  const boxes = [];
  const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.trim() || getComputedStyle(n.parentElement).visibility === 'hidden') continue;
    const closed = n.parentElement.closest('details:not([open])');
    if (closed && !n.parentElement.closest('summary')) continue;  // laid out, not painted
    const clip = clipOf(n.parentElement);
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) {
      const b = {left: Math.max(r.left, clip.left), right: Math.min(r.right, clip.right),
                 top: Math.max(r.top, clip.top), bottom: Math.min(r.bottom, clip.bottom)};
      if (b.right - b.left < 1 || b.bottom - b.top < 1) continue;
      boxes.push({node: n, b: b});
      if (b.right > vw + 1) problems.push(said(n) + ' is painted past the right edge (' + Math.round(b.right) + ' px)');
    }
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      if (boxes[i].node === boxes[j].node) continue;
      const a = boxes[i].b, c = boxes[j].b;
      const w = Math.min(a.right, c.right) - Math.max(a.left, c.left);
      const h = Math.min(a.bottom, c.bottom) - Math.max(a.top, c.top);
      if (w > 2 && h > 2) {
        problems.push(said(boxes[i].node) + ' and ' + said(boxes[j].node) + ' are painted over each other');
      }
    }
  }

  const unbreakable = /^(?:[0-9a-f]{7,64}|refs\/\S+|\d{4}-\d\d-\d\d\S*)$/;
  for (const cell of main.querySelectorAll('td, th')) {
    if (cell.getClientRects().length === 0) continue;
    if (cell.scrollWidth > cell.clientWidth + 1) {
      problems.push('a cell holding ' + JSON.stringify(cell.textContent.trim().slice(0, 40)) + ' is ' +
                    cell.clientWidth + ' px wide for ' + cell.scrollWidth + ' px of content');
    }
    const cellWalker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let n = cellWalker.nextNode(); n; n = cellWalker.nextNode()) {
      for (const m of n.data.matchAll(/\S+/g)) {
        if (!unbreakable.test(m[0])) continue;
        const range = document.createRange();
        range.setStart(n, m.index);
        range.setEnd(n, m.index + m[0].length);
        const rects = Array.from(range.getClientRects()).filter(r => r.width > 0);
        const tops = new Set(rects.map(r => Math.round(r.top)));
        const oneLine = rects.reduce((sum, r) => sum + r.width, 0);
        const room = cell.closest('table').parentElement.clientWidth;
        if (tops.size > 1 && oneLine <= room) {
          problems.push(JSON.stringify(m[0]) + ' is broken over ' + tops.size + ' lines');
        }
      }
    }
  }

  // A review id in a table stays on one line when one line of the table's
  // container could hold it; at most it wraps once, after a '-', '/', ':',
  // '.' or '_', never inside a word.
  for (const link of main.querySelectorAll('td a[href*="/review/"]')) {
    const rects = Array.from(link.getClientRects()).filter(r => r.width > 0);
    const oneLine = rects.reduce((sum, r) => sum + r.width, 0);
    const room = link.closest('table').parentElement.clientWidth;
    if (oneLine > room) continue;
    const text = link.firstChild;
    if (!text || text.nodeType !== 3) continue;
    let lines = 1, insane = false, top = null;
    for (let i = 0; i < text.data.length; i++) {
      const range = document.createRange();
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      const r = Array.from(range.getClientRects()).find(r => r.width > 0);
      if (!r) continue;
      if (top !== null && Math.round(r.top) > top + 1) {
        lines++;
        if (!/[-\/:._]/.test(text.data[i - 1])) insane = true;
      }
      top = Math.round(r.top);
    }
    if (lines > 2 || insane) {
      problems.push('the review id ' + JSON.stringify(text.data) + ' is broken over ' + lines + ' lines' +
                    (insane ? ', inside a word' : ''));
    }
  }

  // Every column of a table is in view: a table wider than the box that
  // shows it hides its last columns behind a sideways scroll. (A README's
  // own tables scroll by design.)
  for (const table of main.querySelectorAll('table')) {
    if (table.closest('section.readme') || table.getClientRects().length === 0) continue;
    const box = table.parentElement;
    if (table.getBoundingClientRect().width > box.clientWidth + 1) {
      const last = table.querySelector('tr:last-child > :last-child');
      problems.push('a table is ' + Math.round(table.getBoundingClientRect().width) + ' px wide in a ' +
                    box.clientWidth + ' px box, so ' + JSON.stringify(last ? last.textContent.trim().slice(0, 40) : '') +
                    ' is out of sight');
    }
  }

  // A cell of prose keeps a readable measure: one that wraps onto more than
  // six lines while narrower than a third of its table gave its room away.
  for (const cell of main.querySelectorAll('td')) {
    const text = cell.textContent.trim();
    if (text.length < 40 || cell.getClientRects().length === 0) continue;
    const range = document.createRange();
    range.selectNodeContents(cell);
    const lines = new Set(Array.from(range.getClientRects()).filter(r => r.width > 0).map(r => Math.round(r.top)));
    const width = cell.getBoundingClientRect().width;
    const table = cell.closest('table').getBoundingClientRect().width;
    if (lines.size > 6 && width * 3 < table) {
      problems.push('a cell holding ' + JSON.stringify(text.slice(0, 40)) + ' is squeezed into ' + lines.size +
                    ' lines ' + Math.round(width) + ' px wide');
    }
  }

  for (const pre of main.querySelectorAll('pre')) {
    const b = pre.getBoundingClientRect();
    if (b.width === 0) continue;
    const clip = clipOf(pre.parentElement);
    if (b.right > Math.min(vw, clip.right) + 1) {
      problems.push('a code block holding ' + JSON.stringify(pre.textContent.trim().slice(0, 40)) +
                    ' runs to ' + Math.round(b.right) + ' px, past its container');
    }
    const s = getComputedStyle(pre);
    if (pre.scrollWidth > pre.clientWidth + 1 && s.overflowX !== 'auto' && s.overflowX !== 'scroll') {
      problems.push('a code block holding ' + JSON.stringify(pre.textContent.trim().slice(0, 40)) +
                    ' is cut at its edge instead of scrolling');
    } else if (pre.scrollWidth > pre.clientWidth + 1) {
      // Scrolled to its end, the block shows the end of its longest line.
      pre.scrollLeft = pre.scrollWidth;
      const box = pre.getBoundingClientRect();
      let reach = 0;
      const texts = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
      for (let n = texts.nextNode(); n; n = texts.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) reach = Math.max(reach, r.right);
      }
      pre.scrollLeft = 0;
      if (reach > box.right + 1) {
        problems.push('a code block holding ' + JSON.stringify(pre.textContent.trim().slice(0, 40)) +
                      ' cannot be scrolled to the end of its text');
      }
    }
  }

  for (const box of main.querySelectorAll('li > input[type="checkbox"]')) {
    const li = box.parentElement;
    const text = Array.from(li.childNodes).find(n => n.nodeType === 3 && n.data.trim());
    if (!text) continue;
    const range = document.createRange();
    range.selectNodeContents(text);
    const t = range.getClientRects()[0];
    const b = box.getBoundingClientRect();
    if (!(b.right <= t.left + 1 && b.top < t.bottom && b.bottom > t.top)) {
      problems.push('the task box of ' + said(text) + ' is not before its text on one line');
    }
    if (getComputedStyle(li).listStyleType !== 'none') problems.push('the task ' + said(text) + ' wears a bullet');
  }
  return problems;
})())js";

// The elements matching a selector (given as `SELECTOR`) whose text is laid
// out on more than one line although one line of their table's container
// could hold it; one sentence each.
constexpr const char* kBrokenOverLines = R"js((() => {
  const problems = [];
  for (const el of document.querySelectorAll(SELECTOR)) {
    const range = document.createRange();
    range.selectNodeContents(el);
    const rects = Array.from(range.getClientRects()).filter(r => r.width > 0);
    const tops = new Set(rects.map(r => Math.round(r.top)));
    const oneLine = rects.reduce((sum, r) => sum + r.width, 0);
    const table = el.closest('table');
    const room = table ? table.parentElement.clientWidth : document.documentElement.clientWidth;
    if (tops.size > 1 && oneLine <= room) {
      problems.push(JSON.stringify(el.textContent.trim().slice(0, 60)) + ' is broken over ' + tops.size + ' lines');
    }
  }
  return problems;
})())js";

// A PNG of the page from its top, as tall as its content (at most 2400 px),
// at the viewport's width.
void whole_page_screenshot(Tab& tab, int width, const fs::path& file) {
  const Json height = tab.evaluate("Math.min(2400, document.documentElement.scrollHeight)");
  const Json shot = tab.call("Page.captureScreenshot",
                             {{"format", "png"},
                              {"captureBeyondViewport", true},
                              {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}});
  const std::optional<std::string> png = base64_decode_core(shot.at("data").get<std::string>());
  ASSERT_TRUE(png.has_value());
  std::ofstream(file, std::ios::binary) << *png;
}

// A README with everything a README's renderer turns into blocks that can
// outgrow a column: a table, a task list, a code block and a long line.
constexpr const char* kReadme =
    "# hello\n\n"
    "A greeting for everyone who reads this, rendered at the front of the repository.\n\n"
    "Oneverylongwordthatnobodywouldeverbreakonpurpose_because_it_is_a_generated_identifier_of_some_sort_000111222333\n\n"
    "| name | what it says | where |\n"
    "|---|---|---|\n"
    "| greeting | hello, world | src/greeting.c |\n"
    "| farewell | goodbye, and thanks for all the fish | src/farewell.c |\n\n"
    "- [x] first task\n"
    "- [ ] second task, which has rather more words in it than the first one had\n\n"
    "```sh\n"
    "git clone http://localhost:8417/demo/hello.git && cd hello && git checkout -b greeting-tweaks "
    "&& orvel propose --title 'a much longer title than any screen'\n"
    "```\n";

// A file name of 52 characters, longer than a phone's line of breadcrumbs.
constexpr const char* kLongFileName = "greeting_and_farewell_notes_for_every_visitor_v12.md";

// The proposal the suite pushes: its ref, and the review it opens.
constexpr const char* kProposalRef = "refs/for/master/greeting-tweaks";

// One node, one repository, one browser for the whole suite.
class PageLayout : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    browser_ = new std::optional<Browser>(Browser::launch(dir_->path() / "profile"));
    if (!*browser_) return;
    const fs::path d = dir_->path();
    const fs::path root = d / "repos";
    testing::TestRepo repo(root, "demo/hello");
    repo.commit({{"README.md", kReadme}}, "Start the greeting");
    repo.branch("master");
    repo.commit({{"src/greeting.c",
                  "#include <stdio.h>\n\n/* The greeting every visitor reads first. */\nint main(void) {\n"
                  "  printf(\"hello, world, and a greeting long enough to run past the right edge of any phone "
                  "held upright, and of a few laptops too\\n\");\n  return 0;\n}\n"}},
                 "Add the greeting that every visitor reads first, with a subject line long enough to wrap twice "
                 "on a phone");
    head_ = repo.commit({{"src/farewell.c", "/* a farewell, after the greeting */\n"},
                         {"docs/guide.md", "# Guide\n"},
                         {std::string("docs/") + kLongFileName, "# Notes\n\nWhat every visitor is told.\n"}},
                        "Say goodbye after the greeting");
    // An author with a name as long as real ones, and a subject longer than
    // any phone's line.
    testing::must_git(repo.work(), {"commit", "-q", "--allow-empty", "--author=Augusta Ada King-Noel <ada@example.invalid>",
                                    "-m", "Make the farewell wait until the greeting has been read to the end, so "
                                          "that nobody is told goodbye before they were told hello"});
    repo.push("master");
    repo.set_head("refs/heads/master");

    // The front door's installer command, as long as real ones are.
    fs::create_directories(root / ".orvel");
    write_file(root / ".orvel/install-command",
               "curl -fsSL https://downloads.example.invalid/orvel/latest/install.sh | sh -s -- --prefix "
               "\"$HOME/.local\" --verify-signature\n");
    agent_ = new NodeKeyPair(node_signing_key(std::string(32, '\x07')));
    write_file(d / "auth", "root:op-token\n");
    write_file(d / "acl", "root @node write\nroot * write\n");
    write_file(d / "keys", "ops/agent " + hex_lower(agent_->public_key()) + "\n");
    node_ = new testing::ServingNode({root.string(), "0", "--auth-file", (d / "auth").string(), "--acl-file",
                                      (d / "acl").string(), "--accounts-file", (d / "accounts.json").string(),
                                      "--keys-file", (d / "keys").string(), "--passkeys"},
                                     d.string());
    if (node_->port() == 0) return;
    // A proposal pushed through the node: its ref is on /status, and so is
    // the review it opens.
    testing::must_git(repo.work(), {"commit", "-q", "--allow-empty", "-m", "Tweak the greeting"});
    testing::must_git(repo.work(), {"push", "-q",
                                    "http://root:op-token@127.0.0.1:" + std::to_string(node_->port()) +
                                        "/demo/hello.git",
                                    std::string("HEAD:") + kProposalRef});
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
    delete agent_;
    delete browser_;
    delete dir_;
  }
  void SetUp() override {
    if (!*browser_) GTEST_SKIP() << "chromium is not installed";
    ASSERT_NE(node_->port(), 0) << node_->err();
  }

  static uint16_t port() { return node_->port(); }
  static Browser& browser() { return **browser_; }

  // Opens a review of the repository's head against refs/heads/master, as
  // the agent, with nobody assigned.
  static void open_review(const std::string& id) {
    ViewOp review;
    review.kind = op::RequestReview{id, ContentHash{kCodecGitSha1, *hex_decode(head_)}, {},
                                    std::string("demo/hello:refs/heads/master")};
    const std::string payload = encode_view_op(review);
    const Witness w = sign_payload(*agent_, "ops/agent", payload);
    const Json envelope = {{"channel", "ops/agent"},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    const HttpReply opened =
        testing::http_request(port(), "POST", "/api/submit", basic_auth("root", "op-token"), envelope.dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
  }

  // A fresh invite for `user` (or an open seat when empty): the path of its join link.
  static std::string join_path(const std::string& user) {
    Json invite = {{"grants", {"demo/hello read"}}};
    if (!user.empty()) invite["user"] = user;
    const HttpReply issued =
        testing::http_request(port(), "POST", "/api/accounts/invite", basic_auth("root", "op-token"), invite.dump());
    const std::string credential = Json::parse(issued.body, nullptr, false).value("invite", "");
    const size_t colon = credential.find(':');
    EXPECT_NE(colon, std::string::npos) << issued.body;
    if (colon == std::string::npos) return "/join";
    return "/join?i=" + credential.substr(0, colon) + "&k=" + credential.substr(colon + 1);
  }

  // The form of a fresh invite redeemed with a passkey (its public data
  // only: the node reads nothing else of it), already posted once: posting
  // it again is a retry, whose page signs nobody in.
  static std::vector<std::pair<std::string, std::string>> passkey_claim_posted(const std::string& credential_id) {
    const std::string path = join_path("");
    const size_t i = path.find("i="), k = path.find("&k=");
    std::string spki("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03"
                     "\x42\x00\x04",
                     27);
    for (int b = 0; b < 64; ++b) spki.push_back(static_cast<char>(0xF0 ^ b));
    std::vector<std::pair<std::string, std::string>> fields = {
        {"i", path.substr(i + 2, k - i - 2)}, {"k", path.substr(k + 3)},  {"user", credential_id},
        {"credential_id", credential_id},    {"public_key", base64url_encode(spki)}, {"label", "laptop"}};
    std::string form;
    for (const auto& [name, value] : fields) form += (form.empty() ? "" : "&") + name + "=" + value;
    const HttpReply first = testing::http_request(
        port(), "POST", "/join", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(first.header("Set-Cookie").has_value());
    return fields;
  }

  // An account's token, from redeeming a fresh invite for it.
  static std::string account_token(const std::string& user) {
    const Json invite = {{"user", user}, {"grants", {"demo/hello read"}}};
    const HttpReply issued =
        testing::http_request(port(), "POST", "/api/accounts/invite", basic_auth("root", "op-token"), invite.dump());
    const std::string credential = Json::parse(issued.body, nullptr, false).value("invite", "");
    const size_t colon = credential.find(':');
    EXPECT_NE(colon, std::string::npos) << issued.body;
    if (colon == std::string::npos) return {};
    const HttpReply redeemed =
        testing::http_request(port(), "POST", "/api/accounts/redeem",
                              basic_auth(credential.substr(0, colon), credential.substr(colon + 1)), "{}");
    return Json::parse(redeemed.body, nullptr, false).value("token", "");
  }

  static std::string text(Tab& tab, const std::string& expression) {
    const Json v = tab.evaluate("String(" + expression + ")");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  static TempDir* dir_;
  static std::optional<Browser>* browser_;
  static testing::ServingNode* node_;
  static NodeKeyPair* agent_;
  static std::string head_;
};

TempDir* PageLayout::dir_ = nullptr;
std::optional<Browser>* PageLayout::browser_ = nullptr;
testing::ServingNode* PageLayout::node_ = nullptr;
NodeKeyPair* PageLayout::agent_ = nullptr;
std::string PageLayout::head_;

// How a page is reached: as whom, and whether it is the answer to a form
// the test submits from another page.
enum class Reader { Visitor, Operator, Account };

struct PageCase {
  std::string name;
  Reader reader;
  std::string path;
  // For a page that is a POST's answer: the fields of the form submitted
  // from `path` to `action`.
  std::string action;
  std::vector<std::pair<std::string, std::string>> fields;
  // What the finished page holds.
  std::string ready;
  // Elements whose text must stay on one line at every width.
  std::string one_line;
};

PageCase got(std::string name, Reader reader, std::string path, std::string one_line = {}) {
  return PageCase{std::move(name), reader, std::move(path), {}, {}, "document.querySelector('main')",
                  std::move(one_line)};
}

PageCase posted(std::string name, Reader reader, std::string from, std::string action,
                std::vector<std::pair<std::string, std::string>> fields) {
  return PageCase{std::move(name), reader, std::move(from), std::move(action), std::move(fields),
                  "document.querySelector('main pre.cmd')", {}};
}

// Every page in one theme at the three widths. The reviews and ada's
// account are made once, for both themes; the token page replaces ada's
// token, so the one it shows reads the pages after it.
void check_every_page(Browser& browser, uint16_t port, const std::string& head, const std::string& theme) {
  static std::string token;
  if (token.empty()) {
    PageLayout::open_review("rev-1");
    PageLayout::open_review("greeting-tweaks-from-a-long-running-topic-branch");
    // Ids as pushes to refs/for/<branch>/<topic> name them.
    PageLayout::open_review("for-main-topic1");
    PageLayout::open_review("for-master-add-feature");
    token = PageLayout::account_token("ada");
  }
  ASSERT_FALSE(token.empty());
  const std::string join = PageLayout::join_path("");

  const std::string repo = "/r/demo/hello";
  const std::vector<PageCase> pages = {
      got("front-door", Reader::Visitor, "/"),
      got("signin", Reader::Visitor, "/signin"),
      got("join", Reader::Visitor, join),
      got("notice", Reader::Visitor, "/join?i=nosuch&k=nosuch"),
      got("list", Reader::Operator, "/r/"),
      got("front-page", Reader::Operator, repo),
      got("tree", Reader::Operator, repo + "/tree/master/src"),
      got("blob", Reader::Operator, repo + "/blob/master/src/greeting.c"),
      got("blob-long-name", Reader::Operator, repo + "/blob/master/docs/" + kLongFileName),
      got("tree-long-name", Reader::Operator, repo + "/tree/master/docs"),
      got("commits", Reader::Operator, repo + "/commits/master"),
      got("commit", Reader::Operator, repo + "/commit/" + head),
      got("review", Reader::Operator, repo + "/review/rev-1"),
      got("repo-reviews", Reader::Operator, repo + "/reviews"),
      got("reviews-owed", Reader::Operator, "/reviews"),
      got("search-files", Reader::Operator, repo + "/search/master?q=greeting&in=files"),
      // A found line's path and line number stay on one line of their cell.
      got("search-code", Reader::Operator, repo + "/search/master?q=greeting&in=code", "main table.hits td.mono"),
      got("search-code-docs", Reader::Operator, repo + "/search/master?q=guide&in=code", "main table.hits td.mono"),
      got("search-commits", Reader::Operator, repo + "/search/master?q=greeting&in=commits"),
      got("contribute", Reader::Operator, repo + "/contribute"),
      // Review ids of 15 characters and more, and a proposal's ref, each on
      // one line of its cell.
      got("status", Reader::Operator, "/status",
          "main td .id, main table.refs td.mono, main td.mono > span.muted"),
      got("profile", Reader::Operator, "/p/ops/agent"),
      got("people", Reader::Operator, "/people"),
      posted("invite", Reader::Operator, "/people", "/people",
             {{"action", "invite"}, {"display_name", "Grace"}, {"repo", "demo/hello"}, {"level", "write"}}),
      got("no-such-repository", Reader::Operator, "/r/demo/nosuch"),
      got("account", Reader::Account, "/account"),
      posted("token", Reader::Account, "/account", "/account/token", {}),
      // Its fields are made when its turn comes, so that the pages before it
      // show the accounts they always did.
      posted("youre-in-again", Reader::Visitor, "/join?i=nosuch&k=nosuch", "/join", {}),
  };
  const int widths[] = {390, 1024, 1280};

  const fs::path shots = testing::screenshot_dir();
  const std::string base = "http://localhost:" + std::to_string(port);
  {
    Tab tab = browser.open_tab();
    tab.call("Network.enable");
    tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", base + "/"}});
    for (const PageCase& page : pages) {
      const std::string secret = page.reader == Reader::Operator ? "op-token" : token;
      Json headers = Json::object();
      if (page.reader != Reader::Visitor) {
        headers["Authorization"] =
            "Basic " + base64_encode((page.reader == Reader::Operator ? "root:" : "ada:") + secret);
      }
      tab.call("Network.setExtraHTTPHeaders", {{"headers", headers}});
      tab.call("Emulation.setDeviceMetricsOverride",
               {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
      tab.navigate(base + page.path);
      if (!page.action.empty()) {
        std::string submit = "(() => { const f = document.createElement('form'); f.method = 'post'; f.action = " +
                             Json(page.action).dump() + ";";
        const std::vector<std::pair<std::string, std::string>> fields =
            page.name == "youre-in-again" ? PageLayout::passkey_claim_posted("pk" + theme.substr(0, 1)) : page.fields;
        for (const auto& [name, value] : fields) {
          submit += " { const i = document.createElement('input'); i.type = 'hidden'; i.name = " + Json(name).dump() +
                    "; i.value = " + Json(value).dump() + "; f.appendChild(i); }";
        }
        submit += " document.body.appendChild(f); f.submit(); return 1; })()";
        tab.evaluate(submit);
        ASSERT_TRUE(settle(tab, "location.pathname === " + Json(page.action).dump() + " && " + page.ready))
            << page.name << " (" << theme << "): " << PageLayout::text(tab, "document.body.textContent");
      }
      ASSERT_TRUE(settle(tab, page.ready)) << page.name;
      if (page.name == "token") {
        // The token page replaced ada's token: the new one reads the next pages.
        token = PageLayout::text(tab, "document.querySelector('main pre.cmd').textContent");
      }
      EXPECT_EQ(PageLayout::text(tab, "document.documentElement.getAttribute('data-theme')"), theme) << page.name;
      for (const int width : widths) {
        const std::string what = page.name + " at " + std::to_string(width) + " px (" + theme + ")";
        tab.call("Emulation.setDeviceMetricsOverride",
                 {{"width", width}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", width < 600}});
        tab.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))");
        const Json problems = tab.evaluate(kLayoutProblems);
        ASSERT_TRUE(problems.is_array()) << what;
        for (const Json& p : problems) ADD_FAILURE() << what << ": " << p.get<std::string>();
        if (!page.one_line.empty()) {
          std::string script = kBrokenOverLines;
          script.replace(script.find("SELECTOR"), 8, Json(page.one_line).dump());
          const Json broken = tab.evaluate(script);
          ASSERT_TRUE(broken.is_array()) << what;
          for (const Json& p : broken) ADD_FAILURE() << what << ": " << p.get<std::string>();
        }
        whole_page_screenshot(tab, width,
                              shots / ("layout-" + page.name + "-" + std::to_string(width) + "-" + theme + ".png"));
      }
    }
    for (const std::string& violation : tab.policy_violations()) ADD_FAILURE() << theme << ": " << violation;
  }
}

TEST_F(PageLayout, EveryPageFitsItsViewportAtEveryWidthInTheLightTheme) {
  check_every_page(browser(), port(), head_, "light");
}

TEST_F(PageLayout, EveryPageFitsItsViewportAtEveryWidthInTheDarkTheme) {
  check_every_page(browser(), port(), head_, "dark");
}

// At an IP address every passkey box stays hidden and a note points at the
// same page on localhost; the credential routes stay. At localhost the
// passkey boxes are offered as before.
TEST_F(PageLayout, PasskeysAtALoopbackAddressPointToLocalhost) {
  const std::string join = join_path("");
  Tab tab = browser().open_tab();
  tab.call("Network.enable");
  tab.call("Network.clearBrowserCookies");
  const std::string port_text = std::to_string(port());
  const std::string note = "document.querySelector('main p.note[data-needs=\"host-name\"]')";
  struct Case {
    std::string name, path, box;
  };
  for (const Case& c : {Case{"join", join, "claim-passkey"}, Case{"signin", "/signin?next=/r/", "signin"}}) {
    tab.navigate("http://127.0.0.1:" + port_text + c.path);
    ASSERT_TRUE(settle(tab, note)) << c.name << ": " << text(tab, "document.querySelector('main').innerHTML");
    EXPECT_EQ(tab.evaluate("document.getElementById('" + c.box + "').hidden"), true) << c.name;
    EXPECT_EQ(text(tab, note + ".textContent"),
              "Passkeys need a host name: browsers refuse them at an IP address such as 127.0.0.1. Open this page "
              "at http://localhost:" + port_text + c.path + " to use one.")
        << c.name;
    EXPECT_EQ(text(tab, note + ".querySelector('a').href"), "http://localhost:" + port_text + c.path) << c.name;
    whole_page_screenshot(tab, 1024, testing::screenshot_dir() / ("layout-passkey-note-" + c.name + ".png"));

    tab.navigate("http://localhost:" + port_text + c.path);
    ASSERT_TRUE(settle(tab, "!document.getElementById('" + c.box + "').hidden")) << c.name;
    EXPECT_EQ(tab.evaluate("!!" + note), false) << c.name;
  }
  // The credential routes work at the IP address: the join page's password
  // form and the sign-in form are where they were.
  tab.navigate("http://127.0.0.1:" + port_text + join);
  ASSERT_TRUE(settle(tab, note));
  EXPECT_EQ(tab.evaluate("!!document.querySelector('form#claim button[type=\"submit\"]')"), true);
  tab.navigate("http://127.0.0.1:" + port_text + "/signin");
  ASSERT_TRUE(settle(tab, note));
  EXPECT_EQ(tab.evaluate("!!document.querySelector('form[action=\"/signin\"]')"), true);
  for (const std::string& violation : tab.policy_violations()) ADD_FAILURE() << violation;
}

}  // namespace
}  // namespace orvel
