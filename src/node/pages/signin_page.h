// The sign-in page: a task page (no site bar, body class "task") that offers
// the credential form, which works without script, and, on a node with
// passkeys, a passkey box that the client script /static/webauthn.js unhides
// in a browser that offers WebAuthn. The router sends it through
// send_html_with_script (Cache-Control "no-store", the scripted page policy),
// always with status 401.
//
// The form posts to /signin with the form-encoded fields `next` (the return
// path), `user` and `secret`.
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

}  // namespace orvel
