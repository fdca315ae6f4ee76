// The CI command file (given by --ci-command) and the environment of a job.
//
// One JSON object, read once at start-up:
//   {"format_version":1,"program":"make","args":["check"],
//    "env":{"LANG":"C"},"timeout_seconds":900}
// `format_version` (the integer 1), `program` (a non-empty string) and `args`
// (an array of strings, may be empty) are required; `env` (an object of
// string values whose names are non-empty and free of '=' and NUL) and
// `timeout_seconds` (an integer from 1 to 18446744073709551615) may be absent
// or null. Other keys are ignored; a key given twice counts with its last
// value. Checks run in the order of the keys above, the first failure is the
// result, and its text is one of the k... constants below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "queue/differential_job.h"

namespace orvel {

inline constexpr std::string_view kCommandNeedsFormatVersion = "differential command needs format_version 1";
inline constexpr std::string_view kCommandNeedsProgram = "differential command needs a non-empty program";
inline constexpr std::string_view kCommandArgsArray = "differential command args must be an array";
inline constexpr std::string_view kCommandArgsStrings = "differential command arguments must be strings";
inline constexpr std::string_view kCommandEnvObject = "differential command env must be an object";
inline constexpr std::string_view kCommandEnvNames =
    "differential command env names must be non-empty and free of = and NUL";
inline constexpr std::string_view kCommandEnvValues = "differential command env values must be strings";
inline constexpr std::string_view kCommandTimeout = "differential command timeout_seconds must be a positive integer";
inline constexpr std::string_view kCargoTargetDir = "cargo target directory must stay inside each revision worktree";

struct DifferentialCommand {
  std::string program;  // a path, or a name looked up on the job's PATH
  std::vector<std::string> args;
  JobEnv env;  // the file's entries, ordered by name
  std::optional<uint64_t> timeout_seconds;
  std::string digest;  // digest text of BLAKE3 of the file's bytes as read

  bool operator==(const DifferentialCommand&) const = default;
};

// Reads and checks the file; the error is the text the node stops with:
// "read differential command: {}", "parse differential command: {}" or one of
// the texts above.
Result<DifferentialCommand, std::string> read_differential_command(const std::string& path);
// The same checks over bytes already read.
Result<DifferentialCommand, std::string> parse_differential_command(std::string_view bytes);

// The argument texts, or kCommandArgsStrings for the first that is not a string.
Result<std::vector<std::string>, std::string> parse_command_args(const nlohmann::json& elements);
// One `env` entry: the name, then the value.
Status<std::string> check_env_name(const std::string& name, const nlohmann::json& value);

// Whether `program` is cargo for the output-directory rule: its last path
// component (trailing '/' ignored), cut before its last '.' unless that is its
// first character, is exactly "cargo"; a last component that is a root, "."
// or "..", or is not UTF-8, is exempt.
bool is_cargo_program(std::string_view program);
// For cargo, every --target-dir value among `args` must be a relative path of
// plain names and "." only; kCargoTargetDir otherwise.
Status<std::string> check_cargo_target_dir(std::string_view program, const std::vector<std::string>& args);

// The node's environment as a lookup (getenv by default).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> node_env_lookup(const char* name);

// The complete environment of a job: the node's PATH and TMPDIR when set and
// valid UTF-8, then every entry of the command's `env` (replacing those).
// Nothing else of the node's environment reaches a job; in particular not its
// HOME: a job whose command sets no HOME gets a fresh empty one from the
// executor.
JobEnv job_base_env(const JobEnv& command_env, const EnvLookup& node_env = node_env_lookup);

// Sorts in place, stably, by the leading text in ascending byte order (a
// prefix sorts first). An insertion sort, for short lists.
template <class T>
void sort_by_leading_text(std::vector<std::pair<std::string, T>>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = i; j > 0 && std::string_view(items[j].first) < std::string_view(items[j - 1].first); --j)
      std::swap(items[j], items[j - 1]);
  }
}

}  // namespace orvel
