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

// A ticket is held by every render running and every page waiting for one,
// so at most kReadmeRenderWaiters pages wait.
PermitGate& render_tickets() {
  static PermitGate gate(kReadmeRendersAtOnce + kReadmeRenderWaiters);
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

struct Release {
  PermitGate& gate;
  ~Release() { gate.release(); }
};

}  // namespace

bool readme_render_is_plain(const ReadmeRender& render) { return render.end != ReadmeRenderEnd::Rendered; }

bool readme_render_is_lasting(const ReadmeRender& render) {
  switch (render.end) {
    case ReadmeRenderEnd::Rendered:
    case ReadmeRenderEnd::Checked:
    case ReadmeRenderEnd::OverMemory:
    case ReadmeRenderEnd::TooLarge:
      return true;
    case ReadmeRenderEnd::OverTime:
    case ReadmeRenderEnd::Stopped:
    case ReadmeRenderEnd::Busy:
    case ReadmeRenderEnd::NoRenderer:
      break;
  }
  return false;
}

std::string readme_render_html(const ReadmeRender& render, std::string_view markdown) {
  if (!readme_render_is_plain(render)) return render.html;
  return readme_as_plain_text(markdown, render.reason);
}

ReadmeRender readme_render_ended(ReadmeRenderEnd end) { return ReadmeRender{end, "", plain_reason(end)}; }

size_t readme_render_bytes(const ReadmeRender& render) {
  return sizeof(ReadmeRender) + render.html.capacity() + render.reason.capacity();
}

void set_readme_renderer_program(std::string program) {
  std::lock_guard lock(g_program_mu);
  g_program = std::move(program);
}

uint64_t readme_renderers_started() { return g_started.load(std::memory_order_relaxed); }

ReadmeRender render_readme_bounded(std::string_view markdown, const ReadmeLinkContext& context) {
  const std::string program = renderer_program();
  if (program.empty()) return readme_render_ended(ReadmeRenderEnd::NoRenderer);

  // A page that would wait behind the waiters already there is told at once.
  PermitGate& tickets = render_tickets();
  if (!tickets.try_acquire_until(Clock::now())) return readme_render_ended(ReadmeRenderEnd::Busy);
  const Release ticket{tickets};
  PermitGate& slots = render_slots();
  if (!slots.try_acquire_until(Clock::now() + kReadmeRenderTimeLimit)) {
    return readme_render_ended(ReadmeRenderEnd::Busy);
  }
  const Release slot{slots};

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
  if (!spawned) return readme_render_ended(ReadmeRenderEnd::NoRenderer);
  g_started.fetch_add(1, std::memory_order_relaxed);
  // A child that cannot be read or waited for gave no answer.
  const Result<GitRun, IoError> run =
      finish_git_child(std::move(*spawned), input, GitRunLimits{Clock::now() + kReadmeRenderTimeLimit, kAnswerCap});
  if (!run) return readme_render_ended(ReadmeRenderEnd::Stopped);
  if (run->timed_out) return readme_render_ended(ReadmeRenderEnd::OverTime);
  if (run->too_large) return readme_render_ended(ReadmeRenderEnd::TooLarge);
  if (run->exit_code == kReadmeRendererOverMemory) return readme_render_ended(ReadmeRenderEnd::OverMemory);
  if (run->exit_code != 0 || run->out.empty()) return readme_render_ended(ReadmeRenderEnd::Stopped);
  const std::string_view body = std::string_view(run->out).substr(1);
  switch (run->out[0]) {
    case 'H':
      // A string of its own, exactly as long as the HTML: what a cache
      // charges for it is what it holds.
      return ReadmeRender{ReadmeRenderEnd::Rendered, std::string(body), ""};
    case 'T':
      // The reasons are the renderer's own few words; a child that says
      // more, or markup, is not believed.
      if (body.size() > kReasonCap) return readme_render_ended(ReadmeRenderEnd::Stopped);
      return ReadmeRender{ReadmeRenderEnd::Checked, "", escape_html(body)};
    default:
      return readme_render_ended(ReadmeRenderEnd::Stopped);
  }
}

}  // namespace orvel
