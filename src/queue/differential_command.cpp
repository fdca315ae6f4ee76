/*
 * Turns the bytes of a JSON command file into a checked DifferentialCommand and builds the
 * environment a job starts with. Parsing has two stages: read_any first builds a complete nlohmann
 * tree through the project's own reader, then parse_differential_command picks the known keys out
 * of it and stops at the first broken rule. The checks for arguments, environment names and
 * cargo's output directory are free functions that hand back the error text, and nothing is
 * remembered between calls.
 */
#include "queue/differential_command.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/io_error.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "oplog/content_hash.h"

namespace orvel {

namespace {

// Calls itself for nested arrays and objects, choosing the branch from the peeked byte. An error
// at any depth is passed straight up, and out may then be only partly filled.
orvel::json::Status read_any(orvel::json::Reader& r, nlohmann::json& out) {
  namespace j = orvel::json;
  std::optional<uint8_t> peek = r.peek_token();
  if (!peek) return Err(r.error_at_peek(j::msg::kEofValue));
  switch (*peek) {
    case '{':
      out = nlohmann::json::object();
      return j::walk_object(
          r,
          [&out](j::Reader& rr, std::string_view key) -> j::Status {
            std::string name(key);
            if (j::Status s = rr.object_colon(); !s) return s;
            nlohmann::json value;
            if (j::Status s = read_any(rr, value); !s) return s;
            // Assignment rather than insertion lets a repeated key overwrite: {"a":1,"a":2} leaves
            // a at 2.
            out[name] = std::move(value);
            return Ok{};
          },
          []() -> j::Status { return Ok{}; });
    case '[':
      out = nlohmann::json::array();
      return j::walk_array(
          r, SIZE_MAX,
          [&out](j::Reader& rr, size_t) -> j::Status {
            nlohmann::json value;
            if (j::Status s = read_any(rr, value); !s) return s;
            out.push_back(std::move(value));
            return Ok{};
          },
          [](size_t) -> j::Status { return Ok{}; });
    case '"': {
      Result<std::string_view, j::Error> s = r.parse_string();
      if (!s) return Err(std::move(s.error()));
      out = std::string(*s);
      return Ok{};
    }
    case 't':
    case 'f': {
      Result<bool, j::Error> b = r.read_bool();
      if (!b) return Err(std::move(b.error()));
      out = *b;
      return Ok{};
    }
    case 'n': {
      Result<bool, j::Error> n = r.read_null_if_present();
      if (!n) return Err(std::move(n.error()));
      out = nullptr;
      return Ok{};
    }
    default:
      if (*peek == '-' || (*peek >= '0' && *peek <= '9')) {
        Result<j::Number, j::Error> n = r.parse_number();
        if (!n) return Err(std::move(n.error()));
        // The kind survives as the stored number type, and the later is_number_unsigned checks
        // depend on it: -1 is stored as signed, so it fails as a timeout.
        switch (n->kind) {
          case j::Number::Kind::Unsigned: out = n->u; break;
          case j::Number::Kind::Negative: out = n->i; break;
          case j::Number::Kind::Float: out = n->f; break;
        }
        return Ok{};
      }
      return Err(r.error_at_peek(j::msg::kExpectedValue));
  }
}

// The result points into object, so it is usable only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Works on the text alone, part by part: a/../b is refused for its middle part, while ./out and
// a//b pass.
bool target_dir_value_stays_inside(std::string_view value) {
  if (value.empty() || value.front() == '/') return false;
  while (!value.empty()) {
    size_t slash = value.find('/');
    std::string_view part = value.substr(0, slash);
    if (part == "..") return false;
    // Drops the part with its slash, or everything left when no slash follows, which ends the
    // loop: out/x becomes x, then empty.
    value.remove_prefix(slash == std::string_view::npos ? value.size() : slash + 1);
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>, std::string> parse_command_args(const nlohmann::json& elements) {
  std::vector<std::string> out;
  for (const nlohmann::json& e : elements) {
    if (!e.is_string()) return Err(std::string(kCommandArgsStrings));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Status<std::string> check_env_name(const std::string& name, const nlohmann::json& value) {
  // The environment holds name=value texts ended by NUL, so either character would change where
  // the name ends.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
    return Err(std::string(kCommandEnvNames));
  if (!value.is_string()) return Err(std::string(kCommandEnvValues));
  return Ok{};
}

bool is_cargo_program(std::string_view program) {
  while (!program.empty() && program.back() == '/') program.remove_suffix(1);
  if (program.empty()) return false;  // the root
  size_t slash = program.rfind('/');
  std::string_view last = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (last == "." || last == ".." || !utf8_valid(last)) return false;
  size_t dot = last.rfind('.');
  // /usr/bin/cargo.exe/ gives the component cargo.exe and the stem cargo, a match; cargo.1.exe
  // gives cargo.1 and .cargo stays whole, so neither matches.
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot);
  return stem == "cargo";
}

Status<std::string> check_cargo_target_dir(std::string_view program, const std::vector<std::string>& args) {
  if (!is_cargo_program(program)) return Ok{};
  constexpr std::string_view kOption = "--target-dir";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::string_view> value;
    if (a == kOption) {
      // Refusing a trailing option that has no value also keeps the ++i below within args.
      if (i + 1 >= args.size()) return Err(std::string(kCargoTargetDir));
      value = args[++i];  // the value is cargo's, not another option
    } else if (a.size() > kOption.size() && a.substr(0, kOption.size()) == kOption && a[kOption.size()] == '=') {
      // --target-dir=out yields out, and --target-dir= yields an empty value, which is refused
      // below. A longer name such as --target-dirs takes neither branch, because the next byte
      // must be '='.
      value = a.substr(kOption.size() + 1);
    }
    if (value && !target_dir_value_stays_inside(*value)) return Err(std::string(kCargoTargetDir));
  }
  return Ok{};
}

Result<DifferentialCommand, std::string> parse_differential_command(std::string_view bytes) {
  nlohmann::json root;
  {
    orvel::json::Reader r(bytes);
    orvel::json::Status s = read_any(r, root);
    if (s) s = r.end();
    // Rendered inside this block because the text comes from the reader, which ends with it.
    if (!s) return Err("parse differential command: " + r.render(s.error()));
  }
  DifferentialCommand cmd;
  // A root of another type cannot hold the version, so it shares that error text.
  if (!root.is_object()) return Err(std::string(kCommandNeedsFormatVersion));
  const nlohmann::json* version = member(root, "format_version");
  if (!version || !version->is_number_unsigned() || version->get<uint64_t>() != 1)
    return Err(std::string(kCommandNeedsFormatVersion));

  const nlohmann::json* program = member(root, "program");
  if (!program || !program->is_string() || program->get_ref<const std::string&>().empty())
    return Err(std::string(kCommandNeedsProgram));
  cmd.program = program->get<std::string>();

  const nlohmann::json* args = member(root, "args");
  if (!args || !args->is_array()) return Err(std::string(kCommandArgsArray));
  Result<std::vector<std::string>, std::string> parsed_args = parse_command_args(*args);
  if (!parsed_args) return Err(std::move(parsed_args.error()));
  cmd.args = std::move(*parsed_args);

  const nlohmann::json* env = member(root, "env");
  if (env && !env->is_null()) {
    if (!env->is_object()) return Err(std::string(kCommandEnvObject));
    std::vector<std::pair<std::string, std::string>> entries;
    // With several bad entries the smallest name decides the error, not the first in the file.
    for (auto it = env->begin(); it != env->end(); ++it) {  // names in byte order
      if (Status<std::string> s = check_env_name(it.key(), it.value()); !s) return Err(std::move(s.error()));
      entries.emplace_back(it.key(), it.value().get<std::string>());
    }
    sort_by_leading_text(entries);
    for (auto& [name, value] : entries) cmd.env.emplace(std::move(name), std::move(value));
  }

  const nlohmann::json* timeout = member(root, "timeout_seconds");
  if (timeout && !timeout->is_null()) {
    if (!timeout->is_number_unsigned() || timeout->get<uint64_t>() == 0) return Err(std::string(kCommandTimeout));
    cmd.timeout_seconds = timeout->get<uint64_t>();
  }

  // Runs last, so a bad timeout is reported before a bad target directory.
  if (Status<std::string> s = check_cargo_target_dir(cmd.program, cmd.args); !s) return Err(std::move(s.error()));
  // Hashes the raw bytes, not the parsed values: a changed space or ignored key gives another
  // digest.
  cmd.digest = digest_text(blake3_content_hash(bytes));
  return cmd;
}

Result<DifferentialCommand, std::string> read_differential_command(const std::string& path) {
  Result<std::string, IoError> bytes = read_file_bytes(path);
  if (!bytes) return Err("read differential command: " + bytes.error().text());
  return parse_differential_command(*bytes);
}

std::optional<std::string> node_env_lookup(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty stay distinct: a variable set to nothing returns an empty string, not nullopt.
  if (!v) return std::nullopt;
  return std::string(v);
}

JobEnv job_base_env(const JobEnv& command_env, const EnvLookup& node_env) {
  JobEnv out;
  for (const char* name : {"PATH", "TMPDIR"}) {
    std::optional<std::string> v = node_env(name);
    // A value that is not UTF-8 is left out as if unset, without an error.
    if (v && utf8_valid(*v)) out[name] = std::move(*v);
  }
  // Must follow the node's values, since assignment is what lets the command's own PATH win.
  for (const auto& [name, value] : command_env) out[name] = value;
  return out;
}

}  // namespace orvel
