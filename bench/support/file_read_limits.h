// What reading and hashing a file costs on this machine, for benchmarks that
// print a pass over an op log beside its physical limits: reading it (as
// `cat log > /dev/null` does) and BLAKE3 over it on every core (the project's
// BLAKE3, one slice of the file per thread, as b3sum's threads would split it;
// the slices' digests are not combined into the file's digest, only the
// throughput counts).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/blake3.h"

namespace orvel::bench {

inline uint64_t file_bytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds to read the whole file into a buffer that is thrown away.
inline double time_cat(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(size_t{4} << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  return seconds_since(start);
}

// Seconds for `threads` threads to BLAKE3 one slice of the file each.
inline double time_parallel_blake3(const std::string& path, unsigned threads) {
  const uint64_t size = file_bytes(path);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return;
      const uint64_t begin = size * t / threads;
      const uint64_t end = size * (t + 1) / threads;
      std::vector<char> buf(size_t{1} << 20);
      Blake3 hasher;
      for (uint64_t at = begin; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        if (n <= 0) break;
        hasher.update(buf.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
      }
      uint8_t out[Blake3::kOutLen];
      hasher.finalize(out);
      ::close(fd);
    });
  }
  for (std::thread& t : pool) t.join();
  return seconds_since(start);
}

inline double mb_per_s(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

}  // namespace orvel::bench
