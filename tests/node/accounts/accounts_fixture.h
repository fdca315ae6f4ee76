// A temporary directory holding an accounts file, a store over it whose clock
// the test moves, and small readers of what the store wrote.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "node/accounts/account_store.h"
#include "node/platform/api_reply.h"

namespace orvel::testing {

// The clock's reading when a test begins. Tests write the times they expect as offsets from it.
inline constexpr uint64_t kT0 = 1700000000;

// SetUp makes only an empty directory. `store_` stays null until make_store is called, and a test
// may call that again to swap in a store with other settings.
class AccountsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id, suite and test name together keep tests running at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvel-accounts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, and a run that crashed never reached TearDown, so an old directory
    // of this name may still be there.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string accounts_path() const { return path("accounts.json"); }
  std::string keys_path() const { return path("authorized_keys"); }
  std::string trusted_keys_path() const { return path("trusted.keys"); }

  AuthorizedKeysSettings ssh_settings() const {
    return AuthorizedKeysSettings{keys_path(), "/usr/lib/orvel/orvel-ssh", "/srv/repos", "/srv/handoff"};
  }

  struct Options {
    bool authorized_keys = true;
    bool bind_keys = false;
    std::string node_key_hex;
    FileSystem* fs = nullptr;
    AccountsState state;
  };

  // The new store gets `options.state`; accounts.json is not loaded here. A test that wants the
  // saved accounts back parses the file itself and passes the result in.
  AccountStore& make_store(Options options) {
    AccountStoreConfig config;
    config.file_path = accounts_path();
    if (options.authorized_keys) config.authorized_keys = ssh_settings();
    if (options.bind_keys) {
      config.key_binding = KeyBindingSettings{trusted_keys_path(), options.node_key_hex};
      // Starts with no names. The fixture keeps its own pointer so that read_trusted_keys can
      // replace the contents later.
      key_names_ = std::make_shared<SharedKeyRegistry>(build_key_registry({}));
      config.key_names = key_names_;
    }
    // Names that belong to operators, which is why an invite for `root` or a redemption as `ops`
    // is refused.
    config.operator_names = {"ops", "root"};
    config.fs = options.fs;
    // Reads `now_` at every call, so set_now and advance take effect at once. It captures the
    // fixture, which must outlive any use of the store's clock.
    config.clock = [this] { return now_.load(); };
    store_ = std::make_shared<AccountStore>(std::move(config), std::move(options.state));
    return *store_;
  }
  AccountStore& make_store() { return make_store(Options{}); }

  // Puts the trusted-keys file's lines in force as the node's key names, as
  // the node does when it reads the file.
  void read_trusted_keys() {
    // Needs a store made with `bind_keys`; otherwise `key_names_` is null.
    Result<TrustedKeys, IoError> keys = parse_trusted_keys(trusted_keys_path());
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(static_cast<bool>(keys)) << keys.error().text();
    key_names_->replace(build_key_registry(*keys));
  }

  void set_now(uint64_t t) { now_.store(t); }
  void advance(uint64_t secs) { now_.fetch_add(secs); }

  // A file that is missing or cannot be opened reads as an empty string, so use `exists` where the
  // difference matters.
  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }
  // Keeps the permission bits and drops the file type: 0100444 becomes 0444. A failed stat gives
  // 0.
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static void write_file(const std::string& p, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes can be read back
    // straight away.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<SharedKeyRegistry> key_names_;
  std::filesystem::path dir_;
  std::atomic<uint64_t> now_{kT0};
};

inline nlohmann::json body_of(const ApiReply& reply) {
  // With `false` the parser returns a discarded value instead of throwing. The failure is then
  // recorded with the offending text and the test goes on.
  nlohmann::json v = nlohmann::json::parse(reply.body, nullptr, false);
  if (v.is_discarded()) ADD_FAILURE() << "not JSON: " << reply.body;
  return v;
}

// A P-256 SubjectPublicKeyInfo: the DER header, then an uncompressed point.
inline std::string spki_bytes(uint8_t point_tag = 0x04) {
  static const uint8_t header[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                     0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                     0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  out.push_back(static_cast<char>(point_tag));
  // A fixed pattern from 0xF0 down to 0xCF in mixed order, the same on every call. The whole is 26
  // + 1 + 64 = 91 bytes.
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<char>(0xF0 ^ i));
  return out;
}

// The public key is the same for every id, so two bodies differ only in credential id and label.
inline nlohmann::json passkey_body(const std::string& credential_id, const std::string& label = "laptop") {
  return {{"credential_id", credential_id}, {"public_key", base64url_encode(spki_bytes())}, {"label", label}};
}

// A well-formed ssh-ed25519 public key line for 32 bytes of `fill`.
inline std::string ssh_ed25519_key(char fill) {
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end. 4 + 11 + 4 makes 19, and the fill brings the blob to 51.
  std::string blob("\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20", 19);
  blob.append(32, fill);
  return "ssh-ed25519 " + base64_encode(blob);
}

}  // namespace orvel::testing
