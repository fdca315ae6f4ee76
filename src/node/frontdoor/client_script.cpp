/*
 * Keeps the pages' script as one string constant and derives the entity tag that stands for its
 * content. In the browser, ask() runs first because it needs no passkey; the passkey ceremonies
 * start only where WebAuthn exists and the page was opened by host name. Each ceremony unhides its
 * box only after finding its elements, so one script serves different pages. A challenge goes from
 * the node or a data attribute through assertOver() into a hex-encoded POST. script_etag() hashes
 * what client_script() returns, so text and tag stay in step.
 */
#include "node/frontdoor/client_script.h"

#include "oplog/content_hash.h"

namespace orvel {

namespace {

// The whole client side of the browser pages. Its ids, attributes, endpoints,
// body key orders and status texts are the pages' contract: the sign-in,
// account, join and review pages render the elements it looks for, and the
// endpoints read the bodies it sends.
constexpr std::string_view kScript = R"js(// orvel client script: the browser half of asking for access, claiming an
// invite, casting a review verdict, posting a review comment, enrolling a
// passkey and signing in with one. The node renders every op payload and
// every challenge; this script only hands challenges to the browser's
// WebAuthn interface and posts back what comes out. Each ceremony looks for
// its own elements first and does nothing on a page without them.
"use strict";
(function () {
  function byId(id) { return document.getElementById(id); }

  // Reports into a status line, which is rendered hidden until it has
  // something to say; a page without the line gets nothing.
  function say(line, text) {
    if (!line) return;
    line.textContent = text;
    line.hidden = false;
  }

  function messageOf(error) {
    return error && error.message ? error.message : String(error);
  }

  function hex(buffer) {
    var bytes = new Uint8Array(buffer);
    var out = "";
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return out;
  }

  function fromBase64url(text) {
    var b64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4) b64 += "=";
    var raw = atob(b64);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function toBase64url(buffer) {
    var bytes = new Uint8Array(buffer);
    var raw = "";
    for (var i = 0; i < bytes.length; i++) raw += String.fromCharCode(bytes[i]);
    return btoa(raw).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  // Every request is a same-origin POST; a body is the JSON text of an object
  // whose keys keep the order they were written in.
  function post(path, body) {
    var init = { method: "POST", credentials: "same-origin" };
    if (body !== undefined) init.body = JSON.stringify(body);
    return fetch(path, init);
  }

  // The JSON of a 2xx answer; any other answer fails with `refused`, or with
  // the answer's own text when `refused` is not given.
  function jsonOf(answer, refused) {
    if (answer.ok) return answer.json();
    if (refused) throw new Error(refused);
    return answer.text().then(function (text) { throw new Error(text); });
  }

  // Where a passkey sign-in may send the browser: the same rule the node
  // applies to a sign-in form's return path (a path on this node: it begins
  // with "/" but not "//", and holds no "\" and no control character).
  function localTarget(next) {
    if (!next || next.charAt(0) !== "/" || next.charAt(1) === "/") return "/";
    if (next.indexOf("\\") >= 0 || /[\u0000-\u001f\u007f-\u009f]/.test(next)) return "/";
    return next;
  }

  function assertOver(challenge) {
    return navigator.credentials.get({
      publicKey: { challenge: fromBase64url(challenge), userVerification: "preferred" }
    });
  }

  // A new discoverable ES256 credential whose user id is the account's own
  // user name: an authenticator keeps one resident credential per relying
  // party and user id, so two accounts on one device must not share an id.
  function createFor(user) {
    var challenge = new Uint8Array(32);
    crypto.getRandomValues(challenge);
    return navigator.credentials.create({
      publicKey: {
        rp: { name: "orvel" },
        user: { id: new TextEncoder().encode(user), name: user, displayName: user },
        challenge: challenge,
        pubKeyCredParams: [{ type: "public-key", alg: -7 }],
        authenticatorSelection: { userVerification: "preferred", residentKey: "required", requireResidentKey: true },
        timeout: 120000
      }
    }).then(function (credential) {
      var response = credential.response;
      var key = response && typeof response.getPublicKey === "function" ? response.getPublicKey() : null;
      if (!key) throw new Error("this browser did not return a public key");
      return { id: credential.id, publicKey: toBase64url(key) };
    });
  }

  // The scheme-2 envelope of an assertion: fields in the order the node's
  // submit endpoint documents.
  function envelope(channel, payloadHex, assertion) {
    var response = assertion.response;
    return {
      channel: channel,
      payload_hex: payloadHex,
      key_id: assertion.id,
      scheme: 2,
      signature_hex: hex(response.signature),
      authenticator_data_hex: hex(response.authenticatorData),
      client_data_json_hex: hex(response.clientDataJSON)
    };
  }

  // A 2xx answer reloads the page, since the page the node renders is the
  // truth; any other answer shows `refused` and the node's text, and an
  // exception `failed` and its message.
  function settle(request, line, refused, failed) {
    return request.then(function (answer) {
      if (answer.ok) {
        location.reload();
        return undefined;
      }
      return answer.text().then(function (text) { say(line, refused + text); });
    }).catch(function (error) { say(line, failed + messageOf(error)); });
  }

  // The proof-of-work stamp: the first nonce, counting from 0, whose SHA-256
  // of challenge ":" nonce starts with `bits` zero bits. Digests are asked for
  // in batches of 256 and the page yields between batches so it repaints.
  function stamp(challenge, bits, progress) {
    if (typeof bits !== "number" || bits !== Math.floor(bits) || bits < 0 || bits > 256) {
      return Promise.reject(new Error("the node asked for a stamp no browser can make"));
    }
    var encoder = new TextEncoder();
    var whole = Math.floor(bits / 8);
    var rest = bits % 8;
    function wins(digest) {
      var bytes = new Uint8Array(digest);
      for (var i = 0; i < whole; i++) if (bytes[i] !== 0) return false;
      return rest === 0 || (bytes[whole] >> (8 - rest)) === 0;
    }
    function batch(start) {
      var digests = [];
      for (var i = 0; i < 256; i++) {
        digests.push(crypto.subtle.digest("SHA-256", encoder.encode(challenge + ":" + (start + i))));
      }
      return Promise.all(digests).then(function (done) {
        for (var i = 0; i < done.length; i++) if (wins(done[i])) return String(start + i);
        var next = start + 256;
        progress(next);
        return new Promise(function (resume) { setTimeout(resume, 0); }).then(function () { return batch(next); });
      });
    }
    return batch(0);
  }

  function ask() {
    var form = byId("ask");
    var go = byId("ask-go");
    if (!form || !go) return;
    var said = byId("ask-said");
    if (!(window.crypto && crypto.subtle && typeof crypto.subtle.digest === "function")) {
      say(said, "This browser cannot do the arithmetic this node asks for. Use the address above.");
      return;
    }
    form.hidden = false;
    go.addEventListener("click", function (event) {
      event.preventDefault();
      var nameField = byId("ask-name");
      var aboutField = byId("ask-about");
      var name = nameField ? nameField.value.trim() : "";
      if (!name) {
        say(said, "Say what to call you.");
        return;
      }
      var about = aboutField ? aboutField.value : "";
      go.disabled = true;
      say(said, "Working...");
      post("/api/access/challenge").then(function (answer) {
        return jsonOf(answer, "the node issued no challenge");
      }).then(function (issued) {
        return stamp(issued.challenge, issued.bits, function (tries) {
          say(said, "Working... " + tries.toLocaleString() + " tries");
        }).then(function (nonce) {
          return post("/api/access", { display_name: name, about: about, challenge: issued.challenge, nonce: nonce });
        });
      }).then(function (answer) {
        return answer.json().catch(function () { return null; }).then(function (reply) {
          if (answer.ok && reply && typeof reply.join_url === "string") {
            location.assign(reply.join_url);
            return;
          }
          go.disabled = false;
          say(said, reply && typeof reply.error === "string" ? reply.error : "That was not accepted.");
        });
      }).catch(function (error) {
        go.disabled = false;
        say(said, "Not asked: " + messageOf(error));
      });
    });
  }

  function claim() {
    var box = byId("claim-passkey");
    var go = byId("claim-go");
    var form = byId("claim");
    if (!box || !go || !form) return;
    var said = byId("claim-said");
    box.hidden = false;
    go.addEventListener("click", function (event) {
      event.preventDefault();
      // An open seat names its account in the user field; an invite that
      // names its user carries the name in data-user on the claim box (or on
      // the form or the button). No page names it: nothing is created, since
      // a shared fallback name would let one claim replace another account's
      // passkey on the same authenticator.
      var field = byId("claim-user");
      var user;
      if (field) {
        user = field.value.trim();
        if (!user) {
          say(said, "Pick a username first.");
          return;
        }
      } else {
        user = box.getAttribute("data-user") || form.getAttribute("data-user") || go.getAttribute("data-user") || "";
      }
      go.disabled = true;
      say(said, "Follow your browser\u2019s prompt...");
      var made = user ? createFor(user) : Promise.reject(new Error("this page does not name the account"));
      made.then(function (credential) {
        var id = byId("claim-credential");
        var key = byId("claim-key");
        var label = byId("claim-label");
        if (id) id.value = credential.id;
        if (key) key.value = credential.publicKey;
        if (label) label.value = "this browser";
        form.submit();
      }).catch(function (error) {
        go.disabled = false;
        say(said, "Not created: " + messageOf(error));
      });
    });
  }

  function verdict() {
    var box = byId("verdict");
    var buttons = document.querySelectorAll("button.verdict");
    if (!box || buttons.length === 0) return;
    var said = byId("verdict-said");
    box.hidden = false;
    Array.prototype.forEach.call(buttons, function (button) {
      button.addEventListener("click", function (event) {
        event.preventDefault();
        say(said, "Waiting for your authenticator...");
        var signed = assertOver(button.getAttribute("data-challenge") || "").then(function (assertion) {
          return post("/api/submit",
                      envelope(box.getAttribute("data-user") || "", button.getAttribute("data-payload") || "", assertion));
        });
        settle(signed, said, "The node refused it: ", "Not signed: ");
      });
    });
  }

  function comment() {
    var box = byId("comment");
    var go = byId("comment-go");
    if (!box || !go) return;
    var said = byId("comment-said");
    box.hidden = false;
    go.addEventListener("click", function (event) {
      event.preventDefault();
      var field = byId("comment-body");
      var text = field ? field.value : "";
      if (!text.trim()) {
        say(said, "Nothing to say yet.");
        return;
      }
      say(said, "Preparing...");
      var posted = post("/api/prepare", { kind: "comment", id: box.getAttribute("data-review") || "", body: text })
        .then(function (answer) { return jsonOf(answer); })
        .then(function (prepared) {
          say(said, "Waiting for your authenticator...");
          return assertOver(prepared.challenge).then(function (assertion) {
            return post("/api/submit", envelope(prepared.channel, prepared.payload_hex, assertion));
          });
        });
      settle(posted, said, "The node refused it: ", "Not posted: ");
    });
  }

  function enrol() {
    var box = byId("enrol");
    var go = byId("enrol-go");
    if (!box || !go) return;
    var said = byId("enrol-said");
    box.hidden = false;
    go.addEventListener("click", function (event) {
      event.preventDefault();
      var user = box.getAttribute("data-user") || "";
      var field = byId("enrol-label");
      var label = field && field.value.trim() ? field.value : "passkey";
      say(said, "Follow your browser\u2019s prompt...");
      var made = user ? createFor(user) : Promise.reject(new Error("this page does not name the account"));
      var enrolled = made.then(function (credential) {
        return post("/api/accounts/passkey", { credential_id: credential.id, public_key: credential.publicKey, label: label });
      });
      settle(enrolled, said, "The node refused it: ", "Not enrolled: ");
    });
  }

  function signin() {
    var box = byId("signin");
    var go = byId("signin-go");
    if (!box || !go) return;
    var said = byId("signin-said");
    box.hidden = false;
    go.addEventListener("click", function (event) {
      event.preventDefault();
      say(said, "Follow your browser\u2019s prompt...");
      post("/api/signin/challenge").then(function (answer) {
        return jsonOf(answer, "the node issued no challenge");
      }).then(function (issued) {
        return assertOver(issued.challenge);
      }).then(function (assertion) {
        var response = assertion.response;
        return post("/api/signin", {
          key_id: assertion.id,
          scheme: 2,
          signature_hex: hex(response.signature),
          authenticator_data_hex: hex(response.authenticatorData),
          client_data_json_hex: hex(response.clientDataJSON)
        });
      }).then(function (answer) {
        if (answer.ok) {
          location.assign(localTarget(box.getAttribute("data-next")));
          return undefined;
        }
        return answer.text().then(function (text) { say(said, "Not signed in: " + text); });
      }).catch(function (error) { say(said, "Not signed in: " + messageOf(error)); });
    });
  }

  // WebAuthn takes the page's host as the relying party and refuses an IP
  // address there: every ceremony would end in the browser's "invalid
  // domain" error. The IP literal the page was opened at, or "" for a name
  // (an IPv6 host keeps its brackets, as the URL writes it).
  function ipLiteralHost() {
    var host = location.hostname;
    if (host.charAt(0) === "[") return host;
    return /^[0-9]+(\.[0-9]+){3}$/.test(host) ? host : "";
  }

  // On an IP address the passkey boxes stay hidden, and each that this page
  // offers gets a note in its place: on a loopback address the same page at
  // localhost, which browsers accept; elsewhere the node's host name. The
  // credential routes beside the boxes need no passkey and stay as they are.
  function noteInPlaceOfPasskeys(ip) {
    var offered = [
      byId("claim-go") && byId("claim") ? byId("claim-passkey") : null,
      document.querySelector("button.verdict") ? byId("verdict") : null,
      byId("comment-go") ? byId("comment") : null,
      byId("enrol-go") ? byId("enrol") : null,
      byId("signin-go") ? byId("signin") : null
    ];
    var loopback = /^127\./.test(ip) || ip === "[::1]";
    offered.forEach(function (box) {
      if (!box || !box.parentNode) return;
      var note = document.createElement("p");
      note.className = "note";
      note.setAttribute("data-needs", "host-name");
      note.appendChild(document.createTextNode(
        "Passkeys need a host name: browsers refuse them at an IP address such as " + ip + ". "));
      if (loopback) {
        var there = new URL(location.href);
        there.hostname = "localhost";
        var link = document.createElement("a");
        link.href = there.href;
        link.textContent = there.href;
        note.appendChild(document.createTextNode("Open this page at "));
        note.appendChild(link);
        note.appendChild(document.createTextNode(" to use one."));
      } else {
        note.appendChild(document.createTextNode("Open this page at the node\u2019s host name to use one."));
      }
      box.parentNode.insertBefore(note, box);
    });
  }

  ask();
  if (typeof window.PublicKeyCredential === "undefined" || !navigator.credentials) return;
  var ip = ipLiteralHost();
  if (ip) {
    noteInPlaceOfPasskeys(ip);
    return;
  }
  claim();
  verdict();
  comment();
  enrol();
  signin();
})();
)js";

}  // namespace

std::string_view client_script() { return kScript; }

// Depends on nothing but the bytes of `script`: equal texts give equal tags, and changing one
// character, even in a script comment, gives a new tag, barring a collision in the 60 bits that
// the 15 kept hex digits carry. That is enough to tell a cached copy from a changed one, but it is
// no integrity check. Nothing is remembered here, so each call hashes the whole text;
// script_etag() spares the built-in script that cost.
std::string script_etag_of(std::string_view script) {
  // The W/ prefix and the double quotes belong to the tag's syntax in HTTP. W/ marks a weak
  // validator: it can match in If-None-Match, which compares weakly, but not in If-Range, which
  // needs a strong one. A digest text beginning 1e-0123456789abcdef yields W/"1e-0123456789abcde":
  // 18 characters of digest text, 22 in all with W/ and the quotes. substr() starts at 0, so it
  // cannot throw for its position, and a text shorter than 18 characters would be used whole.
  return "W/\"" + digest_text(blake3_content_hash(script)).substr(0, 18) + "\"";
}

// Returns a reference to one string that lives until the process ends, so callers can hold it
// without copying. The tag can be kept this long because kScript is a compile-time constant:
// nothing at run time can make it stale. If the script ever came from a file or varied by request,
// the tag would have to be computed again with script_etag_of() for each text.
const std::string& script_etag() {
  // Initialised on the first call and not at program start, so a process that never asks for the
  // tag never hashes the script, and the order of static initialisation does not matter. C++ runs
  // the initialiser once even when several threads arrive together; the others wait until the
  // string is complete. If it throws, the static stays uninitialised and the next call tries
  // again.
  static const std::string tag = script_etag_of(client_script());
  return tag;
}

}  // namespace orvel
