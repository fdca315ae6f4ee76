// A bare repository with a known history, written in one `git fast-import`
// run (fixed authors and dates, so every id is the same on every run):
//
//   main      101 commits; the first adds the blob-page files, commits 2-100
//             change count.txt, the 101st adds a file named q"u<LF>né
//   hundred   the 100th commit of main (a history of exactly 100)
//   huge      main's 101st commit plus one adding 40,000 lines (a 1.6 MB patch)
//   tag v1    an annotated tag on the first commit
//
// The blob-page files of the first commit:
//   exact.txt      524,288 bytes of text      over.txt     524,289 bytes
//   zero7999.bin   byte 7,999 is NUL          zero8000.txt first NUL at 8,000
//   empty.txt      no bytes                   latin1.txt   "caf\xE9\n" (not UTF-8)
//   conflict.txt   one committed conflict     dir/inner.txt a file in a directory
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "node/http/http_test_support.h"

namespace orvel::testing {

// How many times `what` stands in `text`, occurrences not overlapping.
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class HistoryRepo {
 public:
  // Writes the repository at `repo_dir` (created; must not exist).
  explicit HistoryRepo(const std::filesystem::path& repo_dir) : dir_(repo_dir), ids_(fast_import(repo_dir, stream())) {}

  // A bare repository at `repo_dir` with branch main, filled by one
  // `git fast-import` run of `stream`; the ids of its marks.
  static std::map<int, std::string> fast_import(const std::filesystem::path& repo_dir, const std::string& stream) {
    namespace ht = http::testing;
    std::filesystem::create_directories(repo_dir.parent_path());
    ht::ProgramResult init = ht::run_program({"git", "init", "-q", "--bare", "-b", "main", repo_dir.string()});
    EXPECT_EQ(init.status, 0) << init.err;
    const std::filesystem::path marks = repo_dir / "fixture-marks";
    ht::RunningProgram import({"git", "--git-dir", repo_dir.string(), "fast-import", "--quiet",
                               "--export-marks=" + marks.string()});
    EXPECT_TRUE(import.write_stdin(stream));
    ht::ProgramResult r = import.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<int, std::string> ids;
    std::istringstream lines(ht::read_file(marks));
    std::string mark, id;
    while (lines >> mark >> id) ids[std::stoi(mark.substr(1))] = id;
    std::filesystem::remove(marks);
    return ids;
  }

  // The start of a fast-import commit on `ref` with a fixed author and date.
  static std::string commit_head(int mark, const std::string& ref, const std::string& subject) {
    return "commit " + ref + "\nmark :" + std::to_string(mark) + "\nauthor " + who(mark) + "committer " + who(mark) +
           data(subject);
  }

  const std::filesystem::path& dir() const { return dir_; }
  // The id of main's n-th commit (1 to 101), or of the "huge" tip (102).
  const std::string& commit(int n) const { return ids_.at(n); }
  std::string object(const std::string& rev) const {
    http::testing::ProgramResult r =
        http::testing::run_program({"git", "--git-dir", dir_.string(), "rev-parse", "--verify", rev});
    return r.out.substr(0, r.out.find('\n'));
  }

  static std::string exact_text() { return text_of_size(524288); }
  static std::string conflict_text() {
    return "top\n<<<<<<< ours\nleft\n=======\nright\n>>>>>>> theirs\nend\n";
  }

 private:
  static std::string text_of_size(size_t n) {
    std::string out;
    while (out.size() < n) out += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
    out.resize(n);
    return out;
  }
  static std::string data(const std::string& bytes) { return "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; }
  static std::string who(int n) {
    // 2024-05-01T10:00:00+02:00 plus n seconds.
    return "T <t@example.invalid> " + std::to_string(1714550400 + n) + " +0200\n";
  }
  static std::string inline_file(const std::string& quoted_path, const std::string& bytes) {
    return "M 100644 inline " + quoted_path + "\n" + data(bytes);
  }
  static std::string stream() {
    std::string s;
    std::string zero7999(8000, 'a');
    zero7999[7999] = '\0';
    std::string zero8000(8001, 'a');
    zero8000[8000] = '\0';
    s += commit_head(1, "refs/heads/main", "first");
    s += inline_file("exact.txt", exact_text());
    s += inline_file("over.txt", text_of_size(524289));
    s += inline_file("zero7999.bin", zero7999);
    s += inline_file("zero8000.txt", zero8000);
    s += inline_file("empty.txt", "");
    s += inline_file("latin1.txt", "caf\xE9\n");
    s += inline_file("conflict.txt", conflict_text());
    s += inline_file("dir/inner.txt", "inner\n");
    s += inline_file("count.txt", "1\n");
    for (int n = 2; n <= 100; ++n) {
      s += commit_head(n, "refs/heads/main", "count <" + std::to_string(n) + ">");
      s += inline_file("count.txt", std::to_string(n) + "\n");
    }
    s += "reset refs/heads/hundred\nfrom :100\n\n";
    s += commit_head(101, "refs/heads/main", "odd name");
    s += inline_file("\"q\\\"u\\nn\\303\\251\"", "quoted\n");
    s += commit_head(102, "refs/heads/huge", "huge");
    s += "from :101\n";
    std::string big;
    for (int i = 0; i < 40000; ++i) big += "generated line " + std::to_string(i) + " of a vendored file\n";
    s += inline_file("huge.txt", big);
    s += "tag v1\nfrom :1\ntagger " + who(0) + data("tag one");
    return s;
  }

  std::filesystem::path dir_;
  std::map<int, std::string> ids_;
};

}  // namespace orvel::testing
