/*
 * Names diff tags, and scores two UTF-8 texts by code point, keeping the decoded strings alive
 * while the matcher borrows them.
 */
#include "engine/src/difflib.hpp"

#include "base/utf8.hpp"

namespace linvo::engine {

std::string_view diff_tag_name(DiffTag tag) {
  switch (tag) {
    case DiffTag::equal: return "equal";
    case DiffTag::delete_: return "delete";
    case DiffTag::insert: return "insert";
    case DiffTag::replace: return "replace";
  }
  return "equal";
}

double difflib_text_ratio(std::string_view a, std::string_view b) {
  const std::u32string ua = base::utf8_to_u32(a);
  const std::u32string ub = base::utf8_to_u32(b);
  return difflib_new(ua, ub).ratio();
}

// Counts shared characters whatever their order: "ab" against "ba" gives 1.0 here but 0.5 from
// difflib_text_ratio.
double difflib_text_quick_ratio(std::string_view a, std::string_view b) {
  const std::u32string ua = base::utf8_to_u32(a);
  const std::u32string ub = base::utf8_to_u32(b);
  return difflib_new(ua, ub).quick_ratio();
}

}  // namespace linvo::engine
