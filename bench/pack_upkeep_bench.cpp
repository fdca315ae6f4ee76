// What keeping pushed objects packed costs per small push, and what a full
// clone costs after it, on repositories of several sizes: the whole repack
// the node ran before (`git repack -d --cruft -b -q` after every push)
// beside the upkeep it runs now (keep_objects_packed: a geometric roll-up
// of the small packs beside the bitmapped one, a whole repack only when it
// pays), in the same run on copies of the same repository.
//
// Each repository is built once by git fast-import into the cache directory
// and reused by later runs: commits of 20 new files (4 to 12 KB that do not
// compress) and 10 files changed by a line (stored as deltas) until the new
// bytes reach the size asked, then packed whole with a bitmap, as the node
// left a repository before. Each "push" is one commit of one 3 KB file,
// written by fast-import as a pack of its own. The upkeep's CPU (user +
// system) and peak resident memory are those of the process running it (a
// fresh one) and every git it started (wait4). A clone's server side is the
// pack-objects git's upload-pack runs (`--revs --thin --stdout
// --delta-base-offset`, its output thrown away): its wall time, CPU and peak
// memory; the whole clone (`git clone --bare --no-local` from file://) is
// timed end to end.
//
//   ./build/bench_pack_upkeep_bench [cache-dir] [pushes] [megabytes...]
//   defaults: /tmp/orvel-pack-upkeep-bench 5 50 300 1000
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "node/repos/pack_upkeep.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Cost {
  int status = -1;
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mb = 0;
};

Cost cost_of(pid_t pid, Clock::time_point began) {
  Cost cost;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  cost.wall_s = std::chrono::duration<double>(Clock::now() - began).count();
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  cost.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return cost;
}

// Runs `args` in `cwd`, standard output to /dev/null, with `feed` writing
// its standard input when given.
template <class Feed>
Cost run(const std::vector<std::string>& args, const std::string& cwd, Feed&& feed) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto began = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return {};
  }
  feed(in[1]);
  ::close(in[1]);
  return cost_of(pid, began);
}

Cost run(const std::vector<std::string>& args, const std::string& cwd = {}) {
  return run(args, cwd, [](int) {});
}

void write_all(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string incompressible(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return bytes;
}

void file_command(std::string& stream, const std::string& path, const std::string& content) {
  stream += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
}

std::string commit_header(uint64_t n, const std::string& message) {
  const std::string when = std::to_string(1'700'000'000 + n * 60) + " +0000";
  return "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " + when + "\ndata " +
         std::to_string(message.size()) + "\n" + message + "\n";
}

// Builds `dir` (a bare repository) of about `megabytes` of new content.
bool build_repository(const std::string& dir, uint64_t megabytes) {
  if (run({"git", "init", "-q", "--bare", dir}).status != 0) return false;
  std::mt19937_64 random(megabytes);
  const Cost imported = run({"git", "fast-import", "--quiet"}, dir, [&](int fd) {
    std::deque<std::pair<std::string, std::string>> recent;  // files a later commit changes
    uint64_t written = 0, file = 0;
    for (uint64_t commit = 0; written < (megabytes << 20); ++commit) {
      std::string stream = commit_header(commit, "commit " + std::to_string(commit) + "\n");
      for (int i = 0; i < 20; ++i, ++file) {
        const std::string path = "d" + std::to_string(file % 251) + "/f" + std::to_string(file) + ".bin";
        std::string content = incompressible(random, 4096 + random() % 8192);
        written += content.size();
        file_command(stream, path, content);
        recent.emplace_back(path, std::move(content));
        if (recent.size() > 400) recent.pop_front();
      }
      for (int i = 0; i < 10 && recent.size() > 20; ++i) {
        auto& [path, content] = recent[random() % (recent.size() - 20)];
        content += "changed in " + std::to_string(commit) + "\n";
        file_command(stream, path, content);
      }
      stream += "\n";
      write_all(fd, stream);
    }
  });
  if (imported.status != 0) return false;
  return run({"git", "repack", "-d", "--cruft", "-b", "-q"}, dir).status == 0;
}

// One small push: a commit of one 3 KB file, as a pack of its own.
bool small_push(const std::string& dir, uint64_t n) {
  std::mt19937_64 random(n + 7);
  return run({"git", "fast-import", "--quiet"}, dir, [&](int fd) {
           std::string stream = commit_header(1'000'000 + n, "push " + std::to_string(n) + "\n");
           stream += "from refs/heads/main^0\n";
           file_command(stream, "pushed/p" + std::to_string(n) + ".txt", incompressible(random, 3000));
           stream += "\n";
           write_all(fd, stream);
         }).status == 0;
}

// The upkeep the node ran before every push's graph write.
Cost upkeep_before(const std::string& dir) { return run({"git", "repack", "-d", "--cruft", "-b", "-q"}, dir); }

// The upkeep the node runs now, in a fresh process of its own (this
// benchmark run with --upkeep), so that its gits' cost is counted and none
// of this process's memory is.
Cost upkeep_now(const std::string& dir) { return run({"/proc/self/exe", "--upkeep", dir}); }

std::string head_of(const std::string& dir) {
  const std::string out = dir + "/.bench-head";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> args = {"git", "rev-parse", "refs/heads/main"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  cost_of(pid, Clock::now());
  std::string head(40, '\0');
  const int in = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = ::read(in, head.data(), head.size());
  ::close(in);
  fs::remove(out);
  return n == 40 ? head : std::string();
}

// The server side of a full clone: upload-pack's pack-objects for every object.
Cost clone_server_side(const std::string& dir) {
  const std::string head = head_of(dir);
  return run({"git", "pack-objects", "--revs", "--thin", "--stdout", "--delta-base-offset", "-q"}, dir,
             [&](int fd) { write_all(fd, head + "\n--not\n\n"); });
}

Cost whole_clone(const std::string& dir, const std::string& scratch) {
  fs::remove_all(scratch);
  Cost cost = run({"git", "clone", "-q", "--bare", "--no-local", "file://" + dir, scratch});
  fs::remove_all(scratch);
  return cost;
}

uint64_t bytes_under(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--upkeep") return orvel::keep_objects_packed(argv[2]).ok() ? 0 : 1;
  const std::string cache = argc > 1 ? argv[1] : "/tmp/orvel-pack-upkeep-bench";
  const int pushes = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<uint64_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {50, 300, 1000};
  fs::create_directories(cache);
  std::printf("aim: the upkeep after a small push costs about what the push brought (far below the whole repack's\n"
              "CPU and memory, and not growing with the repository); a full clone costs no more than after the\n"
              "whole repack\n\n");
  for (const uint64_t mb : sizes) {
    const std::string base = cache + "/base-" + std::to_string(mb) + ".git";
    if (!fs::exists(base + "/.bench-ready")) {
      fs::remove_all(base);
      const auto began = Clock::now();
      if (!build_repository(base, mb)) {
        std::fprintf(stderr, "building %s failed\n", base.c_str());
        return 1;
      }
      std::FILE* ready = std::fopen((base + "/.bench-ready").c_str(), "w");
      if (ready) std::fclose(ready);
      std::printf("built %s in %.0f s\n", base.c_str(), std::chrono::duration<double>(Clock::now() - began).count());
    }
    const std::string before = cache + "/before-" + std::to_string(mb) + ".git";
    const std::string now = cache + "/now-" + std::to_string(mb) + ".git";
    for (const std::string& copy : {before, now}) {
      fs::remove_all(copy);
      if (run({"cp", "-a", base, copy}).status != 0) return 1;
    }
    std::vector<double> cpu_before, cpu_now, peak_before, peak_now, wall_before, wall_now;
    int whole_now = 0;
    for (int i = 0; i < pushes; ++i) {
      if (!small_push(before, static_cast<uint64_t>(i)) || !small_push(now, static_cast<uint64_t>(i))) return 1;
      const Cost b = upkeep_before(before);
      if (orvel::repack_needed(now) == orvel::RepackKind::Whole) ++whole_now;
      const Cost n = upkeep_now(now);
      if (b.status != 0 || n.status != 0) {
        std::fprintf(stderr, "an upkeep failed (%d, %d)\n", b.status, n.status);
        return 1;
      }
      cpu_before.push_back(b.cpu_s), peak_before.push_back(b.peak_mb), wall_before.push_back(b.wall_s);
      cpu_now.push_back(n.cpu_s), peak_now.push_back(n.peak_mb), wall_now.push_back(n.wall_s);
    }
    std::printf("== %llu MB asked: stored %.0f MB, %d small pushes\n", static_cast<unsigned long long>(mb),
                static_cast<double>(bytes_under(base + "/objects")) / 1048576.0, pushes);
    std::printf("upkeep per push   before: median %.2f CPU-s (most %.2f), peak %.0f MB, %.2f s wall\n",
                median(cpu_before), most(cpu_before), most(peak_before), median(wall_before));
    std::printf("                  now:    median %.2f CPU-s (most %.2f), peak %.0f MB, %.2f s wall; %d of them whole\n",
                median(cpu_now), most(cpu_now), most(peak_now), median(wall_now), whole_now);
    for (int round = 0; round < 2; ++round) {
      for (const auto& [label, dir] : {std::pair<const char*, std::string>{"before", before}, {"now", now}}) {
        const Cost server = clone_server_side(dir);
        const Cost whole = whole_clone(dir, cache + "/clone-scratch.git");
        std::printf("clone %-6s (round %d): server pack-objects %.2f s, %.2f CPU-s, %.0f MB peak; whole clone %.2f s\n",
                    label, round + 1, server.wall_s, server.cpu_s, server.peak_mb, whole.wall_s);
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
