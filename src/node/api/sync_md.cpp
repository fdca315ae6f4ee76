/*
 * Keeps one Markdown document as a compile-time constant and hands it out through a single
 * accessor; nothing is read from disk, formatted or filled in at run time. Because the text is
 * fixed, the numbers and names it promises, such as the 500-entry page limit, the field order of
 * the canonical bytes and the refusal codes, do not follow the code that implements them and have
 * to be edited here by hand whenever that behaviour changes. The raw string literal takes quotes,
 * backslashes and line breaks as written, so indentation and blank lines are part of the answer,
 * and only the closing parenthesis, md and quote together end it.
 */
#include "node/api/agent_docs.h"

namespace orvel {

namespace {

// The sync contract, served at GET /sync.md byte for byte.
constexpr std::string_view kSyncMd = R"md(# The sync contract

`GET /api/log?from=N` is how a reader catches up on every admitted operation, in one
total order, from a cursor the reader controls. It is all a replica needs, and this
file is what another implementation is written against.

The checks below make a page checkable against what the reader already holds: they
are a replay, not an inclusion proof. They catch a node that contradicts the reader's
own copy; they do not catch a node that shows two readers two histories that are each
consistent. Every node serves this file at `GET /sync.md`.

## The cursor

`from` is an absolute sequence number. `from=0` is the first operation ever admitted;
an omitted `from` means 0. A page holds at most 500 entries. Ask again with `from` set
to the last `seq` of the page plus one, until a page comes back empty: an empty page
means you have caught up.

```
GET /api/log?from=0

{"entries":[{"author_key":"1e-<64 hex>","author_sig_hex":"<128 hex>",
             "format_version":1,"hash":"1e-<64 hex>","parent":null,
             "payload_hex":"7b22...","seq":0,"witnesses":[],
             "workspace":"team/agent-1"}],
 "source":"window","window_base":0}
```

`window_base` is the oldest `seq` the node still holds in memory. Below it, answers
come from the persisted log, when the node has one. `source` says which path served
the page, `"window"` or `"log"`; it is provenance only, both paths render entries
identically, and a catch-up run moves from `"log"` to `"window"` as it nears the head.

An entry's `workspace` is the frozen format-1 name of the signature-covered
attribution channel (the channel the author signed on), not a workspace id.

## Outcomes, and what to do about each

| answer | meaning | what to do |
|---|---|---|
| 200 with entries | new operations | verify them, apply them, ask again from the last `seq` + 1 |
| 200 with no entries | you are at the head | poll again later; there is no push channel |
| 409, code `log_evicted` | `from` is below `window_base` and the node keeps no persisted log | restart from `window_base` (the body carries it as a number) and treat that entry as a new anchor |
| 500, code `unclassified` | the node failed to read its own log | retry |

Every rejection body carries `code`, `error` and `next`; the codes are listed in the
[catalog of refusal codes](#refusal-codes) at the end of this file.

The gap rule: after resuming at `window_base`, the chain you hold has a hole whose
continuity cannot be verified. Record the resume point as a new trust anchor rather
than reporting one verified chain.

## Verifying a page

Three independent checks, each stronger than the one before.

### 1. Continuity — did I get the chain, whole and in order?

- Within a page, each entry's `parent` equals the previous entry's `hash`, and its
  `seq` is the previous `seq` plus one.
- Across pages, the last `hash` of one page equals the first `parent` of the next,
  also when `source` changes between them.
- `parent` is null on exactly one entry: `seq` 0.

### 2. Recomputation — is `hash` the truth about this entry?

Rebuild the entry's canonical bytes and hash them with BLAKE3-256:

- compact JSON, no white space, fields in this order: `format_version`, `parent`,
  `seq`, `workspace`, `payload`, `witnesses`, `author_sig`;
- a content hash is always an object `{"codec":30,"digest":[...]}` with the digest
  as a list of byte values, never a bare digest; codec 30 is BLAKE3-256;
- `payload` and every signature are lists of byte values, although the API serves
  them as hex (`payload_hex`, `author_sig_hex`), because hex survives a JSON round
  trip;
- `author_sig` is left out entirely when absent, so an unsigned entry's canonical
  form ends with the empty `witnesses` list;
- `witnesses` is always present, and empty today;
- `format_version` is 1; later fields arrive only additively and are left out when
  absent.

`hash` must equal `1e-` followed by the lower-case hex of the BLAKE3 digest of those
bytes.

### 3. Authorship — did the actor it names actually sign it?

- The signing bytes are the compact JSON of a two-element list: the channel (the
  entry's `workspace`) as a string and the payload as a list of byte values, for
  example `["team/agent-1",[123,34]]`.
- The signing hash is `1e-` and the lower-case hex of the BLAKE3 digest of those
  bytes.
- `author_sig_hex` is an Ed25519 signature over the ASCII text of the signing hash.
  Check it with the public key you hold for `author_key`, which is `1e-` and the hex
  of the BLAKE3 digest of the 32-byte public key.

A passkey signature is marked by `author_scheme` 2: WebAuthn ES256, an ECDSA P-256
signature over the authenticator data followed by the SHA-256 of the client data
JSON, whose `challenge` member is the base64url of the signing hash. Such an entry
carries `authenticator_data_hex`, `client_data_json_hex` and `credential_key_hex`
(the credential's public key as SubjectPublicKeyInfo DER, written by the node from
the credential it verified). For it, `author_key` is the credential id and the
signature is checked against `credential_key_hex` only. That proves the bytes and
the credential, but not that the credential belongs to the channel: a weaker claim,
to be reported apart. All four passkey fields are left out when absent and, when
present, are part of the hashed bytes.

Report an unknown scheme as uncheckable, not as a bad signature. `author_key` null
marks an unsigned entry, which the API never admits.

## What none of this catches

Equivocation: a node serving two self-consistent forks to two readers.

The ref-state attestation helps to compare. After every accepted ref update the node
emits a signed operation holding the complete namespaced ref map, the `seq` it
describes and a pointer to the previous attestation. `GET /api/view` shows the
latest one as `snapshot`, with `id`, `at_seq` and `prev_snapshot`. Two readers can
compare `snapshot.id` at an `at_seq`. It is still the node's own signature: a
comparison aid, not a proof.

## Witnesses (D67)

A witness is an independent operator who cosigns the attestation. `GET /api/view`
reports `witnessed`, an object mapping each witness to the `snapshot` it cosigned
and the `at` of its cosignature, and `view_growth.counts` reports `witnesses` (ever
cosigned) and `witnesses_current` (cosigned the attestation served now).

A cosignature is an operation of its own, because a log entry's `witnesses` field is
inside the hashed bytes; `OpEntry.witnesses` therefore stays empty.

A client reads `snapshot.id` and `witnessed`, counts the rows naming that snapshot
and decides its own threshold; the node has none. Only the latest attestation can be
cosigned, and the node cannot cosign its own.

## Refusal codes

| code | issued when |
|---|---|
| `unknown_key` | the signing key is not known to the node, or an owner signature on a workspace authorization fails its check |
| `malformed_op` | the signed payload does not decode as an operation |
| `malformed_request` | the request body is not valid JSON or lacks a field the endpoint needs |
| `reviewer_mismatch` | the reviewer, comment author, viewer, witness or voucher is not the channel (or its operator) the op was signed on |
| `channel_not_owned` | the signing key is bound to another channel, a passkey signs on a channel that a trusted key bears, a verdict would count an account and a key that is not its own as one operator, the change is owned by another channel, or a check names a reporter other than the channel it is signed on |
| `node_only` | only the node may author this op kind or label |
| `assignment_required` | a review request names reviewers on a node that assigns them itself |
| `protected_ref` | a review request on a protected ref names its own reviewers |
| `review_required` | a move of a protected ref lacks its approvals or its landing authorization |
| `ref_undeletable` | the ref to delete is protected |
| `stale_head` | a compare-and-swap on a head failed; read the current value and retry |
| `review_state` | the review's current state does not accept the op |
| `provenance_state` | the provenance record is not acceptable |
| `change_state` | the change's owner, workspace or revision does not accept the op |
| `workspace_state` | the workspace's state does not accept the request |
| `identity_state` | the key binding is not acceptable |
| `vouch_state` | the vouch is not acceptable |
| `witness_state` | the witness does not cosign the latest attestation |
| `policy_unavailable` | a policy the decision needs cannot be read, or the feature is not enabled |
| `log_evicted` | the requested entries left the window and no persisted log is configured |
| `duplicate_submission` | the same signed bytes have already landed |
| `scope_required` | the node admits only ops scoped to its log and a recent head |
| `foreign_scope` | the op is scoped to another node's log |
| `stale_scope` | the head named in the op's scope has left the window |
| `quota_exceeded` | a per-user allowance is used up |
| `bad_signature` | the signature check failed for a reason other than an unknown key |
| `unclassified` | anything the node cannot name a repair for; retry or report it |
)md";

}  // namespace

// Returns a view of the constant, not a copy: the literal has static storage duration, so the view
// stays valid for the whole run, the caller frees nothing, and concurrent calls only read. The
// constant has internal linkage, which makes this function the way to it from other translation
// units. The text begins directly with the "#" of its title, since no line break follows the
// opening delimiter, and ends with the line break after the last table row. The view's size counts
// bytes, not characters: the dash in "Continuity — did" takes three bytes in UTF-8, so a length
// should come from size() and not from a character count.
std::string_view sync_md() { return kSyncMd; }

}  // namespace orvel
