// Bare repositories with a history written in one `git fast-import` run:
// fixed dates, any file names (quoted for fast-import, so '"', newlines and
// bytes beyond ASCII are fine), hundreds of commits in a fraction of a
// second.
//
//   HistoryBuilder h;
//   h.commit("main", 1700000000, "first", {{"a*b", "x"}});
//   fs::path repo = make_history_repo(dir.path() / "o" / "n.git", h);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvel::testing {

struct FileChange {
  std::string path;
  std::optional<std::string> content;  // nothing: the file is deleted
  std::string mode = "100644";         // "160000" makes a submodule; content is then its commit id
};

class HistoryBuilder {
 public:
  HistoryBuilder& commit(const std::string& branch, int64_t when, const std::string& subject,
                         const std::vector<FileChange>& files) {
    return merge(branch, when, subject, "", files);
  }
  // A commit whose second parent is the tip of `other` (none when empty);
  // its tree is the branch's own with `files` applied, so a merge lists what
  // it takes from the other side.
  HistoryBuilder& merge(const std::string& branch, int64_t when, const std::string& subject, const std::string& other,
                        const std::vector<FileChange>& files) {
    stream_ += "commit refs/heads/" + branch + "\n";
    const std::string stamp = " <t@example.invalid> " + std::to_string(when) + " +0000\n";
    stream_ += "author T" + stamp + "committer T" + stamp;
    data(subject + "\n");
    if (!other.empty()) stream_ += "merge refs/heads/" + other + "\n";
    for (const FileChange& f : files) {
      if (!f.content) {
        stream_ += "D " + quote(f.path) + "\n";
      } else if (f.mode == "160000") {
        stream_ += "M 160000 " + *f.content + " " + quote(f.path) + "\n";
      } else {
        stream_ += "M " + f.mode + " inline " + quote(f.path) + "\n";
        data(*f.content);
      }
    }
    stream_ += "\n";
    return *this;
  }
  // A new branch starting at another branch's tip.
  HistoryBuilder& branch(const std::string& name, const std::string& from) {
    stream_ += "reset refs/heads/" + name + "\nfrom refs/heads/" + from + "\n\n";
    return *this;
  }
  // Continues a branch that an earlier import wrote (a new import knows no
  // branch tips of its own).
  HistoryBuilder& resume(const std::string& name) {
    stream_ += "reset refs/heads/" + name + "\nfrom refs/heads/" + name + "^0\n\n";
    return *this;
  }
  HistoryBuilder& tag(const std::string& name, const std::string& from_branch) {
    stream_ += "reset refs/tags/" + name + "\nfrom refs/heads/" + from_branch + "\n\n";
    return *this;
  }
  const std::string& stream() const { return stream_; }

 private:
  void data(const std::string& bytes) { stream_ += "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; }
  static std::string quote(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  std::string stream_;
};

// git with a fixed identity; standard output of a run that must succeed,
// without its last line feed.
inline std::string git_ok(const std::vector<std::string>& args, const std::string& input = "") {
  ChildSpec spec;
  spec.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.input = input;
  ChildRun run = run_child(spec);
  EXPECT_EQ(run.status, 0) << "git " << args.at(0) << ": " << run.err;
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// An empty bare repository at `repo` (parents created), HEAD on main.
inline std::filesystem::path make_bare_repo(const std::filesystem::path& repo) {
  std::filesystem::create_directories(repo.parent_path());
  git_ok({"-c", "init.defaultBranch=main", "init", "-q", "--bare", repo.string()});
  return repo;
}

inline void import_history(const std::filesystem::path& repo, const HistoryBuilder& history) {
  git_ok({"--git-dir", repo.string(), "fast-import", "--quiet", "--force"}, history.stream());
}

inline std::filesystem::path make_history_repo(const std::filesystem::path& repo, const HistoryBuilder& history) {
  make_bare_repo(repo);
  import_history(repo, history);
  return repo;
}

inline std::string rev_of(const std::filesystem::path& repo, const std::string& rev) {
  return git_ok({"--git-dir", repo.string(), "rev-parse", rev});
}

// The packs of `repo` written out as loose objects and removed, so that one
// object can be taken away, or held, on its own.
inline void unpack_to_loose_objects(const std::filesystem::path& repo) {
  for (const auto& entry : std::filesystem::directory_iterator(repo / "objects" / "pack")) {
    if (entry.path().extension() != ".pack") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string pack((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(entry.path());
    std::filesystem::remove(std::filesystem::path(entry.path()).replace_extension(".idx"));
    git_ok({"--git-dir", repo.string(), "unpack-objects", "-q"}, pack);
  }
}
// Where the loose object `id` of `repo` is.
inline std::filesystem::path loose_object_path(const std::filesystem::path& repo, const std::string& id) {
  return repo / "objects" / id.substr(0, 2) / id.substr(2);
}

}  // namespace orvel::testing
