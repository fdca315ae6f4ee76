// The card image decoded by zlib (size, header, CRCs, every row), the theme
// cookie's cases, and the token page: its credential line only for a plain
// host, and a replacement whose accounts file cannot be written, which keeps
// the old token working and shows no new one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "node/accounts/account_lookups.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/fake_request.h"
#include "node/pages/card_image.h"
#include "node/pages/theme_switch.h"
#include "node/pages/token_page.h"
#include "support/fault_file_system.h"

namespace orvel {
namespace {

// PNG stores integers with the most significant byte first, so the bytes 00 00 04 b0 read as 1200.
// Each byte passes through uint8_t because plain char may be signed, and 0xb0 would otherwise
// widen with all its upper bits set. The index is not checked, so the caller must know that four
// bytes follow `at`.
uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) | static_cast<uint8_t>(b[at + 3]);
}

TEST(CardImage, IsA1200By630RgbPngOfTheFixedSizeThatZlibDecodes) {
  const std::string_view png = card_png();
  ASSERT_EQ(png.size(), kCardPngBytes);
  ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::vector<std::string> types;
  std::string idat;
  size_t at = 8;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes is the
  // smallest one. Shorter leftovers end the loop and are caught by the size check after it.
  while (at + 12 <= png.size()) {
    const uint32_t length = be32(png, at);
    // This must stop the test, since the length comes from the image and the reads below rely on
    // it.
    ASSERT_LE(at + 12 + length, png.size());
    // The CRC covers the type and the data but not the length field, so the view starts four bytes
    // into the chunk.
    const std::string_view typed = png.substr(at + 4, 4 + length);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    EXPECT_EQ(be32(png, at + 8 + length), crc) << typed.substr(0, 4);
    types.emplace_back(typed.substr(0, 4));
    if (types.back() == "IHDR") {
      ASSERT_EQ(length, 13u);
      EXPECT_EQ(be32(png, at + 8), 1200u);
      EXPECT_EQ(be32(png, at + 12), 630u);
      EXPECT_EQ(png.substr(at + 16, 5), std::string_view("\x08\x02\x00\x00\x00", 5));  // 8-bit RGB, not interlaced
    }
    // One zlib stream may be split over several IDAT chunks, so their data is joined without the
    // type names before it is decoded.
    if (types.back() == "IDAT") idat += typed.substr(4);
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "tEXt", "IEND"}));

  // Each row is one filter byte and three bytes per pixel, 3601 in all, so 630 rows decode to
  // 2268630 bytes.
  const size_t row = 1 + 3 * 1200;
  // The spare byte lets a stream that is one byte too long show in raw_len; a longer one makes
  // uncompress fail.
  std::string raw(630 * row + 1, '\0');
  // uncompress reads the buffer's capacity from raw_len and writes the decoded length back to it.
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  ASSERT_EQ(raw_len, 630 * row);
  // PNG defines the row filters 0 to 4; a larger value means the rows are out of step with the
  // assumed width.
  for (size_t y = 0; y < 630; ++y) EXPECT_LE(static_cast<uint8_t>(raw[y * row]), 4u) << "row " << y;
  EXPECT_EQ(card_png().data(), png.data());  // one constant, not remade
}

// The match is case-sensitive, so "Dark" clears the cookie just as an unknown or absent value
// does, with an empty value and Max-Age=0. A kept theme lasts 31536000 seconds, which is 365 days.
// Secure is added only for https.
TEST(ThemeCookie, OnlyExactLightOrDarkIsKept) {
  const struct {
    std::optional<std::string_view> set;
    std::string_view scheme;
    std::string cookie;
  } cases[] = {
      {"dark", "http", "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly"},
      {"light", "https", "theme=light; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly; Secure"},
      {"Dark", "http", "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly"},
      {"auto", "https", "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly; Secure"},
      {std::nullopt, "http", "theme=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly"},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_cookie(c.set, c.scheme), c.cookie) << c.set.value_or("(none)");
}

TEST(TokenPage, TheCredentialLineNeedsAPlainHost) {
  const NewAccountToken made{"1e-abc", true};
  const std::string page =
      render_token_page("ada", made, std::string_view("git.example:8443"), "https", std::nullopt, std::nullopt, false);
  EXPECT_NE(page.find("<pre class=\"cmd\">printf &#39;protocol=https\\nhost=git.example:8443\\nusername=ada\\npassword="
                      "1e-abc\\n&#39; | git credential approve</pre>"),
            std::string::npos);
  EXPECT_NE(page.find("This replaced the one you had."), std::string::npos);
  EXPECT_NE(page.find("<title>orvel: your account</title>"), std::string::npos);
  // The host would stand inside a single-quoted shell command that the reader pastes, so one with
  // a quote, a space or a semicolon, or an empty one, drops the whole command. The page still
  // shows the bare token.
  for (const std::string_view host : {"h'$(touch${IFS}x)'", "a b", "x;y", ""}) {
    const std::string hostile = render_token_page("ada", made, host, "http", std::nullopt, std::nullopt, false);
    EXPECT_EQ(hostile.find("git credential approve"), std::string::npos) << host;
    EXPECT_EQ(hostile.find("So git stops asking"), std::string::npos) << host;
    EXPECT_NE(hostile.find("<pre class=\"cmd\">1e-abc</pre>"), std::string::npos);
  }
  const std::string no_host = render_token_page("ada", {"1e-abc", false}, std::nullopt, "http", "dark", std::nullopt,
                                                true);
  EXPECT_EQ(no_host.find("git credential approve"), std::string::npos);
  EXPECT_EQ(no_host.find("This replaced"), std::string::npos);
  EXPECT_NE(no_host.find("Your token is kept now."), std::string::npos);
}

// Each test starts with one account, ada, whose token is known, in a store that writes through a
// file system able to fail on demand.
class TokenReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and remove_all clears
    // what an earlier run with the same id left.
    dir_ = std::filesystem::temp_directory_path() / ("orvel-token-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    AccountStoreConfig config;
    config.file_path = (dir_ / "accounts.json").string();
    // The store keeps a pointer to a fixture member. fs_ is declared before store_, so it is
    // destroyed after the fixture has let go of the store.
    config.fs = &fs_;
    config.clock = [] { return uint64_t{1700000000}; };
    AccountsState state;
    // The account holds a digest, not the token itself, so tests must keep the plain token to try
    // it.
    state.accounts["ada"].token_hash = secret_digest_text(kOldToken);
    store_ = std::make_shared<AccountStore>(std::move(config), std::move(state));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One request through the handler; the captured answer.
  http::Response post(const std::string& user, http::Headers headers = {{"Host", "127.0.0.1:1"}}) {
    // The handler takes the request over, so the test keeps its own share of the answer to read
    // afterwards.
    auto answer = std::make_shared<testing::CapturedAnswer>();
    auto request = std::make_unique<testing::FakeRequest>("POST", "/account/token", std::move(headers), "", answer);
    TokenRequest in;
    in.store = store_;
    in.user = user;
    in.root = dir_.string();
    handle_account_token(std::move(request), in);
    // ASSERT cannot be used in a function that returns a value, hence EXPECT and the empty
    // response as a fallback.
    EXPECT_TRUE(answer->response.has_value());
    return answer->response.value_or(http::Response{});
  }
  bool works(const std::string& token) {
    return authenticate_account_token(*store_, "ada", token).kind == AccountAuthentication::Kind::Account;
  }

  static constexpr const char* kOldToken = "1e-0000000000000000000000000000000000000000000000000000000000000000";
  std::filesystem::path dir_;
  testing::FaultFileSystem fs_;
  std::shared_ptr<AccountStore> store_;
};

TEST_F(TokenReplacement, AFailedWriteKeepsTheOldTokenAndShowsNoNewOne) {
  fs_.fail(testing::FsOp::Rename, 1, ENOSPC);
  const http::Response failed = post("ada");
  EXPECT_EQ(failed.status, 500);
  // Tokens start with "1e-", so this finds any token on the page, including a new one that was
  // never saved.
  EXPECT_EQ(failed.body.find("1e-"), std::string::npos);
  EXPECT_NE(failed.body.find("<span class=\"pill\">token</span>"), std::string::npos);
  EXPECT_NE(failed.body.find("Your old token still works."), std::string::npos);
  EXPECT_TRUE(works(kOldToken));
  EXPECT_EQ(store_->generation(), 0u);

  // No new fault is armed, so the same store now completes the replacement that failed before.
  const http::Response made = post("ada");
  ASSERT_EQ(made.status, 200);
  const size_t at = made.body.find("<pre class=\"cmd\">1e-");
  ASSERT_NE(at, std::string::npos);
  // The opening pre tag is 17 characters long, and a token is "1e-" and 64 digits, 67 in all.
  EXPECT_TRUE(works(made.body.substr(at + 17, 67)));
  EXPECT_FALSE(works(kOldToken));
  EXPECT_NE(made.body.find("This replaced the one you had."), std::string::npos);
}

// A wrong method, a foreign Origin and a user with no account are each turned away before the
// store changes, which the unchanged generation and the working old token show after the loop.
TEST_F(TokenReplacement, RefusalsChangeNothing) {
  const struct {
    std::string method, user;
    http::Headers headers;
    uint16_t status;
    std::string title;
  } cases[] = {
      {"GET", "ada", {}, 405, "Not a page"},
      {"HEAD", "ada", {}, 405, "Not a page"},
      {"POST", "ada", {{"Host", "n.example"}, {"Origin", "http://evil.example"}}, 403, "Cross-origin write refused"},
      {"POST", "root", {}, 404, "No token for this credential"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<testing::CapturedAnswer>();
    TokenRequest in;
    in.store = store_;
    in.user = c.user;
    handle_account_token(std::make_unique<testing::FakeRequest>(c.method, "/account/token", c.headers, "", answer), in);
    ASSERT_TRUE(answer->response) << c.method;
    EXPECT_EQ(answer->response->status, c.status) << c.method << " " << c.user;
    EXPECT_NE(answer->response->body.find("<title>orvel: " + c.title + "</title>"), std::string::npos);
  }
  EXPECT_TRUE(works(kOldToken));
  EXPECT_EQ(store_->generation(), 0u);

  // A default TokenRequest carries no store, and the handler answers 503 instead of using the null
  // pointer.
  auto answer = std::make_shared<testing::CapturedAnswer>();
  handle_account_token(std::make_unique<testing::FakeRequest>("POST", "/account/token", http::Headers{}, "", answer),
                       TokenRequest{});
  EXPECT_EQ(answer->response->status, 503);
}

}  // namespace
}  // namespace orvel
