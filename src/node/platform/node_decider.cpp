/*
 * Decides whether a signed submission may enter the op log, then folds an accepted entry into the
 * node's live state. A submission passes a fixed series of checks (signature, decoding,
 * duplicates, scope, ownership, view rules), and the first that fails returns its refusal text.
 * The accepted op is kept with its channel, payload and digest, so the apply that follows need not
 * decode it again; that apply has to come before the next check. Hook events gathered while
 * applying wait until their batch is durable. Shared cells are read through snapshots or under
 * their mutexes, while the decider's own fields carry no lock and belong to one thread.
 */
#include "node/platform/node_decider.h"

#include <sys/stat.h>

#include <cstring>

#include <type_traits>
#include <variant>

#include "common/git_names.h"
#include "node/platform/check_reporter.h"
#include "node/platform/decider_refusal.h"
#include "node/platform/ref_paths.h"
#include "oplog/channel.h"
#include "oplog/passkey.h"
#include "oplog/trusted_keys.h"
#include "sequencer/lag_event.h"
#include "view/apply_op.h"
#include "view/op_decode.h"
#include "view/signed_payloads.h"
#include "view/validate_op.h"

namespace orvel {

namespace {

// The promise about the next request rests on refresh_trusted_keys, which rereads a changed keys
// file before a check and again after a failed verification.
constexpr std::string_view kUnknownKeyHint =
    "ask the operator to add your public key to the node's trusted-keys file (`orvel key <file> <you>` prints the "
    "line); it takes effect on the next request";
// The digest that is verified covers the channel together with the payload, so the same payload
// sent on another channel has another digest and its old signature fails.
constexpr std::string_view kBadSignatureHint =
    "re-sign the exact bytes you are submitting; a signature covers one (channel, payload) pair and does not carry "
    "to another. Registering a key does not help here, the key this names is already trusted -- if you did not "
    "send this, a signature of yours was replayed onto bytes you never signed";
constexpr std::string_view kMalformedHint = "sign the bytes of a serialized ViewOp; `orvel submit` does this correctly";
constexpr std::string_view kDuplicateHint =
    "if you are retrying, read `seq` from this response — it names the op you already have. If you meant a second, "
    "distinct change, sign a new op: two otherwise byte-identical ops are told apart by their scope.";
constexpr std::string_view kStaleHint = "re-read `log.head` from GET /api/view and sign a fresh op against it";

constexpr std::string_view kRefNameHint =
    "name the ref `owner/name.git:refs/...`: a repository name of letters, digits, `-`, `.` and `_` pieces, and a "
    "ref name `git check-ref-format` accepts";

constexpr std::string_view kReservedRefHint = "name the branch anything but `HEAD` or `@`, e.g. `main`";

// The rule a SetRef, DeleteRef or Submit breaks with its ref name, if any.
std::optional<std::string_view> landed_ref_name_fault(const OpKind& kind) {
  if (const auto* set = std::get_if<op::SetRef>(&kind)) return log_ref_name_fault(set->name);
  if (const auto* del = std::get_if<op::DeleteRef>(&kind)) return log_ref_name_fault(del->name);
  if (const auto* submit = std::get_if<op::Submit>(&kind)) return log_ref_name_fault(submit->name);
  return std::nullopt;
}

// The rule a SetRef or Submit breaks by giving a value to a name the node
// keeps free (a branch named HEAD), if any. A DeleteRef of one passes, so
// that a ref made before the rule can still be removed.
std::optional<std::string_view> reserved_ref_fault(const OpKind& kind) {
  if (const auto* set = std::get_if<op::SetRef>(&kind)) return reserved_log_ref_name_fault(set->name);
  if (const auto* submit = std::get_if<op::Submit>(&kind)) return reserved_log_ref_name_fault(submit->name);
  return std::nullopt;
}

// The refusal of an op that would give a value to a ref git cannot store
// beside the refs the view holds for its repository (ref_paths.h).
std::optional<std::string> ref_path_refusal(const MaterializedView& view, const ViewOp& op) {
  // Stays null for a kind that gives no ref a value. A DeleteRef is among them: it takes a path
  // away and so cannot collide with one.
  const std::string* name = nullptr;
  if (const auto* set = std::get_if<op::SetRef>(&op.kind)) name = &set->name;
  if (const auto* submit = std::get_if<op::Submit>(&op.kind)) name = &submit->name;
  if (name == nullptr) return std::nullopt;
  std::optional<std::string> held = ref_path_conflict(view.refs, *name);
  if (!held) return std::nullopt;
  // One of the two names lies under the other, so their lengths tell which. With `refs/heads/a`
  // wanted and `refs/heads/a/b` held, the held name is longer and everything under the wanted name
  // has to go; the other way round, deleting the single held ref is enough.
  const bool inside = held->size() > name->size();
  std::string message = "the op names a ref git cannot store: " + *name + " cannot be created while " + *held +
                        " exists (git keeps a ref as a file, so one ref cannot also be a directory of others)";
  std::string hint = inside ? "delete " + *held + " and every other ref under " + *name + "/ first, or choose another name"
                            : "delete " + *held + " first, or choose a name that does not lie under it";
  return refusal_text(RefusalCode::MalformedOp, std::move(message), hint);
}

// Folds over the exact types, so an empty list gives false.
template <class K, class... Ks>
constexpr bool is_one_of = (std::is_same_v<K, Ks> || ...);

std::string refuse_node_only(std::string message, std::string_view hint) {
  return refusal_text(RefusalCode::NodeOnly, std::move(message), hint);
}

// A test by kind alone, cheap enough to run for each applied op before asking whether a hook
// sender is installed. It has to name the same kinds as landed_ref_event: one handled there but
// missing here would never produce an event.
bool landed_ref_event_possible(const ViewOp& op) {
  return std::holds_alternative<op::SetRef>(op.kind) || std::holds_alternative<op::Submit>(op.kind) ||
         std::holds_alternative<op::DeleteRef>(op.kind);
}

// The event of an op that lands a ref: a SetRef, a Submit (which moves its ref
// as a SetRef would) or a DeleteRef; nothing for every other kind.
std::optional<HookEvent> landed_ref_event(const ViewOp& op, const OpEntry& entry, const ContentHash& entry_hash) {
  if (const auto* set = std::get_if<op::SetRef>(&op.kind))
    return make_hook_event(entry, entry_hash, set->name, set->prev, set->commit);
  if (const auto* submit = std::get_if<op::Submit>(&op.kind))
    return make_hook_event(entry, entry_hash, submit->name, submit->prev, submit->commit);
  // A deletion has a previous value but no new commit, so the last argument is empty.
  if (const auto* del = std::get_if<op::DeleteRef>(&op.kind))
    return make_hook_event(entry, entry_hash, del->name, del->prev, std::nullopt);
  return std::nullopt;
}

}  // namespace

// The stamp that tells whether the keys file changed. The inode is part of it, so a file replaced
// by a rename is noticed even if the modification time is the same. Empty when the path cannot be
// examined or the nanoseconds fall outside 0 to 999999999.
std::optional<FileTime> file_modification_time(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return std::nullopt;
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                  static_cast<uint64_t>(st.st_ino)};
}

// A missing entry and an empty set both mean that no change is active in the workspace. The view
// is read directly, so the caller must hold its lock.
bool workspace_bound_to_change(const MaterializedView& view, std::string_view workspace) {
  const auto* ids = view.changes_active_in(workspace);
  return ids != nullptr && !ids->empty();
}

// The public key is moved into its member before node_id_ is computed, and the hash reads the
// member, not the emptied parameter. Members are initialised in the order the class declares them,
// so node_public_key_ must be declared before node_id_, and cells_ before gate_, which is built
// from it.
NodeDecider::NodeDecider(std::string node_public_key, std::optional<std::filesystem::path> keys_file,
                         std::optional<FileTime> keys_file_mtime, std::shared_ptr<const KeyRing> key_ring,
                         PlatformCells cells, SignedBytesIndex logged)
    : node_public_key_(std::move(node_public_key)),
      node_id_(ed25519_key_hash(node_public_key_)),
      keys_file_(std::move(keys_file)),
      keys_file_mtime_(keys_file_mtime),
      key_ring_(std::move(key_ring)),
      cells_(std::move(cells)),
      gate_(cells_),
      logged_(std::move(logged)) {
  // Published at once, so that readers of the cell see the same ring this decider verifies with.
  cells_.key_ring->replace(key_ring_);
  if (keys_file_) {
    // A file that does not parse leaves the operator's keys empty without stopping the start. The
    // caller's ring stays in force until refresh_trusted_keys sees a change and builds a new one.
    if (Result<TrustedKeys, IoError> parsed = parse_trusted_keys(*keys_file_)) operator_keys_ = std::move(*parsed);
  }
}

// Keeps a pointer, so the log must outlive the decider. An index is recognised by its length
// alone: one of equal length is kept as it is and must therefore have been built from this very
// log.
void NodeDecider::attach_log(const OpLogStore& log) {
  log_ = &log;
  if (logged_.size() == log.log_len()) return;
  // Built for another log (or not at all): index this one from its entries.
  SignedBytesIndex rebuilt;
  rebuilt.reserve(static_cast<size_t>(log.log_len()));
  for (uint64_t seq = 0; seq < log.log_len(); ++seq) {
    Result<OpEntry, OpLogError> entry = log.read_entry_checked(seq);
    // A gap in the index would let bytes that already landed be accepted a second time, so an
    // unreadable entry stops the node here.
    if (!entry) fatal("index the op log: " + entry.error().debug());
    // Entries go in from seq 0 without gaps, because apply_landed_op takes the size of the index
    // as the next seq it may insert.
    rebuilt.insert(signed_digest(entry->workspace, entry->payload), seq);
  }
  logged_ = std::move(rebuilt);
}

// Looks for the same signed bytes in two places: the log for entries older than the window, then
// the window itself. An empty value means no copy was found, while an error means an entry could
// not be read, and the caller refuses the submission instead of risking a duplicate. With no log
// attached, only the window is searched.
Result<std::optional<EarlierLanding>, std::string> NodeDecider::find_copy(const ContentHash& digest) {
  uint64_t base = 0;
  {
    std::lock_guard<std::mutex> hold(cells_.window->mutex);
    base = cells_.window->window.base();
  }
  // Entries older than the window, lowest first: each candidate is almost
  // always the bytes themselves, and its entry settles it.
  if (log_ != nullptr) {
    for (uint64_t seq : logged_.candidates(digest)) {
      // Candidates come in ascending order, so the first one inside the window ends the loop. With
      // a base of 100 and candidates 40 and 120, entry 40 is read from the log and 120 is left to
      // the window lookup below.
      if (seq >= base) break;
      Result<OpEntry, OpLogError> entry = log_->read_entry_checked(seq);
      // Going on to the next candidate would treat an entry that could not be compared as
      // different.
      if (!entry) {
        return Err(refusal_text(RefusalCode::Unclassified,
                                "the log entry at seq " + std::to_string(seq) +
                                    " could not be read to compare these signed bytes with: " + entry.error().debug(),
                                "retry; this is a node-side read failure, not something the submission can fix"));
      }
      // The index only proposes a seq; the digest computed again from the stored entry decides. A
      // candidate that differs is passed over and the loop goes on.
      if (signed_digest(entry->workspace, entry->payload) == digest) return std::optional<EarlierLanding>(EarlierLanding{seq, entry_hash(*entry)});
    }
  }
  // The lock was released during the log reads above, so that readers of the window did not wait
  // for them.
  std::lock_guard<std::mutex> hold(cells_.window->mutex);
  const RecentEntriesWindow& window = cells_.window->window;
  std::optional<uint64_t> seq = window.seq_of_signed_digest(digest);
  if (!seq) return std::optional<EarlierLanding>();
  // The entry's hash is taken from the cheapest source that has it: the hash the window stores,
  // then the entry the window holds, then the log.
  if (std::optional<ContentHash> hash = window.hash_of_seq(*seq)) return std::optional<EarlierLanding>(EarlierLanding{*seq, std::move(*hash)});
  if (const OpEntry* entry = window.find_seq(*seq)) return std::optional<EarlierLanding>(EarlierLanding{*seq, entry_hash(*entry)});
  if (log_ != nullptr) {
    if (Result<OpEntry, OpLogError> entry = log_->read_entry_checked(*seq)) return std::optional<EarlierLanding>(EarlierLanding{*seq, entry_hash(*entry)});
  }
  // The digest is known to have landed, so a failed read still refuses the submission. Returning
  // an empty value would admit it again.
  return Err(refusal_text(RefusalCode::Unclassified,
                          "these signed bytes landed at seq " + std::to_string(*seq) + ", whose entry could not be read",
                          "retry; this is a node-side read failure, not something the submission can fix"));
}

// ---- Trusted keys -----------------------------------------------------------

bool NodeDecider::refresh_trusted_keys() {
  // Brings the ring up to date with two sources, the operator's file and the keys bound to
  // accounts, and returns true only when a new ring was put in force. Callers use that answer to
  // decide whether a failed verification is worth a second try.
  bool changed = false;
  if (keys_file_) {
    std::optional<FileTime> mtime = file_modification_time(*keys_file_);
    // A file that cannot be examined right now counts as unchanged, so the keys last read stay in
    // force while it is missing.
    if (mtime && !(keys_file_mtime_ && *keys_file_mtime_ == *mtime)) {
      auto parsed = parse_trusted_keys(*keys_file_);
      // Recorded before the parse result is looked at, so a broken file is parsed once for each
      // change and not again at each look.
      keys_file_mtime_ = mtime;
      // A file that does not read keeps the operator's lines last read; the
      // accounts' keys below are in force whatever state the file is in.
      if (parsed) {
        operator_keys_ = std::move(*parsed);
        changed = true;
      }
    }
  }
  // The generation is read before the keys, so a change between the two
  // reads is taken again at the next look.
  std::shared_ptr<const AccountSigners> signers = cells_.account_signers->load();
  const uint64_t generation = signers ? signers->bound_keys_generation() : 0;
  // The address is compared as well as the generation, because a replacement object may happen to
  // carry the same generation number as the one before it.
  if (signers.get() != bound_keys_source_ || generation != bound_keys_generation_) {
    BoundKeys bound = signers ? signers->bound_keys() : BoundKeys{};
    bound_keys_source_ = signers.get();
    bound_keys_generation_ = generation;
    // A new generation does not always mean different keys. Comparing the contents avoids
    // rebuilding the ring and the registry for nothing.
    if (!bound.same_as(bound_keys_)) {
      bound_keys_ = std::move(bound);
      changed = true;
    }
  }
  if (!changed) return false;
  // The ring is built from both sources each time, so a key gone from the file or from an account
  // drops out of it without a separate removal.
  TrustedKeys in_force = keys_in_force(operator_keys_, bound_keys_);
  auto ring = std::make_shared<KeyRing>();
  (void)register_key(*ring, node_public_key_);
  for (const TrustedKey& key : in_force) (void)register_key(*ring, key.public_key);
  // The new ring is complete before it is swapped in. A reader that loaded the old one keeps it
  // alive through its shared pointer and never sees a half-filled ring.
  key_ring_ = std::move(ring);
  cells_.key_ring->replace(key_ring_);
  // Without a keys file the registry is left as the cells hold it, even when account keys have
  // changed.
  if (keys_file_) cells_.key_registry->replace(build_key_registry(in_force));
  return true;
}

// Looks at the keys once for a batch, so that check_submission can skip the file check for each
// op. A key added after this call is still found, because a failed ring or owner verification
// refreshes again.
void NodeDecider::begin_batch() {
  (void)refresh_trusted_keys();
  keys_fresh_for_batch_ = true;
}

// Gives the channel name a key is bound to, or nothing if the registry does not list the key. The
// name is returned as a copy because the registry may be replaced once the loaded snapshot is
// released.
std::optional<std::string> NodeDecider::key_name_of(const ContentHash& key_id) const {
  std::shared_ptr<const KeyRegistry> registry = cells_.key_registry->load();
  auto it = registry->name_of_key.find(key_id);
  if (it == registry->name_of_key.end()) return std::nullopt;
  return it->second;
}

// Holds a named key to its own channel. A key bound as `team/ci` passes on `team/ci` and is
// refused on `team/docs`, with the first reported as expected and the second as actual. A key
// without a name in the registry is bound to nothing and passes.
Status<std::string> NodeDecider::check_key_channel(const ContentHash& key_id, std::string_view channel) const {
  std::optional<std::string> name = key_name_of(key_id);
  if (!name || *name == channel) return Ok{};
  return Err(refusal_text(RefusalCode::ChannelNotOwned, "this key is bound to a different channel",
                          "submit on the channel your key is bound to, or ask the operator to bind a key to the "
                          "channel you want",
                          std::move(*name), std::string(channel)));
}

// Looks for the exact channel name, so a key line `team/ci` does not take the channel `team` away
// from the account `team`. The case where only the operator part matches matters for verdicts and
// is handled in check_verdict_kept_apart.
Status<std::string> NodeDecider::check_passkey_channel(std::string_view channel) const {
  std::shared_ptr<const KeyRegistry> registry = cells_.key_registry->load();
  if (!registry->names.contains(channel)) return Ok{};
  const std::string name(channel);
  return Err(refusal_text(RefusalCode::ChannelNotOwned,
                          "the channel `" + name +
                              "` belongs to a trusted key in this node's keys file; a passkey of the account of "
                              "that name cannot sign on it",
                          "ask the operator to rename that key line in the trusted-keys file, or to retire this "
                          "account: a name is held by one signer, a key or an account, never both",
                          "a signature by the trusted key named " + name, "a passkey of the account " + name));
}

// Keeps an account and a key that is not its own from being counted as one operator because they
// share a name. It works in both directions: a verdict by the account is refused while such a key
// line stands, and a verdict by such a key is refused if the account already has one on the
// review. When no account bears the operator's name there is nothing to keep apart.
Status<std::string> NodeDecider::check_verdict_kept_apart(const SequencerRequest& request,
                                                          const op::PostVerdict& verdict,
                                                          const ContentHash& signer) const {
  // The operator is the part of the channel before `/`, so `team/ci` and `team` both lead to the
  // account `team`.
  const std::string_view operator_ = operator_of_channel(request.channel);
  std::shared_ptr<const AccountSigners> signers = cells_.account_signers->load();
  if (!signers) return Ok{};
  const std::optional<AccountSigner> account = signers->account_signer(operator_);
  if (!account) return Ok{};
  const std::string account_name(operator_);
  std::shared_ptr<const KeyRegistry> registry = cells_.key_registry->load();
  const std::string signer_id = digest_text(signer);

  // Signed by the account itself: its passkey on its name, or its own actor
  // key on the channel that key was bound to.
  const bool passkey = request.author_sig && request.author_sig->scheme == kPasskeyScheme;
  // A passkey has to sign on the bare account name, while an actor key is matched by channel and
  // key id together. The right key on another channel therefore does not count as the account.
  const bool by_account = passkey ? request.channel == account_name
                                  : account->owns_key(request.channel, signer_id);
  if (by_account) {
    auto keyed = registry->names_of_operator.find(operator_);
    if (keyed == registry->names_of_operator.end()) return Ok{};
    // Key lines that belong to the account itself are passed over, and the first one that does not
    // is enough to refuse.
    for (const auto& [name, key_id] : keyed->second) {
      if (account->owns_key(name, key_id)) continue;
      return Err(refusal_text(
          RefusalCode::ChannelNotOwned,
          "the trusted key `" + name + "` is not this account's, yet its operator is the account's name `" +
              account_name + "`: while that key stands the node refuses the account's verdicts rather than count "
              "them as one operator with the key's",
          "ask the operator to give that key line a name whose part before `/` is no account's name; the "
          "account's verdicts count again from then on",
          "a verdict of an operator no account shares its name with", "a verdict of the account " + account_name));
    }
    return Ok{};
  }

  // Signed by a key that is not the account's: the account's verdicts on the
  // review, cast before that key stood, keep it out of the review.
  std::vector<std::string> account_channels;
  // The channel of this request is left out, since a verdict already there belongs to the same
  // channel and not to a second signer. For a key on `team/ci` and an account `team` bound to
  // `team/bot`, both `team` and `team/bot` are looked up.
  if (request.channel != account_name) account_channels.push_back(account_name);
  if (account->bound_channel && *account->bound_channel != request.channel)
    account_channels.push_back(*account->bound_channel);
  std::optional<std::string> held_by;
  {
    // The list of channels is built before the lock and the refusal text after it, so the view is
    // held only for the lookups.
    auto guard = cells_.view->lock();
    const MaterializedView& view = guard.view();
    auto review = view.reviews.find(verdict.id);
    // An unknown review has no verdicts to collide with. Step 16 tests the op against the view.
    if (review == view.reviews.end()) return Ok{};
    for (const std::string& channel : account_channels) {
      if (review->second.verdicts.contains(channel)) {
        held_by = channel;
        break;
      }
    }
  }
  if (!held_by) return Ok{};
  return Err(refusal_text(
      RefusalCode::ChannelNotOwned,
      "review " + verdict.id + " holds a verdict of the account `" + account_name + "` (on " + *held_by +
          "), whose name is this key's operator but which does not own this key: the two are never counted as one "
          "operator",
      "ask the operator to give this key line a name whose part before `/` is no account's name, and post the "
      "verdict on that channel",
      "a verdict of an operator no account shares its name with", "a verdict of the key " + request.channel));
}

// Turns a view error into the refusal body. A stale head is also recorded as a lag event, with the
// expected and actual hashes set only when the error carries them.
std::string NodeDecider::report_validate_refusal(std::string_view channel, const ViewError& error) {
  if (error.kind == ViewError::Kind::StaleHead) {
    LagEvent::CasFailure cas;
    cas.workspace = std::string(channel);
    if (error.expected) cas.expected = digest_text(*error.expected);
    if (error.actual) cas.actual = digest_text(*error.actual);
    record_lag_event(cells_.lag_switch, LagEvent{std::move(cas)});
  }
  return refusal_body(explain_apply_error(error));
}

// Supplies the `actual` value of the scope refusals, which shows the submitter the newest head. It
// takes the window's mutex, which is not recursive, so it must not be called with that mutex held.
std::optional<std::string> NodeDecider::newest_entry_hash_text() const {
  std::lock_guard<std::mutex> hold(cells_.window->mutex);
  const auto& hash = cells_.window->window.newest_hash();
  if (cells_.window->window.empty() || !hash) return std::nullopt;
  return digest_text(*hash);
}

// ---- Signatures -------------------------------------------------------------

namespace {

// The early check's outcome, by reference when it is a signer.
Result<const ContentHash*, SignatureError> early_outcome(const EarlyCheck& early) {
  if (!early.signature) return Err(early.signature.error());
  // Points into the EarlyCheck, which must therefore outlive each use of the signer.
  return &*early.signature;
}

}  // namespace

// Returns a pointer either into the early check or to verified_signer_. The latter is overwritten
// by the next verification, so the result is good for the current submission only.
Result<const ContentHash*, SignatureError> NodeDecider::verify_with_ring(const ContentHash& digest,
                                                                         const Witness& witness,
                                                                         const EarlyCheck* early) {
  // The early outcome stands only when the ring in force maps the key id to
  // the very key the early check used.
  if (early && early->checked_key) {
    // Between the early check and this call the ring may have been replaced, and the key id may be
    // gone or stand for another key. The sizes are compared first so that memcmp never reads past
    // the shorter buffer.
    const Ed25519PublicKey* now = key_ring_->find(witness.key_id);
    if (now && early->checked_key->size() == now->bytes.size() &&
        std::memcmp(early->checked_key->data(), now->bytes.data(), now->bytes.size()) == 0) {
      return early_outcome(*early);
    }
  }
  // Also reached when the early check found no key at all, since a key added in the meantime may
  // now verify.
  Result<ContentHash, SignatureError> verified = verify_signature(*key_ring_, digest, witness);
  if (!verified) return Err(std::move(verified.error()));
  verified_signer_ = std::move(*verified);
  return &verified_signer_;
}

// Verifies the author's signature and yields the signer's key id. The caller must have made sure
// that author_sig is set. Passkeys are looked up in the passkey store by channel and key id and
// never touch the ring; the other schemes go through the ring.
Result<const ContentHash*, SignatureError> NodeDecider::verify_author(const SequencerRequest& request,
                                                                      const ContentHash& digest,
                                                                      const EarlyCheck* early) {
  const Witness& witness = *request.author_sig;
  if (witness.scheme == kPasskeyScheme) {
    // The store is loaded afresh for each submission, so there is nothing to refresh and retry on
    // this path, unlike with the ring below.
    std::shared_ptr<const PasskeyKeySource> store = cells_.passkey_store->load();
    std::optional<std::string> key;
    if (store) key = store->passkey_public_key(request.channel, witness.key_id);
    if (!key) return Err(SignatureError::unknown_key(witness.key_id));
    // The early result counts only if it was made with the key the store gives now.
    if (early && early->checked_key == key) return early_outcome(*early);
    Status<SignatureError> checked = check_passkey_assertion(*key, digest, witness, request.relying_party.get());
    if (!checked) return Err(std::move(checked.error()));
    // A passkey signer is identified by the hash of its public key, so later steps can handle it
    // like a signer from the ring.
    verified_signer_ = blake3_content_hash(*key);
    return &verified_signer_;
  }
  Result<const ContentHash*, SignatureError> verified = verify_with_ring(digest, witness, early);
  // The second try happens only if the refresh changed the ring, so a bad signature under
  // unchanged keys is verified once. This is how a key added to the file in the middle of a batch
  // takes effect.
  if (!verified && refresh_trusted_keys()) verified = verify_with_ring(digest, witness, early);
  return verified;
}

// Checks the owner's signature carried inside a CreateChange or ArchiveChange, apart from the
// author's signature on the op. The result is returned by value and leaves verified_signer_ alone,
// because check_op may still hold a reference to it as `signer`.
Result<ContentHash, SignatureError> NodeDecider::verify_owner_signature(std::string_view owner,
                                                                        std::string_view bytes,
                                                                        const Witness& owner_sig) {
  Result<ContentHash, SignatureError> verified = verify_payload_signature(*key_ring_, owner, bytes, owner_sig);
  if (!verified && refresh_trusted_keys()) verified = verify_payload_signature(*key_ring_, owner, bytes, owner_sig);
  return verified;
}

// ---- The admission check ----------------------------------------------------

Status<std::string> NodeDecider::check_submission(const SequencerRequest& request) {
  // 1.
  last_actor_id_.reset();
  last_op_type_.reset();
  // Cleared before any early return, so that a refused submission cannot leave the op accepted
  // before it to be taken for the current one.
  checked_valid_ = false;
  refused_copy_.reset();

  // 2.
  if (!request.author_sig) return Err(std::string("unsigned submission"));
  // Outside a batch each submission looks at the keys for itself.
  if (!keys_fresh_for_batch_) (void)refresh_trusted_keys();
  const EarlyCheck* early = early_check_of(request);
  std::optional<ContentHash> digest_here;
  if (!early) digest_here = signed_digest(request.channel, request.payload);
  // Refers to one of two owners, the early check or digest_here, both of which live until this
  // function returns.
  const ContentHash& digest = early ? early->signed_digest : *digest_here;
  // Step 7 looks these bytes up in a table of megabytes: its slot is fetched
  // while the signature and the op are taken care of. A hint that only reads,
  // given by the window's one writer, needs no "entries lock".
  cells_.window->window.prefetch_signed_digest(digest);

  // 3, 4.
  Result<const ContentHash*, SignatureError> verified = verify_author(request, digest, early);
  if (!verified) {
    const SignatureError& error = verified.error();
    // Only an unknown key gets the advice to register one. Every other signature error is reported
    // as a bad signature, where registering a key would not help.
    const bool unknown = error.kind == SignatureError::Kind::UnknownKey;
    return Err(refusal_text(unknown ? RefusalCode::UnknownKey : RefusalCode::BadSignature,
                            "signature check failed: " + error.debug(), unknown ? kUnknownKeyHint : kBadSignatureHint));
  }
  const ContentHash& signer = **verified;
  // A passkey signs on its account's name; a key line bearing that name
  // has taken the channel.
  if (request.author_sig->scheme == kPasskeyScheme) {
    if (Status<std::string> owned = check_passkey_channel(request.channel); !owned) return owned;
  }

  // 5.
  const bool journaled = lag_switch_enabled(cells_.lag_switch);
  // The texts for the journal are built only while the lag switch is on.
  if (journaled) last_actor_id_ = digest_text(signer);

  // 6.
  std::optional<ViewOp> decoded_here;
  const ViewOp* op = nullptr;
  if (early && early->op) {
    op = &*early->op;
  } else {
    // A failed early decode is reused as it stands, since decoding the same payload again would
    // bring nothing new. Without an early check the payload is decoded here.
    Result<ViewOp, ViewError> decoded = early ? Result<ViewOp, ViewError>(Err(early->op.error()))
                                              : decode_view_op(request.payload);
    if (!decoded) {
      return Err(refusal_text(RefusalCode::MalformedOp, "payload did not decode as a ViewOp: " + decoded.error().debug(),
                              kMalformedHint));
    }
    decoded_here = std::move(*decoded);
    op = &*decoded_here;
  }
  if (journaled) last_op_type_ = std::string(op_kind_name(op->kind));

  // 7 .. 16.
  Status<std::string> admitted = check_op(request, *op, digest, signer);
  // Nothing is stored in checked_ until each step has passed.
  if (!admitted) return admitted;

  // Kept for the apply of this op, which follows before the next check.
  Checked& kept = checked_;
  // kept.op must point at something that lives until the apply. An op decoded here is moved into
  // own_op and the pointer is set again, because the old one referred to the local. An op from the
  // early check stays alive through the precheck stored beside it.
  if (decoded_here) {
    kept.precheck.reset();
    kept.own_op = std::move(decoded_here);
    kept.op = &*kept.own_op;
  } else {
    kept.own_op.reset();
    kept.precheck = request.precheck;
    kept.op = op;
  }
  kept.signed_digest = digest;
  // assign reuses the capacity left by earlier ops, which is why apply_landed_op frees this buffer
  // only when it has grown large.
  kept.channel.assign(request.channel);
  kept.payload.assign(request.payload);
  checked_valid_ = true;
  return Ok{};
}

// Runs the numbered steps 7 to 16 on an op whose signature is already verified and returns the
// first refusal. Tests against the view that must hold when the op lands come last and share one
// hold of the lock.
Status<std::string> NodeDecider::check_op(const SequencerRequest& request, const ViewOp& op,
                                          const ContentHash& digest, const ContentHash& signer) {
  const std::string& channel = request.channel;
  // True when the op was signed with the node's own key, which is what the node-only rules below
  // ask for.
  const bool by_node = signer == node_id_;

  // 7.
  bool head_held = false;
  uint64_t base = 0;
  {
    std::lock_guard<std::mutex> hold(cells_.window->mutex);
    const RecentEntriesWindow& window = cells_.window->window;
    // Stays false for an op without a scope or head, and also when the window keeps no entry
    // hashes. In that last case a scope that names a head is refused as stale in step 9.
    if (op.scope && op.scope->head && window.has_entry_hashes())
      head_held = window.seq_of_entry_hash(*op.scope->head).has_value();
    base = window.base();
  }
  // find_copy locks the same window mutex, so the block above has to end first.
  Result<std::optional<EarlierLanding>, std::string> copy = find_copy(digest);
  if (!copy) return Err(std::move(copy.error()));

  // 8.
  if (*copy) {
    // This comes before the scope rules on purpose. A client that retries after its head has left
    // the window learns that its op landed, and where, and is not told that its scope is stale.
    // The seq is copied out before the landing is moved away.
    const uint64_t seq = (*copy)->seq;
    refused_copy_ = std::move(**copy);
    return Err(refusal_text(RefusalCode::DuplicateSubmission,
                            "these exact signed bytes already landed at seq " + std::to_string(seq), kDuplicateHint,
                            std::to_string(seq)));
  }

  // 9.
  if (!op.scope) {
    // An op without a scope is accepted unless the node requires one.
    if (cells_.require_scope->load()) {
      return Err(refusal_text(RefusalCode::ScopeRequired, "this node admits only ops signed for its own log and a recent head",
                              "read `log.node` and `log.head` from GET /api/view, put them in the op's `scope`, and "
                              "sign that; `orvel submit` does it for you",
                              std::nullopt, newest_entry_hash_text()));
    }
  } else {
    const OpScope& scope = *op.scope;
    if (scope.node != node_id_) {
      return Err(refusal_text(RefusalCode::ForeignScope, "this op was signed for another node's log",
                              "sign a scope naming this node; its id is in `actual` and in `log.node` of GET /api/view",
                              digest_text(scope.node), digest_text(node_id_)));
    }
    if (!scope.head) {
      // A scope without a head is accepted only while the window starts at seq 0, that is, while
      // nothing has been evicted. Once the base is 1 or more, the op must name a head.
      if (base != 0) {
        return Err(refusal_text(RefusalCode::StaleScope, "the op names no head, and this log has evicted entries since",
                                kStaleHint, "a log with nothing evicted", newest_entry_hash_text()));
      }
    } else if (!head_held) {
      // This bounds how long a signature can be used. An op signed against the entry at seq 500 is
      // admissible while the base is at most 500 and refused as soon as it reaches 501.
      return Err(refusal_text(RefusalCode::StaleScope, "the head this op was signed against is no longer in the window",
                              std::string(kStaleHint) +
                                  "; a signature stays admissible only as long as the head it names does",
                              digest_text(*scope.head), newest_entry_hash_text()));
    }
  }

  // 10.
  std::optional<std::string> role = std::visit(
      [&](const auto& k) -> std::optional<std::string> {
        using K = std::decay_t<decltype(k)>;
        auto mismatch = [](std::string_view error, std::string_view next, std::string_view expected,
                           std::string_view actual) {
          return refusal_text(RefusalCode::ReviewerMismatch, std::string(error), next, std::string(expected),
                              std::string(actual));
        };
        // Two kinds of names are compared below. On the channel `team/ci`, a reviewer, author or
        // viewer must be `team/ci` in full, while a witness or voucher must be the operator
        // `team`.
        const std::string_view operator_ = operator_of_channel(channel);
        if constexpr (std::is_same_v<K, op::PostVerdict>) {
          if (k.reviewer != channel)
            return mismatch("a verdict's reviewer must be the channel it was signed on",
                            "resubmit on your own channel: `orvel verdict` signs on the reviewer name by construction",
                            channel, k.reviewer);
        } else if constexpr (std::is_same_v<K, op::PostComment>) {
          if (k.author != channel)
            return mismatch("a comment's author must be the channel it was signed on",
                            "resubmit on your own channel: `orvel comment` signs on the author name by construction",
                            channel, k.author);
        } else if constexpr (std::is_same_v<K, op::ViewedReview>) {
          if (k.viewer != channel)
            return mismatch("a receipt's viewer must be the channel it was signed on",
                            "resubmit on your own channel: `orvel viewed` signs on the viewer name by construction",
                            channel, k.viewer);
        } else if constexpr (std::is_same_v<K, op::CountersignSnapshot>) {
          if (k.witness != operator_)
            return mismatch("a countersignature's witness must be the operator of the channel it was signed on",
                            "resubmit on a channel belonging to that operator: `orvel witness` derives the witness "
                            "from the channel by construction",
                            operator_, k.witness);
        } else if constexpr (is_one_of<K, op::Vouch, op::WithdrawVouch>) {
          if (k.voucher != operator_)
            return mismatch("a vouch's voucher must be the operator of the channel it was signed on",
                            "resubmit on a channel belonging to that operator: `orvel vouch` derives the voucher "
                            "from the channel by construction",
                            operator_, k.voucher);
        }
        return std::nullopt;
      },
      op.kind);
  if (role) return Err(std::move(*role));

  // 11.
  const bool attributed = std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // These kinds credit a person or operator by name, so in step 11 a key bound to a name may
        // sign them only on its own channel. Other kinds skip that general rule and may have one
        // of their own in step 13.
        return is_one_of<K, op::RequestReview, op::PostVerdict, op::PostComment, op::Vouch, op::WithdrawVouch,
                         op::CountersignSnapshot, op::ViewedReview>;
      },
      op.kind);
  if (attributed) {
    if (auto bound = check_key_channel(signer, channel); !bound) return bound;
  }

  // 12.
  if (!by_node) {
    // The rules in this block ask only who signed. Further node-only kinds, such as slashing or
    // key binding, are refused in step 13.
    if (op.provenance) {
      return Err(refuse_node_only("only the node may label an op with a push provenance",
                                  "submit without `provenance`: author-signed ops are the default class and need no "
                                  "label"));
    }
    if (std::holds_alternative<op::AssignReviewers>(op.kind)) {
      return Err(refuse_node_only("only the node may assign reviewers",
                                  "request a review with an empty reviewer list and the node will draw them"));
    }
    if (std::holds_alternative<op::ArchiveReview>(op.kind)) {
      return Err(refuse_node_only("only the node may archive reviews",
                                  "nothing to do: archiving is retention, performed by the node"));
    }
    // The node has to sign these two, and step 13 checks the owner's signature carried inside
    // them, so the node's signature does not stand in for an owner signature that is present.
    if (std::holds_alternative<op::CreateChange>(op.kind) || std::holds_alternative<op::ArchiveChange>(op.kind)) {
      return Err(refuse_node_only("only the node may author physical workspace lifecycle operations",
                                  "call POST /api/workspace to create, or POST /api/workspace/archive with an "
                                  "owner-signed authorization to archive"));
    }
  }

  // Names git can store: a ref op that lands here is handed to git by the
  // hook, the merge queue or the next start's reconciliation, and git must
  // store exactly the name the log holds. Checked here rather than in the
  // view's rules so that logs written before still replay.
  if (std::optional<std::string_view> fault = landed_ref_name_fault(op.kind)) {
    return Err(refusal_text(RefusalCode::MalformedOp, "the op names a ref git cannot store: " + std::string(*fault),
                            kRefNameHint));
  }
  if (std::optional<std::string_view> fault = reserved_ref_fault(op.kind)) {
    return Err(refusal_text(RefusalCode::MalformedOp, "the op names a ref the node keeps free: " + std::string(*fault),
                            kReservedRefHint));
  }

  // 13.
  Status<std::string> kind_rule = std::visit(
      [&](const auto& k) -> Status<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, op::CreateChange>) {
          // A creation without an owner signature passes here; step 12 has already made sure that
          // the node signed it.
          if (!k.owner_sig) return Ok{};
          // The bytes the owner signed are rebuilt from the op's own fields. If any of them
          // differs from what the owner agreed to, such as the workspace or the base revision, the
          // signature fails.
          CreateAuthorization authorization{1, k.id, k.owner, k.workspace, k.base_revision, k.idempotency_key, k.cone};
          auto owner_key = verify_owner_signature(k.owner, encode_create_authorization(authorization), *k.owner_sig);
          if (!owner_key) {
            return Err(refusal_text(RefusalCode::UnknownKey,
                                    "create owner signature check failed: " + owner_key.error().debug(),
                                    "register the owner key, then retry the same signed create authorization"));
          }
          // A valid signature is not enough: a key bound to another channel may not sign for this
          // owner.
          return check_key_channel(*owner_key, k.owner);
        } else if constexpr (std::is_same_v<K, op::CheckpointChange>) {
          // The owner is copied out so that the view's lock is released before the registry is
          // read and any refusal is built.
          std::optional<std::string> owner;
          {
            auto guard = cells_.view->lock();
            if (auto it = guard.view().changes.find(k.id); it != guard.view().changes.end()) owner = it->second.owner;
          }
          // A change the view does not hold has no owner to compare with, so this rule has nothing
          // to refuse and the op goes on to the view's test in step 16.
          if (!owner) return Ok{};
          if (*owner != channel) {
            return Err(refusal_text(RefusalCode::ChannelNotOwned, "change " + k.id + " is owned by a different channel",
                                    "sign the change operation on the owner channel reported in GET /api/view, or "
                                    "create a separate change",
                                    std::move(*owner), channel));
          }
          return check_key_channel(signer, channel);
        } else if constexpr (std::is_same_v<K, op::ArchiveChange>) {
          // The owner's signature is checked without exception here, and it covers prev_revision,
          // so an authorization given for one revision does not verify for another.
          ArchiveAuthorization authorization{1, k.id, k.workspace, k.prev_revision};
          auto owner_key = verify_owner_signature(k.owner, encode_archive_authorization(authorization), k.owner_sig);
          if (!owner_key) {
            return Err(refusal_text(RefusalCode::UnknownKey,
                                    "archive owner signature check failed: " + owner_key.error().debug(),
                                    "register the owner key, then retry the same signed archive authorization"));
          }
          return check_key_channel(*owner_key, k.owner);
        } else if constexpr (is_one_of<K, op::SetWorkspaceHead, op::DeleteWorkspace>) {
          bool bound = false;
          {
            auto guard = cells_.view->lock();
            bound = workspace_bound_to_change(guard.view(), k.workspace);
          }
          // While a change is active in the workspace, only the node may move or remove its head
          // by these ops. An unbound workspace is not restricted here.
          if (bound && !by_node) {
            return Err(refusal_text(RefusalCode::WorkspaceState,
                                    "a change-bound workspace cannot be moved or removed through a legacy op",
                                    "use orvel checkpoint to publish a revision, or orvel workspace-archive to archive "
                                    "the bound workspace"));
          }
          return Ok{};
        } else if constexpr (std::is_same_v<K, op::SlashApproval>) {
          if (!by_node)
            return Err(refuse_node_only("only the node may slash approvals",
                                        "ask the operator to run `orvel slash` with the node key"));
          return Ok{};
        } else if constexpr (std::is_same_v<K, op::CountersignSnapshot>) {
          // The reverse of the rules around it: here the node is the one signer refused.
          if (by_node)
            return Err(refuse_node_only("the node cannot witness its own ref-state attestation",
                                        "a witness is worth counting only because it is not the node that made the "
                                        "claim; have an independent operator cosign it"));
          return Ok{};
        } else if constexpr (std::is_same_v<K, op::RecordRefSnapshot>) {
          if (!by_node)
            return Err(refuse_node_only("only the node may record ref snapshots",
                                        "read the latest snapshot from the view; the node attests its own ref-state"));
          return Ok{};
        } else if constexpr (is_one_of<K, op::BindKey, op::RevokeKey>) {
          if (!by_node)
            return Err(refuse_node_only("only the node may bind or revoke operator keys",
                                        "ask the operator to record this binding with the node key"));
          return Ok{};
        } else if constexpr (std::is_same_v<K, op::PostVerdict>) {
          return check_verdict_kept_apart(request, k, signer);
        } else if constexpr (std::is_same_v<K, op::RequestReview>) {
          // An empty list asks the node to draw the reviewers, which is allowed everywhere. Naming
          // reviewers is refused when the node requires assignment, or when the target ref is
          // protected.
          if (k.reviewers.empty()) return Ok{};
          if (cells_.require_assignment->load()) {
            return Err(refusal_text(RefusalCode::AssignmentRequired, "this node assigns reviewers",
                                    "resubmit the same review with an empty reviewer list; the node draws them and "
                                    "returns the names in the response"));
          }
          if (k.target_ref) {
            auto protected_ref = gate_.is_protected_ref(*k.target_ref);
            // If the gate cannot tell whether the ref is protected, the op is refused with the
            // gate's error and not treated as aimed at an open ref.
            if (!protected_ref) return Err(std::move(protected_ref.error()));
            if (*protected_ref) {
              return Err(refusal_text(RefusalCode::ProtectedRef, *k.target_ref + " is a protected ref",
                                      "resubmit with an empty reviewer list; on a protected ref only a node-drawn "
                                      "reviewer list is accepted"));
            }
          }
          return Ok{};
        } else {
          return Ok{};
        }
      },
      op.kind);
  if (!kind_rule) return kind_rule;

  // 14.
  if (cells_.require_review->load()) {
    // With review required, a protected ref cannot be deleted, and a SetRef that names a previous
    // value must satisfy the landing gate first.
    if (const auto* del = std::get_if<op::DeleteRef>(&op.kind)) {
      auto protected_ref = gate_.is_protected_ref(del->name);
      if (!protected_ref) return Err(std::move(protected_ref.error()));
      if (*protected_ref) {
        return Err(refusal_text(RefusalCode::RefUndeletable, del->name + " is protected and cannot be deleted",
                                "delete a different ref, or ask the operator to remove this one from the "
                                "protected-ref list"));
      }
    } else if (const auto* set = std::get_if<op::SetRef>(&op.kind); set && set->prev) {
      auto protected_ref = gate_.is_protected_ref(set->name);
      if (!protected_ref) return Err(std::move(protected_ref.error()));
      if (*protected_ref) {
        auto gate = gate_.landing_gate(set->name, set->commit, std::nullopt, channel, op, signer);
        if (!gate) return Err(std::move(gate.error()));
      }
    }
  }

  // 15.
  if (const auto* submit = std::get_if<op::Submit>(&op.kind)) {
    // Called whether or not review is required; the setting is passed along for the gate to take
    // into account.
    auto landing = gate_.check_submit_landing(cells_.require_review->load(), submit->review, submit->name,
                                              submit->commit, submit->authorization, channel, op, signer);
    if (!landing) return landing;
  }

  // 16, then, for an op the view would take, the reporter of a RecordCheck
  // (check_reporter.h) and the ref limits: a new ref is refused once its
  // repository, its creator in that repository or the attested ref state is
  // full (ref_limits.h), tested against the view the op would land on, so
  // concurrent submissions can never pass them together.
  std::optional<std::string> later_refusal;
  // The lambda holds the view's lock over the validation and the refusals after it, so they all
  // judge the same state. A view error wins over a later refusal, and among the later ones the
  // first found is kept. The lock is gone by the time the refusal is reported below.
  Status<ViewError> valid = [&] {
    auto guard = cells_.view->lock();
    Status<ViewError> outcome = validate_op(guard.view(), op, request.unseen_reviews.get());
    if (!outcome) return outcome;
    if (const auto* check = std::get_if<op::RecordCheck>(&op.kind)) {
      later_refusal = check_reporter_refusal(*check, channel);
    }
    if (!later_refusal) later_refusal = new_ref_limit_refusal(guard.view(), op, channel);
    if (!later_refusal) later_refusal = ref_path_refusal(guard.view(), op);
    return outcome;
  }();
  if (!valid) return Err(report_validate_refusal(channel, valid.error()));
  if (later_refusal) return Err(std::move(*later_refusal));
  return Ok{};
}

std::optional<std::string> NodeDecider::new_ref_limit_refusal(const MaterializedView& view, const ViewOp& op,
                                                              std::string_view channel) {
  // Only a creation takes room: a SetRef without a previous value (a SetRef
  // with one moves a ref, or puts back one a refused push deleted) and a
  // Submit, of a ref the view does not hold.
  const std::string* name = nullptr;
  // Name and commit are set together or stay null together. A SetRef with a previous value matches
  // neither branch and leaves them null.
  const ContentHash* commit = nullptr;
  if (const auto* set = std::get_if<op::SetRef>(&op.kind); set && !set->prev) {
    name = &set->name;
    commit = &set->commit;
  } else if (const auto* submit = std::get_if<op::Submit>(&op.kind)) {
    name = &submit->name;
    commit = &submit->commit;
  }
  // A name the view already holds takes no new room, so a Submit that moves an existing ref is
  // never refused for limits.
  if (!name || view.refs.count(*name) > 0) return std::nullopt;
  NewRefs wanted;
  wanted.repo = ref_key_repo(*name);
  wanted.channel = channel;
  wanted.count = 1;
  wanted.proposals = is_proposal_key(*name) ? 1 : 0;
  wanted.line_bytes = attested_ref_line_bytes(*name, *commit);
  wanted.first_ref = *name;
  // Taken while the caller holds the view's lock. apply_landed_op takes the two in the same order,
  // and reversing it in one place could deadlock.
  std::lock_guard<std::mutex> hold(cells_.ref_holdings->mutex);
  auto held = cells_.ref_holdings->held_in_git.find(*name);
  // True only if the ref is recorded as held in git at exactly this commit; the same name at
  // another commit does not count.
  wanted.held_in_git = held != cells_.ref_holdings->held_in_git.end() && held->second == *commit;
  return ref_limit_refusal(cells_.ref_holdings->holdings, cells_.ref_holdings->limits, wanted, false);
}

// ---- Apply ------------------------------------------------------------------

void NodeDecider::apply_landed_op(const OpEntry& entry, const ContentHash& entry_hash) {
  // 1. The op as the check decoded it, when this entry is the op it accepted.
  std::optional<ViewOp> decoded;
  // Filled only when the entry has to be decoded here. `op` and `digest` point either at these
  // locals or into checked_, which must stay untouched until the last step.
  std::optional<ContentHash> computed_digest;
  const ViewOp* op = nullptr;
  const ContentHash* digest = nullptr;
  // The channel and payload are compared as well as the flag, so an entry that did not come from
  // the last check is decoded from its own bytes and never applied as some other op.
  if (checked_valid_ && checked_.channel == entry.workspace && checked_.payload == entry.payload) {
    op = checked_.op;
    digest = &checked_.signed_digest;
  } else {
    auto fresh = decode_view_op(entry.payload);
    // The entry has landed and can no longer be refused, so a payload that does not decode stops
    // the node.
    if (!fresh) fatal("checked in check()");
    decoded = std::move(*fresh);
    op = &*decoded;
    computed_digest = signed_digest(entry.workspace, entry.payload);
    digest = &*computed_digest;
  }

  // The window's slots that step 4 writes are far apart in memory: they are
  // fetched while the view and the tallies take their turn (hints that only
  // read; see the check).
  cells_.window->window.prefetch_for(entry_hash, *digest);
  cells_.window->window.prefetch_next_eviction();

  // 2.
  {
    // The view's lock stays held while the tallies that depend on the view are updated, so a
    // reader holding it does not find the view ahead of them. Each tally's mutex is taken inside
    // it, one after another.
    auto guard = cells_.view->lock();
    MaterializedView& view = guard.view();
    // The op goes into the view first, because fold_concentration and note_ref_op are handed the
    // view as it stands after the op.
    if (!apply_op(view, *op)) fatal("checked in check()");
    {
      std::lock_guard<std::mutex> hold(cells_.concentration->mutex);
      fold_concentration(cells_.concentration->tally, entry, *op, view);
      guard.applied(entry, *op);
    }
    {
      std::lock_guard<std::mutex> hold(cells_.workspace_tally->mutex);
      note_workspace_owner(cells_.workspace_tally->tally, entry.workspace, *op);
    }
    {
      std::lock_guard<std::mutex> hold(cells_.ref_holdings->mutex);
      note_ref_op(cells_.ref_holdings->holdings, entry.workspace, *op, view);
    }
  }

  // 3.
  if (cells_.open_reviews) {
    // Tracking open reviews is optional, and this step runs after the view's lock has been
    // released.
    std::lock_guard<std::mutex> hold(cells_.open_reviews->mutex);
    OpenReviewQueue& queue = cells_.open_reviews->queue;
    std::optional<std::chrono::steady_clock::time_point> stamp;
    // The clock is read only if reviews can lapse; otherwise the queue gets no time.
    if (queue.config.lapse_after) stamp = cells_.clock->monotonic_now();
    track_open_review(queue, *op, stamp);
  }

  // 4. The index of every logged op is the decider's own (only this thread
  // reads it); a decider driven without the log it indexes skips entries
  // it cannot place.
  if (entry.seq == logged_.size()) logged_.insert(*digest, entry.seq);
  {
    // The index insert just above needed no lock, but other threads read the window, so this write
    // does.
    std::lock_guard<std::mutex> hold(cells_.window->mutex);
    remember_window_entry(cells_.window->window, entry, entry_hash, *digest);
  }

  // 5. Built now while a sender is installed, offered once the batch is durable.
  if (landed_ref_event_possible(*op) && cells_.hooks->installed()) {
    // The event is built from the op now, because checked_ is cleared below and the op may be gone
    // by the time the batch is durable.
    if (auto event = landed_ref_event(*op, entry, entry_hash)) pending_hooks_.push_back(std::move(*event));
  }

  // 6. What the check kept goes with the apply; a large payload's copy is
  // freed, not kept for the next op (an attestation of many refs is
  // megabytes).
  checked_valid_ = false;
  checked_.precheck.reset();
  // `op` and `digest` may point into what is released here, so this has to stay after their last
  // use.
  checked_.own_op.reset();
  // Swapping with an empty string gives the memory back, which clear would not do. Smaller buffers
  // are kept for the next assign.
  if (checked_.payload.capacity() > kKeptPayloadBytes) std::string().swap(checked_.payload);
}

// Offers the hook events of a batch once its entries are durable. The landed entries must be in
// seq order, since the first and last are taken as the bounds of the batch.
void NodeDecider::after_durable(const std::vector<LandedEntry>& landed) {
  if (pending_hooks_.empty() || landed.empty()) return;
  const uint64_t first = landed.front().seq;
  const uint64_t last = landed.back().seq;
  for (HookEvent& event : pending_hooks_) {
    // An event of an earlier batch whose sync failed never leaves. A full or
    // closed queue drops the event and counts it (HookSenderSlot::offer).
    if (event.seq < first || event.seq > last) continue;
    (void)cells_.hooks->offer(std::move(event));
  }
  // Removes what was offered along with leftovers from earlier batches. For a batch of seq 10 to
  // 14 with events at 7, 11 and 16 pending, 11 is offered, 7 is dropped without being sent and 16
  // waits for its own batch.
  std::erase_if(pending_hooks_, [last](const HookEvent& e) { return e.seq <= last; });
}

}  // namespace orvel
