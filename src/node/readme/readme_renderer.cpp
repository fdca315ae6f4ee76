#include "node/readme/readme_renderer.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "common/permit_gate.h"
#include "node/pages/page_shell.h"
#include "node/repos/git_child.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;

// What the node reads of one answer: the largest HTML a README renders to,
// its kind byte, and room for the renderer's own markup around the estimate.
constexpr size_t kAnswerCap = kReadmeMaxHtmlBytes + (size_t{64} << 10);

// The longest reason a check of the renderer gives, with room to spare.
constexpr size_t kReasonCap = 512;

std::atomic<uint64_t> g_started{0};

// "renderer program": guards g_program.
std::mutex g_program_mu;
std::string g_program;

std::string renderer_program() {
  std::lock_guard lock(g_program_mu);
  return g_program;
}

PermitGate& render_slots() {
  static PermitGate gate(kReadmeRendersAtOnce);
  return gate;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

// Why a README that ended this way is shown as plain text.
std::string plain_reason(ReadmeRenderEnd end) {
  switch (end) {
    case ReadmeRenderEnd::OverMemory:
      return "rendering it needs more than the " + std::to_string(kReadmeRenderMemoryBytes >> 20) +
             " MiB of memory a README may use";
    case ReadmeRenderEnd::OverTime:
      return "rendering it takes longer than the " + seconds_text(kReadmeRenderTimeLimit) + " a README may take";
    case ReadmeRenderEnd::TooLarge:
      return "rendered, it would pass the " + std::to_string(kReadmeMaxHtmlBytes >> 20) + " MiB of HTML a page shows";
    case ReadmeRenderEnd::Stopped:
      return "the renderer stopped before it was done with it";
    case ReadmeRenderEnd::Busy:
      return "the node is busy rendering other READMEs; reload the page in a moment";
    case ReadmeRenderEnd::NoRenderer:
      return "the node could not start its renderer";
    case ReadmeRenderEnd::Rendered:
    case ReadmeRenderEnd::Checked:
      break;
  }
  return "";
}

ReadmeRender plain(std::string_view markdown, ReadmeRenderEnd end) {
  return ReadmeRender{readme_as_plain_text(markdown, plain_reason(end)), end};
}

}  // namespace

bool readme_render_is_plain(const ReadmeRender& render) { return render.end != ReadmeRenderEnd::Rendered; }

bool readme_render_is_keepable(const ReadmeRender& render) {
  return render.end != ReadmeRenderEnd::Busy && render.end != ReadmeRenderEnd::NoRenderer;
}

void set_readme_renderer_program(std::string program) {
  std::lock_guard lock(g_program_mu);
  g_program = std::move(program);
}

uint64_t readme_renderers_started() { return g_started.load(std::memory_order_relaxed); }

ReadmeRender render_readme_bounded(std::string_view markdown, const ReadmeLinkContext& context) {
  const std::string program = renderer_program();
  if (program.empty()) return plain(markdown, ReadmeRenderEnd::NoRenderer);

  PermitGate& slots = render_slots();
  if (!slots.try_acquire_until(Clock::now() + kReadmeRenderTimeLimit)) return plain(markdown, ReadmeRenderEnd::Busy);
  struct Release {
    PermitGate& gate;
    ~Release() { gate.release(); }
  } release{slots};

  std::string input;
  input.reserve(context.repository.size() + context.revision.size() + context.directory.size() + 3 + markdown.size());
  for (std::string_view part : {context.repository, context.revision, context.directory}) {
    input += part;
    input += '\0';
  }
  input += markdown;

  GitCommand command;
  command.program = program;
  command.argv0 = std::string(kReadmeRendererArgv0);
  command.env = {{std::string(kReadmeRendererVariable), "1"}};
  command.in = ChildStream::Capture;
  command.out = ChildStream::Capture;
  // What the child says on standard error (a sanitizer's report) belongs in
  // the node's own log.
  command.err = ChildStream::Inherit;
  Result<GitChild, IoError> spawned = spawn_git_child(command);
  if (!spawned) return plain(markdown, ReadmeRenderEnd::NoRenderer);
  g_started.fetch_add(1, std::memory_order_relaxed);
  // A child that cannot be read or waited for gave no answer.
  const Result<GitRun, IoError> run =
      finish_git_child(std::move(*spawned), input, GitRunLimits{Clock::now() + kReadmeRenderTimeLimit, kAnswerCap});
  if (!run) return plain(markdown, ReadmeRenderEnd::Stopped);
  if (run->timed_out) return plain(markdown, ReadmeRenderEnd::OverTime);
  if (run->too_large) return plain(markdown, ReadmeRenderEnd::TooLarge);
  if (run->exit_code == kReadmeRendererOverMemory) return plain(markdown, ReadmeRenderEnd::OverMemory);
  if (run->exit_code != 0 || run->out.empty()) return plain(markdown, ReadmeRenderEnd::Stopped);
  const std::string_view body = std::string_view(run->out).substr(1);
  switch (run->out[0]) {
    case 'H':
      return ReadmeRender{std::string(body), ReadmeRenderEnd::Rendered};
    case 'T':
      // The reasons are the renderer's own few words; a child that says
      // more, or markup, is not believed.
      if (body.size() > kReasonCap) return plain(markdown, ReadmeRenderEnd::Stopped);
      return ReadmeRender{readme_as_plain_text(markdown, escape_html(body)), ReadmeRenderEnd::Checked};
    default:
      return plain(markdown, ReadmeRenderEnd::Stopped);
  }
}

}  // namespace orvel
