// HookRuntime: what the webhook thread reaches outside itself, so a test can
// answer for the resolver, the pauses, the log or the file system.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/file_system.h"
#include "node/hooks/hook_target.h"

namespace orvel {

// The pauses between delivery attempts.
class HookPauser {
 public:
  virtual ~HookPauser() = default;
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// Sleeps the calling thread; lives for the whole process.
std::shared_ptr<HookPauser> real_hook_pauser();

// Writes one line to stderr.
void log_hook_line_to_stderr(const std::string& line);

struct HookRuntime {
  // Must outlive the delivery thread.
  FileSystem* fs = &real_file_system();
  std::shared_ptr<HookResolver> resolver = system_hook_resolver();
  std::shared_ptr<HookPauser> pauser = real_hook_pauser();
  // The operator's log: one call per line, without its line feed.
  std::function<void(const std::string&)> log = log_hook_line_to_stderr;
  // Found through PATH when it holds no slash.
  std::string curl_program = "curl";
  // How long one attempt's curl may run before the node stops it: curl's own
  // --max-time of 10 s and a margin for its start and exit.
  std::chrono::milliseconds curl_time_limit{15'000};
  // How a reload names the fault of a subscriptions file that does not
  // read (the start's own refusal); unset, the parser's message.
  std::function<std::string(std::string)> name_fault;
  // Called last on the delivery thread, after it released its state.
  std::function<void()> on_thread_end;
};

}  // namespace orvel
