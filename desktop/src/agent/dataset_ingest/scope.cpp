/*
 * Builds the text key that names a dataset's scope, and checks the entries that map correction
 * lines to byte ranges. The scope record takes its key from the composing function, so both apply
 * the same defaults and character rules, and a bad value yields an error with no record. The
 * origin map is checked apart from that, against the handles the caller supplies, and the first
 * bad entry ends it.
 */
#include "desktop/src/agent/dataset_ingest/scope.hpp"

#include "base/unicode.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

bool lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The length is in bytes. Since ":", ">" and 1F are refused along with upper case and non-ASCII
// bytes, no tenant or domain can imitate a separator of the key.
bool segment_ok(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!lower_alpha(c) && !digit(c) && c != '-') return false;
  return true;
}

// Walks the subtags from left to right. "zh-hans" passes as "zh" then "hans"; "en-" fails because
// an empty subtag follows the dash, and "e-us" fails on its one-letter start.
bool language_ok(std::string_view s) {
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t dash = s.find('-', start);
    const std::string_view sub = s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (first) {
      if (sub.size() < 2 || sub.size() > 3) return false;
      for (char c : sub)
        if (!lower_alpha(c)) return false;
    } else {
      if (sub.empty() || sub.size() > 8) return false;
      for (char c : sub)
        if (!lower_alpha(c) && !digit(c)) return false;
    }
    if (dash == std::string_view::npos) return true;
    first = false;
    start = dash + 1;
  }
}

}  // namespace

ScopeDefaults dataset_scope_default() { return {}; }

base::Result<std::string> scope_key_compose(std::string_view tenant, std::string_view domain,
                                            std::string_view src_lang, std::string_view tgt_lang) {
  const ScopeDefaults d = dataset_scope_default();
  const std::string t = tenant.empty() ? d.tenant : std::string(tenant);
  const std::string dom = domain.empty() ? d.domain : std::string(domain);
  const std::string s = base::ascii_lower(src_lang.empty() ? std::string_view(d.src_lang) : src_lang);
  const std::string g = base::ascii_lower(tgt_lang.empty() ? std::string_view(d.tgt_lang) : tgt_lang);
  if (!segment_ok(t)) return base::Error{"SCOPE_KEY_INVALID:tenant"};
  if (!segment_ok(dom)) return base::Error{"SCOPE_KEY_INVALID:domain"};
  if (!language_ok(s)) return base::Error{"SCOPE_KEY_INVALID:src_lang"};
  if (!language_ok(g)) return base::Error{"SCOPE_KEY_INVALID:tgt_lang"};
  // The 1F and "d:" literals must stay apart: a hex escape takes in every hex digit after it, and
  // "d" is one. Defaults with "EN" and "zh" give "t:local", "d:und" and "l:en>zh", joined by 1F.
  return "t:" + t + "\x1f" + "d:" + dom + "\x1f" + "l:" + s + ">" + g;
}

base::Result<records::ScopeMeta> dataset_scope_build(const std::optional<std::string>& src_lang,
                                            const std::optional<std::string>& tgt_lang,
                                            const std::optional<std::string>& domain) {
  const ScopeDefaults d = dataset_scope_default();
  records::ScopeMeta m;
  m.tenant = d.tenant;
  // Only an absent domain takes the default here. An empty one stays empty in the record while its
  // key says "d:und".
  m.domain = domain ? *domain : d.domain;
  m.src_lang = base::ascii_lower(src_lang ? *src_lang : d.src_lang);
  m.tgt_lang = base::ascii_lower(tgt_lang ? *tgt_lang : d.tgt_lang);
  LINVO_ASSIGN_OR_RETURN(m.scope_key, scope_key_compose(m.tenant, m.domain, m.src_lang, m.tgt_lang));
  return m;
}

base::Result<std::vector<OriginMapEntry>> origin_map_normalize(const std::vector<OriginMapEntry>& entries,
                                                               const std::set<std::string>& handles) {
  std::vector<OriginMapEntry> out;
  std::set<std::uint64_t> lines;
  for (const auto& e : entries) {
    if (e.line == 0) return base::Error{"ORIGIN_MAP_INVALID:line 行号为 1 起"};
    // The insert fails when an earlier entry already used the line, so two ranges for one line are
    // refused even if they are identical.
    if (!lines.insert(e.line).second) return base::Error{"ORIGIN_MAP_INVALID:duplicate_line"};
    // The end is exclusive, so equal offsets would be an empty range and are refused too.
    if (!(e.raw_byte_start < e.raw_byte_end))
      return base::Error{"ORIGIN_MAP_INVALID:span raw_byte_start 必须小于 raw_byte_end"};
    if (!handles.contains(e.source_file_handle))
      return base::Error{"ORIGIN_MAP_INVALID:source_file_handle 必须 ∈ 本次 source_file_handles 集合"};
    OriginMapEntry n = e;
    // Lowered so that one hash written in either case gives equal entries. Entries keep the
    // caller's order; nothing here sorts them by line.
    n.segment_hash = base::ascii_lower(e.segment_hash);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace linvo::app::agent::dataset_ingest
