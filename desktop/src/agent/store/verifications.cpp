/*
 * Checks and stores verification results for draft items and turns the stored rows into badges and
 * reasons. Rows are tied to one version of an item through its content hash, so an edited item no
 * longer matches its old rows and falls back to the weaker check by key along its supersession
 * chain. The single lookup and the list reader share the same flag and badge rules, the list
 * reader doing the work from one query. The reason of a result travels inside the result_hash
 * column, written by the recorder and split off again by the results reader.
 */
#include "desktop/src/agent/store/verifications.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/hashes.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent::store {
namespace {

constexpr std::string_view kInvalid = "VERIFICATION_WRITE_INVALID: ";
// Control characters used as separators: kUnit between fields, kRecord between evidence keys. They
// enter the hashed texts, so changing one makes new hashes differ from those already stored.
constexpr char kUnit = '\x1f';
constexpr char kRecord = '\x1e';

base::Error invalid(std::string detail) { return base::Error{std::string(kInvalid) + detail}; }

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The readers find an item's rows by this hash, while the writers store whatever hash the caller
// passes. Both must be computed the same way, or the rows are not found.
base::Result<std::string> item_content_hash(const records::DraftItem& item) {
  if (item.v2) return draft::draft_item_v2_content_hash(*item.v2);
  return draft_item_v1_content_hash(item.source, item.target, item.note);
}

// The separator keeps the halves apart: without it ("a", "bc") and ("ab", "c") would share one
// key.
std::string pair_key(std::string_view a, std::string_view b) {
  std::string k(a);
  k += kUnit;
  k += b;
  return k;
}

}  // namespace

std::string verification_badge_text(VerificationBadge b) {
  switch (b) {
    case VerificationBadge::Supported: return "\"supported\"";
    case VerificationBadge::Unsupported: return "\"unsupported\"";
    case VerificationBadge::Attested: return "\"attested\"";
    case VerificationBadge::Recheck: return "\"recheck\"";
    case VerificationBadge::None: return "\"none\"";
  }
  return "\"none\"";
}

std::string draft_item_v1_content_hash(std::string_view source, std::string_view target, std::string_view note) {
  std::string text(source);
  text += kUnit;
  text += target;
  text += kUnit;
  text += note;
  return base::sha256_hex(text);
}

// Gives one key per entry, in input order. An absent optional leaves its field empty but keeps its
// separator, so the later fields hold their places: artifact "a1" at pos 3 with nothing else
// becomes "a1", "3" and three empty fields.
std::vector<std::string> verification_evidence_keys_build(const std::vector<VerificationEvidence>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string k = e.corpus_artifact_id;
    k += kUnit;
    k += std::to_string(e.pos);
    k += kUnit;
    k += e.handle.value_or("");
    k += kUnit;
    if (e.raw_byte_offset) k += std::to_string(*e.raw_byte_offset);
    k += kUnit;
    k += e.segment_hash.value_or("");
    out.push_back(std::move(k));
  }
  return out;
}

// All checks come before the first insert, so a rejected record writes nothing. A failed evidence
// insert is different: the verification row is already there by then, and the caller has to roll
// its transaction back.
base::Result<std::int64_t> item_verification_record(base::SqliteConnection& conn, const DraftItemVerification& v) {
  if (!one_of(v.level, {"L1", "L2", "L3"})) return invalid("未知 level " + v.level);
  if (!one_of(v.outcome, {"supported", "partial", "unsupported", "located_canonical"}))
    return invalid("未知 outcome " + v.outcome);
  if (!one_of(v.authority, {"linvo_computed", "agent_attested"})) return invalid("未知 authority " + v.authority);
  if (v.reason && !one_of(*v.reason, {"RAW_SEGMENT_NOT_FOUND", "ORIGINAL_TEXT_UNAVAILABLE"}))
    return invalid("未知 reason " + *v.reason);
  // A supported outcome is accepted only for L1 computed by linvo. Agent attestations do not pass
  // through here; they have a writer of their own and cannot earn the Supported badge.
  if (v.outcome == "supported" && (v.level != "L1" || v.authority != "linvo_computed"))
    return invalid("supported 仅 L1+linvo_computed 可写(§5.6 绿牌上限)");
  if (v.outcome == "located_canonical" && v.level == "L1")
    return invalid("located_canonical 不属 L1 词汇(§5.6 状态载体)");
  // Sorting and dropping exact duplicates makes the result hash independent of the order in which
  // the caller gathered the evidence.
  auto entries = v.evidence;
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  // The sort order starts with artifact id and pos, so entries sharing both are neighbours and one
  // pass finds them. Two identical ("a", 1) entries were merged above; two that differ in handle,
  // offset or segment hash are still both here and are rejected.
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].corpus_artifact_id == entries[i - 1].corpus_artifact_id && entries[i].pos == entries[i - 1].pos)
      return invalid("证据键 (" + entries[i].corpus_artifact_id + "," + std::to_string(entries[i].pos) +
                     ") 重复且层字段互斥");
  for (const auto& e : entries) {
    if (e.corpus_artifact_id.empty()) return invalid("corpus_artifact_id 为空");
    if (e.segment_hash && !lower_hex64(*e.segment_hash)) return invalid("segment_hash 非 64 位小写 hex");
  }
  // One incomplete entry is enough to refuse the outcome. The test is for presence, so a
  // raw_byte_offset of 0 counts as given.
  if (v.outcome == "supported") {
    if (entries.empty()) return invalid("supported 需非空证据集合(聚合量词)");
    for (const auto& e : entries)
      if (!e.handle || !e.raw_byte_offset || !e.segment_hash)
        return invalid("supported 证据 (" + e.corpus_artifact_id + "," + std::to_string(e.pos) +
                       ") 缺 handle/offset/段哈希(缺一恒非绿)");
  }
  const auto keys = verification_evidence_keys_build(entries);
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) joined += kRecord;
    joined += keys[i];
  }
  // The hash covers level, outcome, authority, reason and evidence, but not the draft, the item or
  // the time, so the same result on two items hashes alike.
  std::string canonical = v.level + kUnit + v.outcome + kUnit + v.authority + kUnit + v.reason.value_or("") + kUnit + joined;
  std::string result_hash = base::sha256_hex(canonical);
  // The reason is also appended in plain text, as hash, kUnit, reason. item_verification_results
  // cuts at the first kUnit, which works because a hex digest never contains one.
  if (v.reason) result_hash += kUnit + *v.reason;
  LINVO_TRY(base::sql::exec(conn,
                      "INSERT INTO draft_item_verification (draft_id, item_key, item_content_hash, level, outcome, "
                      "result_hash, authority, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      v.draft_id, v.item_key, v.item_content_hash, v.level, v.outcome, result_hash, v.authority,
                      agent_now_unix_ms()));
  // Must be read before the evidence inserts, as each of those can change the connection's last
  // row id.
  const std::int64_t id = conn.last_insert_rowid();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // An absent offset stays absent in the row instead of turning into 0, which is a valid offset.
    std::optional<std::int64_t> offset;
    if (e.raw_byte_offset) offset = static_cast<std::int64_t>(*e.raw_byte_offset);
    LINVO_TRY(base::sql::exec(conn,
                        "INSERT INTO draft_item_verification_evidence (verification_id, seq, corpus_artifact_id, pos, "
                        "handle, raw_byte_offset, segment_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        id, static_cast<std::int64_t>(i), e.corpus_artifact_id, static_cast<std::int64_t>(e.pos),
                        e.handle, offset, e.segment_hash));
  }
  return id;
}

// Stores an agent's own claim, without evidence rows. A missing or unknown status is recorded as
// "unsupported", while the hash keeps the status as given. The result_hash has no reason part, so
// the results reader passes over the row.
base::Result<void> item_verification_attest(base::SqliteConnection& conn, std::string_view draft_id,
                                            std::string_view item_key, std::string_view item_content_hash,
                                            const records::RowVerification& block) {
  const std::string status = block.status.value_or("");
  const std::string outcome = status == "supported" ? "supported" : status == "partial" ? "partial" : "unsupported";
  const std::string hashed = status + kUnit + block.method.value_or("") + kUnit + block.tool_version.value_or("");
  LINVO_TRY(base::sql::exec(conn,
                      "INSERT INTO draft_item_verification (draft_id, item_key, item_content_hash, level, outcome, "
                      "result_hash, authority, checked_at) VALUES (?1, ?2, ?3, 'attested', ?4, ?5, 'agent_attested', ?6)",
                      draft_id, item_key, item_content_hash, outcome, base::sha256_hex(hashed), agent_now_unix_ms()));
  return base::ok_result();
}

// The map holds views of the keys and pointers to the optionals inside the list, so changing or
// reallocating the list breaks the index just as destroying it does.
SupersessionIndex::SupersessionIndex(const std::vector<records::DraftItem>& items) {
  next_.reserve(items.size());
  // The first item of a key speaks for it, as a key seen again later is not taken.
  for (const auto& i : items) next_.emplace(i.itemKey, &i.supersedesCandidateId);
}

// Follows the links until a key repeats, supersedes nothing, or names a key outside the list. With
// A superseding B and B superseding A, the chain of A is A, B. An item that is not in the list
// yields only its own key.
std::vector<std::string> SupersessionIndex::chain(const records::DraftItem& item) const {
  std::vector<std::string> chain;
  std::unordered_set<std::string_view> seen;
  std::string_view k = item.itemKey;
  for (;;) {
    if (!seen.insert(k).second) break;
    chain.emplace_back(k);
    auto it = next_.find(k);
    if (it == next_.end() || !*it->second) break;
    const std::string& sup = **it->second;
    // A superseded key that is not in the list ends the chain and is left out of it.
    if (!next_.count(sup)) break;
    k = sup;
  }
  return chain;
}

// Builds a fresh index on every call; for many items of one list, build a SupersessionIndex once
// and call chain() on it.
std::vector<std::string> item_supersession_chain(const std::vector<records::DraftItem>& items, const records::DraftItem& item) {
  return SupersessionIndex(items).chain(item);
}

namespace {

// What the rows of one item version add up to. Flags are only ever set, so the order in which rows
// are read does not matter.
struct Flags {
  bool computed = false, supported = false, supported_l1 = false;
};

// Expects at least one row to have been seen: no computed row then means that only attestations
// exist. A v2 item needs support at L1, other items at any level. One supporting row is enough,
// even beside computed rows with another outcome.
VerificationBadge badge_of(const Flags& f, bool has_v2) {
  if (!f.computed) return VerificationBadge::Attested;
  return (has_v2 ? f.supported_l1 : f.supported) ? VerificationBadge::Supported : VerificationBadge::Unsupported;
}

void note_row(Flags& f, std::string_view authority, std::string_view outcome, std::string_view level) {
  if (authority != "linvo_computed") return;
  f.computed = true;
  if (outcome == "supported") {
    f.supported = true;
    if (level == "L1") f.supported_l1 = true;
  }
}

}  // namespace

// Rows of the exact version decide the badge. Only when there are none is the chain searched for
// rows of any version, which gives Recheck. As a chain from item_supersession_chain starts with
// the item's own key, an item edited after its check shows Recheck, not None.
base::Result<VerificationBadge> item_verification_lookup(base::SqliteConnection& conn, std::string_view draft_id,
                                                         const records::DraftItem& item, const std::vector<std::string>& chain) {
  LINVO_ASSIGN_OR_RETURN(auto hash, item_content_hash(item));
  Flags f;
  // Kept apart from Flags::computed, because an attested row sets this one but not that one.
  bool any = false;
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT authority, outcome, level FROM draft_item_verification WHERE draft_id = ?1 AND item_key = ?2 AND "
      "item_content_hash = ?3",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        any = true;
        note_row(f, st.column_text(0), st.column_text(1), st.column_text(2));
        return base::ok_result();
      },
      draft_id, item.itemKey, hash));
  if (any) return badge_of(f, item.v2.has_value());
  for (const auto& key : chain) {
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::integer(conn, "SELECT COUNT(*) FROM draft_item_verification WHERE "
                                                      "draft_id = ?1 AND item_key = ?2",
                                                draft_id, key));
    if (n.value_or(0) > 0) return VerificationBadge::Recheck;
  }
  return VerificationBadge::None;
}

// Returns one badge per item, in the order of the items. A content hash that cannot be computed
// fails the whole call.
base::Result<std::vector<VerificationBadge>> item_verification_list(base::SqliteConnection& conn,
                                                                    std::string_view draft_id,
                                                                    const std::vector<records::DraftItem>& items) {
  std::unordered_map<std::string, Flags> versions;
  std::unordered_set<std::string> keys;
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT item_key, item_content_hash, authority, outcome, level FROM draft_item_verification WHERE draft_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        const std::string key = st.column_text(0);
        // operator[] creates the version's entry even for an attested row that sets no flag, so
        // finding an entry below means that the version has rows.
        note_row(versions[pair_key(key, st.column_text(1))], st.column_text(2), st.column_text(3), st.column_text(4));
        keys.insert(key);
        return base::ok_result();
      },
      draft_id));
  std::vector<VerificationBadge> out;
  // One index of the list for all its items: built again for each item, a draft of 5,000 terms
  // took seconds to show.
  const SupersessionIndex index(items);
  for (const auto& item : items) {
    LINVO_ASSIGN_OR_RETURN(auto hash, item_content_hash(item));
    auto it = versions.find(pair_key(item.itemKey, hash));
    if (it != versions.end()) {
      out.push_back(badge_of(it->second, item.v2.has_value()));
      continue;
    }
    bool recheck = false;
    if (!keys.empty())
      for (const auto& k : index.chain(item))
        if (keys.count(k)) recheck = true;
    out.push_back(recheck ? VerificationBadge::Recheck : VerificationBadge::None);
  }
  return out;
}

// Returns one optional reason per item, in item order, for the item's current version only.
base::Result<std::vector<std::optional<std::string>>> item_verification_results(base::SqliteConnection& conn,
                                                                                std::string_view draft_id,
                                                                                const std::vector<records::DraftItem>& items) {
  std::unordered_map<std::string, std::pair<std::int64_t, std::string>> reasons;
  LINVO_TRY(base::sql::each(
      conn, "SELECT item_key, item_content_hash, id, result_hash FROM draft_item_verification WHERE draft_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        const std::string result = st.column_text(3);
        const auto sep = result.find(kUnit);
        if (sep == std::string::npos) return base::ok_result();
        const std::int64_t id = st.column_int64(2);
        auto& slot = reasons[pair_key(st.column_text(0), st.column_text(1))];
        // The query sets no order, so ids are compared: of reasons in rows 4 and 7, that of row 7
        // stays. An empty string marks a slot just created. Rows without a reason were skipped
        // above and do not displace an older reason.
        if (slot.second.empty() || id > slot.first) slot = {id, result.substr(sep + 1)};
        return base::ok_result();
      },
      draft_id));
  std::vector<std::optional<std::string>> out;
  for (const auto& item : items) {
    LINVO_ASSIGN_OR_RETURN(auto hash, item_content_hash(item));
    auto it = reasons.find(pair_key(item.itemKey, hash));
    out.push_back(it == reasons.end() ? std::nullopt : std::optional<std::string>(it->second.second));
  }
  return out;
}

}  // namespace linvo::app::agent::store
