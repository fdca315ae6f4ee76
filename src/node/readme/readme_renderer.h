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
// never the node. Callers keep the outcome by blob (browse_caches.h), so a
// README costs one render however many views ask for it; only an outcome
// that belongs to the bytes is kept (readme_render_is_lasting).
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
// kReadmeRenderTimeLimit shows its README as plain text (Busy).
inline constexpr size_t kReadmeRendersAtOnce = 2;
// Pages that may wait for one of them. A page past these shows its README as
// plain text at once (Busy): a crowd of views of different READMEs then
// holds a few of the node's page slots for seconds, not all of them.
inline constexpr size_t kReadmeRenderWaiters = 2;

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

// What a render came to: the README's HTML, or why it is shown as plain
// text. The plain text itself is not part of it: it is the README's bytes,
// escaped again for each view (readme_render_html), so an outcome kept for
// a 500 KB README costs a few hundred bytes rather than a MB of HTML.
struct ReadmeRender {
  ReadmeRenderEnd end = ReadmeRenderEnd::Rendered;
  std::string html;    // Rendered: the README's HTML; otherwise empty
  std::string reason;  // otherwise: why, as HTML (the words after "shown as plain text: ")
};

// Whether the README is shown as plain text.
bool readme_render_is_plain(const ReadmeRender& render);
// Whether the outcome belongs to the README's bytes, and so may be kept for
// them: Rendered, Checked, OverMemory and TooLarge come out the same for the
// same bytes whenever they are rendered. OverTime, Stopped, Busy and
// NoRenderer say something about the moment (a loaded core, the system
// ending the child, other renders, a renderer that would not start): a
// later view tries again.
bool readme_render_is_lasting(const ReadmeRender& render);
// The HTML a page shows for `markdown` rendered as `render`: its HTML, or
// the README as plain text under the note saying why (readme_as_plain_text).
std::string readme_render_html(const ReadmeRender& render, std::string_view markdown);
// The outcome `end` (not Rendered or Checked) with its reason.
ReadmeRender readme_render_ended(ReadmeRenderEnd end);
// What a kept outcome costs: the bytes its strings hold.
size_t readme_render_bytes(const ReadmeRender& render);

// The program the renderer child runs; the node sets "/proc/self/exe" at
// start-up, tests the built node. Until it is set every README is shown as
// plain text (NoRenderer).
void set_readme_renderer_program(std::string program);

// `markdown` rendered by a child under the limits above. Never fails: every
// failure is an outcome shown as plain text. Any thread may call; it waits
// for a render slot as kReadmeRendersAtOnce and kReadmeRenderWaiters say.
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
