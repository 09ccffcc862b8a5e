/*
 * Turns a stored artifact into a draft with its first revision. One path parses a JSON array of
 * term candidates and makes a new draft on each call; the other converts rule candidates and
 * reuses an OPEN draft of the same conversation, kind and artifact if there is one. Both creators
 * write the draft row, revision 1, the artifact link, the verification rows, the agent event and
 * the receipt event in one transaction, with the commit last. Artifacts are read and converted
 * before that transaction begins, so bad input fails before the first write.
 */
#include "desktop/src/agent/draft_ops/create.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/hashes.hpp"
#include "desktop/src/agent/draft_ops/merge.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"
#include "desktop/src/agent/records/frequency_evidence.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/events.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::app::agent::draft {

namespace {

using json = nlohmann::json;

// A missing key and a value of another type, null included, both give an empty string, so one odd
// field doesn't reject the candidate.
std::string text_or_empty(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string limit_text(std::size_t n) {
  return "DRAFT_LIMIT_EXCEEDED: 条目数 " + std::to_string(n) + " 超上限 " + std::to_string(kDraftItemLimit);
}

// Takes a whole number, a float or an evidence object, and keeps freq equal to the evidence's
// pairCount in each case. A negative integer, a string, null or an object that doesn't parse
// leaves both fields at their defaults.
void read_freq(const json& v, records::DraftItem& d) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    d.freq = v.get<std::uint64_t>();
    d.freqEvidence = records::FrequencyEvidence{};
    d.freqEvidence->pairCount = d.freq;
  } else if (v.is_number_float()) {
    // The fraction is cut toward zero: 3.9 gives 3 and -2.5 gives 0. The limit below rounds to
    // 2^64 as a double; casting a value that large to a 64-bit unsigned integer is undefined in
    // C++, so it is capped before the cast.
    const double x = std::trunc(v.get<double>());
    std::uint64_t n = 0;
    if (x >= 18446744073709551615.0) n = std::numeric_limits<std::uint64_t>::max();
    else if (x > 0) n = static_cast<std::uint64_t>(x);
    d.freq = n;
    d.freqEvidence = records::FrequencyEvidence{};
    d.freqEvidence->pairCount = n;
  } else if (v.is_object()) {
    auto fe = records::frequency_evidence_from_value(v);
    if (fe) {
      d.freq = fe->pairCount;
      d.freqEvidence = *fe;
    }
  }
}

// Sets current_revision to 1 before that revision exists, so the caller must follow with
// draft_revision_write for revision 1 in the same transaction. An empty segment_id is bound as
// none, not as empty text.
base::Result<void> insert_draft(base::SqliteConnection& c, const std::string& id, std::string_view conversation_id,
                                std::string_view segment_id, std::string_view kind, std::string_view artifact) {
  std::optional<std::string> seg;
  if (!segment_id.empty()) seg = std::string(segment_id);
  LINVO_TRY(base::sql::exec(c,
                            "INSERT INTO draft(id,conversation_id,segment_id,kind,state,created_at,current_revision,"
                            "source_artifact_id) VALUES(?1,?2,?3,?4,'OPEN',?5,1,?6)",
                            id, conversation_id, seg, kind, agent_now_unix_ms(), artifact));
  return base::ok_result();
}

// Appends on the caller's connection, so the event is committed or rolled back together with the
// draft it reports.
base::Result<void> created_event(base::SqliteConnection& c, std::string_view conversation_id, const std::string& id) {
  store::AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = "system";
  ev.event_type = "DRAFT_CREATED";
  ev.aggregate_type = "draft";
  ev.aggregate_id = id;
  ev.to_state = "OPEN";
  LINVO_TRY(store::agent_event_append(c, ev));
  return base::ok_result();
}

// The creation receipt's detail; the strict writer writes it, as it always has.
struct CreatedDetail {
  std::uint64_t items = 0;
  std::string sourceArtifactId;
};
// The unnamed pointer carries no data; its type selects this overload. The table is built on the
// first call and shared afterwards, and its strings are the keys of the stored detail.
const base::RecordMembers<CreatedDetail>& record_members(const CreatedDetail*) {
  static const auto members = base::RecordMembers<CreatedDetail>("CreatedDetail")
                                  .required("items", &CreatedDetail::items)
                                  .required("sourceArtifactId", &CreatedDetail::sourceArtifactId)
                                  .build();
  return members;
}

}  // namespace

// An element that isn't an object is read as an empty one and still yields an item.
// `verifications` gets one entry per element, none where there is nothing usable, so index i means
// the same candidate in both lists as long as the caller passes it in empty.
std::vector<records::DraftItem> term_draft_items_from_json(const json& elements,
                                                  std::vector<std::optional<records::RowVerification>>& verifications) {
  std::vector<records::DraftItem> out;
  // Being a named constant, it lets `o` refer to either the element or this object without a copy.
  static const json kEmpty = json::object();
  for (const auto& e : elements) {
    const json& o = e.is_object() ? e : kEmpty;
    records::DraftItem d;
    d.source = text_or_empty(o, "sourceDisplay");
    d.target = text_or_empty(o, "target");
    const auto id = text_or_empty(o, "candidateId");
    // The candidate's own id wins. The fallback is computed from source and target, so both must
    // be filled before this line.
    d.itemKey = id.empty() ? dataset_ingest::term_candidate_id(d.source, d.target) : id;
    if (auto it = o.find("freq"); it != o.end()) read_freq(*it, d);
    if (auto it = o.find("origins"); it != o.end() && it->is_array())
      for (const auto& x : *it)
        if (x.is_string()) d.origins.push_back(x.get<std::string>());
    d.kind = text_or_empty(o, "kind");
    // Only the group falls back to "other"; an empty kind stays empty.
    d.group = d.kind.empty() ? "other" : d.kind;
    // Negative and fractional values leave confidence at its default. The mask keeps the low 8
    // bits: 85 stays 85, 256 becomes 0.
    if (auto it = o.find("confidence"); it != o.end() && (it->is_number_unsigned() ||
                                                          (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      d.confidence = static_cast<std::uint8_t>(it->get<std::uint64_t>() & 0xff);
    d.sampleSrc = text_or_empty(o, "sampleSrc");
    d.sampleTgt = text_or_empty(o, "sampleTgt");
    // New items start undecided, so draft_items_accepted selects none of them until a decision is
    // recorded.
    d.decision = "pending";
    std::optional<records::RowVerification> ver;
    if (auto it = o.find("verification"); it != o.end() && it->is_object()) {
      records::RowVerification v;
      bool ok = true;
      // An absent member becomes an empty string, but one that is present with another type, null
      // included, discards the whole verification. The parameter `out` hides the result list of
      // the same name.
      auto member = [&](const char* k, std::optional<std::string>& out) {
        auto m = it->find(k);
        if (m == it->end()) out = std::string();
        else if (m->is_string()) out = m->get<std::string>();
        else ok = false;
      };
      member("status", v.status);
      member("method", v.method);
      member("toolVersion", v.tool_version);
      member("authority", v.authority);
      if (ok) ver = v;
    }
    verifications.push_back(std::move(ver));
    out.push_back(std::move(d));
  }
  return out;
}

// Gives the new receipt the anchor_seq of the artifact's latest ARTIFACT_INGESTED receipt, the one
// with the highest id, so both share one anchor. Without such a receipt the anchor is 0.
base::Result<void> draft_created_receipt_event(base::SqliteConnection& c, std::string_view conversation_id,
                                               std::string_view draft_id, std::string_view source_artifact_id,
                                               std::uint64_t item_count) {
  LINVO_ASSIGN_OR_RETURN(auto anchor, base::sql::integer(c,
                                                         "SELECT anchor_seq FROM receipt_event WHERE ref_id=?1 AND "
                                                         "kind='ARTIFACT_INGESTED' ORDER BY id DESC LIMIT 1",
                                                         source_artifact_id));
  LINVO_TRY(base::sql::exec(c,
                            "INSERT INTO receipt_event(conversation_id,kind,ref_id,anchor_seq,detail,occurred_at) "
                            "VALUES(?1,'DRAFT_CREATED',?2,?3,?4,?5)",
                            conversation_id, draft_id, anchor.value_or(0),
                            base::to_ordered_value(CreatedDetail{item_count, std::string(source_artifact_id)}).dump(),
                            agent_now_unix_ms()));
  return base::ok_result();
}

// Returns the number of rows written, which can be lower than items.size(): items without v2 data,
// and those with no verification, evidence reference or quote, are passed over. A v2 value that
// doesn't parse stops the loop with an error, so the caller's transaction has to undo the earlier
// rows.
base::Result<std::uint64_t> draft_item_attest_l3(base::SqliteConnection& c, std::string_view draft_id,
                                                 const std::vector<records::DraftItem>& items) {
  std::uint64_t n = 0;
  for (const auto& item : items) {
    if (!item.v2) continue;
    LINVO_ASSIGN_OR_RETURN(auto v, records::draft_item_v2_from_value(*item.v2));
    std::string outcome, result_hash;
    if (v.verification) {
      outcome = v.verification->status;
      // The 0x1f separator keeps neighbouring fields apart: status "ab" with method "c" hashes
      // differently from "a" with "bc". An absent method or tool version counts as empty.
      result_hash = base::sha256_hex(v.verification->status + "\x1f" + v.verification->method.value_or("") + "\x1f" +
                                     v.verification->tool_version.value_or(""));
    } else if (!v.evidence_refs.empty() || !v.quotes.empty()) {
      // An item with references or quotes but no verification is recorded as unsupported. The
      // hashed text has the same three-part form, so it equals that of a verification with status
      // "unsupported" and no method or tool version.
      outcome = "unsupported";
      result_hash = base::sha256_hex("unsupported\x1f\x1f");
    } else {
      continue;
    }
    // Taken from the parsed v2 record, unlike the content_hash in draft_revision_write, which
    // covers the written body text.
    LINVO_ASSIGN_OR_RETURN(auto hash, draft_item_v2_content_hash(v));
    LINVO_TRY(base::sql::exec(c,
                              "INSERT INTO draft_item_verification(draft_id,item_key,item_content_hash,level,outcome,"
                              "result_hash,authority,checked_at)VALUES(?1,?2,?3,'L3',?4,?5,'agent_attested',?6)",
                              draft_id, item.itemKey, hash, outcome, result_hash, agent_now_unix_ms()));
    ++n;
  }
  return n;
}

// Each call makes a new draft, even for an artifact that already has one, and `kind` is stored as
// given. An empty array is accepted and gives a draft with no items.
base::Result<DraftCreateResult> draft_create(const std::filesystem::path& db_path, std::string_view conversation_id,
                                             std::string_view segment_id, std::string_view kind,
                                             std::string_view source_artifact_id) {
  LINVO_ASSIGN_OR_RETURN(auto art, store::artifact_load(db_path, conversation_id, source_artifact_id));
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(art));
  json doc;
  // The JSON library reports bad input by throwing; the catch turns that into an error result like
  // the other failures here.
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return base::Error{std::string(e.what())};
  }
  // A loop over a JSON object visits its member values, so without this test an object's members
  // would be read as candidates.
  if (!doc.is_array()) return base::Error{"invalid type: expected a JSON array of candidates"};
  std::vector<std::optional<records::RowVerification>> verifications;
  auto items = term_draft_items_from_json(doc, verifications);
  // Exactly 5000 items pass and 5001 are refused, before a connection is opened.
  if (items.size() > kDraftItemLimit) return base::Error{limit_text(items.size())};

  // `c` refers into `conn`, and `tx` is declared after it, so the transaction object is destroyed
  // while the connection is still alive.
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  const std::string id = base::random_hex(16);
  // The draft row must exist before the revision is written, since draft_revision_write ends by
  // updating that row.
  LINVO_TRY(insert_draft(c, id, conversation_id, segment_id, kind, source_artifact_id));
  LINVO_TRY(draft_revision_write(c, id, 1, "system", "system_create", items));
  LINVO_TRY(base::sql::exec(c, "INSERT INTO draft_artifact_input(draft_id,artifact_id,added_at) VALUES(?1,?2,?3)", id,
                            source_artifact_id, agent_now_unix_ms()));
  // Relies on `verifications` having the same length and order as `items`. The hash ties the
  // verification to the item's source, target and note; the parser above sets no note, so its
  // default goes in.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (verifications[i])
      LINVO_TRY(store::item_verification_attest(
          c, id, items[i].itemKey, store::draft_item_v1_content_hash(items[i].source, items[i].target, items[i].note),
          *verifications[i]));
  LINVO_TRY(created_event(c, conversation_id, id));
  LINVO_TRY(draft_created_receipt_event(c, conversation_id, id, source_artifact_id, items.size()));
  LINVO_TRY(tx.commit());
  return DraftCreateResult{id, std::string(conversation_id), std::string(kind), "OPEN", 1, items.size()};
}

// Goes beyond a check: on success it creates or reuses a draft of kind "rules". The artifact's
// kind is tested before its bytes are read and verified.
base::Result<DraftCreateResult> draft_rules_source_check(const std::filesystem::path& db_path,
                                                         std::string_view conversation_id,
                                                         std::string_view segment_id,
                                                         std::string_view source_artifact_id) {
  LINVO_ASSIGN_OR_RETURN(auto art, store::artifact_load(db_path, conversation_id, source_artifact_id));
  // Tested ahead of the general kind check so that a legacy kind gets its own message.
  if (legacy_artifact_kind(art.kind)) return base::Error{legacy_artifact_kind_text(art.kind)};
  if (art.kind != "rule_candidates")
    return base::Error{"WRONG_ARTIFACT_KIND: rules 草稿需要 rule_candidates,得到 " + art.kind};
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(art));
  auto payload = records::rule_candidates_payload_from_json(bytes);
  if (!payload) return base::Error{"PAYLOAD_INVALID: rule_candidates 封存 payload 解析失败:" + payload.error()};
  std::vector<records::DraftItem> items;
  for (const auto& row : payload->rows) {
    // The payload's single scope_key is applied to each row, and one row that can't be converted
    // fails the whole call.
    LINVO_ASSIGN_OR_RETURN(auto d, rule_candidate_to_draft_item(row, payload->meta.scope_key));
    items.push_back(std::move(d));
  }
  // Unlike draft_create, an empty result is refused here and leaves no draft behind.
  if (items.empty()) return base::Error{"EMPTY_RULES: 蒸馏未产出可入库规则"};
  return draft_create_or_reuse_rules(db_path, conversation_id, segment_id, "rules", source_artifact_id, items);
}

// Looking for a draft and inserting one share a transaction, so the decision and the write belong
// together. A repeated call for the same artifact returns the existing draft while it is OPEN;
// after it leaves that state, the next call creates another. On reuse `items` is checked for size
// and otherwise ignored.
base::Result<DraftCreateResult> draft_create_or_reuse_rules(const std::filesystem::path& db_path,
                                                            std::string_view conversation_id,
                                                            std::string_view segment_id, std::string_view kind,
                                                            std::string_view source_artifact_id,
                                                            const std::vector<records::DraftItem>& items) {
  if (items.size() > kDraftItemLimit) return base::Error{limit_text(items.size())};
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  std::string found_id;
  std::int64_t found_rev = 0;
  // Oldest first with the id as tie-break, so repeated calls settle on the same draft if several
  // match.
  LINVO_ASSIGN_OR_RETURN(bool found,
                         base::sql::first(c,
                                          "SELECT id, current_revision FROM draft WHERE conversation_id=?1 AND "
                                          "kind=?2 AND source_artifact_id=?3 AND state='OPEN' ORDER BY created_at ASC, "
                                          "id ASC LIMIT 1",
                                          [&](base::SqliteStatement& st) -> base::Result<void> {
                                            LINVO_ASSIGN_OR_RETURN(found_id, st.get_text(0));
                                            LINVO_ASSIGN_OR_RETURN(found_rev, st.get_int64(1));
                                            return base::ok_result();
                                          },
                                          conversation_id, kind, source_artifact_id));
  if (found) {
    // Counts the stored rows because the draft may have been revised since creation: one at
    // revision 3 with 8 items reports 3 and 8 even if `items` holds 10. The revision filter
    // matters, as each revision has its own full set of rows.
    LINVO_ASSIGN_OR_RETURN(auto count, base::sql::integer(c,
                                                          "SELECT COUNT(*) FROM draft_item WHERE draft_id=?1 AND "
                                                          "revision=?2",
                                                          found_id, found_rev));
    // Only reads have run so far, so the rollback just ends the transaction and loses nothing.
    LINVO_TRY(tx.rollback());
    return DraftCreateResult{found_id, std::string(conversation_id), std::string(kind), "OPEN", found_rev,
                             static_cast<std::uint64_t>(count.value_or(0))};
  }
  const std::string id = base::random_hex(16);
  LINVO_TRY(insert_draft(c, id, conversation_id, segment_id, kind, source_artifact_id));
  LINVO_TRY(draft_revision_write(c, id, 1, "system", "system_create", items));
  LINVO_TRY(base::sql::exec(c, "INSERT INTO draft_artifact_input(draft_id,artifact_id,added_at) VALUES(?1,?2,?3)", id,
                            source_artifact_id, agent_now_unix_ms()));
  // Rule items carry their verification inside the v2 data, so no parallel list is needed here;
  // the returned count is not used.
  LINVO_TRY(draft_item_attest_l3(c, id, items));
  LINVO_TRY(created_event(c, conversation_id, id));
  LINVO_TRY(draft_created_receipt_event(c, conversation_id, id, source_artifact_id, items.size()));
  LINVO_TRY(tx.commit());
  return DraftCreateResult{id, std::string(conversation_id), std::string(kind), "OPEN", 1, items.size()};
}

}  // namespace linvo::app::agent::draft
