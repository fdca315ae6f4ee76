// A real OpenSSH sshd on a loopback port, started by a test (or a benchmark)
// in its own directory with its own host key, configuration and
// authorized_keys file, plus the client side: keys and an ssh_config that
// reaches it. Connections log in as the current user; with StrictModes off
// the files may live anywhere.
//
//   std::string error;
//   auto sshd = SshdServer::start(dir, "", &error);
//   SshKey key = *make_ssh_key(dir + "/ada", &error);
//   sshd->set_authorized_keys(authorized_key_line({"/bin/orvel-ssh", "--user", "ada"}, key));
//   std::string config = sshd->write_client_config(dir + "/ssh_config", key);
//   // GIT_SSH_COMMAND="ssh -F <config>", addresses "orvel-test:owner/repo.git" or
//   // "ssh://<user>@127.0.0.1:<port>/owner/repo.git".
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/sshd_privsep.h"

extern char** environ;

namespace orvel::testing {

inline constexpr const char* kSshdBinary = "/usr/sbin/sshd";  // sshd refuses to run from a relative path
inline constexpr const char* kSshHostAlias = "orvel-test";

struct SshKey {
  std::string private_path;
  std::string public_key;  // "ssh-ed25519 AAAA..." without a comment
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string current_user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// A new Ed25519 key without a passphrase at `path` (and `path`.pub).
inline std::optional<SshKey> make_ssh_key(const std::string& path, std::string* error) {
  ChildRun r = run_child(std::vector<std::string>{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path});
  if (r.status != 0) {
    *error = "ssh-keygen: " + r.err;
    return std::nullopt;
  }
  std::string pub = slurp(path + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
  return SshKey{path, pub};
}

// One single-quoted word for the shell sshd runs a forced command with.
inline std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// An authorized_keys line whose forced command runs exactly `words`, written
// as the node writes its key lines: each word single-quoted for the shell,
// every '"' escaped for sshd's option syntax.
inline std::string authorized_key_line(const std::vector<std::string>& words, const SshKey& key,
                                       const std::string& comment = "test") {
  std::string command;
  for (const std::string& w : words) {
    if (!command.empty()) command += ' ';
    command += shell_word(w);
  }
  std::string line = "command=\"";
  for (char c : command) {
    if (c == '"') line += '\\';
    line += c;
  }
  return line + "\",restrict " + key.public_key + " " + comment + "\n";
}

class SshdServer {
 public:
  // Starts sshd in `dir` (which must exist; its path must hold no white
  // space). `extra_config` is appended to the generated sshd_config.
  static std::unique_ptr<SshdServer> start(const std::string& dir, const std::string& extra_config,
                                           std::string* error) {
    testing::ensure_sshd_privilege_separation_dir();
    std::unique_ptr<SshdServer> server(new SshdServer(dir));
    ChildRun keygen = run_child(std::vector<std::string>{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
    if (keygen.status != 0) {
      *error = "ssh-keygen: " + keygen.err;
      return nullptr;
    }
    server->set_authorized_keys("");
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (server->try_start(extra_config, error)) return server;
    }
    return nullptr;
  }

  ~SshdServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  uint16_t port() const { return port_; }
  std::string log() const { return slurp(log_path_); }

  // sshd reads the file at every connection.
  void set_authorized_keys(const std::string& text) const {
    std::ofstream out(dir_ + "/authorized_keys", std::ios::binary | std::ios::trunc);
    out << text;
  }

  // An ssh_config for the alias "orvel-test" (and for 127.0.0.1) with this
  // key; `extra` lines go into the host block (e.g. "SetEnv ...").
  std::string write_client_config(const std::string& path, const SshKey& key,
                                  const std::string& extra = {}) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "Host " << kSshHostAlias << " 127.0.0.1\n"
        << "  HostName 127.0.0.1\n"
        << "  Port " << port_ << "\n"
        << "  User " << current_user_name() << "\n"
        << "  IdentityFile " << key.private_path << "\n"
        << "  IdentitiesOnly yes\n"
        << "  PreferredAuthentications publickey\n"
        << "  StrictHostKeyChecking no\n"
        << "  UserKnownHostsFile /dev/null\n"
        << "  BatchMode yes\n"
        << "  LogLevel ERROR\n"
        << extra;
    return path;
  }

  // "ssh://<user>@127.0.0.1:<port>/<path>"
  std::string ssh_url(const std::string& path) const {
    return "ssh://" + current_user_name() + "@127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  explicit SshdServer(std::string dir) : dir_(std::move(dir)), log_path_(dir_ + "/sshd.log") {}

  static uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool try_start(const std::string& extra_config, std::string* error) {
    port_ = free_loopback_port();
    const std::string config = dir_ + "/sshd_config";
    {
      std::ofstream out(config, std::ios::binary | std::ios::trunc);
      out << "Port " << port_ << "\n"
          << "ListenAddress 127.0.0.1\n"
          << "HostKey " << dir_ << "/host_key\n"
          << "PidFile none\n"
          << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
          << "StrictModes no\n"
          << "PubkeyAuthentication yes\n"
          << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "UsePAM no\n"
          << "PermitRootLogin prohibit-password\n"
          << "MaxStartups 200\n"
          << "LogLevel VERBOSE\n"
          << extra_config;
    }
    ::unlink(log_path_.c_str());
    std::vector<std::string> args = {kSshdBinary, "-D", "-f", config, "-E", log_path_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, kSshdBinary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      *error = std::string("could not start ") + kSshdBinary;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find("Server listening on") != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *error = "sshd exited: " + log();
        return false;  // most likely the port was taken meanwhile: another attempt
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *error = "sshd did not start listening: " + log();
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return false;
  }

  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace orvel::testing
