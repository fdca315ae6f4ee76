/*
 * Builds the node's API description from two in-memory tables, one of CLI commands and one of HTTP
 * endpoints, and renders it as JSON and as plain text. Both builders walk the tables in row order,
 * so an edited row shows up in both outputs. The JSON side also calls an endpoint's schema
 * function, if it has one, to embed the shape of its input. Each result is built on first use and
 * kept; only the capabilities differ between calls, and they go into a copy. The tables are
 * descriptive: changing a row changes what clients are told, not what the node does.
 */
#include "node/api/agent_docs.h"

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "common/json_text.h"
#include "common/result.h"

namespace orvel {

namespace {

using Json = nlohmann::json;

// One CLI command row. The table's length is written out in its type: a row too many does not
// compile, while a row removed without lowering the number leaves a blank command, which both
// documents would then print. Change the two together.
struct CommandDoc {
  std::string_view name;
  std::string_view args;
  std::string_view summary;
  // Goes only into the JSON rows. The text output lists commands with false as well, so clearing
  // the flag does not hide a command.
  bool agent_facing;
};

// The signed CLI's commands, in the order its help lists them.
constexpr std::array<CommandDoc, 58> kCommands = {{
    {"host", "<url>", "Remember the node this client talks to", false},
    {"init", "[--dir <path>]", "Create a local Ed25519 signing key and the client configuration", false},
    {"key", "[show | bind <operator> [--channel <name>]]",
     "Show this client's key id, or print the binding an operator must submit for it", true},
    {"git-credential", "<get|store|erase>", "git credential helper that hands git this node's token", false},
    {"join", "<invite-link>", "Redeem an invite link for a token and register this client's ssh key", true},
    {"invite", "<grant>... [--expires <secs>]", "Mint a single-use invite for a new account and its grants", false},
    {"asks", "", "List pending access requests", false},
    {"grant", "<ask-id>", "Answer an access request with an invite under the id its author holds", false},
    {"decline", "<ask-id>", "Drop a pending access request", false},
    {"workspace", "<owner/repo> <name> [--base <oid> --change <id> --idempotency-key <key>]",
     "Provision a copy-on-write workspace; an exact base and change binding makes retries idempotent", true},
    {"checkpoint", "<change> <workspace> <revision>", "Record a new revision of a change in its workspace", true},
    {"propose", "<owner/repo> <branch> [--topic <name>]",
     "Push the workspace head to refs/for/<branch>/<you>/<topic>, which opens a review", true},
    {"workspace-archive", "<owner/repo> <name> --change <id>",
     "Archive a change-bound workspace recoverably and remove it from the active view", true},
    {"runner", "[--once]", "Run merge-queue CI jobs on this machine", false},
    {"submit", "<op.json>", "Sign and submit one operation", false},
    {"schema", "", "Print this node's API schema and capabilities", true},
    {"log", "[--from <seq>]", "Page through the op log, checking its hash chain and signatures", true},
    {"batch", "<ops.jsonl>", "Sign and submit many operations behind one durability barrier", true},
    {"review", "<owner/repo> <ref> <commit> [--reviewer <name>]...", "Request a review of a commit for a ref", true},
    {"verdict", "<review> <approve|request-changes> [--note <text>]", "Post your verdict on a review", true},
    {"comment", "<review> <text>", "Comment on a review", true},
    {"viewed", "<review>", "Record that you have read a review", true},
    {"witness", "<snapshot-id>", "Countersign the node's latest ref-state attestation", true},
    {"vouch", "<subject> [--note <text>]", "Vouch for another actor", true},
    {"unvouch", "<subject> [--reason <text>]", "Withdraw a vouch", true},
    {"slash", "<review> <reviewer> --reason <text>", "Slash an approval, which requires a re-review", false},
    {"abandon", "<review>", "Archive a review without landing it", false},
    {"bind", "<operator> <key-id> [--channel <name>]", "Bind a key to an operator, optionally to one channel",
     false},
    {"revoke", "<key-id> --reason <text>", "Revoke a key binding", false},
    {"appeal", "<attempt-id>", "Ask the operator to adjudicate a rejected newcomer attempt", true},
    {"intent", "<subject> <text>", "Record what you are about to change as provenance of a subject", true},
    {"check", "<commit> <name> <passed|failed|running|errored> [--evidence <text>] [--ref <ref>]",
     "Report a check result for a commit", true},
    {"checks", "<commit>", "List the checks recorded for a commit", true},
    {"profile", "<channel>", "Show one actor's standing as the view you may read counts it", true},
    {"search", "<term> [--in files|code|commits] [--repo <owner/name>] [--rev <rev>]",
     "Search the repositories you may read", true},
    {"reviews", "[--reviewer <name>]", "List the reviews waiting for a reviewer's verdict", true},
    {"acl render", "<acl-file>", "Show the grants an ACL file puts in force", false},
    {"triage", "", "Summarize what waits on you: pending reviews, failing checks, stale workspaces", true},
    {"funnel", "", "Show how invites and access requests have progressed", false},
    {"state", "[<owner/repo>]", "Show refs, workspaces and changes from the view", true},
    {"docs", "", "Print where this node's documentation lives", false},
    {"skill", "", "Print the agent guide of this node (/llms.txt)", true},
    {"view", "[--limit <n>] [--offset <m>]", "Print the view document, one page at a time", true},
    {"repo create", "<owner/name>", "Create a repository on the node", false},
    {"repo list", "", "List the repositories this credential can see", false},
    {"repo url", "<owner/name>", "Print a repository's clone URL", false},
    {"node serve", "[<root>] [<port>] [<option>...]", "Run orvel-node in the foreground", false},
    {"node install", "[<root>] [<port>] [<option>...]", "Install orvel-node as a supervised service", false},
    {"node tls", "<cert.pem> <key.pem>", "Give the node a TLS certificate and key", false},
    {"node stop", "", "Stop the supervised node", false},
    {"node restart", "", "Restart the supervised node", false},
    {"node uninstall", "", "Remove the supervised service; repositories and the op log stay", false},
    {"node logs", "[--follow]", "Show the node's operator log", false},
    {"node status", "", "Show whether the node runs, its health and its readiness", false},
    {"doctor", "", "Check the client's configuration, key, credentials and connection to the node", true},
    {"backup verify", "<export-dir>", "Check an export offline", false},
    {"backup restore", "<export-dir> <root>", "Import an export into a new repository root", false},
    {"repair", "[<owner/repo>]", "Settle refs that moved outside the node into the op log", false},
}};

// The property shape for plain text fields. The braces hold pairs that begin with a string, which
// nlohmann::json reads as an object; the text is copied in, so the view need not outlive the call.
Json str(std::string_view description) { return Json{{"description", description}, {"type", "string"}}; }

// Wraps properties as a closed object: additionalProperties false makes a validator refuse a
// misspelled or undeclared field, so a new input has to be added to properties. Without the second
// argument no required key is written, which in JSON Schema leaves all fields optional, as for
// /api/view.
Json object_schema(Json properties, std::optional<Json> required = std::nullopt) {
  Json s = {{"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
  if (required) s["required"] = std::move(*required);
  return s;
}

// Shared by the view and the review queue, so both advertise 1 to 1000, while search writes its
// own limit that stops at 200. The purpose text of /api/view repeats these numbers and has to
// change with them.
Json limit_property() {
  return Json{{"description", "Rows per section; defaults to 200 and clamps to this range"},
              {"maximum", 1000},
              {"minimum", 1},
              {"type", "integer"}};
}

Json offset_property() {
  return Json{{"description", "Rows skipped per section, in key order"}, {"minimum", 0}, {"type", "integer"}};
}

// Shape of one signed operation, used for /api/submit with described true and for the items of
// /api/submit-batch with false. The flag drops only the three descriptions made through plain;
// fields and rules stay the same, so a change here alters both endpoints.
Json submission_schema(bool described) {
  auto plain = [&](std::string_view description) {
    return described ? str(description) : Json{{"type", "string"}};
  };
  Json s = object_schema(
      {{"channel", str("Signature-covered attribution channel")},
       {"key_id", plain("Actor key id")},
       {"payload_hex", plain("Hex-encoded ViewOp payload bytes")},
       {"signature_hex", plain("Hex-encoded submission signature")},
       {"workspace", str("Deprecated v1 alias for channel")}},
      Json::array({"payload_hex", "key_id", "signature_hex"}));
  // A list in required cannot say "one or the other", hence the anyOf. The three required fields
  // alone fail; adding channel or workspace passes, and so does adding both, since anyOf accepts
  // more than one match.
  s["anyOf"] = Json::array({Json{{"required", Json::array({"channel"})}}, Json{{"required", Json::array({"workspace"})}}});
  return s;
}

// Describes two request forms in one schema: a simple one with just repo and name, and a bound one
// that adds all eight fields of binding. Only what both forms share goes into required; the oneOf
// keeps the forms apart.
Json workspace_schema() {
  Json s = object_schema(
      {{"base", str("Exact full Git commit oid; advanced requests provide this with owner, change and "
                    "idempotency_key")},
       {"change", str("Stable logical change id")},
       {"channel", str("Owner and signature-covered attribution channel")},
       {"idempotency_key", str("Owner-scoped create retry identity")},
       {"key_id", str("Owner key id")},
       {"name", str("Workspace name")},
       {"owner", str("Registered signing channel allowed to checkpoint and archive the stable change")},
       {"payload_hex", str("Hex-encoded CreateAuthorization for the exact binding")},
       {"repo", str("Repository name as owner/repo")},
       {"signature_hex", str("Owner signature over the create authorization")}},
      Json::array({"repo", "name"}));
  // Both branches of the oneOf are made from this list, so they cannot drift apart. Each name must
  // also be a key of the properties above: additionalProperties is false, so a name missing there
  // would be demanded by one rule and refused by another.
  const Json binding =
      Json::array({"base", "owner", "change", "idempotency_key", "channel", "payload_hex", "key_id", "signature_hex"});
  Json none_present = Json::array();
  // One test per field, because a single required with all eight names matches only when all are
  // there, and its negation would let a partial binding through as the simple form.
  for (const Json& field : binding) none_present.push_back(Json{{"required", Json::array({field})}});
  // First branch: none of the eight fields is present. Second: all are. With repo and name alone
  // just the first holds; adding only base breaks the first through anyOf and the second through
  // the seven fields still lacking, so the request is refused; with all eight just the second
  // holds.
  s["oneOf"] = Json::array({Json{{"not", Json{{"anyOf", std::move(none_present)}}}}, Json{{"required", binding}}});
  return s;
}

// All eight properties are required, so unlike creation there is no simple form: an archive
// request has to repeat the change and the idempotency key along with the signature fields.
Json archive_schema() {
  return object_schema(
      {{"change", str("Stable logical change id returned by creation")},
       {"channel", str("Bound change owner and signature-covered attribution channel")},
       {"idempotency_key", str("Bound create retry identity")},
       {"key_id", str("Owner key id")},
       {"name", str("Workspace name")},
       {"payload_hex", str("Hex-encoded ArchiveAuthorization naming this exact change, workspace and revision")},
       {"repo", str("Repository name as owner/repo")},
       {"signature_hex", str("Hex-encoded owner submission signature")}},
      Json::array({"repo", "name", "change", "idempotency_key", "channel", "payload_hex", "key_id", "signature_hex"}));
}

// Only q is required. The tie between rev and repo is told in the description alone: q with rev
// and no repo still fits this schema. The stated default of limit equals its maximum, so sending
// it can only narrow the reply.
Json search_schema() {
  return object_schema(
      {{"in", Json{{"description", "What to look through; defaults to code"},
                   {"enum", Json::array({"files", "code", "commits"})},
                   {"type", "string"}}},
       {"limit", Json{{"description", "Matches returned; defaults to 200. `matches` counts everything found either way"},
                      {"maximum", 200},
                      {"minimum", 1},
                      {"type", "integer"}}},
       {"q", str("Literal term, not a pattern; matching is case-insensitive")},
       {"repo", str("One repository as owner/name; omit to search every repository you may read")},
       {"rev", str("Revision to search, for a single repo= only; defaults to HEAD")}},
      Json::array({"q"}));
}

// One HTTP endpoint row. The views point at string literals, which live as long as the program; a
// row built from a temporary std::string would leave them dangling. In the table a row has either
// both a name and an input schema or neither.
struct EndpointDoc {
  std::string_view method;
  std::string_view path;
  std::string_view documented_as;  // empty: the path
  // Also decides agent_facing in the JSON: there is no separate flag, so giving a row a name marks
  // it as meant for agents.
  std::string_view name;           // empty: null, an internal or operator endpoint
  // Written by hand beside the schema's properties, and nothing here compares the two: a parameter
  // added to a GET row belongs in this list, in input_schema and, if it is to be shown, in
  // documented_as.
  std::vector<std::string_view> query_parameters;
  // A function rather than a Json value, so filling the table builds no schema; the call comes in
  // build_schema. Functions such as search_schema fit directly, while submission_schema needs a
  // lambda to supply its argument.
  std::function<Json()> input_schema;  // empty: null
  // Printed on a single line of the text output, so it must hold no line break. Long texts are
  // adjacent literals, and the space at each seam has to be written out.
  std::string_view purpose;
};

// The source of endpoint rows for both builders. The function-local static is filled on the first
// call, with initialization that C++ makes thread-safe, and row order here is the order in both
// documents.
const std::vector<EndpointDoc>& endpoints() {
  static const std::vector<EndpointDoc> table = {
      {"POST", "/api/submit", "", "orvel_submit", {}, [] { return submission_schema(true); },
       "Submit one signed operation (hex payload, hex signature)"},
      {"POST", "/api/submit-batch", "", "orvel_submit_batch", {},
       [] {
         // The items follow the same rules as a single submission, the anyOf included, so each
         // operation has to name its own channel or workspace. No minItems is set, so an empty
         // array fits the schema.
         return object_schema({{"ops", Json{{"description", "Signed operations, admitted in array order"},
                                            {"items", submission_schema(false)},
                                            {"type", "array"}}}},
                              Json::array({"ops"}));
       },
       "Submit signed operations in array order behind one durability barrier; the primary path for agent "
       "workloads"},
      {"GET", "/api/view", "/api/view?limit=N&offset=M", "orvel_view", {"limit", "offset"},
       [] { return object_schema({{"limit", limit_property()}, {"offset", offset_property()}}); },
       "The materialized view plus the latest ref-state attestation, durable key bindings, new-actor review "
       "outcomes, concentration, newcomer harm, complete-view growth, the commit the node was built from and the "
       "sequencer's decision latency against its 100 ms gate. Under an ACL you are served a slice: the "
       "repositories your credential may read plus the reviews you were assigned to; node-wide sections need a "
       "node-wide grant, and a repository missing from the reply is one not granted. Each repository keeps its "
       "own outcome of a check on a commit, under `<commit digest>:<name>:<owner/repo>` (the repository its "
       "`target_ref` names), and one recorded for no repository is the node's, under `<commit digest>:<name>`; a "
       "check's `reporter` is the channel that signed it. Every map-shaped section is "
       "bounded: `limit` rows each (200 by default, 1000 at most), `offset` rows skipped in key order, "
       "`<section>_omitted` counting what the page left out, and `paging.next` naming the request for the rest, "
       "or null"},
      {"POST", "/api/appeal", "", "orvel_appeal", {},
       [] {
         return object_schema({{"attempt_id", Json{{"description", "Newcomer attempt id returned with the rejection"},
                                                   {"minimum", 0},
                                                   {"type", "integer"}}}},
                              Json::array({"attempt_id"}));
       },
       "Record an appeal for a rejected newcomer attempt; it requests operator adjudication and never changes "
       "privilege"},
      {"GET", "/api/log", "/api/log?from=N", "orvel_log", {"from"},
       [] {
         return object_schema(
             {{"from", Json{{"description", "Absolute sequence cursor"}, {"minimum", 0}, {"type", "integer"}}}},
             Json::array({"from"}));
       },
       "Ordered log entries, the catch-up primitive; `from` is absolute. Entries evicted from the in-memory window "
       "are served from the persisted log (`source` says which); a node that cannot reach that far back answers "
       "409 rather than a page with a hole. Each entry carries its hash, parent and author signature, so pages can "
       "be chained, replayed and checked; /sync.md is the procedure"},
      {"POST", "/api/workspace", "", "orvel_workspace", {}, workspace_schema,
       "Provision a CoW workspace; optional exact base/change binding makes retries idempotent"},
      {"POST", "/api/workspace/archive", "", "orvel_workspace_archive", {}, archive_schema,
       "Recoverably archive a change-bound workspace and remove it from the active view"},
      {"GET", "/api/reviews", "/api/reviews?reviewer=X", "orvel_reviews", {"reviewer", "limit", "offset"},
       [] {
         return object_schema({{"limit", limit_property()},
                               {"offset", offset_property()},
                               {"reviewer", str("Reviewer channel name")}},
                              Json::array({"reviewer"}));
       },
       "One actor's pending review queue"},
      {"GET", "/api/schema", "", "orvel_schema", {}, [] { return object_schema(Json::object()); },
       "This surface, machine-readable and versioned, plus what this particular node will accept "
       "(`capabilities`): the description a client is generated from"},
      {"GET", "/api/search", "/api/search?q=X&in=code&repo=owner/name&rev=R&limit=N", "orvel_search",
       {"q", "in", "repo", "rev", "limit"}, search_schema,
       "Search repository contents, file names or commit messages over every repository your credential may "
       "read, each at its own HEAD (so `rev` only with a single `repo`); a repository not granted is absent and, "
       "asked for by name, answered like one that does not exist. Unindexed: one git grep per repository. `limit` "
       "bounds what comes back while `matches` counts everything and `truncated` says which happened; a code "
       "search sends at most 10 lines of a file and names each file holding more, with its count of lines, in "
       "`files_cut`; the same search as the browser pages"},
      {"GET", "/api/profile", "/api/profile?channel=X", "orvel_profile", {"channel"},
       [] { return object_schema({{"channel", str("The name an actor signs as")}}, Json::array({"channel"})); },
       "One actor's standing counted out of the view you may see: keys bound and how many ops ago, changes owned, "
       "reviews assigned and verdicts given, approvals slashed, checks reported. Never wider than /api/view, so "
       "callers with different grants get different numbers; `vouches` names the operator whose graph it is (an "
       "actor \"ops/agent\" reads as operator \"ops\"); key age and vouches are inputs, not a score; time-limited "
       "grants live in the authorization files and are absent here"},
      {"GET", "/llms.txt", "", "", {}, nullptr, "This surface, as text, for an agent that has never seen orvel"},
      {"GET", "/sync.md", "", "", {}, nullptr,
       "The sync contract, in full: cursor semantics and how to verify a page's hash chain and author signatures "
       "so a page is replayable and checkable"},
      {"GET", "/api/repos", "", "", {}, nullptr,
       "Which repositories this credential can see, read from the filesystem rather than the view; narrowed "
       "rather than refused, and `narrowed` says whether an ACL was applied, so seeing none is distinguishable "
       "from there being none"},
      {"POST", "/api/repo", "", "", {}, nullptr,
       "Create a repository on a running node, with the pre-receive hook that orders its pushes through the "
       "sequencer; needs a node-wide write grant, since there is no repository yet to scope to; nothing is "
       "appended to the log"},
      {"GET", "/api/ref-agreement", "", "", {}, nullptr,
       "Where the op log and the bare repos disagree about a ref, read-only"},
      {"POST", "/api/accounts/invite", "", "", {}, nullptr,
       "Mint a single-use, expiring invite for a new account and the grants it will hold; needs a node-wide write "
       "grant and can never issue one. A grant may carry its own deadline, written `owner/repo write "
       "until=<unix seconds>`; the invite's expiry bounds redemption, never what redemption hands over"},
      {"POST", "/api/accounts/redeem", "", "", {}, nullptr,
       "Redeem an invite \xE2\x80\x94 presented as the credential \xE2\x80\x94 for a token, once, and register an "
       "ssh key with it"},
      {"POST", "/api/accounts/request/grant", "", "", {}, nullptr,
       "Answer somebody who asked for access: their pending request becomes an invite under the id and secret they "
       "already hold, so the link they were given starts working with nothing sent"},
      {"POST", "/api/accounts/request/decline", "", "", {}, nullptr,
       "Drop a pending access request. Their link then says only that it is not valid, the same as a link that "
       "never existed"},
      {"POST", "/api/accounts/revoke", "", "", {}, nullptr,
       "Delete an account: its token stops authenticating on the next request, and its grants and keys go with it"},
      {"GET", "/api/accounts", "", "", {}, nullptr,
       "Who holds an account, what they were granted, and which invites are outstanding; never a secret or its "
       "hash"},
      {"POST", "/api/git-update", "", "", {}, nullptr, "Internal: the pre-receive hook callback"},
      {"POST", "/api/git-abort", "", "", {}, nullptr, "Internal: retracts a refused push's already-accepted refs"},
  };
  return table;
}

// Fallback for rows that leave the field empty: /api/submit yields its path, while /api/view
// yields "/api/view?limit=N&offset=M". Both builders go through here, so they show the same form.
std::string_view documented_as(const EndpointDoc& e) { return e.documented_as.empty() ? e.path : e.documented_as; }

// Turns the tables into the shared part of the schema. Capabilities stay out because the result is
// cached for all callers, while those flags are arguments of each serve_schema call.
Json build_schema() {
  Json commands = Json::array();
  for (const CommandDoc& c : kCommands) {
    commands.push_back(
        {{"agent_facing", c.agent_facing}, {"args", c.args}, {"name", c.name}, {"summary", c.summary}});
  }
  Json list = Json::array();
  for (const EndpointDoc& e : endpoints()) {
    // Starts as an explicit array: a default Json is null, so an endpoint without parameters would
    // otherwise publish null instead of an empty list.
    Json query = Json::array();
    for (std::string_view q : e.query_parameters) query.push_back(q);
    // Each row carries the same eight keys, with null for an absent name or schema, so a client
    // need not test whether a key exists. The check before the call matters: calling an empty
    // std::function throws std::bad_function_call.
    list.push_back({{"agent_facing", !e.name.empty()},
                    {"documented_as", documented_as(e)},
                    {"input_schema", e.input_schema ? e.input_schema() : Json(nullptr)},
                    {"method", e.method},
                    {"name", e.name.empty() ? Json(nullptr) : Json(e.name)},
                    {"path", e.path},
                    {"purpose", e.purpose},
                    {"query_parameters", std::move(query)}});
  }
  // A list holding one object, so a further deprecation is just another element. The entry belongs
  // with the workspace property and the anyOf in submission_schema; dropping the alias means
  // changing all three.
  Json deprecations = Json::array({Json{
      {"name", "workspace"},
      {"note",
       "`workspace` is the v1 alias of `channel`, the signature-covered attribution channel. It is still accepted "
       "on submission for compatibility, and a submission whose `workspace` disagrees with its `channel` is "
       "refused."},
      {"replaced_by", "channel"}}});
  return Json{{"api_version", 1},
              {"commands", std::move(commands)},
              {"deprecations", std::move(deprecations)},
              {"endpoints", std::move(list)}};
}

constexpr std::string_view kAccessParagraph =
    "A node may enforce per-repository grants. A 404 on a repository means your credential has no read grant "
    "there and says nothing about whether the repository exists; a 403 means the repository is readable but not "
    "writable for you, or that the operation needs a node-wide grant (the op log, the ref-state attestation, "
    "operations that name no repository). Neither is retryable: ask the node's operator for a grant line.";

// Writes the same two tables as rows between fixed headings. Neither loop filters, so endpoints
// without a name and commands not meant for agents are listed as well; input schemas and
// capabilities appear only in the JSON.
std::string build_llms_txt() {
  std::string out;
  auto line = [&](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line("# orvel");
  line("");
  line("Agent-first code collaboration. One total order from a single-writer sequencer; conflicts are values, not "
       "errors.");
  line("");
  line("Use POST /api/submit-batch for more than one change: a batch is one durability barrier, a loop is one per "
       "operation. git push is the compatibility path.");
  line("");
  line("## Endpoints");
  for (const EndpointDoc& e : endpoints()) {
    line(std::string(e.method) + " " + std::string(documented_as(e)) + " - " + std::string(e.purpose));
  }
  line("");
  line("## Access");
  line(kAccessParagraph);
  line("");
  line("## CLI");
  line("For authenticated nodes: orvel [--auth-file <path>] [--auth-user <name>] <command> ...");
  for (const CommandDoc& c : kCommands) {
    line("orvel " + std::string(c.name) + " " + std::string(c.args) + " - " + std::string(c.summary));
  }
  return out;
}

}  // namespace

// Built on the first call and then shared; the reference stays valid until static objects are
// destroyed at exit. It is const, so a caller who wants to add something takes a copy first, as
// serve_schema does.
const Json& schema_document() {
  static const Json doc = build_schema();
  return doc;
}

std::string serve_schema(bool accounts, bool acl, bool platform) {
  // A deep copy for each call, so that the flags of one call never reach the cached document or
  // the next reply.
  Json doc = schema_document();
  doc["capabilities"] = {{"accounts", accounts}, {"acl", acl}, {"platform", platform}};
  std::string text;
  // nlohmann::json can throw while serializing, for instance on a string that is not valid UTF-8.
  // Apart from the three flags, all content comes from literals above, so an exception points to a
  // bad literal, not to the request; that is why it goes to fatal rather than to the caller.
  try {
    text = json_text(doc, 2);
  } catch (const Json::exception&) {
    fatal("the schema is always serializable");
  }
  text.push_back('\n');
  return text;
}

// The view points into a static string, so it may be kept without copying while the process runs;
// a view of a local string would dangle on return. There are no flags to vary it, so each call
// returns the same text.
std::string_view llms_txt() {
  static const std::string text = build_llms_txt();
  return text;
}

}  // namespace orvel
