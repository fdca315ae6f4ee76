// One request with the real curl, its headers and body kept apart, for the
// page suites that read what a running node sends.
#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "node/http/http_test_support.h"

namespace orvel {

struct Fetched {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request with the real curl (curl's own arguments, the URL among them);
// the head and body go to files in `dir`, and the last response's status and
// headers are kept (a redirect followed with -L shows its final answer).
inline Fetched fetch(const std::vector<std::string>& curl_args, const http::testing::TempDir& dir) {
  const std::filesystem::path head = dir.path() / "head.txt";
  const std::filesystem::path body = dir.path() / "body.bin";
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-D", head.string(), "-o", body.string()};
  argv.insert(argv.end(), curl_args.begin(), curl_args.end());
  http::testing::ProgramResult r = http::testing::run_program(argv, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  Fetched f;
  std::istringstream lines(http::testing::read_file(head));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      f.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      f.headers.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      f.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    }
  }
  f.body = http::testing::read_file(body);
  return f;
}

// The headers without those of the transport (date, length, connection).
inline std::vector<std::pair<std::string, std::string>> page_headers_of(const Fetched& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : f.headers) {
    if (name == "Date" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
        name == "Server" || name == "Keep-Alive") {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace orvel
