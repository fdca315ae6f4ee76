// /account: a signed-in reader's own page. It lists the reader's passkeys and
// hosts the client script's enrolment ceremony (the hidden box "enrol" with
// data-user, "enrol-label", "enrol-go" and "enrol-said"), offers the token
// that git and the command line use (a form posting to /account/token) and,
// for a browser session, a sign-out form posting to /api/signout. The page
// changes nothing by itself.
//
// Three courses, after the shared head (begin_account_page):
//   no accounts store      "This browser" section, then a note that there is
//                          nothing to manage here
//   not an issued account  "Passkeys" with two notes (an auth-file credential
//                          holds no passkey), then "This browser"
//   an issued account      "Passkeys" (the table or "None yet."), the
//                          enrolment block with the client script, "Tokens",
//                          then "This browser"
// "This browser" appears only for a reader signed in by the session cookie.
// Every course ends with the footer; the status is always 200.
#pragma once

#include <string>

#include "node/pages/notice_page.h"
#include "node/pages/signin_page.h"

namespace orvel {

class AccountStore;

// The whole page. The store is read in three short reads (issued or not, the
// passkey rows, whether a token is held), each under "accounts read lock",
// none held while the page is appended to.
RenderedPage render_account_page(const AccountStore* store, const std::string& user, bool via_session,
                                 bool operator_view, const RequestChrome& chrome);

// Appends the doctype, head, site bar and header (the user name as the title,
// the "repositories" and "node" pills, and "people" for an operator), up to
// and including the opening of main. Shared with the token page.
void begin_account_page(std::string& page, const std::string& user, bool operator_view, const RequestChrome& chrome);

// Appends the sign-out section when the reader came by a session cookie.
void render_this_browser_section(std::string& page, bool via_session);

}  // namespace orvel
