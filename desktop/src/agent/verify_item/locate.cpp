/*
 * Grades a typed draft item against its recorded evidence on two levels and stores the result.
 * locate_raw_segment sends corrections to correction_branch and other kinds to rule_branch, and
 * each fills a Tally with counts, locations and the first failure reason. The outcomes are derived
 * from those counts, written in one transaction, and the badge is read back after the commit.
 * Evidence that cannot be loaded or matched becomes a reason on its location, so the rest is still
 * graded. Artifacts, tables and source files are cached for the length of one call.
 */
#include "desktop/src/agent/verify_item/locate.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/hashes.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/verifications.hpp"
#include "desktop/src/agent/verify_item/verify.hpp"

namespace linvo::app::agent::verify_item {

namespace {

// Covers a missing row or segment, a missing origin mapping, a bad byte range, a hash mismatch and
// text that does not match.
constexpr const char kNotFound[] = "RAW_SEGMENT_NOT_FOUND";
// Used when the staged source file cannot be loaded, fails its hash check or is not valid UTF-8.
constexpr const char kUnavailable[] = "ORIGINAL_TEXT_UNAVAILABLE";

// One piece of evidence on its way into the Tally. `reason` stays empty on success. The flags
// `passed` and `canonical` are set by correction_branch; rule_branch counts per quote instead and
// leaves them false.
struct LocatedEvidence {
  std::optional<std::uint64_t> raw_byte_offset;
  std::string corpus_artifact_id;
  std::string context;
  std::optional<std::string> handle, segment_hash, file_name;
  std::uint64_t pos = 0;
  std::optional<std::string> reason;
  bool passed = false, canonical = false;
};

// In correction_branch both vectors grow together. In rule_branch `locations` has one entry per
// quote and `evidence` one per distinct segment, so their sizes may differ and must not be indexed
// in parallel.
struct Tally {
  std::vector<LocatedEvidence> evidence;
  std::vector<VerificationLocation> locations;
  std::uint64_t total = 0, passed = 0, canonical_total = 0, canonical = 0;
  std::optional<std::string> first_reason;
};

// Leaves the totals alone, because the caller has set them from the number of distinct keys. The
// location is copied out of `e` before `e` is moved into the evidence.
void tally_push(Tally& t, LocatedEvidence e) {
  if (e.passed) ++t.passed;
  if (e.canonical) ++t.canonical;
  if (!t.first_reason && e.reason) t.first_reason = e.reason;
  VerificationLocation l;
  l.fileName = e.file_name;
  l.pos = std::to_string(e.pos);
  l.context = e.context;
  l.passed = e.passed;
  l.reason = e.reason;
  l.handle = e.handle;
  l.rawByteOffset = e.raw_byte_offset;
  t.locations.push_back(std::move(l));
  t.evidence.push_back(std::move(e));
}

// An absent field becomes the empty string, which `occurs` then reports as not found.
std::string collapse(const std::optional<std::string>& s) {
  return dataset_ingest::ingest_collapse_whitespace(s.value_or(""));
}
bool occurs(const std::string& needle, const std::string& hay) {
  return !needle.empty() && contains_whole_word_unicode(needle, hay);
}

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut before one would split a character.
// For "é" (C3 A9) index 1 is no boundary, while 0 and 2 are. Indices at or past the end count as
// boundaries.
bool char_boundary(std::string_view s, std::size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The row's line number: `originLine` of the raw map if it is a non-negative integer, else the
// number in `pos`. "L12" and "L+12" both give 12; "L", "L-3" and "L1a" give none.
std::optional<std::uint64_t> origin_line(const records::UnitRecord& u) {
  if (u.rawMap.is_object()) {
    auto it = u.rawMap.find("originLine");
    if (it != u.rawMap.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it != u.rawMap.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  std::string_view p = u.pos;
  if (p.empty() || p[0] != 'L') return std::nullopt;
  p.remove_prefix(1);
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 still fits
    // the 64-bit maximum and the digit 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string raw_text(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using RowTable = std::map<std::uint64_t, CorrectionRowText>;

// Indexes a correction_pairs artifact by line. A failed load, another kind or unreadable units all
// give nullopt, which the caller reports as a missing row instead of ending the verification.
std::optional<RowTable> correction_rows(const std::filesystem::path& db, std::string_view conv, const std::string& id) {
  auto art = store::artifact_load(db, conv, id);
  if (!art || art->kind != "correction_pairs") return std::nullopt;
  auto bytes = store::artifact_read_verified(*art);
  if (!bytes) return std::nullopt;
  auto units = records::units_array_from_json(*bytes);
  if (!units) return std::nullopt;
  RowTable t;
  for (const auto& u : *units) {
    auto line = origin_line(u);
    // The first unit of a line wins, and a unit without a line number cannot be referred to, so it
    // is left out.
    if (!line || t.count(*line)) continue;
    t[*line] = {raw_text(u.rawMap, "old"), u.target, raw_text(u.rawMap, "reason")};
  }
  return t;
}

// An empty `text` is cached as well, so a source that could not be read is not tried again for
// each row.
struct SourceText {
  std::optional<std::string> text;
  std::string display_name;
};

// Follows each distinct reference through four steps: correction row, origin map, staged file,
// byte range. The first step that fails gives the location its reason. Only a failed connection or
// origin-map query is returned as an error.
base::Result<void> correction_branch(const std::filesystem::path& db, std::string_view conv, const records::DraftItemV2& v,
                                     Tally& t) {
  std::vector<std::pair<std::string, std::uint64_t>> keys;
  for (const auto& r : v.evidence_refs) keys.emplace_back(r.corpus_artifact_id, r.pos);
  // Repeated references count once: (a,3), (a,3), (b,1) give a total of 2. The sort puts
  // duplicates next to each other for unique and also fixes the order of the locations.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Set before the loop, so references that fail early still weigh against a full pass.
  t.total = t.canonical_total = keys.size();
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db));
  std::map<std::string, std::optional<RowTable>> tables;
  std::map<std::string, SourceText> sources;
  for (const auto& [artifact, pos] : keys) {
    LocatedEvidence e;
    e.corpus_artifact_id = artifact;
    e.pos = pos;
    if (!tables.count(artifact)) tables[artifact] = correction_rows(db, conv, artifact);
    const auto& table = tables[artifact];
    const CorrectionRowText* row = nullptr;
    if (table) {
      auto it = table->find(pos);
      if (it != table->end()) row = &it->second;
    }
    if (!row) {
      e.reason = kNotFound;
      tally_push(t, std::move(e));
      continue;
    }
    e.context = truncate_chars_with_ellipsis(row->old_text, 60) + " \u2192 " + truncate_chars_with_ellipsis(row->new_text, 60);
    // Judged from the row alone, before the raw source is looked up, so L2 can hold even when the
    // file is gone.
    e.canonical = correction_row_supports_item(v, *row);
    std::string handle, hash;
    std::int64_t start = 0, end = 0;
    LINVO_ASSIGN_OR_RETURN(bool mapped, base::sql::first(conn.sql(),
                                                         "SELECT source_file_handle, raw_byte_start, raw_byte_end, "
                                                         "segment_hash FROM correction_origin_map WHERE artifact_id=?1 "
                                                         "AND line=?2",
                                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                                           LINVO_ASSIGN_OR_RETURN(handle, st.get_text(0));
                                                           LINVO_ASSIGN_OR_RETURN(start, st.get_int64(1));
                                                           LINVO_ASSIGN_OR_RETURN(end, st.get_int64(2));
                                                           LINVO_ASSIGN_OR_RETURN(hash, st.get_text(3));
                                                           return base::ok_result();
                                                         },
                                                         artifact, static_cast<std::int64_t>(pos)));
    if (!mapped) {
      e.reason = kNotFound;
      tally_push(t, std::move(e));
      continue;
    }
    e.handle = handle;
    e.raw_byte_offset = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
    e.segment_hash = hash;
    // Rows of one artifact can share a source file; it is read and hash-checked once per handle.
    if (!sources.count(handle)) {
      SourceText s;
      auto f = staging::staged_file_load_for_conversation(db, conv, handle);
      if (f) {
        auto bytes = staging::staged_file_hash_check(*f);
        // The boundary test below relies on well-formed UTF-8, so ill-formed bytes are treated as
        // unavailable text.
        if (bytes && base::utf8_valid(*bytes)) {
          s.text = std::move(*bytes);
          s.display_name = f->display_name;
        }
      }
      sources[handle] = std::move(s);
    }
    const auto& src = sources[handle];
    if (!src.text) {
      e.reason = kUnavailable;
      tally_push(t, std::move(e));
      continue;
    }
    e.file_name = src.display_name;
    const auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
    const auto en = static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0));
    const std::string& text = *src.text;
    // The order of the tests matters: the range is checked first, so that `en - s` cannot wrap and
    // substr cannot throw. A mapping from 10 to 4 is refused before any hashing. The hash then
    // shows that the bytes are still those the map recorded, and both ends must fall between
    // characters.
    if (s >= en || en > text.size() || base::sha256_hex(std::string_view(text).substr(s, en - s)) != hash ||
        !char_boundary(text, s) || !char_boundary(text, en)) {
      e.reason = kNotFound;
      tally_push(t, std::move(e));
      continue;
    }
    const std::string_view seg = std::string_view(text).substr(s, en - s);
    // Both texts are searched byte for byte, without collapsing whitespace. An empty old or new
    // text is found in any segment, so a row that only removes text is decided by its old text and
    // the support test.
    if (seg.find(row->old_text) != std::string_view::npos && seg.find(row->new_text) != std::string_view::npos &&
        correction_row_supports_item(v, *row))
      e.passed = true;
    else
      e.reason = kNotFound;
    tally_push(t, std::move(e));
  }
  return base::ok_result();
}

// The text is decoded once per segment, because quotes address it by character and several may
// share it. `chars` stays empty when the evidence carries a reason.
struct Segment {
  LocatedEvidence evidence;
  std::u32string chars;
};

// Works in two passes: the first resolves each distinct segment, the second grades each distinct
// quote against its segment. Load failures become reasons, so nothing is returned.
void rule_branch(const std::filesystem::path& db, std::string_view conv, const records::DraftItemV2& v, Tally& t) {
  auto quotes = v.quotes;
  auto qkey = [](const records::RuleQuoteV2& q) {
    return std::tie(q.corpus_artifact_id, q.pos, q.char_start, q.char_end, q.excerpt);
  };
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(quotes.begin(), quotes.end(), [&](const auto& a, const auto& b) { return qkey(a) < qkey(b); });
  quotes.erase(std::unique(quotes.begin(), quotes.end()), quotes.end());
  t.total = t.canonical_total = quotes.size();
  struct Doc {
    std::map<std::uint64_t, records::RuleSourceSegment> segments;
    std::map<std::uint64_t, std::uint64_t> offsets;
  };
  std::map<std::string, std::optional<Doc>> docs;
  // Loads a document on first use and caches failures as nullopt. The returned reference stays
  // valid while further documents are added, since std::map does not move its elements.
  auto doc_of = [&](const std::string& id) -> const std::optional<Doc>& {
    if (!docs.count(id)) {
      std::optional<Doc> d;
      auto art = store::artifact_load(db, conv, id);
      if (art && art->kind == "rule_source_doc") {
        auto bytes = store::artifact_read_verified(*art);
        if (bytes) {
          auto payload = records::rule_source_doc_payload_from_json(*bytes);
          if (payload) {
            d.emplace();
            std::uint64_t offset = 0;
            for (const auto& row : payload->rows) {
              d->segments[row.pos] = row;
              d->offsets[row.pos] = offset;
              // Offsets are counted as if the rows were joined by one separator byte: rows of 5
              // and 3 bytes start at 0 and 6, and the next at 10. The sum stays at the maximum
              // instead of wrapping.
              const auto add = static_cast<std::uint64_t>(row.text.size()) + 1;
              offset = offset > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                               : offset + add;
            }
          }
        }
      }
      docs[id] = std::move(d);
    }
    return docs[id];
  };
  std::map<std::pair<std::string, std::uint64_t>, Segment> segments;
  for (const auto& q : quotes) {
    const auto key = std::make_pair(q.corpus_artifact_id, q.pos);
    if (segments.count(key)) continue;
    Segment s;
    s.evidence.corpus_artifact_id = q.corpus_artifact_id;
    s.evidence.pos = q.pos;
    const auto& doc = doc_of(q.corpus_artifact_id);
    auto it = doc ? doc->segments.find(q.pos) : decltype(doc->segments.end()){};
    // `!doc` must be tested first, since `it` is then only a default-constructed iterator that
    // cannot be compared with the document's end.
    if (!doc || it == doc->segments.end()) {
      s.evidence.reason = kNotFound;
    } else {
      s.evidence.handle = it->second.source_file_handle;
      // The staged file supplies just the display name. If it cannot be loaded the name is left
      // out and the segment can still pass, because its text comes from the document.
      if (auto f = staging::staged_file_load_for_conversation(db, conv, it->second.source_file_handle))
        s.evidence.file_name = f->display_name;
      if (!it->second.text.empty()) {
        s.evidence.raw_byte_offset = doc->offsets.at(q.pos);
        s.evidence.segment_hash = base::sha256_hex(it->second.text);
        s.chars = base::utf8_to_u32(it->second.text);
      } else {
        s.evidence.reason = kNotFound;
      }
    }
    segments.emplace(key, std::move(s));
  }
  for (const auto& q : quotes) {
    const auto& seg = segments.at({q.corpus_artifact_id, q.pos});
    // The range is half-open and counted in characters: 1 to 3 of "abcde" must equal "bc". The
    // bounds are checked before the subtraction and the substr.
    auto excerpt_at = [&](const std::u32string& chars) {
      return q.char_start < q.char_end && q.char_end <= chars.size() &&
             base::u32_to_utf8(std::u32string_view(chars).substr(q.char_start, q.char_end - q.char_start)) ==
                 q.excerpt;
    };
    const auto& doc = doc_of(q.corpus_artifact_id);
    if (doc) {
      auto it = doc->segments.find(q.pos);
      if (it != doc->segments.end() && excerpt_at(base::utf8_to_u32(it->second.text))) ++t.canonical;
    }
    const bool pass = !seg.evidence.reason && excerpt_at(seg.chars);
    VerificationLocation l;
    l.fileName = seg.evidence.file_name;
    l.pos = std::to_string(q.pos);
    l.context = truncate_chars_with_ellipsis(q.excerpt, 160);
    l.passed = pass;
    l.handle = seg.evidence.handle;
    if (pass) {
      ++t.passed;
      // Converts the character start to bytes: in a segment at offset 6, a quote after the two
      // characters "规则" (3 bytes each) starts at 12. The offset is present here, because a segment
      // without a reason had it set in the first pass.
      l.rawByteOffset = *seg.evidence.raw_byte_offset +
                        base::u32_to_utf8(std::u32string_view(seg.chars).substr(0, q.char_start)).size();
    } else {
      l.reason = seg.evidence.reason.value_or(kNotFound);
      if (!t.first_reason) t.first_reason = l.reason;
      // A failed quote points at the start of its segment, or nowhere if the segment itself was
      // not found.
      l.rawByteOffset = seg.evidence.raw_byte_offset;
    }
    t.locations.push_back(std::move(l));
  }
  for (auto& [k, s] : segments) t.evidence.push_back(std::move(s.evidence));  // key order
}

}  // namespace

// The limit counts characters without the ellipsis, so with n = 60 a text of 61 characters becomes
// 60 and the ellipsis.
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n) {
  const auto chars = base::utf8_to_u32(text);
  if (chars.size() <= n) return std::string(text);
  return base::u32_to_utf8(std::u32string_view(chars).substr(0, n)) + "\u2026";
}

// Decides whether a row really shows the change an item claims, on whitespace-collapsed text and
// whole words.
bool correction_row_supports_item(const records::DraftItemV2& item, const CorrectionRowText& row) {
  const std::string r_old = dataset_ingest::ingest_collapse_whitespace(row.old_text);
  const std::string r_new = dataset_ingest::ingest_collapse_whitespace(row.new_text);
  const std::string r_reason = dataset_ingest::ingest_collapse_whitespace(row.reason);
  if (item.item_type == "forbidden_term") {
    const auto term = collapse(item.term);
    // A term may also be backed by the row's reason, for corrections whose explanation names it.
    return occurs(term, r_old) || (!r_reason.empty() && occurs(term, r_reason));
  }
  if (item.item_type == "correction_term") {
    const auto o = collapse(item.old), n = collapse(item.new_);
    const auto op = item.operation.value_or("");
    // A deletion needs the old text gone: "very good" to "good" supports deleting "very", but
    // "very very good" to "very good" does not, as the word still occurs. Insertion is the mirror
    // image. A replacement does not ask that the old text vanish.
    if (op == "delete") return occurs(o, r_old) && !occurs(o, r_new);
    if (op == "insert") return occurs(n, r_new) && !occurs(n, r_old);
    if (op == "replace") return o != n && occurs(o, r_old) && occurs(n, r_new);
    return false;
  }
  // Other item types have no term to compare, so here the row's existence is enough.
  return true;
}

// `item.v2` must be set; it is dereferenced without a test, and verify_draft_item checks it before
// calling.
base::Result<ItemVerificationView> locate_raw_segment(const std::filesystem::path& db_path,
                                                                  std::string_view conversation_id,
                                                                  std::string_view draft_id,
                                                                  std::string_view draft_kind,
                                                                  const std::vector<records::DraftItem>& items,
                                                                  const records::DraftItem& item) {
  LINVO_ASSIGN_OR_RETURN(auto v, records::draft_item_v2_from_value(*item.v2));
  // Stored with each record, so that a result belongs to this exact content and not to a later
  // edit of the item.
  LINVO_ASSIGN_OR_RETURN(auto hash, draft::draft_item_v2_content_hash(v));
  Tally t;
  if (draft_kind == "corrections") LINVO_TRY(correction_branch(db_path, conversation_id, v, t));
  else rule_branch(db_path, conversation_id, v, t);

  // An item without evidence has a total of 0 and must not count as fully located.
  const bool full = t.total > 0 && t.passed == t.total;
  // With three references of which two pass and all three agree with their rows, L1 is "partial"
  // and L2 "located_canonical".
  const std::string l2 = t.canonical_total > 0 && t.canonical == t.canonical_total ? "located_canonical"
                         : t.canonical > 0                                         ? "partial"
                                                                                   : "unsupported";
  const std::string l1 = full ? "supported" : t.passed > 0 ? "partial" : "unsupported";
  std::vector<store::VerificationEvidence> l1_entries, l2_entries;
  for (const auto& e : t.evidence) {
    l1_entries.push_back({e.corpus_artifact_id, e.pos, e.handle, e.raw_byte_offset, e.segment_hash});
    // L2 speaks only of the canonical rows, so the handle, byte offset and segment hash are left
    // out.
    l2_entries.push_back({e.corpus_artifact_id, e.pos, std::nullopt, std::nullopt, std::nullopt});
  }
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
    auto record = [&](std::string level, std::string outcome, std::optional<std::string> reason,
                      std::vector<store::VerificationEvidence> entries) {
      store::DraftItemVerification r{std::string(draft_id), item.itemKey, hash, std::move(level), std::move(outcome),
                                     "linvo_computed", std::move(reason), std::move(entries)};
      return store::item_verification_record(conn.sql(), r);
    };
    // A full L1 pass needs no L2 record. Otherwise both are written, and an error between them
    // returns before the commit, so one is not kept without the other.
    if (full) {
      LINVO_TRY(record("L1", "supported", std::nullopt, l1_entries));
    } else {
      LINVO_TRY(record("L1", l1, t.first_reason, l1_entries));
      LINVO_TRY(record("L2", l2, t.first_reason, l2_entries));
    }
    LINVO_TRY(tx.commit());
  }
  ItemVerificationView view;
  view.level = full ? "L1" : "L2";
  view.outcome = full ? "supported" : l2;
  view.evidence = std::move(t.locations);
  view.authority = "linvo_computed";
  if (!full) view.reason = t.first_reason;
  // Must follow the commit: the lookup opens its own connection and would not see uncommitted
  // records.
  LINVO_ASSIGN_OR_RETURN(view.badge, item_verification_badge(db_path, draft_id, items, item));
  return view;
}

}  // namespace linvo::app::agent::verify_item
