/*
 * Tallies the refs a view holds and words a quota refusal when new refs would pass a limit. After
 * an op is applied, note_ref_op looks the named ref up in the view and hands the result to
 * RefHoldings::note, which keeps the per-repository, per-account and byte totals in step with the
 * held refs. ref_limit_refusal only reads those totals, so a request it lets through changes
 * nothing until its ops are applied and noted. No function here takes a lock; the holdings must be
 * guarded by the caller.
 */
#include "node/platform/ref_limits.h"

#include <variant>

#include "common/git_names.h"
#include "common/json_writer.h"
#include "node/platform/decider_refusal.h"

namespace orvel {

namespace {

// The characters the log line writes for one payload byte: its decimal value
// and the comma after it.
uint64_t line_bytes_of(std::string_view json) {
  uint64_t n = 0;
  // The loop variable is unsigned so that bytes from 128 up count as three digits; as a negative
  // char they would count as one. For example 'a' (97) costs 3 and 'r' (114) costs 4.
  for (unsigned char c : json) n += (c >= 100 ? 3 : c >= 10 ? 2 : 1) + 1;
  return n;
}

// The refs object's member of one ref, as encode_ref_snapshot writes it, with
// the comma that separates it from the next.
void append_member(std::string& out, std::string_view key, const ContentHash& commit) {
  append_json_string(out, key);
  out.push_back(':');
  encode_content_hash(out, commit);
  out.push_back(',');
}

// The line feed keeps pairs apart that would otherwise join to the same text, such as "a" with
// "bc" and "ab" with "c".
std::string account_key(std::string_view repo, std::string_view channel) {
  std::string key;
  key.reserve(repo.size() + 1 + channel.size());
  key.append(repo);
  key.push_back('\n');
  key.append(channel);
  return key;
}

void count_up(std::map<std::string, uint64_t, std::less<>>& counts, std::string key) { ++counts[std::move(key)]; }

// An entry is erased when it reaches zero, so the map keeps no repository or account that holds
// nothing. A key that is not there is ignored, which keeps the unsigned count from wrapping.
void count_down(std::map<std::string, uint64_t, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

// Uses find rather than operator[], so asking about an unknown key adds no entry.
uint64_t count_of(const std::map<std::string, uint64_t, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

std::string with_nothing_recorded(std::string message, bool nothing_recorded) {
  if (nothing_recorded) message += "; nothing of this push was recorded";
  return message;
}

}  // namespace

uint64_t attested_ref_line_bytes(std::string_view key, const ContentHash& commit) {
  // One buffer per thread is reused across calls to spare an allocation for each ref; it must be
  // cleared first because append_member only appends.
  thread_local std::string member;
  member.clear();
  append_member(member, key, commit);
  const uint64_t n = line_bytes_of(member);
  // clear() would keep the memory, so a buffer grown by an unusually long key is swapped with an
  // empty string to release it.
  if (member.capacity() > 64 * 1024) std::string().swap(member);
  return n;
}

uint64_t max_attested_ref_line_bytes() {
  // The repository name's bytes are ASCII letters, digits and ".-_/", each
  // at most three digits; a ref name's most costly byte is '"', escaped to
  // two bytes of three and two digits ("92,34,"); ':' splits the two.
  std::string key(kMaxRepoNameBytes, 'z');
  key.push_back(':');
  // Each quote costs 6 bytes of line ("92,34,"), against 4 for each 'z' (122) of the repository
  // part.
  key.append(kMaxRefNameBytes, '"');
  ContentHash id;
  id.codec = 255;
  id.digest.assign(32, static_cast<char>(255));
  return attested_ref_line_bytes(key, id);
}

bool is_proposal_key(std::string_view key) {
  const size_t colon = key.find(':');
  // The npos test has to come first: npos + 1 wraps to 0, and a key without a colon would then be
  // judged from its first character.
  return colon != std::string_view::npos && key.substr(colon + 1).starts_with("refs/for/");
}

// The result points into `key` and is valid only as long as the text behind it.
std::string_view ref_key_repo(std::string_view key) {
  const size_t colon = key.find(':');
  return colon == std::string_view::npos ? std::string_view() : key.substr(0, colon);
}

// Handles three cases: a null commit removes the ref, a held key is re-priced, and an unknown key
// is added. Noting the same state twice changes nothing the second time. `channel` matters only
// when the ref is added.
void RefHoldings::note(const std::string& key, const ContentHash* commit, std::string_view channel) {
  auto it = held_.find(key);
  if (!commit) {
    if (it == held_.end()) return;
    const std::string_view repo = ref_key_repo(key);
    count_down(by_repo_, repo);
    // The recorded creator is counted down, not `channel`: when git/ann deletes a proposal git/pat
    // created, git/pat gets the room back.
    if (is_proposal_key(key)) count_down(by_account_, account_key(repo, it->second.creator));
    state_bytes_ -= it->second.line_bytes;
    held_.erase(it);
    return;
  }
  const uint64_t cost = attested_ref_line_bytes(key, *commit);
  if (it != held_.end()) {
    // Moved: the creator stays; an id of another length costs otherwise.
    state_bytes_ = state_bytes_ - it->second.line_bytes + cost;
    // The stored cost must follow the total, since a later removal subtracts exactly this number.
    // With a total of 1000, a move from 520 to 700 gives 1180.
    it->second.line_bytes = cost;
    return;
  }
  const std::string_view repo = ref_key_repo(key);
  count_up(by_repo_, std::string(repo));
  if (is_proposal_key(key)) count_up(by_account_, account_key(repo, channel));
  state_bytes_ += cost;
  held_.emplace(key, Held{std::string(channel), cost});
}

uint64_t RefHoldings::repo_refs(std::string_view repo) const { return count_of(by_repo_, repo); }

uint64_t RefHoldings::account_proposals(std::string_view repo, std::string_view channel) const {
  return count_of(by_account_, account_key(repo, channel));
}

// Must run after the op is applied, because the op supplies only the name and the view supplies
// the value. A ref missing from the view becomes a null commit, so deletions need no case of their
// own.
void note_ref_op(RefHoldings& holdings, std::string_view channel, const ViewOp& op, const MaterializedView& view) {
  const std::string* name = moved_ref_name(op.kind);
  if (!name) return;
  auto it = view.refs.find(*name);
  holdings.note(*name, it == view.refs.end() ? nullptr : &it->second, channel);
}

// Checks the repository, then the account, then the attested bytes, and reports the first limit
// that would be passed.
std::optional<std::string> ref_limit_refusal(const RefHoldings& holdings, const RefLimits& limits,
                                             const NewRefs& wanted, bool nothing_recorded) {
  // A request without new refs passes even where the holdings are already over a limit.
  if (wanted.count == 0) return std::nullopt;
  const std::string repo(wanted.repo.empty() ? std::string_view("(no repository)") : wanted.repo);
  // "refs/for/main/t1", or "3 new refs (the first refs/for/main/t1)"
  const std::string first = wanted.count == 1 ? std::string(wanted.first_ref)
                                              : std::to_string(wanted.count) + " new refs (the first " +
                                                    std::string(wanted.first_ref) + ")";
  const uint64_t in_repo = holdings.repo_refs(wanted.repo);
  // The request is judged as a whole. With 9,999 refs held and a limit of 10,000, one new ref
  // passes and two are refused together.
  if (!wanted.held_in_git && in_repo + wanted.count > limits.repo) {
    return refusal_text(
        RefusalCode::QuotaExceeded,
        with_nothing_recorded(repo + " holds " + std::to_string(in_repo) + " refs and " + first + " would make " +
                                  std::to_string(in_repo + wanted.count) + ", more than the " +
                                  std::to_string(limits.repo) +
                                  " refs this node keeps in one repository (--repo-ref-limit)",
                              nothing_recorded),
        "delete refs the repository no longer needs (`git push <remote> --delete <ref>`, proposals under "
        "refs/for/ included), or ask the operator to raise --repo-ref-limit");
  }
  const uint64_t mine = holdings.account_proposals(wanted.repo, wanted.channel);
  // Without the test for proposals, an account already above its limit could not create a branch
  // or tag either.
  if (!wanted.held_in_git && wanted.proposals > 0 && mine + wanted.proposals > limits.account) {
    // "refs/for/main/pat/t4", or "4 more (the first refs/for/main/pat/t1)"
    const std::string these = wanted.proposals == 1 ? std::string(wanted.first_ref)
                                                    : std::to_string(wanted.proposals) + " more (the first " +
                                                          std::string(wanted.first_ref) + ")";
    return refusal_text(
        RefusalCode::QuotaExceeded,
        with_nothing_recorded(std::string(wanted.channel) + " holds " + std::to_string(mine) + " proposals in " +
                                  repo + " and " + these + " would make " + std::to_string(mine + wanted.proposals) +
                                  ", more than the " +
                                  std::to_string(limits.account) +
                                  " one account may hold in one repository (--account-proposal-limit)",
                              nothing_recorded),
        "delete proposals of yours that are merged or abandoned (`git push <remote> --delete "
        "refs/for/<branch>/<you>/<topic>`), or ask the operator to raise --account-proposal-limit");
  }
  const uint64_t bytes = holdings.state_bytes();
  // held_in_git is not consulted here, so refs git held at start can still be refused for their
  // bytes.
  if (bytes + wanted.line_bytes > limits.state_bytes) {
    return refusal_text(
        RefusalCode::QuotaExceeded,
        with_nothing_recorded("the node's refs take " + std::to_string(bytes) +
                                  " bytes of the log line that attests them and " + first + " would make " +
                                  std::to_string(bytes + wanted.line_bytes) + ", more than the " +
                                  std::to_string(limits.state_bytes) + " bytes of --ref-state-limit",
                              nothing_recorded),
        "delete refs no longer needed in any repository (`git push <remote> --delete <ref>`), or ask the "
        "operator to raise --ref-state-limit (at most " +
            std::to_string(kMaxRefStateLimitBytes) + ")");
  }
  return std::nullopt;
}

}  // namespace orvel
