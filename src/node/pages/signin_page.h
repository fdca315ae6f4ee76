// The sign-in page: a task page (no site bar, body class "task") that offers
// the credential form, which works without script, and, on a node with
// passkeys, a passkey box that the client script /static/webauthn.js unhides
// in a browser that offers WebAuthn. The router sends it through
// send_html_with_script (Cache-Control "no-store", the scripted page policy),
// always with status 401.
//
// The form posts to /signin with the form-encoded fields `next` (the return
// path), `user` and `secret`. A node without credentials answers GET and POST
// /signin with render_no_credential_page instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

struct RenderedPage {
  std::string html;
  uint16_t status = 200;
};

// The page, with `next` as the return path (escaped into the hidden field) and
// local_redirect_target(next) as the passkey box's data-next, so a passkey
// sign-in never leaves the node (`/\evil.com` and `//evil.com` become "/");
// `failed` adds the failed-attempt note right
// under the header. The status is always 401.
RenderedPage render_signin_page(bool passkeys_enabled, std::string_view next, bool failed,
                                const std::optional<std::string>& theme);

// The sign-in page of a node started without --auth-file, which asks for no
// credential: a task page that says every request acts as the anonymous user
// and links on to `next` (after local_redirect_target), with no form. There
// is nothing to refuse, so the status is 200.
RenderedPage render_no_credential_page(std::string_view next, const std::optional<std::string>& theme);

// What POST /api/signin answers on such a node, with status 400.
inline constexpr std::string_view kNoCredentialSigninError =
    "this node asks for no credential: every request acts as the anonymous user anon, so there is nothing to sign "
    "in to";

}  // namespace orvel
