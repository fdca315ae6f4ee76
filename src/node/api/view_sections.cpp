/*
 * Computes the derived parts of the GET /api/view document: the policy snapshot, the key
 * attribution for the concentration report, the counts and byte lengths of the view, and the
 * sequencer lag as JSON. The functions share no state, and only read_protected_policy reaches past
 * its arguments' memory, through the cell. build_view_document calls it before it copies the view,
 * then runs count_view and build_concentration_attribution on that copy. The counts go to
 * view_growth_json with the sections already built as JSON, which must be measured before they are
 * moved into the document.
 */
#include "node/api/view_sections.h"

#include "node/platform/protected_refs.h"

#include "common/file_text.h"
#include "common/json_text.h"
#include "common/result.h"
#include "oplog/content_hash.h"
#include "view/signed_payloads.h"

namespace orvel {

std::string compact_view_json(const nlohmann::json& value) { return json_text(value); }

namespace {

// Counts what the serializer writes instead of keeping it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count_; }
  // Lengths are in bytes, so a multi-byte UTF-8 character adds more than one.
  void write_characters(const char*, std::size_t length) override { count_ += length; }
  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
};

}  // namespace

// Runs the library's own serializer over the value with an output that only adds up lengths, so a
// large section is measured without a second copy of it in memory.
size_t compact_view_json_size(const nlohmann::json& value) {
  // The same error handler as json_text, so both count invalid UTF-8 alike.
  auto counter = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<nlohmann::json> serializer(counter, ' ', nlohmann::json::error_handler_t::replace);
  // No pretty printing and no ASCII escaping: an e with an acute accent counts as its two UTF-8
  // bytes, not as a six-character escape. These settings have to match the text json_text writes,
  // or the reported lengths drift from the real ones.
  serializer.dump(value, false, false, 0);
  return counter->count();
}

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kBlank);
  // A blank line has to leave here, because substr throws when its start is npos.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlank);
  // For two spaces, "a b" and a newline, first is 2 and last is 4, so three characters from index
  // 2 remain.
  return s.substr(first, last - first + 1);
}

// Null says that no percentile exists yet, which a 0 would hide.
nlohmann::json optional_us(const std::optional<uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Fills the snapshot in stages, and each early return leaves the later fields as constructed: no
// policy in force sets nothing, an unusable one sets only configured, and a usable one also gets
// readable, digest and patterns.
ProtectedPolicySnapshot read_protected_policy(const PolicyPathCell& cell) {
  ProtectedPolicySnapshot snap;
  std::optional<Result<std::string, IoError>> in_force = cell.read_text();
  if (!in_force) return snap;
  snap.configured = true;
  // A file that cannot be read (a directory among them) or is not UTF-8 is
  // reported as configured but unreadable.
  Result<std::string, IoError>& text = *in_force;
  if (!text) return snap;
  // So is one with a line that is no rule: the gate refuses on it too.
  if (protected_refs_fault(*text)) return snap;
  snap.readable = true;
  // The digest covers the raw text, so editing just a comment changes it while the patterns stay
  // the same.
  snap.digest = digest_text(blake3_content_hash(*text));
  std::string_view rest = *text;
  while (true) {
    const size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    // The test follows the trim, so an indented # line is a comment too, while a # further along a
    // line stays part of the pattern. The lines "a", "#b", "" and "c" yield the patterns a and c.
    if (!line.empty() && line.front() != '#') snap.patterns.emplace_back(line);
    // Checked after the line is used, so a last line with no newline still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return snap;
}

// Joins the registry's key ids with the view's bindings to tell which operators and channels stand
// behind each key.
ConcentrationAttribution build_concentration_attribution(const KeyRegistry& registry, const MaterializedView& view) {
  ConcentrationAttribution a;
  a.bindings_configured = registry.configured;
  a.bindings_available = registry.available;
  a.attribution_source = AttributionSource::DurableLog;
  // With no registry available there is no set of known keys to attribute to; the two flags set
  // above tell the report why the maps are empty.
  if (!registry.available) return a;
  std::set<std::string> known;
  for (const auto& entry : registry.names_of_key_id) known.insert(entry.first);
  // Keys without a name are known as well, so they can be attributed or listed as unbound.
  known.insert(registry.unnamed_key_ids.begin(), registry.unnamed_key_ids.end());
  for (const auto& [key_id, binding] : view.bindings) {
    // A binding for a key outside the registry adds nothing to the result.
    if (known.count(key_id) == 0) continue;
    a.operators_by_key[key_id].insert(binding.operator_);
    if (binding.channel) a.channels_by_key[key_id].insert(*binding.channel);
  }
  for (const std::string& key_id : known) {
    // Unbound means without a channel: a key whose binding names an operator but no channel
    // appears both in operators_by_key and here.
    if (a.channels_by_key.count(key_id) == 0) a.unbound_keys.insert(key_id);
  }
  return a;
}

ViewCounts count_view(const MaterializedView& view) {
  ViewCounts c;
  c.workspaces = view.workspaces.size();
  c.refs = view.refs.size();
  c.reviews = view.reviews.size();
  for (const auto& entry : view.reviews) {
    // Live reviews are a subset of all reviews, so the subtraction for archived_reviews in
    // view_growth_json cannot wrap below zero.
    if (!entry.second.archived) ++c.live_reviews;
  }
  c.provenance_subjects = view.provenance.size();
  // Two subjects holding two kinds and one kind make two subjects and three records; vouch edges
  // are counted the same way.
  for (const auto& entry : view.provenance) c.provenance_records += entry.second.size();
  c.bindings = view.bindings.size();
  for (const auto& entry : view.bindings) {
    if (entry.second.revocation) ++c.revoked_bindings;
  }
  c.vouch_subjects = view.vouches.size();
  for (const auto& entry : view.vouches) c.vouch_edges += entry.second.size();
  c.witnesses = view.witnesses.size();
  // With no snapshot recorded there is nothing to be current with, and witnesses_current stays 0.
  if (view.latest_snapshot) {
    const ContentHash current = ref_snapshot_digest(*view.latest_snapshot);
    for (const auto& entry : view.witnesses) {
      const ContentHash& s = entry.second.snapshot;
      // Codec and digest must both match, as equal digest bytes under another codec are a
      // different hash. A witness of an earlier snapshot counts in witnesses only.
      if (s.codec == current.codec && s.digest == current.digest) ++c.witnesses_current;
    }
  }
  return c;
}

nlohmann::json view_growth_json(std::optional<uint64_t> as_of_seq, const ViewCounts& c,
                                const MeasuredSections& s) {
  nlohmann::json counts = {
      {"archived_reviews", c.reviews - c.live_reviews},
      {"bindings", c.bindings},
      {"live_reviews", c.live_reviews},
      {"provenance_records", c.provenance_records},
      {"provenance_subjects", c.provenance_subjects},
      {"refs", c.refs},
      {"reviews", c.reviews},
      {"revoked_bindings", c.revoked_bindings},
      {"vouch_edges", c.vouch_edges},
      {"vouch_subjects", c.vouch_subjects},
      {"witnesses", c.witnesses},
      {"witnesses_current", c.witnesses_current},
      {"workspaces", c.workspaces},
  };
  // These four lengths are kept because each is reported alone and again within the total.
  // Sections of 10, 20, 30 and 40 bytes give a total of 148.
  const size_t provenance = compact_view_json_size(s.provenance);
  const size_t refs = compact_view_json_size(s.refs);
  const size_t reviews = compact_view_json_size(s.reviews);
  const size_t workspaces = compact_view_json_size(s.workspaces);
  // {"provenance":P,"refs":R,"reviews":V,"workspaces":W}: the four sections
  // as they are, 48 bytes of braces, keys and commas around them.
  const size_t authoritative = provenance + refs + reviews + workspaces +
                               std::string_view(R"({"provenance":,"refs":,"reviews":,"workspaces":})").size();
  // Bindings, vouches and witnessed are measured here but are not part of
  // total_authoritative_view.
  nlohmann::json bytes = {
      {"bindings", compact_view_json_size(s.bindings)},
      {"provenance", provenance},
      {"refs", refs},
      {"reviews", reviews},
      {"total_authoritative_view", authoritative},
      {"vouches", compact_view_json_size(s.vouches)},
      {"witnessed", compact_view_json_size(s.witnessed)},
      {"workspaces", workspaces},
  };
  // An absent sequence number is written as null, which keeps it apart from sequence 0.
  return nlohmann::json{{"as_of_seq", as_of_seq ? nlohmann::json(*as_of_seq) : nlohmann::json(nullptr)},
                        {"counts", std::move(counts)},
                        {"format_version", 1},
                        {"serialized_bytes", std::move(bytes)}};
}

// Writes two latency series with the same keys, so a reader can treat them alike; they differ in
// where the measured span ends. Percentiles may be null, while breaches and maxima are plain
// numbers.
nlohmann::json sequencer_lag_json(const LagStats& stats, const LagLogErrors& log_errors, bool log_configured) {
  nlohmann::json decision = {{"basis", "dequeue to append; the Phase-0 gate as written"},
                             {"breaches", stats.decision_breaches},
                             {"max_us", stats.decision_max_us},
                             {"p50_us", optional_us(stats.decision_p50_us)},
                             {"p99_us", optional_us(stats.decision_p99_us)}};
  nlohmann::json durable = {{"basis", "dequeue to acknowledgement; what a submitter waits out"},
                            {"breaches", stats.durable_breaches},
                            {"max_us", stats.durable_max_us},
                            {"p50_us", optional_us(stats.durable_p50_us)},
                            {"p99_us", optional_us(stats.durable_p99_us)}};
  // The log fields stand apart from the latencies: log_configured tells whether a log path is set,
  // and log_error is null until an error has been recorded.
  return nlohmann::json{
      {"decision", std::move(decision)},
      {"durable", std::move(durable)},
      {"format_version", 1},
      {"gate_basis", "dequeue to acknowledgement, durability barrier included"},
      {"gate_us", stats.gate_us},
      {"log_configured", log_configured},
      {"log_error", log_errors.last_error ? nlohmann::json(*log_errors.last_error) : nlohmann::json(nullptr)},
      {"log_write_failures", log_errors.failures},
      {"observed_ops", stats.observed_ops},
      {"pending_breaches", stats.pending_breaches},
      {"percentile_basis",
       "power-of-two bucket upper bound capped at the observed maximum: over-estimates by at most 2x, never "
       "under-estimates"},
      {"since", "process start; not replayed from the log"},
  };
}

}  // namespace orvel
