// A README's links, pushed to a real orvel-node and followed: each one the
// page writes opens the file it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/browse/readme_moments.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

void write_work_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The href of the first link whose text is `text`, or "".
std::string link_href_of(const std::string& page, const std::string& text) {
  const size_t close = page.find("\">" + text + "</a>");
  if (close == std::string::npos) return "";
  const size_t open = page.rfind("href=\"", close);
  if (open == std::string::npos) return "";
  return page.substr(open + 6, close - open - 6);
}

// A link written already percent-encoded (the usual way to write a space in
// Markdown) names the file once the browser decodes it: the page keeps the
// escape rather than encoding its '%' again, at the root and in a
// directory's README alike.
TEST(ServedReadmeLinks, AnEncodedLinkOpensTheFileItNames) {
  testing::ScratchDir dir;
  testing::ServingNode node({dir.file("repos"), "0", "--create", "team/docs.git"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string work = dir.file("work");
  ASSERT_EQ(testing::git("", {"init", "-q", work}).status, 0);
  write_work_file(work + "/README.md",
                    "# Docs\n\n[sp](docs/a%20b.md) [raw](docs/a b.md) [accent](docs/caf%C3%A9.md) "
                    "[pct](docs/100%25.md) [up](docs/%2e%2e/top.md)\n");
  write_work_file(work + "/docs/README.md", "# Inside\n\n[near](a%20b.md)\n");
  write_work_file(work + "/docs/a b.md", "spaced-file-body\n");
  write_work_file(work + "/docs/caf\xC3\xA9.md", "accented-file-body\n");
  write_work_file(work + "/docs/100%.md", "percent-file-body\n");
  write_work_file(work + "/top.md", "top-file-body\n");
  ASSERT_EQ(testing::git(work, {"add", "-A"}).status, 0);
  ASSERT_EQ(testing::git(work, {"commit", "-q", "-m", "docs"}).status, 0);
  const auto pushed = testing::git(
      work, {"push", "-q", "http://127.0.0.1:" + std::to_string(node.port()) + "/team/docs.git", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;

  // A loaded machine may run a README's first render out of time: that view
  // says so, and the view after the node's back-off renders it.
  auto formatted = [&node](const std::string& target, const std::string& heading) {
    return testing::view_readme_until_shown([&] { return testing::http_request(node.port(), "GET", target); },
                                            heading);
  };
  const testing::ReadmeViews front_views = formatted("/r/team/docs", "<h1>Docs</h1>");
  if (front_views.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  const testing::HttpReply& front = front_views.last;
  ASSERT_EQ(front.status, 200) << front.body;
  ASSERT_NE(front.body.find("<h1>Docs</h1>"), std::string::npos) << front.body.substr(0, 3000);
  const testing::ReadmeViews inside_views = formatted("/r/team/docs/tree/main/docs", "<h1>Inside</h1>");
  if (inside_views.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  const testing::HttpReply& inside = inside_views.last;
  ASSERT_EQ(inside.status, 200) << inside.body;
  ASSERT_NE(inside.body.find("<h1>Inside</h1>"), std::string::npos) << inside.body.substr(0, 3000);

  const struct {
    const testing::HttpReply* page;
    const char* text;
    const char* href;
    const char* body;
  } cases[] = {
      {&front, "sp", "/r/team/docs/blob/main/docs/a%20b.md", "spaced-file-body"},
      {&front, "accent", "/r/team/docs/blob/main/docs/caf%C3%A9.md", "accented-file-body"},
      {&front, "pct", "/r/team/docs/blob/main/docs/100%25.md", "percent-file-body"},
      {&front, "up", "/r/team/docs/blob/main/top.md", "top-file-body"},
      {&inside, "near", "/r/team/docs/blob/main/docs/a%20b.md", "spaced-file-body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string href = link_href_of(c.page->body, c.text);
    EXPECT_EQ(href, c.href);
    const testing::HttpReply file = testing::http_request(node.port(), "GET", href);
    EXPECT_EQ(file.status, 200) << file.body.substr(0, 2000);
    EXPECT_NE(file.body.find(c.body), std::string::npos);
  }
  // A space written bare is no link destination in Markdown: it stays text.
  EXPECT_EQ(link_href_of(front.body, "raw"), "");
}

}  // namespace
}  // namespace orvel
