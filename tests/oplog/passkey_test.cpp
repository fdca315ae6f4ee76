/*
 * Checks passkey assertions end to end: the fixture makes P-256 keys and one good assertion with
 * libcrypto, and the tests change one aspect at a time and compare the refusal. The code under
 * test finds the `openssl` program through PATH and puts its work directories under TMPDIR, so the
 * tests steer it by swapping those two variables. The count from es256_work_dirs_taken tells
 * whether a check got as far as the signature run. That count and the environment belong to the
 * whole process, so tests compare the count with a value read beforehand and restore the variables
 * on leaving scope.
 */
#include "oplog/passkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oplog/signatures.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// ---- Fixture helpers -------------------------------------------------------------

struct PkeyFree {
  // Lets unique_ptr release the key with libcrypto's own function, as EVP_PKEY must not be deleted
  // directly.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey p256_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string spki_der(EVP_PKEY* key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer itself; it is copied into the string
  // and then given back with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// DER ECDSA-SHA256 signature of `message`, as an authenticator makes it.
std::string es256_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  // The call without a buffer only asks for the largest possible length. The second call signs and
  // sets len to the real one, which can be shorter because DER integers vary in size, hence the
  // resize afterwards.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Both arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string client_data(std::string_view type, std::string_view challenge) {
  return R"({"type":")" + std::string(type) + R"(","challenge":")" + std::string(challenge) +
         R"(","origin":"https://node.example","crossOrigin":false})";
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so pass a literal or something that outlives the object.
  // The old value is copied before setenv, which may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again rather than left as an empty string, since
    // the two can mean different things to a reader.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms::owner_read |
                                                                              fs::perms::owner_write) {
  // The temporary stream is closed at the end of this statement. That matters for scripts: Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a comparison with expected content
  // fails instead of throwing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every test runs with TMPDIR pointing at a directory of its own that does
// not exist yet (the check makes missing parents) and must find it empty at
// the end: no work directory is ever left behind.
class PasskeyTest : public ::testing::Test {
 protected:
  // The keys are made once and shared by the whole suite; release() passes ownership to the raw
  // static pointers, which TearDownTestSuite frees.
  static void SetUpTestSuite() {
    key_ = p256_key().release();
    other_key_ = p256_key().release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_key_);
  }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/orvel-passkey-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    base_ = templ;
    tmp_ = base_ / "tmp" / "nested";
    tmpdir_env_.emplace("TMPDIR", tmp_.string());

    public_key = spki_der(key_);
    // The order of these steps matters: the digest determines the challenge, the challenge goes
    // into the client data, and the signature covers both the authenticator data and the client
    // data.
    digest = signed_digest("ops/agent", R"({"kind":"x"})");
    good.key_id = "credential-1";
    good.scheme = kPasskeyScheme;
    // Flags 0x05 include bit 0x01, which WebAuthn uses for user presence; the refusal cases use
    // 0x04 and 0x00 to clear it.
    good.authenticator_data = authenticator_data("node.example", 0x05);
    good.client_data_json = client_data("webauthn.get", expected_challenge(digest));
    good.signature = sign(key_, *good.authenticator_data, *good.client_data_json);
  }

  void TearDown() override {
    // A test whose checks stop before the openssl stage may never have created this directory, and
    // iterating over a missing one would throw.
    if (fs::exists(tmp_)) {
      std::vector<std::string> left;
      for (const fs::directory_entry& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename());
      EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << ::testing::PrintToString(left);
    }
    tmpdir_env_.reset();
    fs::remove_all(base_);
  }

  // SHA-256(rp_id), `flags` and a signature count.
  static std::string authenticator_data(std::string_view rp_id, uint8_t flags) {
    // The result is 32 + 1 + 4 = 37 bytes. The count is appended with an explicit length because
    // it begins with zero bytes, at which a plain C string would end.
    std::string out = sha256(rp_id);
    out.push_back(static_cast<char>(flags));
    out.append("\x00\x00\x00\x2a", 4);
    return out;
  }

  static std::string sign(EVP_PKEY* key, std::string_view auth_data, std::string_view client_json) {
    // WebAuthn signs the raw authenticator data followed by the hash of the client data, not by
    // the client data itself.
    return es256_sign(key, std::string(auth_data) + sha256(client_json));
  }

  // A directory holding a fake `openssl` script with the given body.
  fs::path fake_openssl(const std::string& body) {
    fs::path bin = base_ / "fakebin";
    fs::create_directories(bin);
    // A later call in the same test replaces the script, so only one fake is in force at a time.
    // Callers put the returned directory first in PATH.
    write_file(bin / "openssl", "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
    return bin;
  }

  static EVP_PKEY* key_;
  static EVP_PKEY* other_key_;
  fs::path base_;
  fs::path tmp_;
  std::optional<ScopedEnv> tmpdir_env_;
  // These members form the baseline that SetUp rebuilds for each test; tests copy `good` and alter
  // the copy.
  std::string public_key;
  ContentHash digest;
  Witness good;
  const RelyingParty party{"https://node.example", "node.example"};
};

EVP_PKEY* PasskeyTest::key_ = nullptr;
EVP_PKEY* PasskeyTest::other_key_ = nullptr;

// ---- Base64url and the challenge --------------------------------------------------

TEST(Base64url, UrlSafeAlphabetWithoutPadding) {
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, giving \"-_-_\", so both
  // characters that differ from ordinary base64 are covered. The shorter inputs show that leftover
  // bytes add no padding.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg"},           {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"}, {"\xff", "_w"},        {"\xfb\xef", "--8"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64url_encode(bytes), text) << text;
  // The ordinary variant keeps + and / and pads: the fourth byte, ff, becomes \"/w\" followed by
  // two equals signs.
  EXPECT_EQ(base64_encode("\xfb\xff\xbf\xff"), "+/+//w==");
}

TEST(ExpectedChallenge, IsBase64urlOfTheDigestText) {
  ContentHash d = signed_digest("ops", "");
  std::string challenge = expected_challenge(d);
  // The digest text has 67 bytes: 66 of them make 88 characters and the last one makes 2 more,
  // without padding. It is the text form that is encoded, not the raw digest.
  EXPECT_EQ(challenge.size(), 90u);
  EXPECT_EQ(challenge, base64url_encode(digest_text(d)));
  EXPECT_EQ(challenge.substr(0, 4), "MWUt");  // "1e-"
}

// ---- The assertion check ------------------------------------------------------------

TEST_F(PasskeyTest, GoodAssertionPasses) {
  // 91 bytes is the DER size of a P-256 public key with an uncompressed point; a different size
  // would mean the helper exports another form.
  EXPECT_EQ(public_key.size(), 91u);
  uint64_t before = es256_work_dirs_taken();
  Status<SignatureError> got = check_passkey_assertion(public_key, digest, good, &party);
  EXPECT_TRUE(got) << got.error().debug();
  // One passing check takes exactly one directory number, the yardstick for the tests that expect
  // none to be taken.
  EXPECT_EQ(es256_work_dirs_taken(), before + 1);
}

TEST_F(PasskeyTest, WhiteSpaceAfterTheClientDataIsRead) {
  for (std::string tail : {"\n", "  \t\r\n"}) {
    Witness w = good;
    *w.client_data_json += tail;
    // The signature covers the exact client data bytes, so it must be made again once the tail is
    // added; otherwise the check would fail for the wrong reason.
    w.signature = sign(key_, *w.authenticator_data, *w.client_data_json);
    Status<SignatureError> got = check_passkey_assertion(public_key, digest, w, &party);
    EXPECT_TRUE(got) << got.error().debug();
  }
}

// Refusals decided before any child process: run with an empty PATH, so a
// check that started openssl would come back as Verifier instead.
TEST_F(PasskeyTest, RefusalsBeforeOpensslStartsNothing) {
  fs::path empty_bin = base_ / "emptybin";
  fs::create_directories(empty_bin);
  ScopedEnv path("PATH", empty_bin.string());
  // Each case starts from a fresh copy of the good witness. The old signature is kept, so it no
  // longer fits changed client data; the empty PATH and the unchanged directory count are what
  // show that the refusal came earlier.
  auto with = [&](const std::function<void(Witness&)>& change) {
    Witness w = good;
    change(w);
    return w;
  };
  const std::string challenge = expected_challenge(digest);
  std::string plus_slash = challenge;
  // Whatever stood at these two places is overwritten with characters of the ordinary base64
  // alphabet. The length stays 90, and the result is a mismatch, not malformed client data.
  plus_slash[10] = '+';
  plus_slash[20] = '/';
  // The expected errors fall into three groups. A scheme other than the passkey one is refused
  // with its number, an absent scheme counting as 1. Missing, unparsable or wrongly typed data is
  // a bad signature. Well-formed client data with another challenge text is a challenge mismatch,
  // which includes the right challenge with padding added and the digest text left unencoded.
  const std::pair<Witness, SignatureError> cases[] = {
      {with([](Witness& w) { w.scheme.reset(); }), SignatureError::unsupported_scheme(1)},
      {with([](Witness& w) { w.scheme = 1; }), SignatureError::unsupported_scheme(1)},
      {with([](Witness& w) { w.scheme = 0; }), SignatureError::unsupported_scheme(0)},
      {with([](Witness& w) { w.scheme = 3; }), SignatureError::unsupported_scheme(3)},
      {with([](Witness& w) { w.authenticator_data.reset(); }), SignatureError::bad_signature()},
      {with([](Witness& w) { w.client_data_json.reset(); }), SignatureError::bad_signature()},
      {with([](Witness& w) { w.client_data_json = "not json"; }), SignatureError::bad_signature()},
      {with([](Witness& w) { w.client_data_json = ""; }), SignatureError::bad_signature()},
      {with([&](Witness& w) { w.client_data_json = "[" + *w.client_data_json + "]"; }),
       SignatureError::bad_signature()},
      {with([](Witness& w) { *w.client_data_json += "x"; }), SignatureError::bad_signature()},
      {with([](Witness& w) { *w.client_data_json += "{}"; }), SignatureError::bad_signature()},
      // only JSON white space may follow: not a form feed, a vertical tab or a no-break space
      {with([](Witness& w) { *w.client_data_json += "\f"; }), SignatureError::bad_signature()},
      {with([](Witness& w) { *w.client_data_json += "\v"; }), SignatureError::bad_signature()},
      {with([](Witness& w) { *w.client_data_json += "\xc2\xa0"; }), SignatureError::bad_signature()},
      // JSON text is UTF-8, in the members the check does not read as well
      {with([&](Witness& w) {
         // In UTF-8 the byte e9 opens a three-byte sequence, which the closing quote cuts short,
         // so the text is invalid although its JSON structure is complete.
         w.client_data_json = R"({"type":"webauthn.get","challenge":")" + challenge + "\",\"origin\":\"caf\xe9\"}";
       }),
       SignatureError::bad_signature()},
      {with([](Witness& w) { w.client_data_json->pop_back(); }), SignatureError::bad_signature()},
      {with([&](Witness& w) { w.client_data_json = client_data("webauthn.create", challenge); }),
       SignatureError::bad_signature()},
      {with([&](Witness& w) { w.client_data_json = client_data("WebAuthn.get", challenge); }),
       SignatureError::bad_signature()},
      {with([&](Witness& w) { w.client_data_json = R"({"challenge":")" + challenge + R"("})"; }),
       SignatureError::bad_signature()},
      {with([&](Witness& w) { w.client_data_json = R"({"type":1,"challenge":")" + challenge + R"("})"; }),
       SignatureError::bad_signature()},
      {with([](Witness& w) { w.client_data_json = R"({"type":"webauthn.get"})"; }), SignatureError::bad_signature()},
      {with([](Witness& w) { w.client_data_json = R"({"type":"webauthn.get","challenge":null})"; }),
       SignatureError::bad_signature()},
      {with([&](Witness& w) { w.client_data_json = client_data("webauthn.get", challenge + "=="); }),
       SignatureError::challenge_mismatch()},
      {with([&](Witness& w) { w.client_data_json = client_data("webauthn.get", plus_slash); }),
       SignatureError::challenge_mismatch()},
      {with([&](Witness& w) { w.client_data_json = client_data("webauthn.get", digest_text(digest)); }),
       SignatureError::challenge_mismatch()},
      {with([&](Witness& w) {
         // The same workspace with another payload gives another digest, so an assertion made for
         // one operation cannot be reused for the next.
         w.client_data_json = client_data("webauthn.get", expected_challenge(signed_digest("ops/agent", "{}")));
       }),
       SignatureError::challenge_mismatch()},
  };
  uint64_t before = es256_work_dirs_taken();
  for (const auto& [witness, error] : cases) {
    Status<SignatureError> got = check_passkey_assertion(public_key, digest, witness, &party);
    ASSERT_FALSE(got) << witness.client_data_json.value_or("(none)");
    EXPECT_EQ(got.error(), error) << witness.client_data_json.value_or("(none)") << " -> " << got.error().debug();
  }
  EXPECT_EQ(es256_work_dirs_taken(), before);
}

// An assertion is good only for the ceremony the node asked for, made for
// the node itself: each of these is signed by the right key over the right
// challenge, and refused before openssl runs.
TEST_F(PasskeyTest, AssertionsNotMadeForThisNodeAreRefused) {
  fs::path empty_bin = base_ / "emptybin";
  fs::create_directories(empty_bin);
  ScopedEnv path("PATH", empty_bin.string());
  const std::string challenge = expected_challenge(digest);
  // Supplies the right type and challenge, leaving the case to add the origin, so that the origin
  // is what decides.
  auto client = [&](std::string_view members) {
    return R"({"type":"webauthn.get","challenge":")" + challenge + "\"," + std::string(members) + "}";
  };
  struct Case {
    const char* what;
    std::string authenticator;
    std::string client_data;
    SignatureError::Kind kind;
    std::string text;  // a part of the refusal's text
  };
  const std::string right_auth = authenticator_data("node.example", 0x05);
  // The origin is compared as a whole, so a different port or scheme is enough for a refusal. The
  // relying-party hash has to match the node's own id, not a parent domain. Authenticator data of
  // 36 bytes is one short of the fixture's 37. Repeated members are refused in both orders of
  // create and get, so neither a parser that keeps the first value nor one that keeps the last
  // could let them pass.
  const Case cases[] = {
      {"another origin", right_auth, client(R"("origin":"https://evil.example")"),
       SignatureError::Kind::ForeignAssertion, "origin is `https://evil.example`, not this node's"},
      {"another port", right_auth, client(R"("origin":"https://node.example:8443")"),
       SignatureError::Kind::ForeignAssertion, "origin"},
      {"another scheme", right_auth, client(R"("origin":"http://node.example")"),
       SignatureError::Kind::ForeignAssertion, "origin"},
      {"no origin", right_auth, R"({"type":"webauthn.get","challenge":")" + challenge + R"("})",
       SignatureError::Kind::ForeignAssertion, "(none)"},
      {"another relying party", authenticator_data("evil.example", 0x05), client(R"("origin":"https://node.example")"),
       SignatureError::Kind::ForeignAssertion, "relying-party hash"},
      {"a parent domain's relying party", authenticator_data("example", 0x05),
       client(R"("origin":"https://node.example")"), SignatureError::Kind::ForeignAssertion, "relying-party hash"},
      {"user not present", authenticator_data("node.example", 0x04), client(R"("origin":"https://node.example")"),
       SignatureError::Kind::ForeignAssertion, "present"},
      {"flags 0", authenticator_data("node.example", 0x00), client(R"("origin":"https://node.example")"),
       SignatureError::Kind::ForeignAssertion, "present"},
      {"authenticator data of 36 bytes", right_auth.substr(0, 36), client(R"("origin":"https://node.example")"),
       SignatureError::Kind::ForeignAssertion, "36 bytes"},
      {"empty authenticator data", "", client(R"("origin":"https://node.example")"),
       SignatureError::Kind::ForeignAssertion, "0 bytes"},
      {"create, then get", right_auth,
       R"({"type":"webauthn.create","type":"webauthn.get","challenge":")" + challenge +
           R"(","origin":"https://node.example"})",
       SignatureError::Kind::BadSignature, ""},
      {"get, then create", right_auth,
       R"({"type":"webauthn.get","challenge":")" + challenge + R"(","origin":"https://node.example","type":"webauthn.create"})",
       SignatureError::Kind::BadSignature, ""},
      {"two challenges", right_auth,
       R"({"type":"webauthn.get","challenge":"x","challenge":")" + challenge + R"(","origin":"https://node.example"})",
       SignatureError::Kind::BadSignature, ""},
      {"two origins", right_auth,
       R"({"type":"webauthn.get","challenge":")" + challenge +
           R"(","origin":"https://evil.example","origin":"https://node.example"})",
       SignatureError::Kind::BadSignature, ""},
  };
  uint64_t before = es256_work_dirs_taken();
  for (const Case& c : cases) {
    Witness w = good;
    w.authenticator_data = c.authenticator;
    w.client_data_json = c.client_data;
    // Signing the altered data with the right key makes the signature itself valid, so the refusal
    // has to come from the checks on the content.
    w.signature = sign(key_, c.authenticator, c.client_data);
    Status<SignatureError> got = check_passkey_assertion(public_key, digest, w, &party);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what << ": " << got.error().debug();
    // An empty expected text is found in any string, so the BadSignature cases are held to their
    // kind alone.
    EXPECT_NE(got.error().text.find(c.text), std::string::npos) << c.what << ": " << got.error().debug();
  }
  // Without a relying party to hold it to, no assertion signs.
  Status<SignatureError> unchecked = check_passkey_assertion(public_key, digest, good, nullptr);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().kind, SignatureError::Kind::ForeignAssertion);
  // Covers the loop and the call without a relying party: none of them took a work directory.
  EXPECT_EQ(es256_work_dirs_taken(), before);
}

TEST(RelyingPartyOf, TheOriginAsServedAndItsHost) {
  // An absent origin and id mean that no relying party can be derived from this host.
  struct Case {
    std::string scheme, host;
    std::optional<std::string> origin, id;
  };
  // Port handling, traced: \"git.example:0080\" over http reads as port 80, which is the default
  // there and is dropped, while port 80 over https is kept. A colon with nothing after it counts
  // as no port; 99999 exceeds 65535 and is refused. The id leaves out the port but keeps the
  // brackets of an IPv6 address.
  const Case cases[] = {
      {"http", "127.0.0.1:8417", "http://127.0.0.1:8417", "127.0.0.1"},
      {"https", "node.example", "https://node.example", "node.example"},
      {"https", "[::1]:443", "https://[::1]", "[::1]"},
      {"https", "[::1]:8443", "https://[::1]:8443", "[::1]"},
      // As a browser serializes the origin: lower case, no default port.
      {"https", "GIT.Example:443", "https://git.example", "git.example"},
      {"https", "git.example:80", "https://git.example:80", "git.example"},
      {"http", "Git.Example:80", "http://git.example", "git.example"},
      {"http", "git.example:0080", "http://git.example", "git.example"},
      {"http", "127.0.0.1:08417", "http://127.0.0.1:8417", "127.0.0.1"},
      {"https", "git.example:", "https://git.example", "git.example"},
      {"https", "git.example:99999", std::nullopt, std::nullopt},
      {"https", "git.example:44a", std::nullopt, std::nullopt},
      {"https", "", std::nullopt, std::nullopt},
      {"https", ":8417", std::nullopt, std::nullopt},
      {"https", "node.example/evil", std::nullopt, std::nullopt},
      {"https", "a b", std::nullopt, std::nullopt},
      {"https", "[::1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<RelyingParty> got = relying_party_of(c.scheme, c.host);
    // Turning a refusal into nullopt lets one comparison cover both the accepted and the refused
    // hosts.
    EXPECT_EQ(got ? std::optional<std::string>(got->origin) : std::nullopt, c.origin) << c.host;
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.id) << c.host;
  }
}

TEST_F(PasskeyTest, SignaturesThatDoNotCoverTheAssertionAreBad) {
  auto with = [&](const std::function<void(Witness&)>& change) {
    Witness w = good;
    change(w);
    return w;
  };
  const std::string auth = *good.authenticator_data;
  const std::string cdj = *good.client_data_json;
  // All of these have acceptable client data and relying party, so only the signature can give
  // them away. Changing byte 36 alters the last byte of the signature count, from 2a to 2b, which
  // no content check objects to. The client-data and digest-text cases are real signatures by the
  // right key over the wrong message.
  const std::pair<const char*, Witness> cases[] = {
      {"other key", with([&](Witness& w) { w.signature = sign(other_key_, auth, cdj); })},
      {"client data alone", with([&](Witness& w) { w.signature = es256_sign(key_, cdj); })},
      {"digest text", with([&](Witness& w) { w.signature = es256_sign(key_, digest_text(digest)); })},
      {"authenticator data changed", with([](Witness& w) { (*w.authenticator_data)[36] ^= 1; })},
      {"not DER", with([](Witness& w) { w.signature = std::string(64, '\x11'); })},
      {"empty signature", with([](Witness& w) { w.signature.clear(); })},
  };
  for (const auto& [what, witness] : cases) {
    Status<SignatureError> got = check_passkey_assertion(public_key, digest, witness, &party);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error(), SignatureError::bad_signature()) << what << ": " << got.error().debug();
  }
}

TEST_F(PasskeyTest, KeyThatIsNotADerPublicKeyIsBad) {
  // The first key has the right length but is no valid DER structure, the second is empty and the
  // third is cut off. An unusable key is reported as a bad signature, not as a failure of the
  // verifier.
  for (std::string key : {std::string(91, '\x30'), std::string(), public_key.substr(0, 60)}) {
    Status<SignatureError> got = check_passkey_assertion(key, digest, good, &party);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SignatureError::bad_signature()) << got.error().debug();
  }
}

TEST_F(PasskeyTest, MissingOpensslIsAVerifierFailure) {
  fs::path empty_bin = base_ / "emptybin";
  fs::create_directories(empty_bin);
  ScopedEnv path("PATH", empty_bin.string());
  // A verifier error means the check could not be carried out, and carries the system's error
  // text; it must stay distinct from a bad signature, which is a verdict on the assertion.
  const SignatureError missing = SignatureError::verifier("No such file or directory (os error 2)");
  Status<SignatureError> got = check_passkey_assertion(public_key, digest, good, &party);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), missing);
  EXPECT_EQ(got.error().debug(), R"x(Verifier("No such file or directory (os error 2)"))x");
  // The ES256 run alone: the work directory is made, then removed.
  got = verify_es256_with_openssl(public_key, "m", good.signature);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), missing);
}

// ---- The openssl runs -------------------------------------------------------------

TEST_F(PasskeyTest, Sha256MatchesLibcryptoOnSmallAndLargeInputs) {
  // One mebibyte is more than a Linux pipe holds by default, so the input has to be fed in while
  // the child is reading.
  std::string large(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
  // lost, repeated or swapped block would change the digest.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& data : {std::string(), std::string("abc"), large}) {
    Result<std::string, SignatureError> got = sha256_with_openssl(data);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, sha256(data));
  }
}

TEST_F(PasskeyTest, DigestRunFailuresAreVerifierErrors) {
  // The broken-pipe case needs a large input: a few bytes could fit into the pipe buffer and be
  // written successfully before the script exits.
  const std::string large(1 << 20, 'x');
  struct Case {
    const char* script;
    std::string input;
    std::string text;
  };
  // The first four scripts drain their input, so the write succeeds and the failure lies in the
  // result: a non-zero exit, 5 bytes of output, 33 bytes where a SHA-256 digest has 32, and death
  // by signal. The two wrong lengths come with exit status 0, so the status alone is not enough.
  const Case cases[] = {
      {"cat >/dev/null; exit 1", "abc", "openssl dgst failed"},
      {"cat >/dev/null; printf 'short'", "abc", "openssl dgst failed"},
      {"cat >/dev/null; head -c 33 /dev/zero", "abc", "openssl dgst failed"},
      {"cat >/dev/null; kill -9 $$", "abc", "openssl dgst failed"},
      // Exits without reading: the write fails with EPIPE and the node lives on.
      {"exit 0", large, "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    // The fake comes first so that it is found as `openssl`, and the system directories follow
    // because the script itself needs cat and head. The old PATH returns at the end of each round.
    ScopedEnv path("PATH", fake_openssl(c.script).string() + ":/usr/bin:/bin");
    Result<std::string, SignatureError> got = sha256_with_openssl(c.input);
    ASSERT_FALSE(got) << c.script;
    EXPECT_EQ(got.error(), SignatureError::verifier(c.text)) << c.script << ": " << got.error().debug();
  }
}

TEST_F(PasskeyTest, WorkDirectoryIsPrivateAndItsFilesNew) {
  // The log lies beside TMPDIR, not in it, so the leftover check in TearDown does not trip over
  // it.
  fs::path log = base_ / "seen.txt";
  // Records the modes of the work directory and of key.der, then refuses the key.
  std::string script = "for a in \"$@\"; do case \"$a\" in */key.der) stat -c '%a' \"$(dirname \"$a\")\" \"$a\" >> " +
                       log.string() + ";; esac; done; exit 1";
  ScopedEnv path("PATH", fake_openssl(script).string() + ":/usr/bin:/bin");
  Status<SignatureError> got = verify_es256_with_openssl(public_key, "message", good.signature);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SignatureError::bad_signature());
  // The first line is the directory's mode and the second the key file's. The exact match also
  // shows that key.der was passed in a single run: after the refusal no further openssl call names
  // it.
  EXPECT_EQ(read_file(log), "700\n600\n");
}

TEST_F(PasskeyTest, ConcurrentChecksUseDifferentDirectories) {
  constexpr int kThreads = 6;
  constexpr int kChecksEach = 3;
  uint64_t before = es256_work_dirs_taken();
  // Each thread writes only to its own slot, and the vector has its full size before the threads
  // start, so no lock is needed. The assertions wait until after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChecksEach; ++i) {
        Status<SignatureError> got = check_passkey_assertion(public_key, digest, good, &party);
        if (!got) failures[t] += got.error().debug() + " ";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // 6 threads with 3 checks each must take exactly 18 numbers; a name collision would cost an
  // extra one.
  EXPECT_EQ(es256_work_dirs_taken(), before + kThreads * kChecksEach);
}

TEST_F(PasskeyTest, ExistingDirectoryWithThePredictedNameIsNotWrittenThrough) {
  fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim", "keep");
  // The count doubles as the number of the next directory, which makes its name predictable here.
  // Nothing may start another check between this line and the one under test.
  uint64_t n = es256_work_dirs_taken();
  fs::path planted = es256_work_dir(n);
  EXPECT_EQ(planted.parent_path(), tmp_);
  EXPECT_EQ(planted.filename().string(), "orvel-es256-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  fs::create_directories(planted);
  // The links use the file names that the check writes. One points at an existing file, which
  // would be overwritten, the other at a missing one, which would be created; both outcomes are
  // looked for below.
  fs::create_symlink(outside / "victim", planted / "message.bin");
  fs::create_symlink(outside / "victim-key", planted / "key.der");

  Status<SignatureError> got = check_passkey_assertion(public_key, digest, good, &party);
  EXPECT_TRUE(got) << got.error().debug();
  EXPECT_EQ(es256_work_dirs_taken(), n + 2);  // the planted name was skipped
  EXPECT_EQ(read_file(outside / "victim"), "keep");
  EXPECT_FALSE(fs::exists(outside / "victim-key"));
  EXPECT_TRUE(fs::is_symlink(planted / "message.bin"));  // someone else's directory is left alone
  // The planted directory has to go before TearDown, which would otherwise report it as left
  // behind.
  fs::remove_all(planted);
}

TEST_F(PasskeyTest, GivesUpWhenEveryNameIsTaken) {
  uint64_t n = es256_work_dirs_taken();
  std::vector<fs::path> planted;
  // Occupies the numbers n to n + 63, so 64 attempts in a row meet an existing directory and the
  // last error is passed on as a verifier failure.
  for (uint64_t i = n; i < n + 64; ++i) {
    planted.push_back(es256_work_dir(i));
    fs::create_directories(planted.back());
  }
  Status<SignatureError> got = verify_es256_with_openssl(public_key, "message", good.signature);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SignatureError::verifier("File exists (os error 17)"));
  for (const fs::path& p : planted) {
    // Still being empty shows that a taken directory was neither used nor removed by the check;
    // the test then deletes it so that TMPDIR ends up empty.
    EXPECT_TRUE(fs::is_empty(p));
    fs::remove(p);
  }
}

}  // namespace
}  // namespace orvel
