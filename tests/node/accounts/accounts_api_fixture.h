// The /api/accounts dispatcher driven through a fake request: one call per
// request, the status, headers and JSON body of the answer back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts_fixture.h"
#include "fake_request.h"
#include "node/access/acl.h"
#include "node/accounts/accounts_api.h"
#include "node/accounts/invites.h"

namespace orvel::testing {

// One captured response, copied out so that it outlives the request. A status of 0 means no answer
// arrived.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  nlohmann::json json() const {
    // The `false` turns exceptions off, so a bad body yields a discarded value. It is then
    // reported as a test failure with the body's text.
    nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_discarded()) ADD_FAILURE() << "not JSON: " << body;
    return v;
  }
  std::string error() const { return json().value("error", std::string("<no error member>")); }
  // Compares names with letter case, so the spelling must be the one the dispatcher uses. Of
  // several headers with one name the first is returned.
  std::optional<std::string> header(const std::string& name) const {
    for (const http::Header& h : headers) {
      if (h.name == name) return h.value;
    }
    return std::nullopt;
  }
};

// Starts with three kinds of user: `ops` may administer the node, `aud` is an auditor, and `ada`
// can only read one repository.
class AccountsApiFixture : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    make_store();
    grants_from("ops @node write\naud @node auditor\nada acme/site read\n");
  }

  // Installs a new table and leaves the old one untouched, so a context made earlier keeps the
  // grants it was made with. The time used is the clock's reading at this call. If the text does
  // not parse, the assertion leaves this helper with `grants_` unchanged.
  void grants_from(const std::string& acl) {
    Result<AclTable, std::string> t = parse_acl_text(acl);
    ASSERT_TRUE(t) << t.error();
    grants_ = std::make_shared<const GrantTable>(build_grant_table(*t, now_.load()));
  }

  // Describes a request whose caller is already authenticated. The invite id and secret are filled
  // in only for a caller who came with an invite.
  AccountsApiContext context(const std::string& user, std::optional<std::string> invite_id = std::nullopt,
                             std::string invite_secret = "") const {
    AccountsApiContext ctx;
    ctx.store = store_;
    ctx.passkeys_enabled = true;
    ctx.user = user;
    ctx.invite_id = std::move(invite_id);
    ctx.invite_secret = std::move(invite_secret);
    ctx.grants = grants_;
    ctx.body_limit = 65536;
    ctx.scheme = "http";
    return ctx;
  }

  Answer call(const AccountsApiContext& ctx, const std::string& method, const std::string& target,
              const std::string& body = "", http::Headers headers = {{"Host", "node.test"}}) {
    // Shared because the request is moved into the dispatcher and may be gone when it returns; the
    // answer is read from here afterwards.
    auto captured = std::make_shared<CapturedAnswer>();
    auto request = std::make_unique<FakeRequest>(method, target, std::move(headers), body, captured);
    Result<http::SendOutcome, IoError> sent = route_accounts_api(std::move(request), ctx);
    Answer a;
    // Records the failure and returns an empty Answer, so the caller's own status check fails too.
    if (!sent) {
      ADD_FAILURE() << "the body read failed: " << sent.error().text();
      return a;
    }
    if (!captured->response) {
      ADD_FAILURE() << "no answer";
      return a;
    }
    a.status = captured->response->status;
    a.headers = captured->response->headers;
    a.body = captured->response->body;
    return a;
  }

  // POST as `user` with a JSON body.
  Answer post(const std::string& user, const std::string& path, const nlohmann::json& body) {
    return call(context(user), "POST", path, body.dump());
  }

  // Issues an invite as the operator; the credential "{id}:{secret}".
  std::string invite(const nlohmann::json& body) {
    Answer a = post("ops", "/api/accounts/invite", body);
    // EXPECT and not ASSERT, as a fatal assertion can only be used in a function returning void.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json().value("invite", std::string());
  }

  // Splits at the first colon: `invite-1e-00:1e-ab` gives `invite-1e-00` and `1e-ab`. Without a
  // colon both helpers return the whole text, since npos + 1 wraps round to 0.
  static std::string id_of(const std::string& credential) { return credential.substr(0, credential.find(':')); }
  static std::string secret_of(const std::string& credential) { return credential.substr(credential.find(':') + 1); }

  Answer redeem(const std::string& credential, const nlohmann::json& body) {
    // The invite's id serves as the user name as well, because the redeemer has no account yet.
    return call(context(id_of(credential), id_of(credential), secret_of(credential)), "POST", "/api/accounts/redeem",
                body.dump());
  }

  std::shared_ptr<const GrantTable> grants_;
};

}  // namespace orvel::testing
