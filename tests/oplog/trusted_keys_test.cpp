#include "oplog/trusted_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "oplog/signatures.h"
#include "support/hex_fixture.h"

extern char** environ;

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// RFC 8032 TEST 1, 2 and 3 public keys, and the key id of the first.
const std::string K1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string K2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string K3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
const std::string kK1Id = "1e-6c31041268f471609c79f5f2dbcc38e4a4ab2f4d416109a4e09fcf50fd0f0062";
const std::string kLineFormat = "keys file lines are `<hex>` or `<name> <hex>`, 64 hex chars";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}


class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/orvel-keys-test-XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    path_ = templ;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The keys-file grammar --------------------------------------------------------

struct Entry {
  std::optional<std::string> name;
  std::string key_hex;
};

TEST(ParseTrustedKeys, GrammarTable) {
  struct Case {
    std::string file;
    std::vector<Entry> entries;  // when it parses
    std::string error;           // otherwise the exact text
  };
  const Case cases[] = {
      {"", {}, ""},
      {"# operators\n\n   \n\t# indented comment\n  #x " + K1 + "\n", {}, ""},
      {"ops " + K1 + "\n", {{"ops", K1}}, ""},
      {"ops " + K1, {{"ops", K1}}, ""},
      {K1 + "\n", {{std::nullopt, K1}}, ""},
      {"ops " + K1 + "\r\nbob " + K2 + "\r\n", {{"ops", K1}, {"bob", K2}}, ""},
      {"ops  " + K1, {{"ops", K1}}, ""},
      {"ops\t" + K1, {{"ops", K1}}, ""},
      {"ops\u00a0" + K1, {{"ops", K1}}, ""},
      {"ops\u3000" + K1, {{"ops", K1}}, ""},
      {"ops\u0085" + K1, {{"ops", K1}}, ""},
      {"\u2003 ops " + K1 + " \u2029\x0b\x0c", {{"ops", K1}}, ""},
      {"ops agent " + K1, {{"ops agent", K1}}, ""},
      {"ops \t agent   " + K1, {{"ops \t agent", K1}}, ""},
      {"a#b " + K1, {{"a#b", K1}}, ""},
      {"ops " + upper(K1), {{"ops", K1}}, ""},
      {"ops/agent " + K1 + "\nops " + K2 + "\n" + K3, {{"ops/agent", K1}, {"ops", K2}, {std::nullopt, K3}}, ""},
      {"ops " + K1 + "\n" + K1, {{"ops", K1}, {std::nullopt, K1}}, ""},
      {"ops " + K1 + "\nbob " + K1, {{"ops", K1}, {"bob", K1}}, ""},
      {"Ops " + K1 + "\nops " + K2, {{"Ops", K1}, {"ops", K2}}, ""},
      // bad lines: the first one ends the parse
      {"ops " + K1 + " # comment", {}, kLineFormat},
      {"ops " + K1.substr(0, 63), {}, kLineFormat},
      {"ops " + K1 + "a", {}, kLineFormat},
      {"ops " + K1.substr(0, 62) + "+1", {}, kLineFormat},
      {"ops 0x" + K1.substr(2), {}, kLineFormat},
      {"ops", {}, kLineFormat},
      {"ops\u200b" + K1, {}, kLineFormat},  // a zero-width space is not white space
      {"ops " + K1 + "\nbad\nbob " + K2, {}, kLineFormat},
      {"ops " + K1 + "\nops " + K2, {}, "keys file binds ops to more than one key"},
      {"ops " + K1 + "\nops " + K1, {}, "keys file binds ops to more than one key"},
      {"ops agent " + K1 + "\nops\tagent " + K2 + "\nops agent " + K3, {},
       "keys file binds ops agent to more than one key"},
      {"ops 02" + std::string(62, '0'), {}, "BadKey"},
      // per line: the key field first, then the name, then the point
      {"ops " + K1 + "\nops " + K2.substr(0, 62), {}, kLineFormat},
      {"ops " + K1 + "\nops 02" + std::string(62, '0'), {}, "keys file binds ops to more than one key"},
      {"ops 01" + std::string(62, '0'), {}, "BadKey"},
      {"ops " + K1 + "\n# caf\xe9\n", {}, "stream did not contain valid UTF-8"},
      {"\xff", {}, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<TrustedKeys, IoError> got = parse_trusted_keys_text(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.file << " -> " << got.error().text();
      ASSERT_EQ(got->size(), c.entries.size()) << c.file;
      for (size_t i = 0; i < c.entries.size(); ++i) {
        const TrustedKey& k = (*got)[i];
        EXPECT_EQ(k.name, c.entries[i].name) << c.file;
        EXPECT_EQ(hex_lower(k.public_key), c.entries[i].key_hex) << c.file;
        EXPECT_EQ(k.key_id, ed25519_key_id(k.public_key)) << c.file;
      }
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error().text(), c.error) << c.file;
      EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData) << c.file;
    }
  }
}

TEST(ParseTrustedKeys, ReadsTheFileAndReportsIoErrors) {
  TempDir dir;
  fs::path file = dir.path() / "keys";
  write_file(file, "ops " + upper(K1) + "\r\n");
  Result<TrustedKeys, IoError> got = parse_trusted_keys(file);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (TrustedKey{kK1Id, "ops"s, unhex(K1)}));

  Result<TrustedKeys, IoError> missing = parse_trusted_keys(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  Result<TrustedKeys, IoError> directory = parse_trusted_keys(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "Is a directory (os error 21)");
}

// ---- The key registry ---------------------------------------------------------------

TEST(BuildKeyRegistry, NamesOperatorsAndUnnamedKeys) {
  // K1 named twice (slash name first) and once unnamed; K2 and K3 share an
  // operator; K4 stands only on an unnamed line.
  const std::string K4 = hex_lower(node_signing_key(std::string(32, '\x04')).public_key());
  Result<TrustedKeys, IoError> keys = parse_trusted_keys_text("ops/agent " + K1 + "\nbob " + K1 + "\n" + K1 +
                                                              "\nacme/a " + K2 + "\nacme/b " + K3 + "\n" + K4 + "\n");
  ASSERT_TRUE(keys) << keys.error().text();
  KeyRegistry r = build_key_registry(*keys);
  const std::string id1 = kK1Id, id2 = ed25519_key_id(unhex(K2)), id3 = ed25519_key_id(unhex(K3)),
                    id4 = ed25519_key_id(unhex(K4));

  EXPECT_EQ(r.name_of_key.size(), 3u);
  EXPECT_EQ(r.name_of_key.at(ed25519_key_hash(unhex(K1))), "bob");
  EXPECT_EQ(r.name_of_key.at(ed25519_key_hash(unhex(K2))), "acme/a");
  EXPECT_FALSE(r.name_of_key.contains(ed25519_key_hash(unhex(K4))));
  using Sets = std::map<std::string, std::set<std::string>>;
  EXPECT_EQ(r.names_of_key_id, (Sets{{id1, {"bob", "ops/agent"}}, {id2, {"acme/a"}}, {id3, {"acme/b"}}}));
  EXPECT_EQ(r.operators_of_key_id, (Sets{{id1, {"bob", "ops"}}, {id2, {"acme"}}, {id3, {"acme"}}}));
  EXPECT_EQ(r.unnamed_key_ids, (std::set<std::string>{id4}));
  EXPECT_EQ(r.names, (std::set<std::string, std::less<>>{"acme/a", "acme/b", "bob", "ops/agent"}));
  EXPECT_TRUE(r.configured);
  EXPECT_TRUE(r.available);
  EXPECT_FALSE(r.attributed_from_log);
}

// The keys in force: the operator's lines but a revoked binding's, then the
// live bindings the lines do not already give; the file decides a clash.
TEST(KeysInForce, TheFilesLinesThenTheLiveBindingsButNoRevokedOne) {
  auto key = [](char seed) { return std::string(node_signing_key(std::string(32, seed)).public_key()); };
  auto entry = [](std::optional<std::string> name, const std::string& public_key) {
    return TrustedKey{ed25519_key_id(public_key), std::move(name), public_key};
  };
  const std::string ops = key('\x11'), ada = key('\x12'), bob = key('\x13'), cy = key('\x14'), dee = key('\x15');
  const TrustedKeys file = {entry("ops/agent", ops), entry("ada/agent", ada), entry(std::nullopt, dee),
                            entry("bob/agent", bob)};
  struct Case {
    const char* what;
    BoundKeys bound;
    std::vector<std::string> names;  // the names in force, in order ("-" for a line without one)
  } cases[] = {
      {"nothing bound", {}, {"ops/agent", "ada/agent", "-", "bob/agent"}},
      {"a live binding is added", {{entry("cy/agent", cy)}, {}}, {"ops/agent", "ada/agent", "-", "bob/agent", "cy/agent"}},
      {"a line giving the binding stands for it", {{entry("ada/agent", ada)}, {}},
       {"ops/agent", "ada/agent", "-", "bob/agent"}},
      {"a revoked binding's line is out", {{}, {{"ada/agent", ed25519_key_id(ada)}}},
       {"ops/agent", "-", "bob/agent"}},
      {"revoked on another channel only", {{}, {{"ada/ci", ed25519_key_id(ada)}}},
       {"ops/agent", "ada/agent", "-", "bob/agent"}},
      {"the file binds the channel to another key", {{entry("bob/agent", cy)}, {}},
       {"ops/agent", "ada/agent", "-", "bob/agent"}},
      {"the file lists the key under another name", {{entry("cy/agent", ops), entry("dee/agent", dee)}, {}},
       {"ops/agent", "ada/agent", "-", "bob/agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const TrustedKey& k : keys_in_force(file, c.bound)) names.push_back(k.name.value_or("-"));
    EXPECT_EQ(names, c.names);
  }
  // Revoked bindings a look-up answers for are out the same way.
  struct OnlyAda final : RevokedKeyLookup {
    std::string ada_key;
    bool revoked(std::string_view channel, std::string_view public_key) const override {
      return channel == "ada/agent" && public_key == ada_key;
    }
  };
  auto lookup = std::make_shared<OnlyAda>();
  lookup->ada_key = ada;
  BoundKeys looked_up;
  looked_up.revoked.lookup = lookup;
  looked_up.revoked.lookup_count = 1;
  std::vector<std::string> names;
  for (const TrustedKey& k : keys_in_force(file, looked_up)) names.push_back(k.name.value_or("-"));
  EXPECT_EQ(names, (std::vector<std::string>{"ops/agent", "-", "bob/agent"}));
  // The bound key keeps its bytes and id.
  TrustedKeys in_force = keys_in_force({}, BoundKeys{{entry("cy/agent", cy)}, {}});
  ASSERT_EQ(in_force.size(), 1u);
  EXPECT_EQ(in_force[0], entry("cy/agent", cy));
}

TEST(BuildKeyRegistry, EmptyFileAndTheTwoFixedRegistries) {
  KeyRegistry empty = build_key_registry({});
  EXPECT_TRUE(empty.name_of_key.empty() && empty.names_of_key_id.empty() && empty.operators_of_key_id.empty() &&
              empty.unnamed_key_ids.empty());
  EXPECT_TRUE(empty.configured && empty.available && !empty.attributed_from_log);
  KeyRegistry unavailable = KeyRegistry::unavailable();
  EXPECT_TRUE(unavailable.configured && !unavailable.available && !unavailable.attributed_from_log);
  KeyRegistry none = KeyRegistry::not_configured();
  EXPECT_TRUE(!none.configured && !none.available && !none.attributed_from_log);
}

TEST(BuildKeyRegistry, TextsAreOrderedByTheirBytes) {
  Result<TrustedKeys, IoError> keys =
      parse_trusted_keys_text("\xc3\xa9t\xc3\xa9 " + K1 + "\nb " + K1 + "\nB " + K1 + "\na/x " + K1 + "\n");
  ASSERT_TRUE(keys);
  KeyRegistry r = build_key_registry(*keys);
  const std::set<std::string>& names = r.names_of_key_id.at(kK1Id);
  const std::set<std::string>& operators = r.operators_of_key_id.at(kK1Id);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"B", "a/x", "b", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(std::vector<std::string>(operators.begin(), operators.end()),
            (std::vector<std::string>{"B", "a", "b", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(r.name_of_key.at(ed25519_key_hash(unhex(K1))), "a/x");  // the last line naming the key
}

TEST(SharedKeyRegistry, ReadersKeepTheirSnapshotAcrossAReplace) {
  Result<TrustedKeys, IoError> keys = parse_trusted_keys_text("ops " + K1);
  ASSERT_TRUE(keys);
  SharedKeyRegistry shared(KeyRegistry::unavailable());
  std::shared_ptr<const KeyRegistry> before = shared.load();
  EXPECT_FALSE(before->available);
  shared.replace(build_key_registry(*keys));
  EXPECT_FALSE(before->available);  // the old table is unchanged, still readable
  EXPECT_TRUE(shared.load()->available);
  EXPECT_EQ(shared.load()->name_of_key.at(ed25519_key_hash(unhex(K1))), "ops");

  // Readers on other threads see a whole registry at every moment.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const KeyRegistry> r = shared.load();
        if (r->available != (r->names_of_key_id.size() == 1)) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) shared.replace(i % 2 ? build_key_registry(*keys) : KeyRegistry::unavailable());
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- allowed_signers ------------------------------------------------------------------

TEST(AllowedSigners, LineLayout) {
  EXPECT_EQ(ssh_ed25519_line(unhex(K1)), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");
  Result<TrustedKeys, IoError> keys = parse_trusted_keys_text("ops " + K1 + "\n" + K1 + "\nbob " + K2 + "\n");
  ASSERT_TRUE(keys);
  std::string content = allowed_signers_content(*keys);
  ASSERT_EQ(content.size(), 3u * 149);
  const std::string line1 = kK1Id + " " + ssh_ed25519_line(unhex(K1)) + "\n";
  EXPECT_EQ(content.substr(0, 149), line1);
  EXPECT_EQ(content.substr(149, 149), line1);  // the same key twice: two identical lines
  EXPECT_EQ(content.substr(298), ed25519_key_id(unhex(K2)) + " " + ssh_ed25519_line(unhex(K2)) + "\n");
  EXPECT_EQ(allowed_signers_content({}), "");
}

TEST(AllowedSigners, WriteCreatesTheDataDirectoryAndReplacesTheFileWhole) {
  TempDir dir;
  fs::path root = dir.path() / "repos" / "root";
  Result<TrustedKeys, IoError> one = parse_trusted_keys_text("ops " + K1);
  Result<TrustedKeys, IoError> two = parse_trusted_keys_text("ops " + K1 + "\nbob " + K2);
  ASSERT_TRUE(one && two);

  Result<fs::path, IoError> written = write_allowed_signers(root, *one);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, root / ".orvel" / "allowed_signers");
  EXPECT_EQ(read_file(*written), allowed_signers_content(*one));

  // A reader that opened the old file keeps reading all of it: the new content
  // arrives by rename, never by truncating the file git may be reading.
  int old_fd = ::open(written->c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(write_allowed_signers(root, *two));
  std::string seen(1000, '\0');
  ssize_t n = ::pread(old_fd, seen.data(), seen.size(), 0);
  ::close(old_fd);
  seen.resize(n < 0 ? 0 : static_cast<size_t>(n));
  EXPECT_EQ(seen, allowed_signers_content(*one));
  EXPECT_EQ(read_file(*written), allowed_signers_content(*two));

  ASSERT_TRUE(write_allowed_signers(root, {}));
  EXPECT_EQ(read_file(*written), "");
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(root / ".orvel")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"allowed_signers"});
}

TEST(AllowedSigners, FailureLeavesThePreviousFileAndNoTemporary) {
  TempDir dir;
  Result<TrustedKeys, IoError> one = parse_trusted_keys_text("ops " + K1);
  ASSERT_TRUE(one);
  // A directory in the file's place: the rename fails and nothing else changes.
  fs::path root = dir.path();
  fs::create_directories(root / ".orvel" / "allowed_signers" / "inside");
  Result<fs::path, IoError> got = write_allowed_signers(root, *one);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoError::Kind::IsADirectory);
  EXPECT_TRUE(fs::is_directory(root / ".orvel" / "allowed_signers" / "inside"));
  size_t entries = 0;
  for ([[maybe_unused]] const fs::directory_entry& e : fs::directory_iterator(root / ".orvel")) ++entries;
  EXPECT_EQ(entries, 1u);

  // A root that is a file: the data directory cannot be made.
  write_file(dir.path() / "plain", "x");
  EXPECT_FALSE(write_allowed_signers(dir.path() / "plain", *one));
}

TEST(AllowedSigners, LeftoverTemporaryLinkIsNotWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir.path() / ".orvel");
  write_file(dir.path() / "victim", "keep");
  fs::path leftover = dir.path() / ".orvel" / ("allowed_signers.tmp-" + std::to_string(::getpid()));
  fs::create_symlink(dir.path() / "victim", leftover);
  Result<TrustedKeys, IoError> one = parse_trusted_keys_text("ops " + K1);
  ASSERT_TRUE(one);
  ASSERT_TRUE(write_allowed_signers(dir.path(), *one));
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / ".orvel" / "allowed_signers")));
}

// ---- allowed_signers as git and ssh-keygen read it -----------------------------------------

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;
};

// Runs a program with explicit arguments (no shell), stdin from a file or
// /dev/null, stdout and stderr collected together; `env` entries override the
// inherited environment.
RunResult run(const std::vector<std::string>& argv, const fs::path& cwd, const std::optional<fs::path>& stdin_file,
              const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file ? stdin_file->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  RunResult result;
  if (rc != 0) {
    ::close(out[0]);
    result.output = "spawn failed: " + std::to_string(rc);
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty() && ::access((fs::path(d) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// An unencrypted OpenSSH private key file ("openssh-key-v1") for an Ed25519 key.
std::string openssh_private_key(const NodeKeyPair& keys, std::string_view comment) {
  std::string pub;
  put_string(pub, "ssh-ed25519");
  put_string(pub, keys.public_key());
  std::string priv;
  put_u32(priv, 0x5eed5eed);
  put_u32(priv, 0x5eed5eed);
  put_string(priv, "ssh-ed25519");
  put_string(priv, keys.public_key());
  put_string(priv, std::string(keys.seed()) + std::string(keys.public_key()));
  put_string(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);
  std::string blob("openssh-key-v1\0", 15);
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, pub);
  put_string(blob, priv);
  std::string b64 = base64_encode(blob);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

class AllowedSignersWithSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    std::string seed(32, '\0');
    randombytes_buf(seed.data(), seed.size());
    keys.emplace(node_signing_key(seed));
    other.emplace(node_signing_key(std::string(32, '\x07')));
    root = dir.path() / "root";
    // The signing key under a name, another key without one.
    write_file(dir.path() / "keys", "ops/agent " + hex_lower(keys->public_key()) + "\n" +
                                        hex_lower(other->public_key()) + "\n");
    Result<TrustedKeys, IoError> parsed = parse_trusted_keys(dir.path() / "keys");
    ASSERT_TRUE(parsed) << parsed.error().text();
    Result<fs::path, IoError> written = write_allowed_signers(root, *parsed);
    ASSERT_TRUE(written) << written.error().text();
    allowed = *written;
    key_file = dir.path() / "id_ed25519";
    write_file(key_file, openssh_private_key(*keys, "test key"));
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  }

  TempDir dir;
  std::optional<NodeKeyPair> keys, other;
  fs::path root, allowed, key_file;
};

TEST_F(AllowedSignersWithSshTest, SshKeygenVerifiesUnderTheKeyId) {
  fs::path message = dir.path() / "message";
  write_file(message, "tree 0000\nsigned by the test\n");
  RunResult sign = run({"ssh-keygen", "-Y", "sign", "-f", key_file, "-n", "git", message}, dir.path(), std::nullopt);
  ASSERT_EQ(sign.status, 0) << sign.output;
  fs::path sig = dir.path() / "message.sig";
  ASSERT_TRUE(fs::exists(sig));

  RunResult verify = run({"ssh-keygen", "-Y", "verify", "-f", allowed, "-I", keys->key_id(), "-n", "git", "-s", sig},
                         dir.path(), message);
  EXPECT_EQ(verify.status, 0) << verify.output;
  // The principal is the key id, never the name; and the other key's id does not match.
  RunResult by_name = run({"ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "ops/agent", "-n", "git", "-s", sig},
                          dir.path(), message);
  EXPECT_NE(by_name.status, 0) << by_name.output;
  RunResult by_other = run(
      {"ssh-keygen", "-Y", "verify", "-f", allowed, "-I", other->key_id(), "-n", "git", "-s", sig}, dir.path(), message);
  EXPECT_NE(by_other.status, 0) << by_other.output;
}

TEST_F(AllowedSignersWithSshTest, GitVerifiesASignedCommit) {
  if (!on_path("git")) GTEST_SKIP() << "git is not installed";
  fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  const std::map<std::string, std::string> env = {
      {"HOME", dir.path().string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", "Agent"},
      {"GIT_AUTHOR_EMAIL", "agent@example.invalid"},
      {"GIT_COMMITTER_NAME", "Agent"},
      {"GIT_COMMITTER_EMAIL", "agent@example.invalid"},
  };
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return run(args, repo, std::nullopt, env);
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  ASSERT_EQ(git({"config", "gpg.format", "ssh"}).status, 0);
  ASSERT_EQ(git({"config", "gpg.ssh.allowedSignersFile", allowed.string()}).status, 0);
  ASSERT_EQ(git({"config", "user.signingkey", key_file.string()}).status, 0);
  write_file(repo / "README", "hello\n");
  ASSERT_EQ(git({"add", "README"}).status, 0);
  RunResult commit = git({"commit", "-q", "-S", "-m", "signed"});
  ASSERT_EQ(commit.status, 0) << commit.output;

  RunResult verify = git({"verify-commit", "-v", "HEAD"});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("Good \"git\" signature for " + keys->key_id()), std::string::npos) << verify.output;

  // With the key gone from allowed_signers, git no longer trusts the commit.
  Result<TrustedKeys, IoError> only_other = parse_trusted_keys_text(hex_lower(other->public_key()));
  ASSERT_TRUE(only_other);
  ASSERT_TRUE(write_allowed_signers(root, *only_other));
  RunResult untrusted = git({"verify-commit", "HEAD"});
  EXPECT_NE(untrusted.status, 0) << untrusted.output;
}

}  // namespace
}  // namespace orvel
