#include "node/platform/hook_callbacks.h"

#include <cstdio>
#include <map>
#include <set>

#include "common/git_names.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "node/platform/push_ledger.h"
#include "node/platform/refusal.h"
#include "node/platform/writer_failure_reply.h"
#include "oplog/content_hash.h"

namespace orvel {
namespace {

constexpr std::string_view kBodyHint = "send a JSON object; GET /llms.txt lists the fields each endpoint wants";
constexpr std::string_view kNameHint =
    "push to a ref whose name holds no '\"', '\\' or control character, in a repository named the same way";

std::string malformed(std::string message, std::string_view hint = kBodyHint) {
  return refusal_body(refusal_with_text(RefusalCode::MalformedRequest, message, hint));
}

bool unsafe_name(std::string_view text) {
  if (!utf8_valid(text)) return true;
  if (text.find_first_of("\"\\") != std::string_view::npos) return true;
  return holds_control_character(text);
}


bool branch_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

struct Proposal {
  std::string branch;
  std::string review_id;
};

// The checks of a push to refs/for/: the branch and the review id, or the failure.
Result<Proposal, std::string> check_proposal(std::string_view refname) {
  std::string_view rest = refname.substr(std::string_view("refs/for/").size());
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string_view piece = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 2) {
    return Err("push to refs/for/<branch>/<topic>, not " + std::string(refname) +
               ": a topic is what makes this proposal yours rather than one ref shared by everyone proposing onto "
               "that branch");
  }
  const std::string branch(pieces[0]);
  bool branch_ok = branch.front() != '.';
  for (char c : branch) branch_ok = branch_ok && branch_character(c);
  if (!branch_ok) return Err("`" + branch + "` is not a branch name this node can land on");
  std::string topic;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (i > 1) topic += '-';
    topic += pieces[i];
  }
  std::string review_id = "for-" + branch + "-" + topic;
  for (char c : review_id) {
    if (!branch_character(c)) {
      return Err("`" + topic + "` holds characters a review id cannot: use letters, digits, `-`, `_` or `.`");
    }
  }
  return Proposal{branch, std::move(review_id)};
}

// Why git could not store `refname` as a new ref of `repo` beside the refs
// the log holds for it (the name's own rules are the decider's), or nothing.
// The log and git hold the same refs, so a name the log's refs block is one
// git refuses after this hook has passed.
std::optional<std::string> unstorable_in_git(const std::map<std::string, ContentHash>& refs, std::string_view repo,
                                             std::string_view refname) {
  const std::string key = std::string(repo) + ":" + std::string(refname);
  // A ref that is a directory of the new one: refs/heads/main for refs/heads/main/sub.
  for (size_t slash = key.find('/', repo.size() + 1); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    if (refs.count(key.substr(0, slash)) > 0) {
      return std::string(refname) + " cannot be created while " + key.substr(repo.size() + 1, slash - repo.size() - 1) +
             " exists: git keeps a ref as a file, and a file cannot also be a directory of refs";
    }
  }
  // A ref inside the new one: refs/heads/main/sub for refs/heads/main.
  const std::string below = key + "/";
  auto it = refs.lower_bound(below);
  if (it != refs.end() && it->first.starts_with(below)) {
    return std::string(refname) + " cannot be created while " + it->first.substr(repo.size() + 1) +
           " exists: git keeps a ref as a file, and a file cannot also be a directory of refs";
  }
  return std::nullopt;
}

// Digits only, as the hook writes them; nothing for anything else.
std::optional<uint64_t> decimal_count(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

ApiReply reply_of(const Status<std::string>& outcome) {
  if (outcome) return ApiReply{200, R"({"ok":true})"};
  if (std::optional<ApiReply> unavailable = writer_failure_reply(outcome.error())) return std::move(*unavailable);
  return ApiReply{400, refusal_body(refusal_from_text(outcome.error()))};
}

}  // namespace

bool is_zero_oid(std::string_view oid) {
  return !oid.empty() && oid.find_first_not_of('0') == std::string_view::npos;
}

Result<RefUpdate, std::string> parse_ref_update(std::string_view body) {
  json::Reader r(body);
  auto fail = [&r](const json::Error& e) { return malformed("request body is not valid JSON: " + r.render(e)); };
  RefUpdate update;
  std::string count_text, index_text;
  std::optional<uint8_t> first_byte = r.peek_token();
  if (first_byte && *first_byte == '{') {
    if (json::Status s = r.enter(); !s) return Err(fail(s.error()));
    std::set<std::string, std::less<>> seen;
    bool first = true;
    for (;;) {
      Result<bool, json::Error> more = r.has_next_key(first);
      if (!more) return Err(fail(more.error()));
      if (!*more) break;
      Result<std::string_view, json::Error> key = r.parse_string();
      if (!key) return Err(fail(key.error()));
      std::string name(*key);
      if (json::Status s = r.object_colon(); !s) return Err(fail(s.error()));
      if (!seen.insert(name).second) {
        return Err(malformed("the key `" + name + "` appears more than once in the request body",
                             "send each field once"));
      }
      std::string* field = nullptr;
      if (name == "repo") field = &update.repo;
      else if (name == "refname") field = &update.refname;
      else if (name == "old") field = &update.old_oid;
      else if (name == "new") field = &update.new_oid;
      else if (name == "user") field = &update.origin.user;
      else if (name == "cert_status") field = &update.origin.cert_status;
      else if (name == "signer") field = &update.origin.signer;
      else if (name == "push") field = &update.push;
      else if (name == "count") field = &count_text;
      else if (name == "index") field = &index_text;
      std::optional<uint8_t> next = r.peek_token();
      if (field && next && *next == '"') {
        Result<std::string_view, json::Error> value = r.parse_string();
        if (!value) return Err(fail(value.error()));
        field->assign(*value);
      } else if (json::Status s = r.skip_value(); !s) {
        return Err(fail(s.error()));
      }
    }
    if (json::Status s = r.end_object(); !s) return Err(fail(s.error()));
    r.leave();
  } else if (json::Status s = r.skip_value(); !s) {
    return Err(fail(s.error()));
  }
  if (json::Status s = r.end(); !s) return Err(fail(s.error()));
  if (unsafe_name(update.repo) || unsafe_name(update.refname)) {
    return Err(malformed("the repository or ref name holds a quote, a backslash or a control character", kNameHint));
  }
  if (!count_text.empty() || !index_text.empty()) {
    update.count = decimal_count(count_text);
    update.index = decimal_count(index_text);
    if (!update.count || !update.index || *update.index == 0 || *update.index > *update.count) {
      return Err(malformed("`count` and `index` place an update in its push: decimal numbers, 1 <= index <= count",
                           "send both or neither, as the node's pre-receive hook does"));
    }
  }
  return update;
}

std::string push_ref_limit_text(uint64_t count, uint64_t limit) {
  return refusal_body(refusal_with_text(
      RefusalCode::QuotaExceeded,
      "this push updates " + std::to_string(count) + " refs, more than the " + std::to_string(limit) +
          " this node takes in one push (--push-ref-limit); nothing was recorded",
      "push the refs in parts of at most " + std::to_string(limit) + ", e.g. a range of tags at a time"));
}

namespace {

// What one git-update's ops did.
struct PushedRefOps {
  bool landed = false;          // some op landed
  bool opened_review = false;   // a new proposal's review landed
};

// The ops of one git-update after its checks: the ref op, then for a new
// proposal its review.
Status<std::string> sequence_pushed_ref(const PlatformState& platform, const GovernanceServices& services,
                                        const RefUpdate& update, const std::optional<Proposal>& proposal,
                                        std::optional<ContentHash> old_id, PushedRefOps& done) {
  // A hook that sends no pass attests every op as it lands, as before.
  auto record = [&](OpKind kind) -> Status<std::string> {
    if (!update.count) return services.record_ref_snapshot(platform, std::move(kind), update.origin);
    Result<LandedOp, std::string> op = sequence_push_op(platform, std::move(kind), update.origin);
    if (!op) return Err(std::move(op.error()));
    return Ok{};
  };
  const std::string name = update.repo + ":" + update.refname;
  OpKind kind;
  std::optional<ContentHash> new_id;
  if (is_zero_oid(update.new_oid)) {
    kind = op::DeleteRef{name, old_id};
  } else {
    new_id = parse_git_oid(update.new_oid);
    if (!new_id) return Err(std::string("bad new oid"));
    kind = op::SetRef{name, *new_id, old_id};
  }
  if (Status<std::string> s = record(std::move(kind)); !s) return s;
  done.landed = true;
  if (!update.push.empty() && platform.push_ledger) platform.push_ledger->record(update);
  if (!proposal || !new_id) return Ok{};

  bool known;
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    known = guard.view().reviews.count(proposal->review_id) > 0;
  }
  if (known) return Ok{};
  op::RequestReview review{proposal->review_id, *new_id, {}, update.repo + ":refs/heads/" + proposal->branch};
  if (Status<std::string> s = record(std::move(review)); !s) return s;
  done.opened_review = true;
  return Ok{};
}

}  // namespace

Status<std::string> record_pushed_ref(const PlatformState& platform, const GovernanceServices& services,
                                      const RefUpdate& update) {
  if (update.count && *update.count > platform.push_ref_limit) {
    return Err(push_ref_limit_text(*update.count, platform.push_ref_limit));
  }
  if (!is_zero_oid(update.new_oid)) {
    if (std::optional<std::string_view> fault = reserved_ref_name_fault(update.refname)) {
      return Err(refusal_body(refusal_with_text(RefusalCode::MalformedRequest, std::string(*fault),
                                                "push to a branch named anything but `HEAD` or `@`, e.g. `git push origin "
                                                "HEAD:main`")));
    }
  }
  std::optional<Proposal> proposal;
  if (update.refname.starts_with("refs/for/")) {
    Result<Proposal, std::string> checked = check_proposal(update.refname);
    if (!checked) return Err(std::move(checked.error()));
    proposal = std::move(*checked);
  }
  std::optional<ContentHash> old_id;
  if (!is_zero_oid(update.old_oid)) {
    old_id = parse_git_oid(update.old_oid);
    if (!old_id) return Err(std::string("bad old oid"));
  }
  if (!old_id && !is_zero_oid(update.new_oid)) {
    std::optional<std::string> why;
    {
      ViewCell::Guard guard = platform.cells.view->lock();
      why = unstorable_in_git(guard.view().refs, update.repo, update.refname);
    }
    if (why) {
      return Err(refusal_body(refusal_with_text(RefusalCode::MalformedRequest, *why,
                                                "push to a ref name git can keep beside this repository's refs")));
    }
  }
  PushedRefOps done;
  Status<std::string> outcome = sequence_pushed_ref(platform, services, update, proposal, old_id, done);
  // The pass's last update attests what the whole push landed; an update
  // that landed nothing leaves the state as the previous attestation saw it
  // unless earlier updates of the pass landed, and those the hook retracts
  // (its retraction pass attests).
  if (update.count && update.ends_pass() && done.landed) services.attest_ref_state(platform);
  if (!outcome) return outcome;
  if (!done.opened_review) return Ok{};
  Result<std::vector<std::string>, std::string> assigned =
      services.assign_reviewers(platform, proposal->review_id, push_channel(update.origin));
  if (!assigned) {
    std::fprintf(stderr, "orvel: review %s opened unassigned: %s\n", proposal->review_id.c_str(),
                 assigned.error().c_str());
  }
  return Ok{};
}

Result<OpKind, std::string> ref_move_op(const RefUpdate& update) {
  const std::string name = update.repo + ":" + update.refname;
  std::optional<ContentHash> current = parse_git_oid(update.new_oid);
  if (!current) return Err(std::string("bad new oid"));
  // A ref the update deleted is absent from the log now: the move that
  // brings it back must expect no value, not the all-zero id, or the view's
  // compare-and-swap refuses it.
  std::optional<ContentHash> prev;
  if (!is_zero_oid(update.new_oid)) prev = current;
  OpKind kind;
  if (is_zero_oid(update.old_oid)) {
    kind = op::DeleteRef{name, prev};
  } else {
    std::optional<ContentHash> target = parse_git_oid(update.old_oid);
    if (!target) return Err(std::string("bad old oid"));
    kind = op::SetRef{name, *target, prev};
  }
  return kind;
}

Status<std::string> record_ref_move(const PlatformState& platform, const GovernanceServices& services,
                                    const RefUpdate& update) {
  Result<OpKind, std::string> kind = ref_move_op(update);
  if (!kind) return Err(std::move(kind.error()));
  if (!update.count) return services.record_ref_snapshot(platform, std::move(*kind), update.origin);
  Result<LandedOp, std::string> moved = sequence_push_op(platform, std::move(*kind), update.origin);
  // The retraction pass's last update attests even when its own move was
  // refused: the pass's earlier moves landed unattested.
  if (update.ends_pass()) services.attest_ref_state(platform);
  if (!moved) return Err(std::move(moved.error()));
  return Ok{};
}

ApiReply handle_git_update(const PlatformState& platform, const GovernanceServices& services, std::string_view body) {
  Result<RefUpdate, std::string> update = parse_ref_update(body);
  if (!update) return ApiReply{400, std::move(update.error())};
  return reply_of(record_pushed_ref(platform, services, *update));
}

ApiReply handle_git_abort(const PlatformState& platform, const GovernanceServices& services, std::string_view body) {
  Result<RefUpdate, std::string> update = parse_ref_update(body);
  if (!update) return ApiReply{400, std::move(update.error())};
  return reply_of(record_ref_move(platform, services, *update));
}

}  // namespace orvel
