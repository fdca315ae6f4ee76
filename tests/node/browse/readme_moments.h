// A README view told apart by what the node showed, not by how long it took:
// a README shown as plain text for a reason of the moment (no render free,
// the render out of time or ended by the system) is what a loaded machine
// may give at any view, and the node's own rule says when the next view
// renders it again (readme_retries.h). Tests that need a README formatted
// view it through view_readme_until_shown; tests that count renders allow
// one more for each view the back-off could no longer cover.
//
//   const ReadmeViews views = view_readme_until_shown([&] { return get("/r/o/n"); }, "<h1>Hello</h1>");
//   EXPECT_TRUE(holds(views.last.body, "<h1>Hello</h1>"));
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "node/browse/readme_retries.h"
#include "node/readme/readme_renderer.h"
#include "support/child_process.h"
#include "support/serving_node.h"

namespace orvel::testing {

// The note over a README shown as plain text because of `end`.
inline std::string readme_plain_note(ReadmeRenderEnd end) {
  return "<p class=\"note\">This README is shown as plain text: " + readme_render_ended(end).reason + ".";
}

// The end of the moment the page shows its README as plain text for, when
// the page says so the way such a page must: with that note, no validator
// and Cache-Control no-store. Nothing for any other page.
inline std::optional<ReadmeRenderEnd> readme_end_of_the_moment(const HttpReply& page) {
  if (page.status != 200 || page.header("ETag").has_value() || page.header("Cache-Control") != "no-store") {
    return std::nullopt;
  }
  for (ReadmeRenderEnd end : {ReadmeRenderEnd::OverTime, ReadmeRenderEnd::Stopped, ReadmeRenderEnd::Busy}) {
    if (page.body.find(readme_plain_note(end)) != std::string::npos) return end;
  }
  return std::nullopt;
}

// How long after a render ended as `end`, the `in_a_row`-th such end of the
// blob in a row, the node renders it again on the next view: the back-off
// of ReadmeRetries for an end it remembers; for Busy, which it does not, the
// longest a render holds the slot it waited for.
inline std::chrono::milliseconds readme_retry_after(ReadmeRenderEnd end, int in_a_row) {
  if (end == ReadmeRenderEnd::Busy) return kReadmeRenderTimeLimit;
  std::chrono::milliseconds wait = kReadmeRetryFirst;
  for (int i = 1; i < in_a_row && wait < kReadmeRetryLongest; ++i) wait *= 2;
  return std::min(wait, kReadmeRetryLongest);
}

// Whether this machine, just now, runs the renderer past the time a render
// may take: the node's binary started as its renderer child three times on
// a README of one line, each timed from its start to its answer, with no
// limit. When one of them takes kReadmeRenderTimeLimit, a render out of time
// is all the node can give at the moment, and a test that waits for one in
// time can only skip; when all answer well within it, a node that still
// runs every render out of time is at fault.
inline bool renderer_slower_than_its_limit_now() {
  ChildSpec spec;
  spec.argv = {"bash", "-c", "exec -a " + std::string(kReadmeRendererArgv0) + " \"$0\"", ORVEL_NODE_BINARY};
  spec.env = environment_with({{std::string(kReadmeRendererVariable), "1"}});
  spec.input = std::string("o/n\0main\0\0# Hi\n", 15);
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const ChildRun run = run_child(spec);
    if (std::chrono::steady_clock::now() - started >= kReadmeRenderTimeLimit) return true;
    if (run.status != 0 || run.out != "H<h1>Hi</h1>\n") return false;
  }
  return false;
}

inline const char* const kRendererTooSlowNow =
    "this machine runs the README renderer past the 2 s a render may take just now: the node shows every README "
    "as plain text for the moment, as it must, and the formatted page cannot be seen";

struct ReadmeViews {
  HttpReply last;          // the page that shows what was wanted, or the first that is neither it nor of the moment
  int of_the_moment = 0;  // the views before it that showed plain text for a reason of the moment
  // Every view was of the moment, and the renderer cannot answer in time on
  // this machine just now (renderer_slower_than_its_limit_now).
  bool renderer_too_slow = false;
};

// How long a test goes on viewing a README that each view shows as plain
// text for a reason of the moment: the node's back-offs of 5, 10, 20 and 40
// s in a row fit in it, so it sees five renders.
inline constexpr std::chrono::seconds kReadmePatience{120};

// Views the page (`view` makes one request) until it shows `wanted` (the
// README formatted, or the note of an outcome of its bytes). A view that
// shows the README as plain text for a reason of the moment is followed,
// once the node's back-off for it has surely passed (counted from that
// view's answer, which came after the render ended), by another, while
// kReadmePatience lasts; a node that never renders it fails the test.
inline ReadmeViews view_readme_until_shown(const std::function<HttpReply()>& view, const std::string& wanted) {
  const auto give_up = std::chrono::steady_clock::now() + kReadmePatience;
  ReadmeViews seen;
  int in_a_row = 0;
  while (true) {
    seen.last = view();
    if (seen.last.body.find(wanted) != std::string::npos) return seen;
    const std::optional<ReadmeRenderEnd> end = readme_end_of_the_moment(seen.last);
    if (!end) return seen;
    if (*end != ReadmeRenderEnd::Busy) ++in_a_row;
    const auto next = std::chrono::steady_clock::now() + readme_retry_after(*end, in_a_row) +
                      std::chrono::milliseconds(200);
    if (next > give_up) {
      seen.renderer_too_slow = *end != ReadmeRenderEnd::Busy && renderer_slower_than_its_limit_now();
      return seen;
    }
    ++seen.of_the_moment;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace orvel::testing
