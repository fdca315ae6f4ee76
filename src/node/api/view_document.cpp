#include "node/api/view_document.h"

#include <mutex>
#include <optional>

#include "common/background_lane.h"
#include "node/api/read_documents.h"
#include "node/api/reviews.h"
#include "node/api/view_sections.h"
#include "node/platform/node_ops.h"
#include "oplog/content_hash.h"
#include "view/signed_payloads.h"
#include "view/view_op.h"

namespace orvel {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json digest_or_null(const std::optional<ContentHash>& v) {
  return v ? nlohmann::json(digest_text(*v)) : nlohmann::json(nullptr);
}

nlohmann::json change_json(const ChangeRecord& c) {
  return nlohmann::json{{"active_workspace", text_or_null(c.active_workspace)},
                        {"base_revision", digest_text(c.base_revision)},
                        {"cone", c.cone.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.cone)},
                        {"owner", c.owner},
                        {"revision_id", digest_text(c.revision)},
                        {"workspace_id", c.workspace}};
}

nlohmann::json binding_json(const KeyBinding& b) {
  nlohmann::json revoked = nullptr;
  if (b.revocation) revoked = {{"at", b.revocation->revoked_at}, {"reason", b.revocation->reason}};
  return nlohmann::json{{"bound_at", b.bound_at},
                        {"channel", text_or_null(b.channel)},
                        {"operator", b.operator_},
                        {"revoked", std::move(revoked)}};
}

nlohmann::json check_json(const CheckRecord& c) {
  nlohmann::json out = {{"evidence", c.evidence}, {"reporter", c.reporter}, {"status", check_status_name(c.status)}};
  if (c.target_ref) out["target_ref"] = *c.target_ref;
  return out;
}

nlohmann::json snapshot_json(const std::optional<RefSnapshot>& s) {
  if (!s) return nullptr;
  return nlohmann::json{{"at_seq", s->at_seq},
                        {"id", digest_text(ref_snapshot_digest(*s))},
                        {"prev_snapshot", digest_or_null(s->prev_snapshot)}};
}

// The sections copied from the view under "view lock".
struct ViewSections {
  nlohmann::json workspaces = nlohmann::json::object();
  nlohmann::json refs = nlohmann::json::object();
  nlohmann::json reviews = nlohmann::json::object();
  nlohmann::json changes = nlohmann::json::object();
  nlohmann::json bindings = nlohmann::json::object();
  nlohmann::json snapshot = nullptr;
  nlohmann::json provenance = nlohmann::json::object();
  nlohmann::json checks = nlohmann::json::object();
  nlohmann::json vouches = nlohmann::json::object();
  nlohmann::json witnessed = nlohmann::json::object();
};

ViewSections copy_sections(const MaterializedView& view) {
  ViewSections s;
  for (const auto& [name, head] : view.workspaces) s.workspaces[name] = digest_text(head);
  for (const auto& [key, commit] : view.refs) s.refs[key] = digest_text(commit);
  for (const auto& [id, review] : view.reviews) s.reviews[id] = review_json(review);
  for (const auto& [id, change] : view.changes) s.changes[id] = change_json(change);
  for (const auto& [key, binding] : view.bindings) s.bindings[key] = binding_json(binding);
  s.snapshot = snapshot_json(view.latest_snapshot);
  for (const auto& [subject, kinds] : view.provenance) {
    nlohmann::json records = nlohmann::json::object();
    for (const auto& [kind, body] : kinds) records[kind] = body;
    s.provenance[subject] = std::move(records);
  }
  for (const auto& [key, check] : view.checks) s.checks[key] = check_json(check);
  for (const auto& [subject, vouchers] : view.vouches) {
    nlohmann::json by = nlohmann::json::object();
    for (const auto& [voucher, v] : vouchers) by[voucher] = {{"at", v.seq}, {"note", v.note}};
    s.vouches[subject] = std::move(by);
  }
  for (const auto& [witness, w] : view.witnesses) {
    s.witnessed[witness] = {{"at", w.seq}, {"snapshot", content_hash_value(w.snapshot)}};
  }
  return s;
}

// The share is taken under the lock; the copy is made after it is released.
std::optional<CohortKeys> copy_cohort_keys(NewcomerAuditSlot& slot) {
  std::shared_ptr<const CohortKeys> keys;
  {
    std::lock_guard<std::mutex> hold(slot.mutex);
    if (slot.audit) keys = slot.audit->cohort_keys();
  }
  if (!keys) return std::nullopt;
  return *keys;
}

}  // namespace

nlohmann::json build_view_document(const PlatformState& platform) {
  const GovernanceServices fallback = default_governance_services();
  const GovernanceServices& governance = platform.governance ? *platform.governance : fallback;
  const auto& report_concentration =
      governance.report_concentration ? governance.report_concentration : fallback.report_concentration;
  const auto& report_new_actor_reviews =
      governance.report_new_actor_reviews ? governance.report_new_actor_reviews : fallback.report_new_actor_reviews;
  const auto& report_newcomer_harm =
      governance.report_newcomer_harm ? governance.report_newcomer_harm : fallback.report_newcomer_harm;
  const auto& read_review_adjudications = governance.read_review_adjudications
                                              ? governance.read_review_adjudications
                                              : fallback.read_review_adjudications;

  // 1. The protected-refs policy: the path under its lock, the file with none.
  const ProtectedPolicySnapshot policy = read_protected_policy(*platform.cells.protected_refs_path);
  // The review adjudications file is read and parsed with no lock held; its
  // review ids are checked against the view copied below.
  const ReviewAdjudicationFile adjudications = read_review_adjudications(platform.review_adjudications);
  // 2. The newcomer cohort, under "newcomer audit lock" alone.
  const std::optional<CohortKeys> cohort = copy_cohort_keys(*platform.newcomer_audit);

  // 3. "view lock", "concentration lock", "key names lock", in that order,
  // held only while the tally is copied and the ops applied since the last
  // copy of the view are taken (ViewCell::copy): the sequencer's apply waits
  // for "view lock", so the view itself is copied, and the sections and both
  // reports are built, after the locks are released, from copies of one
  // consistent state. The key names are an immutable registry published under
  // "key names lock"; the share taken here is the registry in force while
  // both other locks are held.
  std::shared_ptr<const KeyRegistry> registry;
  ViewAndTally state = platform.cells.view->copy(*platform.cells.concentration, [&] {
    registry = platform.cells.key_registry ? platform.cells.key_registry->load()
                                           : std::make_shared<const KeyRegistry>(KeyRegistry::not_configured());
  });
  const ConcentrationTally& tally = state.tally;
  const MaterializedView& view = state.view;
  ViewSections sections = copy_sections(view);                                                    // 4
  const ViewCounts counts = count_view(view);                                                     // 5
  const ConcentrationAttribution attribution = build_concentration_attribution(*registry, view);  // 6
  nlohmann::json concentration = report_concentration(tally, attribution, policy);                // 7
  nlohmann::json new_actor_reviews = report_new_actor_reviews(tally, view, cohort, adjudications);
  const std::optional<uint64_t> as_of_seq = tally.last_seq;
  const uint64_t next_seq = view.position;  // 8

  nlohmann::json growth = view_growth_json(  // 9
      as_of_seq, counts,
      MeasuredSections{sections.workspaces, sections.refs, sections.reviews, sections.provenance, sections.bindings,
                       sections.vouches, sections.witnessed});
  nlohmann::json newcomer_harm = report_newcomer_harm(*platform.newcomer_audit);  // 10

  const OpScope scope = current_op_scope(platform);  // 11
  nlohmann::json log = {{"head", digest_or_null(scope.head)},
                        {"next_seq", next_seq},
                        {"node", digest_text(scope.node)},
                        {"scope_required", platform.cells.require_scope->load()}};

  // 12. sequencer_lag: "lag state lock", then "lag log error lock", one at a time.
  LagStats stats;
  if (platform.lag_state) {
    stats = snapshot_lag_stats(*platform.lag_state);
  } else {
    LagState idle;
    stats = snapshot_lag_stats(idle);
  }
  LagLogErrors log_errors;
  {
    std::lock_guard<std::mutex> hold(platform.lag_log_errors->mutex);
    log_errors = platform.lag_log_errors->errors;
  }

  nlohmann::json doc = nlohmann::json::object();
  doc["log"] = std::move(log);
  doc["snapshot"] = std::move(sections.snapshot);
  doc["workspaces"] = std::move(sections.workspaces);
  doc["changes"] = std::move(sections.changes);
  doc["refs"] = std::move(sections.refs);
  doc["reviews"] = std::move(sections.reviews);
  doc["provenance"] = std::move(sections.provenance);
  doc["checks"] = std::move(sections.checks);
  doc["bindings"] = std::move(sections.bindings);
  doc["vouches"] = std::move(sections.vouches);
  doc["witnessed"] = std::move(sections.witnessed);
  doc["concentration"] = std::move(concentration);
  doc["view_growth"] = std::move(growth);
  doc["newcomer_harm"] = std::move(newcomer_harm);
  doc["new_actor_review_outcomes"] = std::move(new_actor_reviews);
  doc["sequencer_lag"] = sequencer_lag_json(stats, log_errors, platform.lag_log_path.has_value());
  doc["build"] = build_info_json();
  return doc;
}

ApiReply view_document_reply(const PlatformState& platform) {
  // Built on the documents lane, as GET /api/view is (background_lane.h).
  return ApiReply{200, BackgroundLane::documents().call(
                           [&] { return compact_view_json(build_view_document(platform)); })};
}

Result<std::string, std::string> fetch_view_json(PlatformState& platform, const GrantTable* grants,
                                                 const std::string& user) {
  std::string body = view_document_reply(platform).body;
  if (grants) body = filter_by_read_grants(*grants, user, "/api/view", std::move(body));
  return body;
}

}  // namespace orvel
