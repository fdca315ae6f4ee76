// README rendering with a bound no README can walk around: every render
// runs in a child process under hard memory and time limits, and a README
// that hits one is shown as plain text under a note saying why.
//
// A README is anyone's push, and the Markdown parser's memory and time are
// not linear in what it reads (a 40 KB table makes 50 million cells, 512 KB
// of unclosed "a<?" takes most of a minute). Checks of the source before
// parsing (readme.h) name the common cases, but only the limits here hold
// whatever the bytes:
//   - memory: the child replaces cmark's allocator with a counting one that
//     ends the child once cmark holds kReadmeRenderMemoryBytes; outside
//     sanitizer builds an address-space limit (kReadmeRendererAddressSpace)
//     fences everything else the child allocates;
//   - time: the node kills the child kReadmeRenderTimeLimit after starting
//     it; a CPU-time limit in the child is a second fence;
//   - output: the node reads at most kReadmeMaxHtmlBytes plus a little;
//   - number: at most kReadmeRendersAtOnce children run at once, so the
//     node and its renderers stay within a few hundred MiB.
// A crash, a limit or an unreadable answer costs the page its formatting,
// never the node. Callers keep the result by blob (browse_caches.h), so a
// README costs one render however many views ask for it.
//
// The child is the node's own executable (/proc/self/exe, so an upgrade of
// the file on disk does not change what runs) started with argv[0]
// kReadmeRendererArgv0 and kReadmeRendererVariable=1 in its environment,
// and no other argument; node_main checks for exactly that before it reads
// any option, so the renderer is never a command-line option and a user's
// arguments never reach it. A separate executable would do the same at the
// price of a second file to install beside the node and keep in step with it.
//
// The exchange, one render per child:
//   standard input:   <repository> NUL <revision> NUL <directory> NUL <markdown to the end>
//   standard output:  'H' and the HTML, or 'T' and the reason the README is
//                     shown as plain text (a check of readme.h)
//   exit status:      0 after an answer; kReadmeRendererOverMemory when cmark
//                     asked for more than its budget; 2 for input it cannot read
//   "o/n\0main\0docs\0# Hi\n"  ->  "H<h1>Hi</h1>\n"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "node/readme/readme.h"

namespace orvel {

// How long one render may take, from the start of its child.
inline constexpr std::chrono::milliseconds kReadmeRenderTimeLimit{2'000};
// What cmark may hold at once in one render. 500 KB of prose, lists, code
// and links holds some 20 MiB, a 500 KB table some 35 MiB; a README that
// opens a block every few bytes for 500 KB passes it.
inline constexpr size_t kReadmeRenderMemoryBytes = size_t{64} << 20;
// The child's whole address space, outside sanitizer builds: the budget,
// the program and its libraries (some 20 MiB), the README and its HTML.
inline constexpr size_t kReadmeRendererAddressSpace = size_t{256} << 20;
// Renders running at once in the node; a page that finds none free within
// kReadmeRenderTimeLimit shows its README as plain text (and keeps nothing).
inline constexpr size_t kReadmeRendersAtOnce = 2;

inline constexpr std::string_view kReadmeRendererArgv0 = "orvel-readme-renderer";
inline constexpr std::string_view kReadmeRendererVariable = "ORVEL_README_RENDERER";
inline constexpr int kReadmeRendererOverMemory = 3;

// How a render ended.
enum class ReadmeRenderEnd : uint8_t {
  Rendered,    // the README's HTML
  Checked,     // a check of readme.h: plain text with its reason
  OverMemory,  // the child passed its memory budget
  OverTime,    // the child ran past kReadmeRenderTimeLimit and was killed
  TooLarge,    // the child wrote more HTML than a page reads
  Stopped,     // the child ended without an answer (a crash, a limit of the system)
  Busy,        // no render could start in time
  NoRenderer,  // the renderer could not be started
};

struct ReadmeRender {
  std::string html;  // what the page shows: the HTML, or the plain text under its note
  ReadmeRenderEnd end = ReadmeRenderEnd::Rendered;
};

// Whether the result is the same for this README in every directory and at
// every revision (plain text names no link), and whether it may be kept at
// all (Busy and NoRenderer say nothing about the README).
bool readme_render_is_plain(const ReadmeRender& render);
bool readme_render_is_keepable(const ReadmeRender& render);

// The program the renderer child runs; the node sets "/proc/self/exe" at
// start-up, tests the built node. Until it is set every README is shown as
// plain text (NoRenderer).
void set_readme_renderer_program(std::string program);

// `markdown` rendered by a child under the limits above. Never fails: every
// failure is plain text under a note. Any thread may call.
ReadmeRender render_readme_bounded(std::string_view markdown, const ReadmeLinkContext& context);

// How many renderer children this process has started: tests see through
// it how many renders the views they make cost.
uint64_t readme_renderers_started();

// The child's side. True when this process was started as the renderer
// (argv[0], the variable and no argument, as above).
bool is_readme_renderer_invocation(int argc, const char* const* argv);
// Sets the child's limits, reads the exchange's input from standard input,
// writes its answer and returns the exit status.
int run_readme_renderer();

}  // namespace orvel
