// The renderer child's side of readme_renderer.h: its limits, its
// allocator and the exchange on its standard streams. Everything here runs
// in a process of its own that does one render and ends, so it may end
// itself with _exit at any point.
#include <cmark-gfm.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "node/readme/readme_renderer.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_README_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEL_README_ASAN 1
#endif
#endif

namespace orvel {
namespace {

// What cmark holds now, counted in the sizes the C allocator hands out. The
// child renders on one thread.
size_t g_cmark_bytes = 0;

[[noreturn]] void over_budget() { ::_exit(kReadmeRendererOverMemory); }

// Charges a block of `size` usable bytes, or ends the child past the budget.
void charge(size_t size) {
  if (size > kReadmeRenderMemoryBytes - std::min(g_cmark_bytes, kReadmeRenderMemoryBytes)) over_budget();
  g_cmark_bytes += size;
}
void refund(size_t size) { g_cmark_bytes -= std::min(size, g_cmark_bytes); }

void* counting_calloc(size_t count, size_t size) {
  if (size != 0 && count > kReadmeRenderMemoryBytes / size) over_budget();
  charge(count * size);  // before asking: a request past the budget is never made
  void* p = std::calloc(count, size);
  if (p == nullptr) over_budget();
  refund(count * size);
  charge(malloc_usable_size(p));
  return p;
}

void* counting_realloc(void* old, size_t size) {
  const size_t old_size = old != nullptr ? malloc_usable_size(old) : 0;
  if (size > old_size) charge(size - old_size);
  void* p = std::realloc(old, size);
  if (p == nullptr && size != 0) over_budget();
  if (size > old_size) refund(size - old_size);
  refund(old_size);
  if (p != nullptr) charge(malloc_usable_size(p));
  return p;
}

void counting_free(void* p) {
  if (p == nullptr) return;
  refund(malloc_usable_size(p));
  std::free(p);
}

// The fences around everything else the child does: no core file, no file
// written, a CPU-time limit behind the node's wall-time limit, and outside
// sanitizer builds (whose shadow memory reserves terabytes of address
// space) an address-space limit.
void set_limits() {
  auto set = [](int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    (void)::setrlimit(resource, &limit);
  };
  set(RLIMIT_CORE, 0, 0);
  set(RLIMIT_FSIZE, 0, 0);
  const auto seconds = static_cast<rlim_t>(
      std::chrono::duration_cast<std::chrono::seconds>(kReadmeRenderTimeLimit).count());
  set(RLIMIT_CPU, seconds + 1, seconds + 2);
#ifndef ORVEL_README_ASAN
  set(RLIMIT_AS, kReadmeRendererAddressSpace, kReadmeRendererAddressSpace);
#endif
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Takes the text up to the next NUL off the front of `input`.
bool take_field(std::string_view& input, std::string_view& field) {
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return false;
  field = input.substr(0, nul);
  input.remove_prefix(nul + 1);
  return true;
}

}  // namespace

bool is_readme_renderer_invocation(int argc, const char* const* argv) {
  if (argc != 1 || argv == nullptr || argv[0] == nullptr || argv[0] != kReadmeRendererArgv0) return false;
  const char* flag = std::getenv(std::string(kReadmeRendererVariable).c_str());
  return flag != nullptr && std::string_view(flag) == "1";
}

int run_readme_renderer() {
  set_limits();
  // Every allocation of cmark, its extensions included, goes through its
  // default allocator; from here on that is the counting one.
  cmark_mem* cmark_allocator = cmark_get_default_mem_allocator();
  cmark_allocator->calloc = counting_calloc;
  cmark_allocator->realloc = counting_realloc;
  cmark_allocator->free = counting_free;

  // The node writes a README of at most a few hundred KB; anything near the
  // budget is not what it sends.
  std::string input;
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 2;
    if (r == 0) break;
    input.append(buf, static_cast<size_t>(r));
    if (input.size() > kReadmeRenderMemoryBytes) return 2;
  }
  std::string_view rest = input;
  ReadmeLinkContext context;
  if (!take_field(rest, context.repository) || !take_field(rest, context.revision) ||
      !take_field(rest, context.directory)) {
    return 2;
  }
  Result<std::string, std::string> html = render_readme_html(rest, context);
  std::string answer = html ? "H" : "T";
  answer += html ? *html : html.error();
  return write_all(STDOUT_FILENO, answer) ? 0 : 2;
}

}  // namespace orvel
