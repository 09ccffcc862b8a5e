/*
 * Picks a bounded set of records from a stored artifact so that a caller can look at real data
 * without reading all of it. A grid gives its first rows; other artifacts give either the units
 * asked for by id or five strata, each chosen by a different rule. The choice is repeatable: the
 * random stratum is seeded from the content hash, and the other strata use stable sorts or
 * artifact order. Nothing is registered or written. Long texts are shortened on their way into the
 * answer.
 */
#include "desktop/src/agent/tools/dataset_sample.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/store/artifacts.hpp"

namespace linvo::app::agent::tools {
namespace {

using json = nlohmann::json;

// Limit for each stratum and so also the page size: five strata give at most 200 samples in one
// answer, and a unit may appear in several.
constexpr std::size_t kStratum = 40;
constexpr std::size_t kMaxSamples = 200;
constexpr std::size_t kGridPreview = 20;
// Counted in characters, not bytes, so a cut cannot split a multi-byte character.
constexpr std::size_t kTextCap = 4000;

// A Fisher-Yates shuffle driven by an xorshift64* generator. The seed must not be zero, because
// the shifts and xors map zero to itself; seed_of guarantees that. Changing a shift, the
// multiplier or the loop order changes the sample drawn for the same content.
std::vector<std::size_t> random_stratum(std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::uint64_t x = seed;
  for (std::size_t m = n; m >= 2; --m) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // The product wraps modulo 2^64 and is used only for the index; x keeps the unmultiplied state
    // for the next round.
    const std::uint64_t j = (x * 0x2545F4914F6CDD1DULL) % m;
    std::swap(perm[m - 1], perm[j]);
  }
  // Positions are settled from the back, so the front is final only once the loop has ended. The
  // cut therefore has to come after the full shuffle.
  perm.resize(std::min(n, kStratum));
  return perm;
}

// The entries are indexes into the units list, not copies, and are valid only for the list they
// were built from.
struct Strata {
  std::vector<std::size_t> random, frequent, rare, overlong, ambiguous;
};

Strata build_strata(const std::vector<records::UnitRecord>& units, std::uint64_t seed) {
  const std::size_t n = units.size();
  Strata s;
  s.random = random_stratum(n, seed);

  // Groups by exact source text; std::map keeps them in byte order for the ties.
  std::map<std::string_view, std::vector<std::size_t>> groups;
  // Indexes are added in ascending order, so front() of a group is the first unit with that
  // source.
  for (std::size_t i = 0; i < n; ++i) groups[units[i].source].push_back(i);
  std::vector<const std::pair<const std::string_view, std::vector<std::size_t>>*> sorted;
  for (const auto& g : groups) sorted.push_back(&g);
  // Largest group first. The sort must be stable to keep byte order among groups of equal size.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
  // One unit stands for each distinct source. For sources b, a, b, c the groups sort as b, a, c
  // and the picks are units 0, 1 and 3. With few distinct sources, those that occur once get in as
  // well.
  for (const auto* g : sorted) {
    if (s.frequent.size() == kStratum) break;
    s.frequent.push_back(g->second.front());
  }
  // Sources that occur exactly once, shortest first; equal lengths keep the byte order they had in
  // sorted.
  std::vector<std::size_t> singles;
  for (const auto* g : sorted)
    if (g->second.size() == 1) singles.push_back(g->second.front());
  std::vector<std::size_t> chars(n);
  for (std::size_t i = 0; i < n; ++i) chars[i] = base::utf8_count(units[i].source);
  std::stable_sort(singles.begin(), singles.end(), [&](std::size_t a, std::size_t b) { return chars[a] < chars[b]; });
  singles.resize(std::min(singles.size(), kStratum));
  s.rare = std::move(singles);

  // Ranked by length with no minimum, so with 40 units or fewer every unit is listed, longest
  // first. Equal lengths stay in artifact order.
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), 0);
  std::stable_sort(all.begin(), all.end(), [&](std::size_t a, std::size_t b) { return chars[a] > chars[b]; });
  all.resize(std::min(n, kStratum));
  s.overlong = std::move(all);

  for (std::size_t i = 0; i < n && s.ambiguous.size() < kStratum; ++i) {
    const auto& u = units[i];
    // An empty target has a ratio of 0.0 and would otherwise always pass the test below.
    if (u.target.empty()) continue;
    // Either condition is enough. A target with one CJK character among four visible ones has 0.25
    // and is picked whatever its source is.
    if (cjk_char_ratio(u.source) > 0.5 || cjk_char_ratio(u.target) < 0.3) s.ambiguous.push_back(i);
  }
  return s;
}

json page_of(const std::vector<records::UnitRecord>& units, const std::vector<std::size_t>& stratum, std::uint64_t page) {
  json out = json::array();
  // A stratum never holds more than one page: every later page is empty.
  if (page != 1) return out;
  for (std::size_t i : stratum) out.push_back(unit_sample_json(units[i]));
  return out;
}

// Reads up to 16 leading hex digits, four bits each, which fills the 64-bit seed. A character that
// is not a hex digit leaves four zero bits.
std::uint64_t seed_of(std::string_view content_hash) {
  std::uint64_t v = 0;
  for (char c : content_hash.substr(0, 16)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint64_t>(c - 'A' + 10);
  }
  // Setting the lowest bit keeps the seed from being zero. Hashes that differ only in a 16th digit
  // of 4 or 5 therefore share a seed.
  return v | 1;
}

}  // namespace

// Matches the tool's random stratum only when n is the artifact's unit count and the hash is its
// content hash.
std::vector<std::size_t> sample_random_stratum(std::size_t n, std::string_view content_hash) {
  return random_stratum(n, seed_of(content_hash));
}

double cjk_char_ratio(std::string_view text) {
  std::size_t visible = 0, cjk = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The loop has no step of its own, so the decoder must move i forward.
    const char32_t c = base::utf8_decode(text, i);
    if (base::is_unicode_white_space(c)) continue;
    ++visible;
    // Only this one block counts as CJK. Kana, Hangul and punctuation add to visible alone and so
    // lower the ratio.
    if (c >= 0x4E00 && c <= 0x9FFF) ++cjk;
  }
  return visible == 0 ? 0.0 : static_cast<double>(cjk) / static_cast<double>(visible);
}

// The result is a plain string up to the cap and an object beyond it, so readers must accept both.
// 4000 characters stay whole; 4001 give an object with the first 4000 as head.
json sample_text_value(std::string_view text) {
  const std::size_t chars = base::utf8_count(text);
  if (chars <= kTextCap) return std::string(text);
  return json{{"truncated", true},
              {"chars", chars},
              {"hash", base::sha256_hex(text)},
              {"head", std::string(base::utf8_first_chars(text, kTextCap))}};
}

json unit_sample_json(const records::UnitRecord& unit) {
  return json{{"sourceId", unit.sourceId},
              {"pos", unit.pos},
              {"source", sample_text_value(unit.source)},
              {"target", sample_text_value(unit.target)},
              {"rawMap", unit.rawMap}};
}

base::Result<json> tool_dataset_sample(const ToolContext& ctx, std::string_view artifact_id,
                                       const std::optional<json>& selector) {
  LINVO_ASSIGN_OR_RETURN(auto rec, store::artifact_load(ctx.db_path, ctx.conversation_id, artifact_id));
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(rec));
  if (rec.kind == "grid") {
    LINVO_ASSIGN_OR_RETURN(auto rows, records::grid_array_from_json(bytes));
    json preview = json::array();
    for (std::size_t i = 0; i < std::min(rows.size(), kGridPreview); ++i) {
      json cells = json::array();
      for (const auto& c : rows[i].cells) cells.push_back(sample_text_value(c));
      preview.push_back(json{{"row", rows[i].row}, {"cells", std::move(cells)}});
    }
    return json{{"ok", true}, {"kind", "grid"}, {"total", rows.size()}, {"preview", std::move(preview)}};
  }
  LINVO_ASSIGN_OR_RETURN(auto units, records::units_array_from_json(bytes));
  const std::size_t n = units.size();
  if (selector && selector->is_object()) {
    auto ids = selector->find("sourceIds");
    // A sourceIds list takes precedence over page, even when it is empty; an empty list gives no
    // samples.
    if (ids != selector->end() && ids->is_array()) {
      std::set<std::string> wanted;
      for (const auto& v : *ids)
        if (v.is_string()) wanted.insert(v.get<std::string>());
      json samples = json::array();
      for (const auto& u : units) {
        // The cap counts matching units, taken in artifact order rather than in the order of the
        // ids. Ids with no match are left out without an error.
        if (samples.size() == kMaxSamples) break;
        if (wanted.contains(u.sourceId)) samples.push_back(unit_sample_json(u));
      }
      return json{{"ok", true}, {"kind", rec.kind}, {"total", n}, {"samples", std::move(samples)}};
    }
  }
  std::uint64_t page = 1;
  if (selector && selector->is_object()) {
    auto p = selector->find("page");
    // Integers may be held as unsigned or signed, so both are accepted. Negative numbers,
    // fractions and text leave page at 1, while an unsigned 0 is kept and gives empty strata.
    if (p != selector->end() && p->is_number_unsigned()) page = p->get<std::uint64_t>();
    else if (p != selector->end() && p->is_number_integer() && p->get<std::int64_t>() > 0)
      page = static_cast<std::uint64_t>(p->get<std::int64_t>());
  }
  const Strata s = build_strata(units, seed_of(rec.content_hash));
  json strata = {{"random", page_of(units, s.random, page)},
                 {"frequent", page_of(units, s.frequent, page)},
                 {"rare", page_of(units, s.rare, page)},
                 {"overlong", page_of(units, s.overlong, page)},
                 {"ambiguous", page_of(units, s.ambiguous, page)}};
  return json{{"ok", true}, {"kind", rec.kind}, {"total", n}, {"page", page}, {"strata", std::move(strata)}};
}

}  // namespace linvo::app::agent::tools
