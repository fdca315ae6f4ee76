#include "node/startup/option_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "node/accounts/accounts_file_place.h"
#include "node/startup/option_values.h"
#include "node/startup/resolved_path.h"

namespace orvel {

namespace {

namespace fs = std::filesystem;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path, nlink_t* links = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (links) *links = st.st_nlink;
  return FileId{st.st_dev, st.st_ino};
}

// A file an option (or the node itself) names, as the kernel reaches it.
struct NamedFile {
  std::string shown;  // how a refusal names it: "--journal j (reaching /srv/j)"
  std::string given;  // the option and its value as given: "--journal j"
  ResolvedPath resolved;
  bool written = false;
  std::optional<FileId> id;  // present when the file exists
  nlink_t links = 0;
};

NamedFile named_file(std::string shown, ResolvedPath resolved, bool written, std::string given = {}) {
  if (given.empty()) given = shown;
  NamedFile f{std::move(shown), std::move(given), std::move(resolved), written, std::nullopt, 0};
  if (f.resolved.exists) f.id = file_id(f.resolved.path, &f.links);
  return f;
}

std::string shown_as(std::string_view option, const std::string& given, const std::string& resolved) {
  std::string text = std::string(option) + " " + given;
  if (resolved != given) text += " (reaching " + resolved + ")";
  return text;
}

bool same_file(const NamedFile& a, const NamedFile& b) {
  if (a.id && b.id) return *a.id == *b.id;
  return !a.id && !b.id && a.resolved.path == b.resolved.path;
}

// A directory the node keeps its own files in, by path and, when it exists,
// by device and inode.
struct KeptDirectory {
  std::string path;
  std::optional<FileId> id;
  std::string what;  // "inside <what>; <hint>"
  std::string hint;
};

// `path` made absolute against the working directory, its links left in
// place for the kernel to follow at each open.
std::string absolute_keeping_links(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.string();
}

std::string parent_path_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Every directory <root>/<owner>/<name>.git there is now, links followed.
std::vector<KeptDirectory> repositories_under(const std::string& root) {
  std::vector<KeptDirectory> out;
  std::error_code ec;
  for (fs::directory_iterator owners(root, ec), end; !ec && owners != end; owners.increment(ec)) {
    if (owners->path().filename() == ".orvel") continue;
    std::error_code inner;
    if (!fs::is_directory(owners->path(), inner)) continue;
    for (fs::directory_iterator repos(owners->path(), inner); !inner && repos != end; repos.increment(inner)) {
      const std::string path = repos->path().string();
      std::error_code is_dir;
      if (!path.ends_with(".git") || !fs::is_directory(repos->path(), is_dir)) continue;
      out.push_back({path, file_id(path), "the repository " + path, "give it a file outside the root's repositories"});
    }
  }
  return out;
}

// A name of the file `id` under `dir`, links not followed.
std::optional<std::string> hard_link_under(const std::string& dir, FileId id) {
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(dir, options, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == id)
      return it->path().string();
  }
  return std::nullopt;
}

class PathSettler {
 public:
  PathSettler(const std::string& root, OptionArgs options) : given_root_(root), options_(options) {}

  Result<SettledPaths, std::string> settle() {
    if (Status<std::string> s = resolve_root(); !s) return Err(std::move(s.error()));
    if (Status<std::string> s = collect_files(); !s) return Err(std::move(s.error()));
    if (Status<std::string> s = collect_kept_directories(); !s) return Err(std::move(s.error()));
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].written) continue;
      if (Status<std::string> s = check_written(i); !s) return Err(std::move(s.error()));
    }
    return SettledPaths{root_.path, stored_options()};
  }

 private:
  Status<std::string> resolve_root() {
    Result<ResolvedPath, std::string> root = resolve_path(given_root_);
    if (!root) return Err("the repository root " + given_root_ + ": " + root.error());
    root_ = std::move(*root);
    Result<ResolvedPath, std::string> data = resolve_path(root_.path + "/.orvel");
    if (!data) return Err("the repository root " + given_root_ + ": " + data.error());
    data_dir_ = std::move(*data);
    return Ok{};
  }

  bool written_option(const OptionSpec& spec) const {
    return spec.kind == ValueKind::WrittenFile || spec.kind == ValueKind::ReadWrittenFile;
  }

  Status<std::string> collect_files() {
    for (const OptionSpec& spec : kServingOptions) {
      const bool file = spec.kind == ValueKind::InputFile || spec.kind == ValueKind::WrittenFile ||
                        spec.kind == ValueKind::ReadWrittenFile || spec.kind == ValueKind::Program;
      if (!file) continue;
      std::optional<std::string> given = option_value(options_, spec.name);
      if (!given) continue;
      // Resolved, a link to nothing is a path that does not exist yet, which
      // the accounts store takes for a node without accounts and its first
      // change writes: into an empty mount point, for a volume not mounted.
      if (spec.name == "--accounts-file") {
        if (Result<AccountsFilePlace, std::string> place = place_accounts_file(*given); !place) {
          return Err(std::string(spec.name) + " " + place.error());
        }
      }
      Result<ResolvedPath, std::string> resolved = resolve_path(*given);
      if (!resolved) return Err(std::string(spec.name) + " " + *given + ": " + resolved.error());
      const bool written = written_option(spec);
      if (written || spec.name == "--ssh-shim") stored_.emplace_back(spec.name, resolved->path);
      // The ACL file is named in the ssh handoff, so orvel-ssh, started in
      // another directory, reads it too: absolute, but through the link the
      // operator may re-point, as the node itself reads it at every reload.
      if (spec.name == "--acl-file") stored_.emplace_back(spec.name, absolute_keeping_links(*given));
      std::string rotated = resolved->path + ".1";
      std::string shown = shown_as(spec.name, *given, resolved->path);
      files_.push_back(named_file(std::move(shown), std::move(*resolved), written, std::string(spec.name) + " " + *given));
      // The request log is rotated by renaming it to "<path>.1" beside it.
      if (spec.name == "--request-log") {
        const ResolvedPath& log = files_.back().resolved;
        ResolvedPath copy = log;
        copy.path = rotated;
        copy.exists = file_id(rotated).has_value();
        copy.existing = copy.exists ? rotated : log.exists ? parent_path_of(log.path) : log.existing;
        files_.push_back(named_file("--request-log " + *given + " (rotated to " + rotated + ")", std::move(copy), true,
                                    "--request-log " + *given));
      }
    }
    // The programs the node runs or names without an option of their own.
    if (option_value(options_, "--ssh-authorized-keys") && !option_value(options_, "--ssh-shim")) {
      if (Result<std::string, std::string> shim = ssh_shim_program(options_)) {
        if (Result<ResolvedPath, std::string> resolved = resolve_path(*shim)) {
          std::string shown = "the forced commands' program " + resolved->path;
          files_.push_back(named_file(std::move(shown), std::move(*resolved), false));
        }
      }
    }
    std::error_code ec;
    if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) {
      if (Result<ResolvedPath, std::string> resolved = resolve_path(self.string())) {
        std::string shown = "this orvel-node's own program " + resolved->path;
        files_.push_back(named_file(std::move(shown), std::move(*resolved), false));
      }
    }
    return Ok{};
  }

  Status<std::string> collect_kept_directories() {
    kept_.push_back({data_dir_.path, data_dir_.exists ? file_id(data_dir_.path) : std::nullopt,
                     "the node's data directory " + data_dir_.path, "give it a file outside it"});
    if (root_.exists) {
      std::vector<KeptDirectory> repos = repositories_under(root_.path);
      kept_.insert(kept_.end(), std::make_move_iterator(repos.begin()), std::make_move_iterator(repos.end()));
    }
    if (std::optional<std::string> tree = option_value(options_, "--queue-tree")) {
      Result<ResolvedPath, std::string> resolved = resolve_path(*tree);
      if (!resolved) return Err("--queue-tree " + *tree + ": " + resolved.error());
      kept_.push_back({resolved->path, resolved->exists ? file_id(resolved->path) : std::nullopt,
                       shown_as("--queue-tree", *tree, resolved->path) + ", where the merge queue keeps its worktrees",
                       "give it a file outside it"});
      // git runs in the worktrees below it, each from another directory.
      stored_.emplace_back("--queue-tree", resolved->path);
    }
    return Ok{};
  }

  // A repository of the root by its path: <root>/<owner>/<name>.git, made or not.
  std::optional<std::string> repository_by_path(const std::string& path) const {
    if (!path_within(path, root_.path) || path == root_.path) return std::nullopt;
    const std::string rest = path.substr(root_.path == "/" ? 1 : root_.path.size() + 1);
    const size_t first = rest.find('/');
    if (first == std::string::npos) return std::nullopt;
    const size_t second = rest.find('/', first + 1);
    const std::string repo = rest.substr(0, second);
    if (!repo.ends_with(".git")) return std::nullopt;
    return (root_.path == "/" ? "/" : root_.path + "/") + repo;
  }

  Status<std::string> check_written(size_t i) {
    const NamedFile& a = files_[i];
    const std::string& path = a.resolved.path;
    // What a link of /proc names is a descriptor's file at run time, not a path.
    if (a.resolved.through_kernel)
      return Err(a.given + ": a file of the kernel's /proc or /sys, which names whatever the node holds open, not a "
                           "file on disk; name a file on disk");
    for (size_t j = 0; j < files_.size(); ++j) {
      const NamedFile& b = files_[j];
      if (i == j || !same_file(a, b)) continue;
      if (b.written && j < i) continue;  // the pair is named from the earlier of the two
      return Err(a.shown + ": the same file as " + b.shown + "; the node writes it, so give it a file of its own");
    }
    for (const KeptDirectory& dir : kept_) {
      if (path_within(path, dir.path)) return Err(a.shown + ": inside " + dir.what + "; " + dir.hint);
    }
    if (std::optional<std::string> repo = repository_by_path(path))
      return Err(a.shown + ": inside the repository " + *repo + "; give it a file outside the root's repositories");
    if (path == root_.path) return Err(a.shown + ": the repository root itself; give it a file of its own");
    if (path_within(root_.path, path))
      return Err(a.shown + ": the repository root " + root_.path + " lies below it; give it a file of its own");
    // The directories above it, by device and inode: a link or a mount into a
    // kept directory reaches the same directory by another path.
    for (std::string above = a.resolved.exists ? parent_path_of(path) : a.resolved.existing;;
         above = parent_path_of(above)) {
      if (std::optional<FileId> id = file_id(above)) {
        for (const KeptDirectory& dir : kept_) {
          if (dir.id && *dir.id == *id) return Err(a.shown + ": inside " + dir.what + "; " + dir.hint);
        }
      }
      if (above == "/") break;
    }
    if (a.id && a.links > 1) {
      // Another name of the same file: one in a kept directory is a file the node keeps.
      for (const KeptDirectory& dir : kept_) {
        if (!dir.id || dir.id->dev != a.id->dev) continue;
        if (std::optional<std::string> other = hard_link_under(dir.path, *a.id))
          return Err(a.shown + ": the same file as " + *other + " (a hard link), inside " + dir.what + "; " + dir.hint);
      }
    }
    if (!a.resolved.exists && ::access(a.resolved.existing.c_str(), W_OK | X_OK) != 0)
      return Err(a.shown + ": missing, and this user cannot create it in " + a.resolved.existing +
                 "; give that directory to the user the node runs as, or name another file");
    return Ok{};
  }

  std::vector<std::string> stored_options() const {
    std::vector<std::string> out(options_.begin(), options_.end());
    for (const auto& [name, resolved] : stored_) {
      auto at = std::find(out.begin(), out.end(), name);
      if (at != out.end() && at + 1 != out.end()) *(at + 1) = resolved;
    }
    return out;
  }

  std::string given_root_;
  OptionArgs options_;
  ResolvedPath root_;
  ResolvedPath data_dir_;
  std::vector<NamedFile> files_;
  std::vector<KeptDirectory> kept_;
  std::vector<std::pair<std::string_view, std::string>> stored_;  // option, resolved value
};

}  // namespace

Result<SettledPaths, std::string> settle_option_paths(const std::string& root, OptionArgs options) {
  return PathSettler(root, options).settle();
}

}  // namespace orvel
