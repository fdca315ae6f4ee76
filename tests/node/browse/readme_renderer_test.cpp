// The README renderer child: hostile READMEs end as plain text within the
// child's limits, an ordinary one renders exactly as in this process, and a
// renderer that is missing, silent or says nonsense costs the formatting
// and nothing else.
#include "node/readme/readme_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <string_view>

#include "node/browse/hostile_readmes.h"
#include "node/browse/tree_page.h"
#include "node/browse/readme_moments.h"
#include "support/address_sanitizer.h"

namespace orvel {
namespace {

const std::string kRendererPlainNote = "<p class=\"note\">This README is shown as plain text: ";

// Tells a render that hangs from one that ends: a render waits at most
// kReadmeRenderTimeLimit for a slot and its child is killed
// kReadmeRenderTimeLimit after it starts, however loaded the machine.
constexpr auto kRenderEndsWithin = std::chrono::seconds(60);

bool end_is_lasting(ReadmeRenderEnd end) { return readme_render_is_lasting(ReadmeRender{end, "", ""}); }

bool ends_for_the_moment(const ReadmeRender& render) {
  return render.end == ReadmeRenderEnd::OverTime || render.end == ReadmeRenderEnd::Stopped;
}

// `markdown` rendered until it comes to an outcome that is not of the
// moment, for up to `patience`: a loaded machine may run a render out of
// time (or the system end it), and, as the node's next view would, the next
// render tries again. Each render ends within kRenderEndsWithin.
ReadmeRender render_past_the_moment(std::string_view markdown, const ReadmeLinkContext& context,
                                    const std::string& name,
                                    std::chrono::seconds patience = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  ReadmeRender render;
  do {
    const auto started = std::chrono::steady_clock::now();
    render = render_readme_bounded(markdown, context);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRenderEndsWithin) << name;
  } while (ends_for_the_moment(render) && std::chrono::steady_clock::now() < give_up);
  return render;
}

// Restores the renderer program the test binary runs with (none) when a test ends.
struct ProgramScope {
  explicit ProgramScope(std::string program) { set_readme_renderer_program(std::move(program)); }
  ~ProgramScope() { set_readme_renderer_program(""); }
};

TEST(ReadmeRenderer, HostileReadmesEndAsPlainTextWithinTheChildsLimits) {
  ProgramScope scope(ORVEL_NODE_BINARY);
  const std::string tables = "its tables would make more than the 100000 cells a page shows";
  const std::string slow = "rendering it takes longer than the 2 seconds a README may take";
  struct Case {
    testing::HostileReadme readme;
    ReadmeRenderEnd end;
    std::string reason;
  };
  const std::vector<testing::HostileReadme> readmes = testing::hostile_readmes(kReadmeMaxBytes);
  ASSERT_EQ(readmes.size(), 6u);
  const Case cases[] = {
      {readmes[0], ReadmeRenderEnd::Checked, tables},
      {readmes[1], ReadmeRenderEnd::Checked, tables},
      {readmes[2], ReadmeRenderEnd::Checked, tables},
      {readmes[3], ReadmeRenderEnd::Checked, "its quotes and lists nest deeper than the 100 levels a page shows"},
      {readmes[4], ReadmeRenderEnd::OverTime, slow},
      {readmes[5], ReadmeRenderEnd::OverTime, slow},
      // Nothing a check before parsing counts, and some 80 MiB of blocks.
      {{"512 KB of quoted paragraphs", "", testing::repeated_to(">a\n\n", kReadmeMaxBytes)},
       ReadmeRenderEnd::OverMemory,
       "rendering it needs more than the 64 MiB of memory a README may use"},
  };
  for (const Case& c : cases) {
    // An outcome of the bytes is what a render comes to once the moment
    // lets it; a README that runs out of time does so whatever the moment.
    std::chrono::seconds patience{c.end == ReadmeRenderEnd::OverTime ? 0 : 30};
#ifdef ORVEL_TEST_UNDER_ASAN
    // Either limit is sound there (below).
    if (c.end == ReadmeRenderEnd::OverMemory) patience = std::chrono::seconds(0);
#endif
    const ReadmeRender render =
        render_past_the_moment(c.readme.markdown, {"o/n", "main", ""}, c.readme.name, patience);
    if (patience.count() > 0 && end_is_lasting(c.end) && ends_for_the_moment(render) &&
        testing::renderer_slower_than_its_limit_now()) {
      GTEST_SKIP() << testing::kRendererTooSlowNow;
    }
    ReadmeRenderEnd end = c.end;
    std::string reason = c.reason;
#ifdef ORVEL_TEST_UNDER_ASAN
    // The sanitizer's allocator is slow enough on a loaded machine that the
    // clock can end the child before its 64 MiB do: either limit is sound.
    if (c.end == ReadmeRenderEnd::OverMemory && render.end == ReadmeRenderEnd::OverTime) {
      end = ReadmeRenderEnd::OverTime;
      reason = slow;
    }
#endif
    EXPECT_EQ(render.end, end) << c.readme.name << ": " << render.html.substr(0, 300);
    EXPECT_EQ(render.reason, reason) << c.readme.name;
    // A limit of the bytes is kept for them; running out of time is the moment's.
    EXPECT_EQ(readme_render_is_lasting(render), end != ReadmeRenderEnd::OverTime) << c.readme.name;
    // The outcome holds its reason, not the README: a few hundred bytes.
    EXPECT_LT(readme_render_bytes(render), size_t{1024}) << c.readme.name;
    const std::string html = readme_render_html(render, c.readme.markdown);
    EXPECT_EQ(html.rfind(kRendererPlainNote + reason +
                             ". Clone the repository to read it formatted.</p><pre class=\"code\">",
                         0),
              0u)
        << c.readme.name << ": " << html.substr(0, 300);
    EXPECT_LT(html.size(), size_t{4} << 20) << c.readme.name;
    // The plain text holds no more than it shows: its string was sized once.
    EXPECT_LE(html.capacity(), html.size() + 16) << c.readme.name;
  }
}

TEST(ReadmeRenderer, AnOrdinaryReadmeRendersAsInThisProcess) {
  ProgramScope scope(ORVEL_NODE_BINARY);
  const std::string md = "# Title\n\n[setup](setup.md) <b>x</b> ![logo](l.png)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  const ReadmeLinkContext context{"o/n", "release/1.0", "docs/guide"};
  const ReadmeRender render = render_past_the_moment(md, context, "ordinary");
  if (ends_for_the_moment(render) && testing::renderer_slower_than_its_limit_now()) {
    GTEST_SKIP() << testing::kRendererTooSlowNow;
  }
  EXPECT_EQ(render.end, ReadmeRenderEnd::Rendered);
  EXPECT_EQ(render.html, render_readme(md, context));
  EXPECT_NE(render.html.find("<a href=\"/r/o/n/blob/release/1.0/docs/guide/setup.md\">setup</a>"),
            std::string::npos)
      << render.html;
  // A README that names nothing renders to nothing, and is no failure.
  EXPECT_EQ(render_past_the_moment("", context, "empty").end, ReadmeRenderEnd::Rendered);
}

TEST(ReadmeRenderer, ARendererThatCannotAnswerCostsOnlyTheFormatting) {
  struct Case {
    const char* name;
    std::string program;
    ReadmeRenderEnd end;
    const char* reason;
  } cases[] = {
      {"no renderer set", "", ReadmeRenderEnd::NoRenderer, "the node could not start its renderer"},
      {"a renderer that does not exist", "/nonexistent/orvel-renderer", ReadmeRenderEnd::NoRenderer,
       "the node could not start its renderer"},
      {"a renderer that ends without a word", "/bin/true", ReadmeRenderEnd::Stopped,
       "the renderer stopped before it was done with it"},
      {"a renderer that fails", "/bin/false", ReadmeRenderEnd::Stopped,
       "the renderer stopped before it was done with it"},
      // cat answers with its input, whose first byte is no answer's kind.
      {"a renderer that answers nonsense", "/bin/cat", ReadmeRenderEnd::Stopped,
       "the renderer stopped before it was done with it"},
  };
  for (const Case& c : cases) {
    ProgramScope scope(c.program);
    const ReadmeRender render = render_readme_bounded("# <script>x</script>\n", {"o/n", "main", ""});
    EXPECT_EQ(render.end, c.end) << c.name;
    EXPECT_EQ(readme_render_html(render, "# <script>x</script>\n"),
              kRendererPlainNote + c.reason +
                  ". Clone the repository to read it formatted.</p><pre class=\"code\"># "
                  "&lt;script&gt;x&lt;/script&gt;\n</pre>")
        << c.name;
    // None of these says anything about the README: a later view tries again.
    EXPECT_FALSE(readme_render_is_lasting(render)) << c.name;
  }
}

TEST(ReadmeRenderer, OnlyTheExactInvocationStartsTheRenderer) {
  const std::string marker(kReadmeRendererArgv0);
  const std::string variable(kReadmeRendererVariable);
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    const char* value;  // the variable's value; null: unset
    bool renderer;
  } cases[] = {
      {"the marker, the variable, no argument", {marker.c_str()}, "1", true},
      {"an argument besides", {marker.c_str(), "--port"}, "1", false},
      {"the node's own name", {"orvel-node"}, "1", false},
      {"the marker without the variable", {marker.c_str()}, nullptr, false},
      {"the variable set to something else", {marker.c_str()}, "yes", false},
  };
  for (const Case& c : cases) {
    if (c.value) ::setenv(variable.c_str(), c.value, 1);
    else ::unsetenv(variable.c_str());
    EXPECT_EQ(is_readme_renderer_invocation(static_cast<int>(c.argv.size()), c.argv.data()), c.renderer) << c.name;
  }
  ::unsetenv(variable.c_str());
}

}  // namespace
}  // namespace orvel
