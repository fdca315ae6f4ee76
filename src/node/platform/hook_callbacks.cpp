#include "node/platform/hook_callbacks.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/crash_point.h"
#include "common/process_end_watch.h"
#include "common/git_names.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "node/platform/push_journal.h"
#include "node/platform/push_ledger.h"
#include "node/platform/ref_limits.h"
#include "node/platform/ref_target_fault.h"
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

// A proposal's branch and review id, from its ref name; nothing for a ref
// that is no proposal (or fails its checks).
std::optional<Proposal> proposal_of(std::string_view refname) {
  if (!refname.starts_with("refs/for/")) return std::nullopt;
  Result<Proposal, std::string> proposal = check_proposal(refname);
  if (!proposal) return std::nullopt;
  return std::move(*proposal);
}

// The proposal refs of one repository by (branch, review id): the refs that
// name one review between them.
using ProposalsByReview = std::map<std::pair<std::string, std::string>, std::set<std::string>>;

void note_proposal(ProposalsByReview& index, std::string_view refname, bool present) {
  std::optional<Proposal> proposal = proposal_of(refname);
  if (!proposal) return;
  std::set<std::string>& refs = index[{proposal->branch, proposal->review_id}];
  if (present) refs.insert(std::string(refname));
  else refs.erase(std::string(refname));
}

// The other proposal ref of `repo` (among `index`'s) whose review id is the
// one `refname` would open, as the refusal of `refname`'s push; or nothing.
std::optional<std::string> shared_review(const ProposalsByReview& index, std::string_view refname,
                                         const Proposal& proposal) {
  auto found = index.find({proposal.branch, proposal.review_id});
  if (found == index.end()) return std::nullopt;
  for (const std::string& other : found->second) {
    if (other == refname) continue;
    return refusal_body(refusal_with_text(
        RefusalCode::ReviewState,
        std::string(refname) + " would share the review " + proposal.review_id + " with " + other +
            ": a proposal's review id joins its topic's pieces with `-`, so the two name one review",
        "push to a topic no other proposal of " + proposal.branch + " joins to the same name, or delete " + other +
            " first"));
  }
  return std::nullopt;
}

// The proposal refs of `repo` among `refs` (keys "repo:ref"), indexed.
ProposalsByReview proposals_by_review(const std::map<std::string, ContentHash>& refs, std::string_view repo) {
  ProposalsByReview index;
  const std::string prefix = std::string(repo) + ":refs/for/";
  for (auto it = refs.lower_bound(prefix); it != refs.end() && it->first.starts_with(prefix); ++it) {
    note_proposal(index, std::string_view(it->first).substr(repo.size() + 1), true);
  }
  return index;
}

// A proposal's reviews, in the order they opened: its review id, then, each
// time it needed a new review, that id followed by "~2", "~3", ... ('~' is
// in no review id a proposal ref gives, so no other proposal ever takes one
// of these). An id of the chain whose review targets another repository or
// branch (a proposal of the same review id there) is that one's, and is
// passed over.
struct ProposalReviews {
  std::optional<std::string> current;  // the newest that is this proposal's
  std::string next;                    // the first id of the chain not taken
};

ProposalReviews proposal_reviews(const MaterializedView& view, std::string_view repo, const Proposal& proposal,
                                 const std::set<std::string>& also_taken = {}) {
  const std::string target_ref = std::string(repo) + ":refs/heads/" + proposal.branch;
  ProposalReviews out;
  for (uint64_t n = 1;; ++n) {
    std::string id = n == 1 ? proposal.review_id : proposal.review_id + "~" + std::to_string(n);
    auto review = view.reviews.find(id);
    if (review == view.reviews.end()) {
      if (also_taken.count(id)) continue;
      out.next = std::move(id);
      return out;
    }
    if (review->second.target_ref == target_ref) out.current = std::move(id);
  }
}

// The review a push of `update` (a proposal set to `pushed`) opens: none
// while the proposal keeps an open review (on any commit when the ref was
// there before the push, on this commit when the push creates it, as a
// restarted settling does again), else the chain's next id, on `pushed`.
std::optional<op::RequestReview> review_to_open(const MaterializedView& view, const RefUpdate& update,
                                                const Proposal& proposal, const ContentHash& pushed,
                                                const std::set<std::string>& also_taken) {
  const ProposalReviews reviews = proposal_reviews(view, update.repo, proposal, also_taken);
  if (reviews.current) {
    const ReviewRecord& current = view.reviews.at(*reviews.current);
    if (!current.archived && (!is_zero_oid(update.old_oid) || current.target == pushed)) return std::nullopt;
  }
  return op::RequestReview{reviews.next, pushed, {}, update.repo + ":refs/heads/" + proposal.branch};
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

// The refusal of an update whose name git holds as a symbolic ref: git's
// receive-pack updates through it, so the push would move the ref it points
// to, while every rule (the ACL, protection, review, the limits) judged the
// name pushed. Also of an update whose name's file cannot be read, as the
// node cannot tell which ref git would move. Nothing for any other update.
std::optional<std::string> symbolic_ref_refusal(const PlatformState& platform, const RefUpdate& update) {
  // A name git cannot hold is the decider's to refuse, with its rule.
  if (!platform.symbolic_ref_in_git || log_ref_name_fault(update.repo + ":" + update.refname)) return std::nullopt;
  Result<std::optional<std::string>, std::string> target = platform.symbolic_ref_in_git(update.repo, update.refname);
  if (!target) {
    return refusal_body(refusal_with_text(
        RefusalCode::Unclassified,
        "the node cannot tell which ref git would move for " + utf8_lossy(update.refname) + ": " +
            utf8_lossy(target.error()) + "; nothing was recorded",
        "push again; if this repeats, ask the operator to look at the repository"));
  }
  if (!*target) return std::nullopt;
  return refusal_body(refusal_with_text(RefusalCode::MalformedRequest,
                                        symbolic_ref_refusal_text(update.refname, **target),
                                        symbolic_ref_refusal_hint(update.refname, **target)));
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

// Walks the JSON object `r` stands at, handing each key to `read_value`,
// which must read or skip the key's value; a key given twice is refused.
// The error is the refusal body.
Status<std::string> read_each_key_once(json::Reader& r,
                                       const std::function<Status<std::string>(std::string_view)>& read_value) {
  auto fail = [&r](const json::Error& e) { return malformed("request body is not valid JSON: " + r.render(e)); };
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
      return Err(malformed("the key `" + name + "` appears more than once in the request body", "send each field once"));
    }
    if (Status<std::string> read = read_value(name); !read) return read;
  }
  if (json::Status s = r.end_object(); !s) return Err(fail(s.error()));
  r.leave();
  return Ok{};
}

// A string value into `field`; any other value, or a key without a field,
// is skipped.
json::Status read_string_field(json::Reader& r, std::string* field) {
  std::optional<uint8_t> next = r.peek_token();
  if (!field || !next || *next != '"') return r.skip_value();
  Result<std::string_view, json::Error> value = r.parse_string();
  if (!value) return Err(std::move(value.error()));
  field->assign(*value);
  return Ok{};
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
    Status<std::string> read = read_each_key_once(r, [&](std::string_view name) -> Status<std::string> {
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
      if (json::Status s = read_string_field(r, field); !s) return Err(fail(s.error()));
      return Ok{};
    });
    if (!read) return Err(std::move(read.error()));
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

constexpr std::string_view kUpdateShape = "each update is an array of three strings: old id, new id, full ref name";

// One update of the push form: [old, new, ref], each a string.
json::Status read_push_update(json::Reader& r, RefUpdate& update, bool& shaped) {
  shaped = false;
  std::optional<uint8_t> open = r.peek_token();
  if (!open || *open != '[') return r.skip_value();
  if (json::Status s = r.enter(); !s) return s;
  std::string* fields[] = {&update.old_oid, &update.new_oid, &update.refname};
  size_t taken = 0;
  bool first = true, strings = true;
  for (;;) {
    Result<bool, json::Error> more = r.has_next_element(first);
    if (!more) return Err(std::move(more.error()));
    if (!*more) break;
    std::optional<uint8_t> next = r.peek_token();
    if (taken < std::size(fields) && next && *next == '"') {
      // The ref name is read as bytes: git allows names that are not UTF-8,
      // and the name check refuses them with a message naming the update.
      Result<std::string_view, json::Error> value = taken == 2 ? r.parse_string_bytes() : r.parse_string();
      if (!value) return Err(std::move(value.error()));
      fields[taken]->assign(*value);
    } else {
      strings = false;
      if (json::Status s = r.skip_value(); !s) return s;
    }
    ++taken;
  }
  if (json::Status s = r.end_list(); !s) return s;
  r.leave();
  shaped = strings && taken == std::size(fields);
  return Ok{};
}

}  // namespace

Result<std::optional<PushUpdates>, std::string> parse_push_updates(std::string_view body, uint64_t keep) {
  json::Reader r(body);
  auto fail = [&r](const json::Error& e) { return malformed("request body is not valid JSON: " + r.render(e)); };
  std::optional<uint8_t> first_byte = r.peek_token();
  if (!first_byte || *first_byte != '{') return std::optional<PushUpdates>();
  PushUpdates push;
  bool has_updates = false;
  bool misshapen = false;
  Status<std::string> read = read_each_key_once(r, [&](std::string_view name) -> Status<std::string> {
    if (name == "updates") {
      has_updates = true;
      std::optional<uint8_t> open = r.peek_token();
      if (!open || *open != '[') {
        misshapen = true;
        if (json::Status s = r.skip_value(); !s) return Err(fail(s.error()));
        return Ok{};
      }
      if (json::Status s = r.enter(); !s) return Err(fail(s.error()));
      bool first_element = true;
      for (;;) {
        Result<bool, json::Error> element = r.has_next_element(first_element);
        if (!element) return Err(fail(element.error()));
        if (!*element) break;
        ++push.count;
        if (push.count > keep) {
          // Above the limit: counted, not kept.
          if (json::Status s = r.skip_value(); !s) return Err(fail(s.error()));
          continue;
        }
        RefUpdate update;
        bool shaped = false;
        if (json::Status s = read_push_update(r, update, shaped); !s) return Err(fail(s.error()));
        if (!shaped) misshapen = true;
        push.updates.push_back(std::move(update));
      }
      if (json::Status s = r.end_list(); !s) return Err(fail(s.error()));
      r.leave();
      return Ok{};
    }
    if (name == "receive_pack") {
      // A process id in decimal, as the shell's $PPID gives it; anything
      // else is no process the node can watch.
      std::string pid;
      if (json::Status s = read_string_field(r, &pid); !s) return Err(fail(s.error()));
      int value = 0;
      const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
      if (ec == std::errc() && end == pid.data() + pid.size() && value > 1) push.receive_pack = value;
      return Ok{};
    }
    std::string* field = nullptr;
    if (name == "repo") field = &push.repo;
    else if (name == "user") field = &push.origin.user;
    else if (name == "cert_status") field = &push.origin.cert_status;
    else if (name == "signer") field = &push.origin.signer;
    else if (name == "push") field = &push.push;
    if (json::Status s = read_string_field(r, field); !s) return Err(fail(s.error()));
    return Ok{};
  });
  if (!read) return Err(std::move(read.error()));
  if (json::Status s = r.end(); !s) return Err(fail(s.error()));
  if (!has_updates) return std::optional<PushUpdates>();
  if (misshapen) return Err(malformed("`updates` is a list of the push's updates; " + std::string(kUpdateShape),
                                      "send the push as the node's pre-receive hook does"));
  if (unsafe_name(push.repo)) {
    return Err(malformed("the repository or ref name holds a quote, a backslash or a control character", kNameHint));
  }
  for (size_t i = 0; i < push.updates.size(); ++i) {
    RefUpdate& update = push.updates[i];
    if (unsafe_name(update.refname)) {
      return Err(name_refused_update(
          malformed("the repository or ref name holds a quote, a backslash or a control character", kNameHint),
          update.refname, i + 1));
    }
    update.repo = push.repo;
    update.origin = push.origin;
    update.push = push.push;
  }
  return std::optional<PushUpdates>(std::move(push));
}

uint64_t hook_body_limit(uint64_t api_body_limit, uint64_t push_ref_limit) {
  // An update: two ids of at most 64 hex digits, a ref name of at most
  // kMaxRefNameBytes, every byte of it possibly escaped, and the punctuation;
  // the push's own fields likewise (the repository name, the user, the
  // certificate's status and signer, the push id) within a fixed allowance.
  constexpr uint64_t kPerUpdate = 2 * 64 + 2 * kMaxRefNameBytes + 16;
  constexpr uint64_t kFields = 64 * 1024;
  const uint64_t most = push_ref_limit > (UINT64_MAX - kFields) / kPerUpdate ? UINT64_MAX
                                                                             : kFields + push_ref_limit * kPerUpdate;
  return std::max(api_body_limit, most);
}

namespace {

// What one git-update's ops did.
struct PushedRefOps {
  bool landed = false;          // some op landed
  std::optional<std::string> opened_review;  // the review a proposal opened, once it landed
};

// The ops of one git-update after its checks: the ref op, then for a new
// proposal its review.
Status<std::string> sequence_pushed_ref(const PlatformState& platform, const GovernanceServices& services,
                                        const RefUpdate& update, const std::optional<Proposal>& proposal,
                                        OpKind kind, const std::optional<ContentHash>& new_id, PushedRefOps& done) {
  // A hook that sends no pass attests every op as it lands, as before.
  auto record = [&](OpKind one) -> Status<std::string> {
    if (!update.count) return services.record_ref_snapshot(platform, std::move(one), update.origin);
    Result<LandedOp, std::string> op = sequence_push_op(platform, std::move(one), update.origin);
    if (!op) return Err(std::move(op.error()));
    return Ok{};
  };
  if (Status<std::string> s = record(std::move(kind)); !s) return s;
  done.landed = true;
  if (!update.push.empty() && platform.push_ledger) {
    // Watched until the push is settled, as the push form's refs are.
    platform.cells.view->lock().watch_ref(update.repo + ":" + update.refname);
    platform.push_ledger->record(update);
  }
  if (!proposal || !new_id) return Ok{};

  std::optional<op::RequestReview> review;
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    review = review_to_open(guard.view(), update, *proposal, *new_id, {});
  }
  if (!review) return Ok{};
  done.opened_review = review->id;
  if (Status<std::string> s = record(std::move(*review)); !s) {
    done.opened_review.reset();
    return s;
  }
  return Ok{};
}

}  // namespace

void assign_pushed_review(const PlatformState& platform, const GovernanceServices& services,
                          const std::string& review, const PushOrigin& origin) {
  // The author is the user who pushed, not the operator of the push's
  // channel (`git` or `key`): the draw and its conflict graph leave her out.
  Result<std::vector<std::string>, std::string> assigned =
      services.assign_reviewers(platform, review, origin.user);
  if (!assigned) {
    std::fprintf(stderr, "orvel: review %s opened unassigned: %s\n", review.c_str(), assigned.error().c_str());
  }
}

namespace {

// An update that passed every check made before anything is sequenced.
struct CheckedUpdate {
  OpKind kind;                      // its SetRef or DeleteRef
  std::optional<Proposal> proposal;
  std::optional<ContentHash> new_id;  // absent for a deletion
};

// The checks of one update, in this order: a branch named HEAD, the
// proposal and, when it is set, that no other proposal ref holds its review
// id (`shares_review`), the old id, that git can store a new ref beside
// `refs` (the view's refs, or the push's own copy of them), the new id.
Result<CheckedUpdate, std::string> check_update(
    const RefUpdate& update, const std::function<std::optional<std::string>()>& unstorable,
    const std::function<std::optional<std::string>(const Proposal&)>& shares_review) {
  if (!is_zero_oid(update.new_oid)) {
    if (std::optional<std::string_view> fault = reserved_ref_name_fault(update.refname)) {
      return Err(refusal_body(refusal_with_text(RefusalCode::MalformedRequest, std::string(*fault),
                                                "push to a branch named anything but `HEAD` or `@`, e.g. `git push origin "
                                                "HEAD:main`")));
    }
  }
  CheckedUpdate checked;
  if (update.refname.starts_with("refs/for/")) {
    Result<Proposal, std::string> proposal = check_proposal(update.refname);
    if (!proposal) return Err(std::move(proposal.error()));
    if (!is_zero_oid(update.new_oid)) {
      if (std::optional<std::string> why = shares_review(*proposal)) return Err(std::move(*why));
    }
    checked.proposal = std::move(*proposal);
  }
  std::optional<ContentHash> old_id;
  if (!is_zero_oid(update.old_oid)) {
    old_id = parse_git_oid(update.old_oid);
    if (!old_id) return Err(std::string("bad old oid"));
  }
  if (!old_id && !is_zero_oid(update.new_oid)) {
    if (std::optional<std::string> why = unstorable()) {
      return Err(refusal_body(refusal_with_text(RefusalCode::MalformedRequest, *why,
                                                "push to a ref name git can keep beside this repository's refs")));
    }
  }
  const std::string name = update.repo + ":" + update.refname;
  if (is_zero_oid(update.new_oid)) {
    checked.kind = op::DeleteRef{name, old_id};
  } else {
    checked.new_id = parse_git_oid(update.new_oid);
    if (!checked.new_id) return Err(std::string("bad new oid"));
    checked.kind = op::SetRef{name, *checked.new_id, old_id};
  }
  return checked;
}

}  // namespace

namespace {

// The new refs of a push: refs the repository does not hold that it creates.
struct PushGrowth {
  uint64_t count = 0;
  uint64_t proposals = 0;
  uint64_t line_bytes = 0;
  std::string first_ref;
  void add(std::string_view refname, std::string_view key, const ContentHash& id) {
    if (count++ == 0) first_ref = std::string(refname);
    if (is_proposal_key(key)) ++proposals;
    line_bytes += attested_ref_line_bytes(key, id);
  }
};

// The ref limits' refusal of a push that would create `growth`, else nothing.
// Counted as if every creation came before any deletion of the same push, as
// the hook sends them in git's order and the decider takes them one by one.
std::optional<std::string> push_ref_limits_refusal(const PlatformState& platform, std::string_view repo,
                                                   const PushOrigin& origin, const PushGrowth& growth) {
  if (growth.count == 0) return std::nullopt;
  const std::string channel = push_channel(origin);
  NewRefs wanted{repo, channel, growth.count, growth.proposals, growth.line_bytes, growth.first_ref};
  RefHoldingsCell& cell = *platform.cells.ref_holdings;
  std::lock_guard<std::mutex> hold(cell.mutex);
  return ref_limit_refusal(cell.holdings, cell.limits, wanted, true);
}

}  // namespace

Status<std::string> record_pushed_ref(const PlatformState& platform, const GovernanceServices& services,
                                      const RefUpdate& update) {
  if (update.count && *update.count > platform.push_ref_limit) {
    return Err(push_ref_limit_text(*update.count, platform.push_ref_limit));
  }
  Result<CheckedUpdate, std::string> checked = check_update(
      update,
      [&]() -> std::optional<std::string> {
        ViewCell::Guard guard = platform.cells.view->lock();
        return unstorable_in_git(guard.view().refs, update.repo, update.refname);
      },
      [&](const Proposal& proposal) -> std::optional<std::string> {
        ViewCell::Guard guard = platform.cells.view->lock();
        return shared_review(proposals_by_review(guard.view().refs, update.repo), update.refname, proposal);
      });
  if (!checked) return Err(std::move(checked.error()));
  if (std::optional<std::string> symbolic = symbolic_ref_refusal(platform, update)) return Err(std::move(*symbolic));
  PushedRefOps done;
  Status<std::string> outcome =
      sequence_pushed_ref(platform, services, update, checked->proposal, std::move(checked->kind), checked->new_id, done);
  // The pass's last update attests what the whole push landed; an update
  // that landed nothing leaves the state as the previous attestation saw it
  // unless earlier updates of the pass landed, and those the hook retracts
  // (its retraction pass attests).
  if (update.count && update.ends_pass() && done.landed) services.attest_ref_state(platform);
  if (!outcome) return outcome;
  if (!done.opened_review) return Ok{};
  assign_pushed_review(platform, services, *done.opened_review, update.origin);
  return Ok{};
}

namespace {

// Moves back, as one group, the updates of a push whose ops landed, last
// first; whether every one of them went back.
bool move_back(const PlatformState& platform, const std::vector<const RefUpdate*>& landed) {
  std::vector<OpKind> moves;
  moves.reserve(landed.size());
  for (auto it = landed.rbegin(); it != landed.rend(); ++it) {
    Result<OpKind, std::string> kind = ref_move_op(**it);
    if (kind) moves.push_back(std::move(*kind));
  }
  bool all = moves.size() == landed.size();
  std::vector<Result<LandedOp, std::string>> moved =
      sequence_push_group(platform, std::move(moves), landed.empty() ? PushOrigin{} : landed.front()->origin);
  for (const auto& one : moved) all = all && static_cast<bool>(one);
  return all;
}

}  // namespace

std::optional<std::string> proposal_review_id(std::string_view refname) {
  std::optional<Proposal> proposal = proposal_of(refname);
  if (!proposal) return std::nullopt;
  return std::move(proposal->review_id);
}

std::optional<std::string> current_proposal_review(const MaterializedView& view, std::string_view repo,
                                                   std::string_view refname) {
  std::optional<Proposal> proposal = proposal_of(refname);
  if (!proposal) return std::nullopt;
  return proposal_reviews(view, repo, *proposal).current;
}

std::vector<std::string> open_pushed_reviews(const PlatformState& platform, const std::vector<RefUpdate>& updates,
                                             const PushOrigin& origin) {
  std::vector<OpKind> reviews;
  std::vector<std::string> ids;
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    std::set<std::string> asked;
    for (const RefUpdate& update : updates) {
      if (is_zero_oid(update.new_oid)) continue;
      std::optional<Proposal> proposal = proposal_of(update.refname);
      std::optional<ContentHash> new_id = parse_git_oid(update.new_oid);
      if (!proposal || !new_id) continue;
      std::optional<op::RequestReview> review = review_to_open(guard.view(), update, *proposal, *new_id, asked);
      if (!review) continue;
      asked.insert(review->id);
      ids.push_back(review->id);
      reviews.push_back(std::move(*review));
    }
  }
  std::vector<Result<LandedOp, std::string>> requested = sequence_push_group(platform, std::move(reviews), origin);
  std::vector<std::string> opened;
  for (size_t k = 0; k < requested.size(); ++k) {
    if (requested[k]) {
      opened.push_back(ids[k]);
    } else {
      std::fprintf(stderr, "orvel: the push's review %s was not opened: %s\n", utf8_lossy(ids[k]).c_str(),
                   utf8_lossy(requested[k].error()).c_str());
    }
  }
  return opened;
}

Status<PushRefusal> record_pushed_refs(const PlatformState& platform, const GovernanceServices& services,
                                       const PushUpdates& push) {
  if (push.count == 0) return Ok{};
  const std::string first_ref = push.updates.empty() ? std::string() : push.updates.front().refname;
  if (push.count > platform.push_ref_limit || push.updates.size() != push.count) {
    return Err(PushRefusal{first_ref, push_ref_limit_text(push.count, platform.push_ref_limit)});
  }

  // 1. Every update checked before anything is sequenced, each against the
  // repository's refs as the updates before it leave them.
  const std::string prefix = push.repo + ":";
  std::map<std::string, ContentHash> refs;
  {
    ViewCell::Guard guard = platform.cells.view->lock();
    const std::map<std::string, ContentHash>& all = guard.view().refs;
    for (auto it = all.lower_bound(prefix); it != all.end() && it->first.starts_with(prefix); ++it) refs.insert(*it);
  }
  std::vector<CheckedUpdate> checked;
  checked.reserve(push.updates.size());
  std::optional<ProposalsByReview> proposals;  // made at the first proposal
  PushGrowth growth;
  for (const RefUpdate& update : push.updates) {
    Result<CheckedUpdate, std::string> one = check_update(
        update, [&] { return unstorable_in_git(refs, update.repo, update.refname); },
        [&](const Proposal& proposal) {
          if (!proposals) proposals = proposals_by_review(refs, push.repo);
          return shared_review(*proposals, update.refname, proposal);
        });
    if (!one) return Err(PushRefusal{update.refname, std::move(one.error())});
    if (std::optional<std::string> symbolic = symbolic_ref_refusal(platform, update)) {
      return Err(PushRefusal{update.refname, std::move(*symbolic)});
    }
    const std::string key = prefix + update.refname;
    if (one->new_id) {
      // Only a creation takes room: an update from a value git held moves a
      // ref (one the log lacks is refused by the log's compare-and-swap, not
      // by a limit).
      if (refs.insert_or_assign(key, *one->new_id).second && is_zero_oid(update.old_oid)) {
        growth.add(update.refname, key, *one->new_id);
      }
    } else {
      refs.erase(key);
    }
    if (proposals) note_proposal(*proposals, update.refname, one->new_id.has_value());
    checked.push_back(std::move(*one));
  }
  // The ref limits, for the whole push before any of it is sequenced (the
  // decider holds every new ref to them again as it lands).
  if (std::optional<std::string> full = push_ref_limits_refusal(platform, push.repo, push.origin, growth)) {
    return Err(PushRefusal{growth.first_ref, std::move(*full)});
  }

  crash_point("push-journal");
  // 2. The push opened in the ledger, so that an op landing through the API
  // on one of its refs waits for git to end the push; then the journal, so
  // that a node killed from here on takes git and the log to one side.
  const std::string journal_id = push_journal_id(push.push);
  // The push is settled against git once git has ended it: through the
  // gateway, whose child git is, by the gateway; over ssh, where git is
  // sshd's child, once the watch sees its receive-pack end. A push whose
  // git the node cannot follow to its end is refused before anything is
  // sequenced: the node could never tell which side git took.
  const bool through_gateway = platform.push_ledger && !push.push.empty() && journal_id == push.push;
  std::optional<UniqueFd> ssh_git;
  if (platform.push_ledger && push.push.empty() && push.receive_pack > 0 && platform.settle_when_git_ends) {
    ssh_git = open_process(push.receive_pack);
    // Opened first, so the process checked is the one watched. A process
    // that has ended (a zombie has no command line) or runs something else
    // (a pid reused, or a hook in another process namespace) is no git the
    // node can follow.
    if (ssh_git && !runs_git_receive_pack(push.receive_pack)) ssh_git.reset();
    if (!ssh_git) {
      return Err(PushRefusal{
          first_ref, refusal_body(refusal_with_text(
                         RefusalCode::Unclassified,
                         "the node cannot follow the git that runs this push: process " +
                             std::to_string(push.receive_pack) +
                             " is not git's receive-pack or has ended, so the node could not tell whether git "
                             "applies the push; nothing was recorded",
                         "push again; if this repeats, run orvel-ssh where the node sees its processes (the same "
                         "machine and process namespace)"))});
    }
  }
  const bool settled_after_git = through_gateway || ssh_git.has_value();
  std::optional<std::string> ledger_id;
  if (settled_after_git) ledger_id = journal_id;
  if (ledger_id && !platform.push_ledger->open(*ledger_id, push.updates, through_gateway)) {
    return Err(PushRefusal{first_ref, refusal_body(refusal_with_text(
                                          RefusalCode::Unclassified,
                                          "git had already ended this push when the node received it; nothing "
                                          "was recorded",
                                          "push again"))});
  }
  // The push's refs are watched from before its first op until it is
  // settled, so that the settling moves back only what is still its own.
  if (ledger_id) {
    ViewCell::Guard guard = platform.cells.view->lock();
    for (const RefUpdate& update : push.updates) guard.watch_ref(update.repo + ":" + update.refname);
  }
  // Whatever the hook hears from here on, the watch settles an ssh push as
  // the gateway settles its own.
  struct SettleOnceGitEnds {
    const PlatformState& platform;
    std::optional<UniqueFd>& git;
    const std::string& id;
    ~SettleOnceGitEnds() {
      if (git) platform.settle_when_git_ends(std::move(*git), id);
    }
  } settle_once_git_ends{platform, ssh_git, journal_id};
  // Settling waits for this push's answer.
  struct DecidedOnReturn {
    const PlatformState& platform;
    const std::optional<std::string>& id;
    ~DecidedOnReturn() {
      if (id) platform.push_ledger->decided(*id);
    }
  } decided_on_return{platform, ledger_id};
  std::optional<std::string> journal;
  const std::optional<std::string> journal_dir = push_journal_dir(platform);
  if (const std::optional<std::string>& dir = journal_dir) {
    Result<std::string, IoError> written = write_push_journal(*dir, journal_id, push.updates);
    if (!written) {
      return Err(PushRefusal{first_ref, refusal_body(refusal_with_text(
                                            RefusalCode::Unclassified,
                                            "the node could not note this push before recording it: " +
                                                written.error().text() + "; nothing was recorded",
                                            "this is the node's trouble, not the push's: push again once the "
                                            "operator has made room in the node's data directory"))});
    }
    journal = std::move(*written);
  }

  // 3. The ref ops, one group. Any refusal refuses the whole push: what
  // landed is moved back.
  std::vector<OpKind> kinds;
  kinds.reserve(checked.size());
  for (CheckedUpdate& c : checked) kinds.push_back(std::move(c.kind));
  std::vector<Result<LandedOp, std::string>> landed = sequence_push_group(platform, std::move(kinds), push.origin);
  std::vector<const RefUpdate*> landed_updates;
  std::vector<uint64_t> landed_seqs;
  std::optional<PushRefusal> refused;
  for (size_t i = 0; i < landed.size(); ++i) {
    if (landed[i]) {
      landed_updates.push_back(&push.updates[i]);
      landed_seqs.push_back(landed[i]->seq);
    } else if (!refused) {
      refused = PushRefusal{push.updates[i].refname, std::move(landed[i].error())};
    }
  }
  crash_point("push-sequenced");

  // 4. Accepted: every ref op landed. The mark is durable before the hook
  // hears yes, so that a node killed from here on moves git forward rather
  // than the log back.
  if (!refused && journal) {
    Result<std::string, IoError> marked = mark_push_accepted(*journal);
    if (marked) {
      journal = std::move(*marked);
    } else {
      refused = PushRefusal{first_ref, refusal_body(refusal_with_text(
                                           RefusalCode::Unclassified,
                                           "the node could not note that this push was accepted: " +
                                               marked.error().text() + "; nothing was recorded",
                                           "this is the node's trouble, not the push's: push again once the "
                                           "operator has made room in the node's data directory"))};
    }
  }
  if (refused) {
    // Settled: the journal goes once the log holds none of the push.
    const bool all_back = move_back(platform, landed_updates);
    if (!landed_updates.empty()) services.attest_ref_state(platform);
    if (journal && all_back) {
      remove_push_journal(*journal);
      // A mark whose rename landed but could not be made durable.
      remove_push_journal(accepted_push_journal_path(*journal_dir, journal_id));
    }
    return Err(std::move(*refused));
  }
  // Its own entries: the settling moves back an update only while the log's
  // value of its ref is still this push's.
  if (ledger_id) platform.push_ledger->landed(*ledger_id, landed_seqs);
  services.attest_ref_state(platform);
  crash_point("push-accepted");

  // 5. New proposals open their reviews (one per review id) with the
  // accepted push, before the hook's answer lets git go on, so a client
  // whose push has returned finds them. When git then does not keep a
  // proposal, the settling archives its review as lapsed (repos/push_settle.h).
  // A review that cannot be opened does not undo the push; it is said on the
  // node's log.
  const std::vector<std::string> opened = open_pushed_reviews(platform, push.updates, push.origin);
  crash_point("push-reviews-opened");
  if (journal && !settled_after_git) remove_push_journal(*journal);
  for (const std::string& review : opened) assign_pushed_review(platform, services, review, push.origin);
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

std::string name_refused_update(std::string body, std::string_view refname, std::optional<size_t> position) {
  nlohmann::json named = nlohmann::json::parse(body, nullptr, false);
  if (!named.is_object()) return body;
  named["refname"] = refname;
  if (position) named["update"] = *position;
  return named.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<size_t> update_position(const PushUpdates& push, std::string_view refname) {
  for (size_t i = 0; i < push.updates.size(); ++i) {
    if (push.updates[i].refname == refname) return i + 1;
  }
  return std::nullopt;
}

ApiReply push_reply(const Status<PushRefusal>& outcome, const PushUpdates& push) {
  if (outcome) return ApiReply{200, R"({"ok":true})"};
  ApiReply reply = reply_of(Err(outcome.error().text));
  reply.body = name_refused_update(std::move(reply.body), outcome.error().refname,
                                   update_position(push, outcome.error().refname));
  return reply;
}

ApiReply handle_git_update(const PlatformState& platform, const GovernanceServices& services, std::string_view body) {
  Result<std::optional<PushUpdates>, std::string> push = parse_push_updates(body, platform.push_ref_limit);
  if (!push) return ApiReply{400, std::move(push.error())};
  if (*push) return push_reply(record_pushed_refs(platform, services, **push), **push);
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
