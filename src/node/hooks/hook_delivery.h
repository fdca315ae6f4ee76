// Delivery of one event to one subscription: a JSON POST made by curl.
//
// The payload (compact JSON, keys sorted), staged in "hook-delivery-{pid}.json"
// beside the journal:
//   {"actor":"ops/agent","entry":"1e-...","event":"ref-landed","format_version":1,
//    "key_id":"1e-...","new":"<40 hex>","old":null,"ref":"refs/heads/main",
//    "ref_key":"acme/app:refs/heads/main","repo":"acme/app","seq":7}
// `repo` is the ref key's text before its first ':' (null without one), `ref`
// the text after it (the whole key without one).
//
// curl's command line, run without a shell:
//   curl -q --noproxy * -s -w "\n%{http_code}" -o /dev/null -X POST
//        --max-redirs 0 --proto =http,https --max-time 10
//        --resolve HOST:PORT:ADDR --connect-to ::ADDR:PORT
//        (no --resolve for an IPv6 literal host, which curl cannot parse there)
//        -H "Content-Type: application/json" --config -
//        --data-binary @PAYLOAD --globoff --url URL
// That is one request to one URL taken as written (--globoff: no [a-b] or
// {x,y} expansion, and the target check admits neither), never redirected,
// for at most 10 s. The node keeps at most kHookCurlOutputBytes of curl's
// output and stops a curl that writes more, or that still runs after the
// runtime's curl_time_limit: "curl wrote more than {} bytes and was stopped",
// "curl did not finish within {} and was stopped".
// The secret reaches curl only as one configuration line on its standard
// input ("header = \"X-Orvel-Hook-Secret: SECRET\""): never on its command
// line, in the payload file or in the journal. curl can be steered nowhere but
// the checked address: -q skips any .curlrc, --noproxy * and an environment of
// PATH and the TLS trust variables alone keep proxies out, and --connect-to
// with an empty host and port sends every connection to the checked address
// whatever host curl's own URL parser reads.
//
// Up to three attempts, 100 ms then 200 ms apart, stopping at the first 2xx;
// every attempt journals "delivered" or "failed" (with `status` or `error`,
// `final` true on the third); a refused target journals "refused" once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/hooks/hook_event.h"
#include "node/hooks/hook_subscriptions.h"
#include "node/hooks/hook_target.h"
#include "node/hooks/hook_worker.h"

namespace orvel {

inline constexpr int kHookAttempts = 3;
// curl's --max-time.
inline constexpr int kHookCurlMaxSeconds = 10;
// What the node keeps of curl's standard output, which is "\n" and a status.
inline constexpr size_t kHookCurlOutputBytes = 4096;

void deliver_hook_event(HookWorker& worker, const HookEvent& event, const HookSubscription& sub);

// The payload text of an event.
std::string hook_payload_text(const HookEvent& event);

// The payload file for a journal path: "hook-delivery-{pid}.json" beside it.
std::string hook_payload_path(const std::string& journal_path);

// curl's arguments after the program name.
std::vector<std::string> hook_curl_arguments(const HookTarget& target, const std::string& payload_path,
                                             const std::string& url);

// curl's environment: PATH, SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE
// taken from `environment` ("NAME=value" entries) when present; nothing else.
std::vector<std::string> hook_curl_environment(char** environment);

// The configuration line that carries the secret, with its line feed.
std::string hook_secret_config_line(std::string_view secret);

// The HTTP status from curl's standard output (the text after its last line
// feed); "curl returned no HTTP status" or "curl returned an invalid HTTP status".
Result<uint16_t, std::string> parse_curl_status(std::string_view output);

}  // namespace orvel
