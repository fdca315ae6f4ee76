/*
 * Turns a bare repository into a workspace by running git and cp as child processes.
 * materialize_checkout drives the sequence, and the first failing step ends it with that step's
 * text. Its git commands go through run_git_quiet, and those that could set off automatic upkeep
 * pass through run_git_maintenance_off on the way there. The order matters: the template must
 * stand at the commit before it is copied, and origin is rewritten in the copy alone, so the
 * template goes on fetching from the bare repository.
 */
#include "node/workspaces/checkout.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/tree_git.h"
#include "common/utf8.h"
#include "node/repos/git_child.h"
#include "node/workspaces/workspace_paths.h"

extern char** environ;

namespace orvel {
namespace {

std::string lossy_text(std::string bytes) { return utf8_lossy(bytes); }

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

std::string quoted_arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // Unsigned, so bytes from 0x80 up do not compare below 0x20; they pass through unchanged,
    // which keeps UTF-8 text readable in the message.
    for (unsigned char c : args[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            static const char* digits = "0123456789abcdef";
            out += "\\u{";
            if (c >= 16) out += digits[c >> 4];
            out += digits[c & 15];
            out += '}';
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// The shared tree arguments go before the caller's because git accepts its global options only
// ahead of the subcommand. Both streams come back through lossy_text, so output that is not valid
// UTF-8 is not returned byte for byte.
Result<std::string, std::string> run_git_quiet(const std::vector<std::string>& args,
                                               const std::optional<std::filesystem::path>& cwd) {
  GitCommand command;
  command.args.assign(kTreeGitArguments.begin(), kTreeGitArguments.end());
  command.args.insert(command.args.end(), args.begin(), args.end());
  for (const auto& [name, value] : kTreeGitEnvironment) command.env.emplace_back(name, value);
  if (cwd) command.cwd = cwd->string();
  command.in = ChildStream::Discard;
  command.out = ChildStream::Capture;
  command.err = ChildStream::Capture;
  Result<GitRun, IoError> run = run_git_child(command);
  if (!run) return Err("spawn git: " + run.error().text());
  if (run->exit_code != 0) return Err("git " + quoted_arg_list(args) + ": " + lossy_text(std::move(run->err)));
  return lossy_text(std::move(run->out));
}

std::vector<std::string> maintenance_off_args(const std::vector<std::string>& args) {
  std::vector<std::string> out = {"-c", "gc.auto=0", "-c", "maintenance.auto=false"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The four added options are part of what run_git_quiet sees as its arguments, so a failure text
// from here names them ahead of the subcommand.
Result<std::string, std::string> run_git_maintenance_off(const std::vector<std::string>& args,
                                                         const std::optional<std::filesystem::path>& cwd) {
  return run_git_quiet(maintenance_off_args(args), cwd);
}

// For checkouts/team/site this gives checkouts/team/.site.clone. Sharing the parent directory lets
// clone_template finish with a plain rename instead of a copy.
std::filesystem::path template_clone_place(const std::filesystem::path& template_) {
  return template_.parent_path() / ("." + template_.filename().string() + ".clone");
}

bool has_git_lock_file(const std::filesystem::path& git_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(git_dir, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // Packs and loose objects are written under temporary names, reflogs
    // are appended to in place: git takes no lock file below either.
    if (it.depth() == 0 && (path.filename() == "objects" || path.filename() == "logs")) {
      // Stops the descent into this directory only. The depth test limits it to the top level, so
      // a branch directory such as refs/heads/logs is still searched.
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = path.filename().string();
    if (name.size() > 5 && name.ends_with(".lock")) return true;
  }
  return false;
}

namespace {

// Clones the bare repository into the template's place: into its clone place
// first, then renamed whole. The text of the failing step.
Status<std::string> clone_template(const CheckoutPlaces& places) {
  const std::filesystem::path staging = template_clone_place(places.template_);
  remove_quietly(staging);  // a clone a killed node cut
  // The options are given twice for different reach: those before the subcommand apply to this
  // run, those after clone are stored in the new repository's configuration. -n leaves the working
  // tree empty until materialize_checkout checks out the commit.
  auto cloned = run_git_maintenance_off({"clone", "-q", "-n", "-c", "gc.auto=0", "-c", "maintenance.auto=false",
                                         places.bare.string(), staging.string()},
                                        std::nullopt);
  if (!cloned) {
    remove_quietly(staging);
    return Err(std::move(cloned.error()));
  }
  std::error_code ec;
  std::filesystem::rename(staging, places.template_, ec);
  if (ec) {
    remove_quietly(staging);
    return Err("put the template clone in place at " + places.template_.string() + ": " + ec.message());
  }
  return Ok{};
}

}  // namespace

Result<double, std::string> materialize_checkout(const CheckoutPlaces& places, std::string_view repo,
                                                 std::string_view commit, std::string_view api_base) {
  const std::string commit_text(commit);
  // 1. The template, up to date. One a killed git left half-changed is
  // cloned afresh.
  if (exists_following_links(places.template_ / ".git") && has_git_lock_file(places.template_ / ".git")) {
    // Unlike the other removals this one reports its error, since a template that stays would be
    // fetched into with its lock file still there.
    std::error_code ec;
    std::filesystem::remove_all(places.template_, ec);
    if (ec) {
      return Err("remove the template " + places.template_.string() + ", which a killed git left locked: " +
                 ec.message() + "; remove it by hand, then retry");
    }
  }
  // Done here as well as in clone_template, which does not run when a template already exists.
  remove_quietly(template_clone_place(places.template_));
  if (exists_following_links(places.template_ / ".git")) {
    auto fetched = run_git_maintenance_off({"fetch", "-q", "origin"}, places.template_);
    if (!fetched) return Err(std::move(fetched.error()));
  } else if (exists_following_links(places.template_)) {
    // Not the node's: git clones into it only when it is empty.
    auto cloned = run_git_maintenance_off({"clone", "-q", "-n", "-c", "gc.auto=0", "-c", "maintenance.auto=false",
                                           places.bare.string(), places.template_.string()},
                                          std::nullopt);
    if (!cloned) return Err(std::move(cloned.error()));
  } else {
    std::error_code ec;
    std::filesystem::create_directories(places.template_.parent_path(), ec);
    if (ec) return Err("create template dir: " + ec.message());
    if (Status<std::string> cloned = clone_template(places); !cloned) return Err(std::move(cloned.error()));
  }
  // The refs bring every branch head; a commit reachable only from another
  // ref (a proposal) is fetched by its id, which the repositories allow.
  if (!run_git_quiet({"cat-file", "-e", commit_text + "^{commit}"}, places.template_)) {
    // Reached when cat-file fails: -e only tests that the object is there, and ^{commit} requires
    // the id to lead to a commit.
    auto fetched = run_git_maintenance_off({"fetch", "-q", "origin", commit_text}, places.template_);
    if (!fetched) return Err(std::move(fetched.error()));
  }
  // 2. The commit, detached.
  auto checked_out = run_git_maintenance_off({"checkout", "-q", "-f", "--detach", commit_text}, places.template_);
  if (!checked_out) return Err(std::move(checked_out.error()));
  // 3. The workspace's parents.
  {
    std::error_code ec;
    std::filesystem::create_directories(places.workspace.parent_path(), ec);
    if (ec) return Err("create workspace dir: " + ec.message());
  }
  // 4. The copy, where nothing is left of an earlier one.
  remove_quietly(places.workspace);
  const auto started = std::chrono::steady_clock::now();
  GitCommand copy;
  copy.program = "cp";
  // cp -R copies into a destination directory that already exists, nesting the template inside it,
  // hence the removal above. --reflink=auto shares data blocks where the file system can and
  // copies them otherwise.
  copy.args = {"-R", "--reflink=auto", "--", places.template_.string(), places.workspace.string()};
  copy.out = ChildStream::Discard;
  Result<GitRun, IoError> copied = run_git_child(copy);
  if (!copied) return Err("spawn cp: " + copied.error().text());
  if (copied->exit_code != 0) {
    remove_quietly(places.workspace);
    return Err("cow copy: " + lossy_text(std::move(copied->err)));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Whole seconds and the rest are converted apart: 1.25 s gives 1 and 250000000, so (1 + 0.25) *
  // 1000 = 1250 ms. Only the cp run is timed, not the git steps.
  const double copy_ms = (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1000000000.0) * 1000.0;
  // 5. origin: the node's own smart-HTTP address.
  std::string url = std::string(api_base) + "/" + std::string(repo) + ".git";
  // The copy inherits the template's origin, the bare repository's path. If that cannot be
  // replaced the copy is removed, so no workspace is handed out pointing there.
  auto set = run_git_quiet({"remote", "set-url", "origin", url}, places.workspace);
  if (!set) {
    remove_quietly(places.workspace);
    return Err(std::move(set.error()));
  }
  return copy_ms;
}

}  // namespace orvel
