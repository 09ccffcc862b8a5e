#include "desktop/src/tm/lookup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/diagnostic.hpp"
#include "base/utf8.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;
using base::SqliteStatement;

std::string tm_normalize_source(std::string_view text) { return base::collapse_whitespace(text); }

namespace {

std::int64_t saturate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The source filter of every lookup query: the pair is linked to a listed canonical path or to a
// source known under a listed alias. Parameters start at `first`: the list once for the
// canonical paths, then once again for the aliases.
std::string source_filter_sql(std::size_t count, int first, std::string_view pair_ref) {
  if (count == 0) return {};
  auto params = [&](int from) {
    std::string s;
    for (std::size_t k = 0; k < count; ++k) {
      if (k) s += ',';
      s += '?' + std::to_string(from + static_cast<int>(k));
    }
    return s;
  };
  std::string sql = " AND EXISTS(SELECT 1 FROM tm_pair_source ps JOIN tm_source s ON "
                    "s.id=ps.source_id WHERE ps.pair_id=";
  sql.append(pair_ref);
  sql += " AND (s.canonical_path IN(" + params(first) +
         ") OR s.id IN(SELECT source_id FROM tm_source_alias WHERE alias_path IN(" +
         params(first + static_cast<int>(count)) + "))))";
  return sql;
}

Result<void> bind_source_filter(SqliteStatement& st, const std::vector<std::string>& files,
                                int first) {
  const int n = static_cast<int>(files.size());
  for (int k = 0; k < n; ++k) {
    LINVO_TRY(st.bind(first + k, files[static_cast<std::size_t>(k)]));
    LINVO_TRY(st.bind(first + n + k, files[static_cast<std::size_t>(k)]));
  }
  return {};
}

struct Candidate {
  std::int64_t id = 0;
  std::int64_t last_seen_seq = 0;
  std::int64_t len = 0;
  std::string src_norm;
  std::string src_raw;
  std::string tgt;
};

// Candidate order of the fuzzy query: most recently seen first; ties by length, then id, both
// descending (the order of a backward walk over the recency index).
bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.last_seen_seq != b.last_seen_seq) return a.last_seen_seq > b.last_seen_seq;
  if (a.len != b.len) return a.len > b.len;
  return a.id > b.id;
}

Result<Candidate> read_candidate(const SqliteStatement& st) {
  Candidate c;
  LINVO_ASSIGN_OR_RETURN(auto id, st.get_int64(0));
  LINVO_ASSIGN_OR_RETURN(auto norm, st.get_text(1));
  LINVO_ASSIGN_OR_RETURN(auto raw, st.get_text(2));
  LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(3));
  LINVO_ASSIGN_OR_RETURN(auto seq, st.get_int64(4));
  LINVO_ASSIGN_OR_RETURN(auto len, st.get_int64(5));
  c.id = id;
  c.src_norm = std::move(norm);
  c.src_raw = std::move(raw);
  c.tgt = std::move(tgt);
  c.last_seen_seq = seq;
  c.len = len;
  return c;
}

// A window of at most twice the rows the lookup keeps is read whole through the length index and
// ordered here; a larger one is walked by recency, which then meets cap + 1 window rows after
// reading at most (cap + 1) / density index entries.
std::int64_t whole_window_rows(std::int64_t limit) {
  return limit > std::numeric_limits<std::int64_t>::max() / 2 ? limit : 2 * limit;
}

// The first cap + 1 rows of the window in candidate order (fewer when the window is smaller).
Result<std::vector<Candidate>> fetch_candidates(
    TmConnection& conn, bool version2, std::string_view src_lang, std::string_view tgt_lang,
    const TmLengthWindow& w, std::uint64_t cap,
    const std::optional<std::vector<std::string>>& files) {
  const std::size_t nfiles = files ? files->size() : 0;
  const std::int64_t limit = cap >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(cap) + 1;

  bool whole_window = false;
  if (version2) {
    // Count the window up to the bound, inside the length index only.
    auto probe = conn.prepare(
        "SELECT COUNT(*) FROM (SELECT 1 FROM tm_pair INDEXED BY idx_tm_pair_len WHERE "
        "src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 AND ?4 LIMIT ?5)");
    if (!probe) return std::move(probe).take_error();
    LINVO_TRY(probe->bind(1, src_lang));
    LINVO_TRY(probe->bind(2, tgt_lang));
    LINVO_TRY(probe->bind(3, w.low));
    LINVO_TRY(probe->bind(4, w.high));
    const std::int64_t bound = whole_window_rows(limit);
    LINVO_TRY(probe->bind(5, bound == std::numeric_limits<std::int64_t>::max() ? bound : bound + 1));
    LINVO_ASSIGN_OR_RETURN(auto row, probe->step());
    if (!row) return Error{"window count returned no row"};
    LINVO_ASSIGN_OR_RETURN(auto count, probe->get_int64(0));
    whole_window = count <= bound;
  } else {
    whole_window = true;  // legacy layout read through views: no index hints possible
  }

  const std::string sql = tm_fuzzy_query_sql(nfiles, !version2 ? TmFuzzyPlan::legacy_views
                                                 : whole_window ? TmFuzzyPlan::whole_window
                                                                : TmFuzzyPlan::by_recency);
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  LINVO_TRY(st.bind(3, w.low));
  LINVO_TRY(st.bind(4, w.high));
  if (!whole_window) LINVO_TRY(st.bind(5, limit));
  if (files) LINVO_TRY(bind_source_filter(st, *files, 6));
  std::vector<Candidate> out;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) break;
    LINVO_ASSIGN_OR_RETURN(auto c, read_candidate(st));
    out.push_back(std::move(c));
  }
  if (whole_window) {
    std::sort(out.begin(), out.end(), candidate_before);
    if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  }
  return out;
}

}  // namespace

std::string tm_fuzzy_query_sql(std::size_t source_files, TmFuzzyPlan plan) {
  const std::string filter = source_filter_sql(source_files, 6, "tm_pair.id");
  std::string sql = "SELECT id, src_norm, src_raw, tgt, last_seen_seq, len FROM tm_pair ";
  switch (plan) {
    case TmFuzzyPlan::by_recency:
      sql += "INDEXED BY idx_tm_pair_recent WHERE src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 "
             "AND ?4" +
             filter + " ORDER BY last_seen_seq DESC, len DESC, id DESC LIMIT ?5";
      break;
    case TmFuzzyPlan::whole_window:
      sql += "INDEXED BY idx_tm_pair_len WHERE src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 AND ?4" +
             filter;
      break;
    case TmFuzzyPlan::legacy_views:
      sql += "WHERE src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 AND ?4" + filter;
      break;
  }
  return sql;
}

TmLengthWindow tm_length_window(double t, std::int64_t n) {
  TmLengthWindow w;
  if (std::isnan(t) || t > 1.0 + kTmRatioTolerance) {
    w.empty = true;
    return w;
  }
  if (t <= 0.0) {  // every ratio reaches such a threshold
    w.low = 0;
    w.high = std::numeric_limits<std::int64_t>::max();
    return w;
  }
  const double nd = static_cast<double>(n);
  w.low = sat_add(saturate_to_i64(std::ceil(t * nd / (2.0 - t))), -1);
  if (w.low < 0) w.low = 0;
  w.high = sat_add(saturate_to_i64(std::floor((2.0 - t) * nd / t)), 1);
  return w;
}

Result<std::vector<TmMatch>> tm_lookup(TmConnection& conn, std::string_view src_lang,
                                       std::string_view tgt_lang, std::string_view source_text,
                                       double t, std::uint64_t top_k, std::uint64_t cap,
                                       const std::optional<std::vector<std::string>>& files) {
  LINVO_ASSIGN_OR_RETURN(auto version, tm_prepare_read_version(conn));
  std::vector<TmMatch> hits;
  if (files && files->empty()) return hits;
  const std::string norm = tm_normalize_source(source_text);
  if (norm.empty()) return hits;
  const std::u32string query = base::utf8_to_u32(norm);
  const auto n = static_cast<std::int64_t>(query.size());
  const std::size_t nfiles = files ? files->size() : 0;

  // Exact hit.
  std::optional<std::string> seen_target;
  {
    std::string sql =
        std::string("SELECT src_raw, tgt, last_seen_seq FROM tm_pair ") +
        // Pinned: with the recency index present the planner would rather walk the whole language
        // pair in last_seen_seq order than sort the few rows of one source text.
        (version >= 2 ? "INDEXED BY idx_tm_pair_exact " : "") +
        "WHERE src_lang=?1 AND tgt_lang=?2 AND src_norm=?3" +
        source_filter_sql(nfiles, 4, "tm_pair.id") + " ORDER BY last_seen_seq DESC, id DESC LIMIT 1";
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
    LINVO_TRY(st.bind(1, src_lang));
    LINVO_TRY(st.bind(2, tgt_lang));
    LINVO_TRY(st.bind(3, norm));
    if (files) LINVO_TRY(bind_source_filter(st, *files, 4));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (row) {
      LINVO_ASSIGN_OR_RETURN(auto raw, st.get_text(0));
      LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(1));
      LINVO_ASSIGN_OR_RETURN(auto seq, st.get_int64(2));
      seen_target = tgt;
      hits.push_back(TmMatch{std::move(raw), std::move(tgt), 1.0, seq, true});
    }
  }

  const TmLengthWindow w = tm_length_window(t, n);
  if (w.empty || w.low > w.high) return hits;
  LINVO_ASSIGN_OR_RETURN(auto cands, fetch_candidates(conn, version >= 2, src_lang, tgt_lang, w, cap, files));
  if (cands.size() > cap) {
    // Recall may suffer: the person running the program should know that the list was cut.
    const std::string c = std::to_string(cap);
    base::diagnostic("tm", "warning", "TM 模糊候选超过 hard_cap=" + c + "(实际>" + c + "),已截断、可能漏召回");
    cands.resize(static_cast<std::size_t>(cap));
  }

  const TmScorer scorer(query);
  std::vector<TmMatch> fuzzy;
  for (Candidate& c : cands) {
    if (seen_target && c.tgt == *seen_target) continue;
    auto score = scorer.score_utf8(c.src_norm, t);
    if (!score) continue;
    fuzzy.push_back(TmMatch{std::move(c.src_raw), std::move(c.tgt), *score, c.last_seen_seq, false});
  }
  std::stable_sort(fuzzy.begin(), fuzzy.end(), [](const TmMatch& a, const TmMatch& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.last_seen_seq > b.last_seen_seq;
  });
  for (TmMatch& m : fuzzy) {
    if (hits.size() >= top_k) break;
    hits.push_back(std::move(m));
  }
  return hits;
}

std::string tm_match_label(const TmMatch& m) {
  if (m.exact) return "精确";
  const double pct = std::round(m.score * 100.0);  // half away from zero
  return "相似" + std::to_string(saturate_to_i64(pct)) + "%";
}

Result<std::string> tm_reference_block(const std::string& db_path, std::string_view src_lang,
                                       std::string_view tgt_lang,
                                       const std::vector<TmBatchSegment>& segments,
                                       const records::TmQuery& query) {
  if (!query.enabled) return std::string();
  LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(db_path));

  struct Entry {
    double score;
    std::int64_t last_seen_seq;
    bool exact;
    std::string line;
  };
  std::vector<Entry> entries;
  for (const TmBatchSegment& seg : segments) {
    LINVO_ASSIGN_OR_RETURN(auto hits, tm_lookup(conn, src_lang, tgt_lang, seg.source, query.threshold,
                                  query.top_k, kTmFuzzyCandidateCap, query.source_files));
    for (const TmMatch& h : hits) {
      std::string line = "[mid " + seg.mid + "] " + tm_match_label(h) + ": " + h.src_raw +
                         " \u2192 " + h.tgt;
      entries.push_back(Entry{h.score, h.last_seen_seq, h.exact, std::move(line)});
    }
  }
  if (entries.empty()) return std::string();
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.last_seen_seq > b.last_seen_seq;
  });
  std::string block(kTmBlockHeader);
  std::size_t chars = base::utf8_count(block);
  for (const Entry& e : entries) {
    const std::size_t line_chars = base::utf8_count(e.line);
    if (chars + line_chars >= kTmBlockBudgetChars) break;
    block.push_back('\n');
    block += e.line;
    chars += 1 + line_chars;
  }
  return block;
}

}  // namespace linvo::app::tm
