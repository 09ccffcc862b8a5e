/*
 * Holds the rules that tie a sealed artifact to its inputs and to the artifact it replaces. One
 * function hashes payload, handles and origin map into an input-set hash, and the snapshot check
 * compares that hash with stored rows to tell a repeat from a replacement or a conflict. A
 * separate pure function grades a reported verification summary against the real row count and
 * content hash. The last one moves the open drafts of a replaced artifact to SUPERSEDED in a
 * transaction of its own, on its own connection.
 */
#include "desktop/src/agent/dataset_ingest/provenance.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/store/events.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

// Appends eight bytes, lowest first, whatever the byte order of the machine, so the hash is the
// same everywhere: 258 becomes 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

constexpr std::string_view kFamilyMissing =
    "INGEST_SUPERSEDES_INVALID: correction_pairs 的替代仅限同 payload 家族的快照修正(R10-P1-2 "
    "同族约束);内容变更请直接新箱入境";
constexpr std::string_view kConflict =
    "INGEST_INPUT_SET_CONFLICT: 同 payload 已有不同输入快照(handles/origin_map 不同)的封存箱;若确需替代请显式携带 "
    "supersedes_artifact_id 指向旧箱";

// A JSON number that holds a non-negative integer (3.0 does not count).
std::optional<std::uint64_t> count_of(const nlohmann::json& obj, std::string_view key) {
  // The integer test is true for signed and unsigned values alike, so the unsigned case is taken
  // first; a value above the signed range would not survive the signed read below.
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::string> string_of(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Two calls get the same hash when payload, set of handles and set of origin entries agree, in
// whatever order the lists arrive. Only the origin map can make it fail: by a repeated line number
// or a malformed segment hash.
base::Result<std::string> input_set_hash_compute(std::string_view payload, const std::vector<std::string>& handles,
                                                 const std::vector<OriginMapEntry>& entries) {
  // The tag and its zero byte are part of the hashed bytes. Changing them, or the order of the
  // fields below, changes every result, and hashes already stored would stop matching.
  std::string f("iis1", 4);
  f.push_back('\0');
  // Each variable-length part is preceded by its length, so bytes cannot move between neighbours
  // unnoticed: "ab" then "c" hashes differently from "a" then "bc".
  put_u64(f, payload.size());
  f += payload;
  std::vector<std::string> hs = handles;
  std::sort(hs.begin(), hs.end());
  // Removing repeats relies on the sort before it. Handles b, a, b become a, b and are counted as
  // 2.
  hs.erase(std::unique(hs.begin(), hs.end()), hs.end());
  put_u64(f, hs.size());
  for (const auto& h : hs) {
    put_u64(f, h.size());
    f += h;
  }
  std::vector<OriginMapEntry> es = entries;
  // Sorting by line also brings equal line numbers next to each other, which the neighbour
  // comparison below needs to find duplicates.
  std::stable_sort(es.begin(), es.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
  for (std::size_t i = 1; i < es.size(); ++i)
    if (es[i].line == es[i - 1].line) return base::Error{"ORIGIN_MAP_INVALID:duplicate_line"};
  put_u64(f, es.size());
  for (const auto& e : es) {
    if (!hex64(e.segment_hash)) return base::Error{"ORIGIN_MAP_INVALID:segment_hash"};
    put_u64(f, e.line);
    put_u64(f, e.raw_byte_start);
    put_u64(f, e.raw_byte_end);
    put_u64(f, e.source_file_handle.size());
    f += e.source_file_handle;
    // Goes in without a length because the 64 digits checked above always stand for 32 bytes.
    f += *base::from_hex(e.segment_hash);
  }
  return base::sha256_hex(f);
}

// An artifact id means the same ingest is already sealed and can be answered with it; an empty
// optional means a new artifact may be sealed; an error means the request clashes with the family,
// the stored correction_pairs rows of this intake with the same normalized content hash. It only
// reads.
base::Result<std::optional<std::string>> correction_pairs_snapshot_check(
    base::SqliteConnection& conn, std::string_view intake_id, std::string_view normalized_content_hash,
    std::string_view payload, std::string_view input_set_hash,
    const std::optional<std::string>& supersedes_artifact_id) {
  struct Member {
    std::string id;
    std::optional<std::string> iis, supersedes;
  };
  std::vector<Member> family;
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT artifact_id, ingest_input_set_hash, supersedes_artifact_id FROM artifact_provenance "
      "WHERE intake_id = ?1 AND kind = 'correction_pairs' AND normalized_content_hash = ?2 "
      "ORDER BY created_at, artifact_id",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        Member m;
        LINVO_ASSIGN_OR_RETURN(m.id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(m.iis, st.get_optional_text(1));
        LINVO_ASSIGN_OR_RETURN(m.supersedes, st.get_optional_text(2));
        family.push_back(std::move(m));
        return {};
      },
      intake_id, normalized_content_hash));
  // With no family there is nothing to replace, so naming a superseded artifact is an error and
  // leaving it out is a plain first ingest.
  if (family.empty()) {
    if (supersedes_artifact_id) return base::Error{std::string(kFamilyMissing)};
    return std::optional<std::string>();
  }
  for (const auto& m : family) {
    std::string iis;
    if (m.iis) {
      iis = *m.iis;
    } else {
      // A row from before the column: its input set is its payload and its pinned handles.
      std::vector<std::string> handles;
      LINVO_TRY(base::sql::each(
          conn, "SELECT handle FROM artifact_staged_input WHERE artifact_id = ?1 ORDER BY handle",
          [&](base::SqliteStatement& st) -> base::Result<void> {
            LINVO_ASSIGN_OR_RETURN(auto h, st.get_text(0));
            handles.push_back(std::move(h));
            return {};
          },
          m.id));
      // The origin map is passed as empty, so such a row can match only an ingest whose own hash
      // was computed without origin entries.
      LINVO_ASSIGN_OR_RETURN(iis, input_set_hash_compute(payload, handles, {}));
    }
    if (iis != input_set_hash) continue;
    // Two absent values count as equal. A repeat must therefore name the same superseded artifact
    // as the stored row, or leave it out if the row has none.
    if (m.supersedes == supersedes_artifact_id) return std::optional<std::string>(m.id);
    return base::Error{"SUPERSEDES_MISMATCH: 同快照既有 artifact " + m.id + " 的 supersedes 记录与本次参数不一致"};
  }
  // Reaching this point means the family exists but no member has this input set, so the caller
  // must say which member is being replaced.
  if (!supersedes_artifact_id) return base::Error{std::string(kConflict)};
  const bool in_family =
      std::any_of(family.begin(), family.end(), [&](const Member& m) { return m.id == *supersedes_artifact_id; });
  if (!in_family)
    return base::Error{"INGEST_INPUT_SET_CONFLICT: supersedes_artifact_id " + *supersedes_artifact_id +
                       " 不是本 payload 家族的封存箱(被撞旧箱才可被替代)"};
  // Keeps replacement a straight chain. If B already supersedes A, naming A again fails, while
  // naming B passes as long as nothing supersedes B.
  LINVO_ASSIGN_OR_RETURN(auto st, base::sql::prepare(conn,
                                                     "SELECT COUNT(*) FROM artifact_provenance "
                                                     "WHERE supersedes_artifact_id = ?1",
                                                     *supersedes_artifact_id));
  LINVO_TRY(st.step());
  LINVO_ASSIGN_OR_RETURN(auto successors, st.get_int64(0));
  if (successors == 0) return std::optional<std::string>();
  return base::Error{"SUPERSEDES_NOT_LEAF: artifact " + *supersedes_artifact_id +
                     " 已被替代(线性替代族仅当前叶子可再被替代)"};
}

// A summary is accepted only if its three counts add up to row_count and its hash equals
// content_hash. The not_applicable flag wins even when a summary was supplied.
VerificationOutcome verification_summary_evaluate(const std::optional<nlohmann::json>& summary, bool not_applicable,
                                                  std::uint64_t row_count, std::string_view content_hash,
                                                  std::string_view first_count_key) {
  if (not_applicable) return {"not_applicable", std::nullopt, std::nullopt, std::nullopt};
  if (!summary) return {"not_reported", std::nullopt, std::nullopt, "VERIFICATION_NOT_REPORTED"};
  std::optional<std::uint64_t> a, b, c;
  std::optional<std::string> hash, method, status;
  // A summary that is not an object leaves every value empty and so ends as a mismatch, not as
  // unreported.
  if (summary->is_object()) {
    a = count_of(*summary, first_count_key);
    b = count_of(*summary, "partial");
    c = count_of(*summary, "unsupported");
    hash = string_of(*summary, "candidateContentHash");
    method = string_of(*summary, "method");
    status = string_of(*summary, "status");
  }
  // The sum is compared without wrapping: three huge counts never add up to a small row count.
  const bool counts_match = a && b && c && *a <= row_count && *b <= row_count - *a && *c == row_count - *a - *b;
  // With 10 rows, counts 7, 2 and 1 pass: 7 <= 10, 2 <= 3, 1 == 1. Counts 8, 3 and 0 stop at 3 <=
  // 2. The reported status matters only when it is "partial"; any other or missing one gives
  // "completed".
  if (counts_match && hash && *hash == content_hash)
    return {status == std::optional<std::string>("partial") ? "partial" : "completed", hash, method, std::nullopt};
  // The reported hash and method are still returned, so the mismatch can be recorded with what was
  // claimed.
  return {"summary_mismatch", hash, method, "VERIFICATION_SUMMARY_MISMATCH"};
}

// State change, event and receipt of every affected draft are committed together; an error on any
// draft returns before the commit. Finding no open draft is not an error and gives 0.
base::Result<std::uint64_t> open_drafts_supersede(const std::filesystem::path& db_path,
                                                  std::string_view conversation_id, std::string_view superseded_id,
                                                  std::string_view new_id, std::int64_t anchor_seq) {
  LINVO_ASSIGN_OR_RETURN(auto db, agent_db_connect(db_path));
  auto& conn = db.sql();
  // Immediate mode takes the write lock before the select, so no other writer can change a draft
  // between the select and its update.
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn, base::SqliteTxMode::immediate));
  std::vector<std::string> ids;
  // The ids are collected first so that the select is finished before its rows are updated. A
  // draft that has the artifact both as source and as input is listed once, since both tests apply
  // to the same draft row.
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT id FROM draft WHERE conversation_id = ?1 AND state = 'OPEN' AND (source_artifact_id = ?2 "
      "OR id IN (SELECT draft_id FROM draft_artifact_input WHERE artifact_id = ?2)) ORDER BY id",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto id, st.get_text(0));
        ids.push_back(std::move(id));
        return {};
      },
      conversation_id, superseded_id));
  for (const auto& id : ids) {
    LINVO_ASSIGN_OR_RETURN(auto changed,
                           base::sql::exec(conn, "UPDATE draft SET state = 'SUPERSEDED' WHERE id = ?1 AND state = 'OPEN'",
                                           id));
    // No event or receipt is written unless this update itself moved the draft out of OPEN.
    if (changed != 1) continue;
    store::AgentEventRecord ev;
    ev.conversation_id = std::string(conversation_id);
    ev.actor = "system";
    ev.event_type = "DRAFT_SUPERSEDED";
    ev.aggregate_type = "draft";
    ev.aggregate_id = id;
    ev.from_state = "OPEN";
    ev.to_state = "SUPERSEDED";
    LINVO_TRY(store::agent_event_append(conn, ev));
    const nlohmann::json detail = {
        {"newArtifact", std::string(new_id)}, {"oldArtifact", std::string(superseded_id)}, {"oldDraft", id}};
    LINVO_TRY(base::sql::exec(conn,
                              "INSERT INTO receipt_event (conversation_id, kind, ref_id, anchor_seq, detail, occurred_at) "
                              "VALUES (?1, 'DRAFT_SUPERSEDED', ?2, ?3, ?4, ?5)",
                              conversation_id, id, anchor_seq, detail.dump(), agent_now_unix_ms()));
  }
  LINVO_TRY(tx.commit());
  return static_cast<std::uint64_t>(ids.size());
}

}  // namespace linvo::app::agent::dataset_ingest
