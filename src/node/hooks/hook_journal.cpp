#include "node/hooks/hook_journal.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace orvel {

std::string parent_directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void append_hook_journal(const std::string& path, const nlohmann::json& record, const HookRuntime& runtime) {
  FileSystem& fs = *runtime.fs;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) (void)create_dirs(fs, path.substr(0, slash), 0777);
  std::string line = json_text(record);
  line.push_back('\n');
  auto report = [&](const IoError& e) { runtime.log("webhooks: could not write " + path + ": " + e.text()); };
  Result<FileHandle, IoError> file = fs.open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file) return report(file.error());
  // A journal made by an earlier build may be wider open; one this process
  // may not change is still written to.
  (void)fs.fchmod(file->fd(), 0600);
  if (Status<IoError> s = write_all(fs, file->fd(), line); !s) return report(s.error());
  if (Status<IoError> s = file->close(); !s) return report(s.error());
}

}  // namespace orvel
