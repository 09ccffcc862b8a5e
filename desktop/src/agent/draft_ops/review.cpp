#include "desktop/src/agent/draft_ops/review.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft/rows.hpp"

namespace linvo::app::agent::draft {

namespace {

using base::Emit;
using base::RecordMembers;

// The readiness check's counts. Its text (keys ascending, as nlohmann writes a plain value) is
// also what is stored and hashed.
struct ValidationReport {
  std::uint64_t accepted = 0;
  bool commitReady = false;
  std::uint64_t duplicateSource = 0;
  std::uint64_t emptyTarget = 0;
  std::uint64_t pending = 0;
  std::uint64_t rejected = 0;
  std::int64_t revision = 0;
  std::uint64_t total = 0;
  std::uint64_t unassignedLibrary = 0;
};
const RecordMembers<ValidationReport>& record_members(const ValidationReport*) {
  using R = ValidationReport;
  static const auto members = RecordMembers<R>("ValidationReport")
                                  .required("accepted", &R::accepted)
                                  .required("commitReady", &R::commitReady)
                                  .required("duplicateSource", &R::duplicateSource)
                                  .required("emptyTarget", &R::emptyTarget)
                                  .required("pending", &R::pending)
                                  .required("rejected", &R::rejected)
                                  .required("revision", &R::revision)
                                  .required("total", &R::total)
                                  .required("unassignedLibrary", &R::unassignedLibrary)
                                  .build();
  return members;
}

// The draft list's row; partialN and partialM only for a draft whose commit went part way.
struct DraftSummaryReply {
  std::string draftId;
  std::string conversationId;
  std::optional<std::string> segmentId;
  std::string kind;
  std::string state;
  std::int64_t createdAt = 0;
  std::int64_t currentRevision = 0;
  std::optional<std::string> sourceArtifactId;
  std::uint64_t progressDecided = 0;
  std::uint64_t progressTotal = 0;
  std::optional<std::uint64_t> partialN;
  std::optional<std::uint64_t> partialM;
  std::uint64_t pendingProposalCount = 0;
  std::int64_t updatedAt = 0;
};
const RecordMembers<DraftSummaryReply>& record_members(const DraftSummaryReply*) {
  using R = DraftSummaryReply;
  static const auto members = RecordMembers<R>("DraftSummaryReply")
                                  .required("draftId", &R::draftId)
                                  .required("conversationId", &R::conversationId)
                                  .optional("segmentId", &R::segmentId, Emit::always)
                                  .required("kind", &R::kind)
                                  .required("state", &R::state)
                                  .required("createdAt", &R::createdAt)
                                  .required("currentRevision", &R::currentRevision)
                                  .optional("sourceArtifactId", &R::sourceArtifactId, Emit::always)
                                  .required("progressDecided", &R::progressDecided)
                                  .required("progressTotal", &R::progressTotal)
                                  .optional("partialN", &R::partialN)
                                  .optional("partialM", &R::partialM)
                                  .required("pendingProposalCount", &R::pendingProposalCount)
                                  .required("updatedAt", &R::updatedAt)
                                  .build();
  return members;
}

struct DraftHeaderReply {
  std::string draftId;
  std::string conversationId;
  std::string kind;
  std::string state;
  std::int64_t currentRevision = 0;
};
const RecordMembers<DraftHeaderReply>& record_members(const DraftHeaderReply*) {
  using R = DraftHeaderReply;
  static const auto members = RecordMembers<R>("DraftHeaderReply")
                                  .required("draftId", &R::draftId)
                                  .required("conversationId", &R::conversationId)
                                  .required("kind", &R::kind)
                                  .required("state", &R::state)
                                  .required("currentRevision", &R::currentRevision)
                                  .build();
  return members;
}

// Whether the commit writes this accepted item into a termbase, as the plan builder routes it:
// every item of a terms draft, the correction terms of a typed draft, and the forbidden terms
// with a source of an older corrections draft.
bool bound_for_termbase(std::string_view draft_kind, bool typed, const records::DraftItem& item) {
  if (draft_kind == "terms") return true;
  if (typed) {
    const auto& v2 = *item.v2;
    return v2.is_object() && v2.contains("item_type") && v2["item_type"] == "correction_term";
  }
  return draft_kind == "corrections" && item.kind == "term_forbidden" && !base::unicode_trim(item.source).empty();
}

}  // namespace

base::Result<nlohmann::json> draft_validate(const std::filesystem::path& db_path, std::string_view conversation_id,
                                            std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto loaded, draft_load_item_blobs(db_path, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto map, draft_target_assignments(db_path, draft_id, loaded.revision));
  const auto active = draft_items_active(loaded.items);
  const auto accepted = draft_items_accepted(active);
  std::uint64_t pending = 0, rejected = 0, empty_target = 0, unassigned = 0, duplicates = 0;
  for (const auto* i : active) {
    if (i->decision == "pending") ++pending;
    else if (i->decision == "rejected") ++rejected;
  }
  // The library of an accepted item is resolved as the commit plan builder resolves it: a rules
  // or corrections draft whose items all carry their v2 body goes through the v2 resolver, every
  // other draft through the term resolver. Otherwise commitReady could promise a commit that the
  // builder then refuses for want of a library (or the reverse).
  const bool all_v2 = std::all_of(loaded.items.begin(), loaded.items.end(),
                                  [](const records::DraftItem& i) { return i.v2.has_value(); });
  const bool typed = (header.kind == "rules" || header.kind == "corrections") && all_v2;
  // Duplicates are counted by what the commit keeps apart. A termbase holds one entry per source
  // text (its writer updates the entry whose source matches byte for byte), so two accepted items
  // of one source bound for one termbase would leave only the last target, however different
  // their item keys are. Rule libraries take each item as its own entry: there the item key is
  // the identity.
  std::unordered_map<std::string, std::uint64_t> per_key;
  for (const auto* i : accepted) {
    if (base::unicode_trim(i->target).empty()) ++empty_target;
    const auto lib = typed ? draft_item_target_library(map, *i) : draft_term_item_target_library(map, *i);
    if (!lib) ++unassigned;
    if (bound_for_termbase(header.kind, typed, *i))
      ++per_key["termbase\x1f" + lib.value_or(std::string()) + '\x1f' + i->source];
    else
      ++per_key["item\x1f" + i->itemKey];
  }
  for (const auto& [k, n] : per_key)
    if (n >= 2) ++duplicates;
  const nlohmann::json result = base::to_value(ValidationReport{
      accepted.size(), !accepted.empty() && pending == 0 && empty_target == 0 && unassigned == 0, duplicates,
      empty_target, pending, rejected, loaded.revision, active.size(), unassigned});
  const std::string text = result.dump();
  const std::string hash = base::sha256_hex(text);

  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  const std::string ref = base::random_hex(16);
  {
    LINVO_ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO sensitive_blob(blob_ref,content_hash,size,content,"
                                              "created_at) VALUES(?1,?2,?3,?4,?5)"));
    LINVO_TRY(st.bind(1, ref));
    LINVO_TRY(st.bind(2, hash));
    LINVO_TRY(st.bind(3, static_cast<std::int64_t>(text.size())));
    LINVO_TRY(st.bind_blob(4, text));
    LINVO_TRY(st.bind(5, agent_now_unix_ms()));
    LINVO_TRY(st.run());
  }
  LINVO_TRY(base::sql::exec(c,
                            "INSERT INTO draft_validation(id,draft_id,revision,validated_at,result_hash,result_ref) "
                            "VALUES(?1,?2,?3,?4,?5,?6)",
                            base::random_hex(16), draft_id, loaded.revision, agent_now_unix_ms(), hash, ref));
  LINVO_TRY(draft_current_revision(c, draft_id));
  return result;
}

base::Result<std::vector<DraftSummary>> draft_list_summaries(const std::filesystem::path& db_path,
                                                             std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto drafts, drafts_of_conversation(db_path, conversation_id));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  std::vector<DraftSummary> out;
  for (auto& d : drafts) {
    DraftSummary s;
    LINVO_ASSIGN_OR_RETURN(auto loaded, draft_load_item_blobs(db_path, conversation_id, d.id));
    for (const auto* i : draft_items_active(loaded.items)) {
      ++s.progress_total;
      if (i->decision == "accepted" || i->decision == "rejected") ++s.progress_decided;
    }
    if (d.state == "PARTIAL" || d.state == "ARCHIVED") {
      LINVO_ASSIGN_OR_RETURN(s.partial, cohort::progress_for_draft(c, d.id));
    }
    auto single = [&](std::string_view q) -> base::Result<std::int64_t> {
      LINVO_ASSIGN_OR_RETURN(auto v, base::sql::integer(c, q, d.id));
      return v.value_or(0);
    };
    LINVO_ASSIGN_OR_RETURN(auto pending, single("SELECT COUNT(*) FROM draft_patch_proposal WHERE draft_id=?1 AND "
                                                "state='PROPOSED' AND expected_revision=(SELECT current_revision "
                                                "FROM draft WHERE id=?1)"));
    LINVO_ASSIGN_OR_RETURN(auto rev_at, single("SELECT COALESCE(MAX(created_at),0) FROM draft_revision WHERE "
                                               "draft_id=?1"));
    LINVO_ASSIGN_OR_RETURN(auto ev_at, single("SELECT COALESCE(MAX(e.created_at),0) FROM commit_cohort_event e "
                                              "JOIN commit_cohort k ON k.cohort_id = e.cohort_id WHERE "
                                              "k.draft_id=?1"));
    s.pending_proposal_count = static_cast<std::uint64_t>(pending);
    s.updated_at = std::max({d.created_at, rev_at, ev_at});
    s.draft = std::move(d);
    out.push_back(std::move(s));
  }
  return out;
}

// Both are written by nlohmann's strict writer, as they always were: a stored text that is not
// UTF-8 fails the reply instead of reaching the page.
std::string draft_summary_to_json(const DraftSummary& s) {
  const DraftRecord& d = s.draft;
  DraftSummaryReply r{d.id,          d.conversation_id,   d.segment_id,         d.kind,
                      d.state,       d.created_at,        d.current_revision,   d.source_artifact_id,
                      s.progress_decided, s.progress_total, std::nullopt,       std::nullopt,
                      s.pending_proposal_count, s.updated_at};
  if (s.partial) {
    r.partialN = s.partial->first;
    r.partialM = s.partial->second;
  }
  return base::to_ordered_value(r).dump();
}

std::string draft_header_to_json(const DraftRecord& d) {
  return base::to_ordered_value(DraftHeaderReply{d.id, d.conversation_id, d.kind, d.state, d.current_revision}).dump();
}

nlohmann::json draft_item_to_value(const records::DraftItem& item) { return records::draft_term_item_to_json(item); }

}  // namespace linvo::app::agent::draft
