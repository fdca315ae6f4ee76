// Whole pages as the node must send them, with the style sheet cut out as
// {STYLE}; shared by the renderer tests and the tests against a running node.
#pragma once

#include <string>
#include <string_view>

#include "node/pages/page_shell.h"

namespace orvel::golden {

// The router's page for an unknown address, found "/nowhere", no theme.
inline constexpr std::string_view kNoSuchPage =
    R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>orvel: Nothing is served at that address</title>{STYLE}</head><body><a class="skip" href="#main">Skip to content</a><div class="chrome"><div class="chrome-in"><a class="brand" href="/r/">orvel</a><form class="omni" method="get" action="/r/" role="search"><span class="scope">all repositories</span><input type="search" name="q" autocomplete="off" aria-label="Search all repositories" placeholder="Search repositories" value=""></form><nav class="chrome-nav"><a href="/status">node</a><span class="themes" role="group" aria-label="Colour theme"><b class="theme here" aria-current="true">auto</b><a class="theme" href="/theme?set=dark&amp;to=/">dark</a><a class="theme" href="/theme?set=light&amp;to=/">light</a></span></nav></div></div><header class="top"><h1>Nothing is served at that address</h1><div class="sub"><span class="pill">404</span><span class="pill">no_such_page</span><span class="pill"><a href="/r/">repositories</a></span><span class="pill"><a href="/status">node state</a></span></div></header><main id="main"><section><p class="lede">This node answers on a small, fixed set of addresses, and that is not one of them.</p><table><tbody><tr><td>expected</td><td class="mono">/r/ for repositories, /status for node state, /api/… for the JSON surface</td></tr><tr><td>found</td><td class="mono">/nowhere</td></tr></tbody></table><div class="callout callout-note"><span class="ico">next</span><p>Start from one of the two links above and follow links from there: every page this node serves is reachable from them. A clone URL is different — it ends in .git.</p></div></section></main><footer>Read-only. Every write goes through the signed-op API.</footer></body></html>)";

// The sign-in page with passkeys, return path "/r/ann/tools", theme "dark",
// after a failed attempt.
inline constexpr std::string_view kSigninWithPasskeys =
    R"(<!doctype html><html lang="en" data-theme="dark"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>orvel: sign in</title>{STYLE}</head><body class="task"><a class="skip" href="#main">Skip to content</a><header class="top"><h1>Sign in</h1><div class="sub"><span class="pill"><a href="/">node</a></span></div></header><main id="main"><section><p class="note">That username and password did not match. Check them and try again.</p><p>If you have enrolled a passkey here, use it. There is nothing to type: your browser will ask for the fingerprint, face, or device PIN it is held behind.</p><div id="signin" hidden data-next="/r/ann/tools"><button id="signin-go">Use a passkey</button><p id="signin-said" class="note" hidden></p></div><h2>Or with the credential you were issued</h2><form method="post" action="/signin"><input type="hidden" name="next" value="/r/ann/tools"><p><label for="signin-user">Username</label><br><input id="signin-user" name="user" autocomplete="username" autocapitalize="none" spellcheck="false" required></p><p><label for="signin-secret">Password</label><br><input id="signin-secret" name="secret" type="password" autocomplete="current-password" required></p><p><button class="go" type="submit">Sign in</button></p></form><p class="note">First time? Sign in with the username and password you were given, and this node will take you straight to the page that enrols a passkey. After that there is nothing to type.</p><noscript><p class="note">The passkey button needs scripting, which is off in this browser. The form above does not, and works exactly as well.</p></noscript></section></main><footer>Every write here is a signed operation.</footer><script src="/static/webauthn.js" defer></script></body></html>)";

// The sign-in page without passkeys, return path "/", no theme, first try.
inline constexpr std::string_view kSigninPlain =
    R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>orvel: sign in</title>{STYLE}</head><body class="task"><a class="skip" href="#main">Skip to content</a><header class="top"><h1>Sign in</h1><div class="sub"><span class="pill"><a href="/">node</a></span></div></header><main id="main"><section><form method="post" action="/signin"><input type="hidden" name="next" value="/"><p><label for="signin-user">Username</label><br><input id="signin-user" name="user" autocomplete="username" autocapitalize="none" spellcheck="false" required></p><p><label for="signin-secret">Password</label><br><input id="signin-secret" name="secret" type="password" autocomplete="current-password" required></p><p><button class="go" type="submit">Sign in</button></p></form></section></main><footer>Every write here is a signed operation.</footer></body></html>)";

// The golden text with the style sheet put back in place of {STYLE}.
inline std::string with_style(std::string_view golden) {
  // The golden is copied into a string of its own because the constants are read-only views and
  // the replacement below edits in place. The constant keeps its marker, so the same golden can be
  // expanded by more than one test. The result owns its text and does not depend on the view after
  // the call.
  std::string out(golden);
  // Only the first marker is looked for. Each golden above holds exactly one, in the head straight
  // after the title, so one replacement is enough. A second marker in a new golden would stay in
  // the text as plain characters, and the comparison with a rendered page would then fail at that
  // spot.
  const size_t at = out.find("{STYLE}");
  // The 7 is the length of the marker: five letters and two braces. A smaller count would leave
  // the end of the marker in the page, a larger one would eat into the closing head tag that
  // follows, so the two must change together. The sheet constant brings its own opening and
  // closing style tags, which is why the goldens have none around the marker. The check for npos
  // is needed because replace throws std::out_of_range for a position past the end; a text without
  // the marker comes back unchanged.
  if (at != std::string::npos) out.replace(at, 7, kStyleSheet);
  // The result is meant for comparison byte for byte. Since the sheet comes from the constant in
  // page_shell.h, an edit to the CSS needs no change to the goldens, but it also means that a
  // comparison with them says little about the CSS itself; the StyleSheet tests in
  // page_shell_test.cpp look at that. Any other change to a page's wording or markup has to be
  // repeated in its golden.
  return out;
}

}  // namespace orvel::golden
