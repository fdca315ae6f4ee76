// A repository root with bare-looking repositories (a directory holding a
// regular file HEAD is what orvel-ssh tests, as the HTTP gateway does), and
// the handoff, ACL and accounts files beside it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/op_log_fixture.h"

namespace orvel::ssh::testing {

inline const std::string kSecret = "1e-" + std::string(64, '5');

class SshFixture {
 public:
  SshFixture() : root_(dir_.file("repos")) { std::filesystem::create_directories(root_); }

  const std::string& root() const { return root_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& dir() const { return dir_.path(); }

  // <root>/<relative> with objects/ and HEAD, e.g. make_repo("team/tools.git").
  std::string make_repo(const std::string& relative) const {
    std::string path = root_ + "/" + relative;
    std::filesystem::create_directories(path + "/objects");
    orvel::testing::write_file(path + "/HEAD", "ref: refs/heads/main\n");
    return path;
  }

  std::string write(const std::string& name, const std::string& text) const {
    std::string path = file(name);
    orvel::testing::write_file(path, text);
    return path;
  }

  std::string write_handoff(const std::string& name, const std::string& extra_lines = {},
                            const std::string& api = "http://127.0.0.1:8417") const {
    return write(name, "# orvel ssh handoff\napi " + api + "\nsecret " + kSecret + "\n" + extra_lines);
  }

 private:
  orvel::testing::ScratchDir dir_;
  std::string root_;
};

}  // namespace orvel::ssh::testing
