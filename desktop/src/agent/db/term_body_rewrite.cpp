/*
 * Rewrites the items of one draft revision in three stages: read the stored bodies in index order,
 * group them by a key computed from source and target, then replace the revision's rows with the
 * merged or kept bodies. The first write comes only after each body has been read and parsed, so a
 * purged or absent body ends the run with the revision unchanged. Once the old rows are deleted, a
 * failing insert leaves the revision half written, and only the caller's rollback restores it.
 */
#include "desktop/src/agent/db/term_body_rewrite.hpp"

#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "engine/src/termmine.hpp"

namespace linvo::app::agent {

using nlohmann::json;

// The separators keep the fields apart: without them the pairs "ab"/"c" and "a"/"bc" would hash
// the same text. Stored items are matched by this digest, so a change to either normalisation or
// to the layout gives the same pair a different key.
std::string term_item_key_v1(std::string_view source, std::string_view target) {
  std::string data = "v1";
  // Added as a character, because appending the literal "\0" as a C string would add nothing.
  data.push_back('\0');
  data.append(engine::normalize_term_key(source));
  data.push_back('\0');
  data.append(base::unicode_nfc(base::collapse_whitespace(target)));
  return base::sha256_hex(data);
}

namespace {

struct ReadItem {
  std::int64_t index = 0;
  json body;
};

// The view points into the body and is valid only while that member stays unchanged. A non-object
// body, an absent member and a non-string member all read as empty, so items that lack both source
// and target share one key.
std::string_view string_member(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool is_superseded(const json& body) { return string_member(body, "lifecycle") == "superseded"; }

bool has_text(const json& v) {
  return v.is_string() && !base::unicode_trim(v.get_ref<const std::string&>()).empty();
}

// A non-negative integer value, or nullopt.
std::optional<std::uint64_t> non_negative(const json& v) {
  // The unsigned test has to come first: nlohmann also reports unsigned values as integers, and
  // one above the int64 range would turn negative in the signed branch.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// Compares with the room left instead of adding first, since an unsigned sum would wrap. With sum
// three below the maximum and v = 5, 5 > 3 holds and the result is the maximum.
void add_saturating(std::uint64_t& sum, std::uint64_t v) {
  sum = v > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                            : sum + v;
}

// A free-text member keeps the base's value unless that is blank; then the first item with a
// non-blank value gives it, untrimmed.
void merge_text(json& merged, const std::vector<const ReadItem*>& group, const char* key) {
  auto own = merged.find(key);
  if (own != merged.end() && has_text(*own)) return;
  // The base is itself the first item here and is passed over again because its value is blank. If
  // all values are blank, the base's member stays as it was, present or not.
  for (const ReadItem* item : group) {
    auto it = item->body.find(key);
    if (it != item->body.end() && has_text(*it)) {
      merged[key] = *it;
      return;
    }
  }
}

// The set removes duplicates and sorts, so ["b","a"] and ["b"] become ["a","b"] whatever the item
// order. Entries that are not strings are left out, and with no string at all the base's member is
// untouched.
void merge_origins(json& merged, const std::vector<const ReadItem*>& group) {
  std::set<std::string> origins;
  for (const ReadItem* item : group) {
    auto it = item->body.find("origins");
    if (it == item->body.end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      if (e.is_string()) origins.insert(e.get<std::string>());
    }
  }
  if (origins.empty()) return;
  json a = json::array();
  for (const auto& o : origins) a.push_back(o);
  merged["origins"] = std::move(a);
}

// Sums the two stored forms of freq, a bare number counting as pairCount. One object in the group
// is enough to make the result an object: 3 and {pairCount 2, sourceHits 5} give pairCount 5,
// sourceHits 5 and zero for the other two, while 3 and 4 give plain 7. A negative or fractional
// count adds 0 but still marks freq as seen.
void merge_freq(json& merged, const std::vector<const ReadItem*>& group) {
  std::uint64_t pair = 0, source = 0, target = 0, aligned = 0;
  bool any = false, any_object = false;
  for (const ReadItem* item : group) {
    auto it = item->body.find("freq");
    if (it == item->body.end()) continue;
    const json& f = *it;
    if (f.is_number()) {
      any = true;
      add_saturating(pair, non_negative(f).value_or(0));
    } else if (f.is_object()) {
      any = true;
      any_object = true;
      auto count = [&f](const char* key) -> std::uint64_t {
        auto m = f.find(key);
        return m == f.end() ? 0 : non_negative(*m).value_or(0);
      };
      add_saturating(pair, count("pairCount"));
      add_saturating(source, count("sourceHits"));
      add_saturating(target, count("targetHits"));
      add_saturating(aligned, count("alignedHits"));
    }
  }
  // Without a number or an object in the group, the base keeps whatever freq it has, for example a
  // null.
  if (!any) return;
  if (any_object) {
    merged["freq"] = json{{"pairCount", pair}, {"sourceHits", source}, {"targetHits", target},
                          {"alignedHits", aligned}};
  } else {
    merged["freq"] = pair;
  }
}

// Entries are equal when their JSON texts are equal. The first occurrence is kept, so the list
// follows item order, and repeats within a single item's list go as well.
void merge_evidence_refs(json& merged, const std::vector<const ReadItem*>& group) {
  std::set<std::string> seen;
  json taken = json::array();
  for (const ReadItem* item : group) {
    auto it = item->body.find("evidenceRefs");
    if (it == item->body.end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      if (seen.insert(base::to_json_text(e)).second) taken.push_back(e);
    }
  }
  if (!taken.empty()) merged["evidenceRefs"] = std::move(taken);
}

// The base is the group's item with the lowest stored index, because items are read in that order.
// Members not merged below, such as lifecycle and the new itemKey, come from it alone.
json merge_group(const std::vector<const ReadItem*>& group) {
  json merged = group.front()->body;
  merge_text(merged, group, "note");
  merge_origins(merged, group);
  merge_freq(merged, group);
  merge_evidence_refs(merged, group);
  merge_text(merged, group, "sampleSrc");
  merge_text(merged, group, "sampleTgt");
  return merged;
}

base::Result<void> write_items(base::SqliteConnection& c, std::string_view draft_id,
                               std::int64_t revision, const std::vector<json>& items) {
  // The old rows have to go first, because the new indexes count from 0 again and would meet the
  // old ones.
  LINVO_ASSIGN_OR_RETURN(auto del, c.prepare("DELETE FROM draft_item WHERE draft_id = ?1 AND revision = ?2"));
  LINVO_TRY(del.bind(1, draft_id));
  LINVO_TRY(del.bind(2, revision));
  LINVO_TRY(del.run());

  LINVO_ASSIGN_OR_RETURN(auto blob, c.prepare(
      "INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, created_at, pinned)"
      " VALUES (?1, ?2, ?3, ?4, ?5, 1)"));
  LINVO_ASSIGN_OR_RETURN(auto row, c.prepare(
      "INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash,"
      " content_ref, lifecycle) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  // Positions are renumbered without gaps: if items 0 and 2 of three merge, the revision ends with
  // indexes 0 and 1.
  for (std::size_t k = 0; k < items.size(); ++k) {
    const json& body = items[k];
    // Hash, size and content are all taken from this one string, so they describe the same bytes,
    // and both rows carry the same hash.
    const std::string text = base::to_json_text(body);
    const std::string hash = base::sha256_hex(text);
    const std::string key(string_member(body, "itemKey"));
    // Looked up directly instead of through string_member, which cannot tell an absent member from
    // an empty one: absent becomes "active", while a stored "" stays "".
    std::string lifecycle = "active";
    if (body.is_object()) {
      auto it = body.find("lifecycle");
      if (it != body.end() && it->is_string()) lifecycle = it->get<std::string>();
    }
    // Draft, revision and position make the reference distinct even for equal bodies. The second
    // item of draft "d1" at revision 3 gets "v9:d1:3:1".
    const std::string ref = "v9:" + std::string(draft_id) + ":" + std::to_string(revision) + ":" +
                            std::to_string(k);
    // SQLite refuses new bindings on a statement that has been stepped until it is reset. The body
    // goes in before the draft_item row that refers to it.
    blob.reset();
    LINVO_TRY(blob.bind(1, ref));
    LINVO_TRY(blob.bind(2, hash));
    LINVO_TRY(blob.bind(3, static_cast<std::int64_t>(text.size())));
    LINVO_TRY(blob.bind_blob(4, text));
    LINVO_TRY(blob.bind(5, agent_now_unix_ms()));
    LINVO_TRY(blob.run());

    row.reset();
    LINVO_TRY(row.bind(1, draft_id));
    LINVO_TRY(row.bind(2, revision));
    LINVO_TRY(row.bind(3, static_cast<std::int64_t>(k)));
    LINVO_TRY(row.bind(4, key));
    LINVO_TRY(row.bind(5, hash));
    LINVO_TRY(row.bind(6, ref));
    LINVO_TRY(row.bind(7, lifecycle));
    LINVO_TRY(row.run());
  }
  return {};
}

}  // namespace

base::Result<TermBodyRewriteResult> draft_item_blob_rewrite_v9(base::SqliteConnection& c,
                                                               std::string_view draft_id,
                                                               std::int64_t revision) {
  // A row whose body row is missing would be deleted by the rewrite without a replacement; such
  // a revision is kept whole instead, as one with a purged body is, so that no item is lost.
  LINVO_ASSIGN_OR_RETURN(auto orphan, c.prepare(
      "SELECT d.item_index FROM draft_item d LEFT JOIN sensitive_blob b ON b.blob_ref = d.content_ref"
      " WHERE d.draft_id = ?1 AND d.revision = ?2 AND b.blob_ref IS NULL ORDER BY d.item_index LIMIT 1"));
  LINVO_TRY(orphan.bind(1, draft_id));
  LINVO_TRY(orphan.bind(2, revision));
  LINVO_ASSIGN_OR_RETURN(bool has_orphan, orphan.step());
  std::optional<std::int64_t> orphan_index;
  if (has_orphan) {
    LINVO_ASSIGN_OR_RETURN(orphan_index, orphan.get_int64(0));
  }
  // Lets go of the finished query here, so that it is not still open when the rows are replaced.
  orphan = base::SqliteStatement();

  LINVO_ASSIGN_OR_RETURN(auto read, c.prepare(
      "SELECT d.item_index, b.content FROM draft_item d"
      " JOIN sensitive_blob b ON b.blob_ref = d.content_ref"
      " WHERE d.draft_id = ?1 AND d.revision = ?2 ORDER BY d.item_index"));
  LINVO_TRY(read.bind(1, draft_id));
  LINVO_TRY(read.bind(2, revision));
  std::vector<ReadItem> items;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool has, read.step());
    if (!has) break;
    LINVO_ASSIGN_OR_RETURN(const std::int64_t index, read.get_int64(0));
    LINVO_ASSIGN_OR_RETURN(auto content, read.get_optional_blob(1));
    // The body row exists but its content is null. This return comes before the orphan result is
    // looked at, so a purged body at index 4 is reported even when index 0 has no body row; a
    // parse failure likewise wins over an orphan.
    if (!content) return TermBodyRewriteResult{TermBodyRewrite::kept_purged, index};
    auto parsed = base::parse_json(*content);
    if (!parsed) {
      return base::Error{"v9 blob 反序列化失败(draft=" + std::string(draft_id) +
                         " rev=" + std::to_string(revision) + " idx=" + std::to_string(index) +
                         "): " + parsed.error()};
    }
    items.push_back({index, std::move(parsed.value())});
  }
  read = base::SqliteStatement();
  if (items.empty() && !orphan_index) return TermBodyRewriteResult{};
  if (orphan_index) return TermBodyRewriteResult{TermBodyRewrite::kept_body_missing, *orphan_index};

  // Keys, and groups in the order of each key's first occurrence.
  std::unordered_map<std::string, std::size_t> group_of;
  // Holds pointers into items, so items must not grow or be reordered from here until the bodies
  // have been copied to emitted.
  std::vector<std::vector<const ReadItem*>> groups;
  for (auto& item : items) {
    std::string key = term_item_key_v1(string_member(item.body, "source"),
                                       string_member(item.body, "target"));
    // Only an object can take the member; nlohmann's operator[] throws for a key on an array or a
    // string. Setting it before grouping gives merged and separately kept items alike the new key.
    if (item.body.is_object()) item.body["itemKey"] = key;
    // The size before growth is the new group's index: the third distinct key is stored with 2,
    // and emplace_back then creates groups[2]. A key already known keeps its old index.
    auto [it, fresh] = group_of.try_emplace(std::move(key), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&item);
  }

  std::vector<json> emitted;
  emitted.reserve(items.size());
  for (const auto& group : groups) {
    // A lone item skips the merge, which could still reorder its origins or rebuild its freq.
    bool keep_apart = group.size() == 1;
    for (const ReadItem* item : group) keep_apart = keep_apart || is_superseded(item->body);
    // A group whose first body is not an object has no merged form; its items are kept as they
    // are (no item is dropped), and the active-key index decides whether they may stand together.
    keep_apart = keep_apart || !group.front()->body.is_object();
    if (keep_apart) {
      // Items kept apart come out side by side at the place of the group's first item, so keys in
      // the order A, B, A are written as A, A, B.
      for (const ReadItem* item : group) emitted.push_back(item->body);
    } else {
      emitted.push_back(merge_group(group));
    }
  }
  LINVO_TRY(write_items(c, draft_id, revision, emitted));
  return TermBodyRewriteResult{TermBodyRewrite::rewritten, -1};
}

}  // namespace linvo::app::agent
