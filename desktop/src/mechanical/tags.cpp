/*
 * Counts the opening g tags and the x tags of a text by letter and id, and checks that g tags are
 * balanced, so that two texts can be compared.
 */
#include "desktop/src/mechanical/tags.hpp"

#include "desktop/src/mechanical/matchers.hpp"

namespace linvo::app::mechanical {

// The pattern captures the id in one of two groups, tried in turn; a tag without an id gives an
// empty string.
std::string tag_id_attribute(std::string_view tag_text) {
  auto m = tag_id_regex().find(tag_text, 0, base::Utf8::trusted);
  if (!m) return {};
  if (auto g1 = m->group(tag_text, 1)) return std::string(*g1);
  if (auto g2 = m->group(tag_text, 2)) return std::string(*g2);
  return {};
}

TagInventory tag_inventory(std::string_view text) {
  TagInventory inv;
  std::uint64_t depth = 0;
  bool broken = false;
  for (const auto& m : tag_regex().find_all(text, base::Utf8::trusted)) {
    std::string_view whole = m.str(text);
    const bool closing = whole.size() >= 2 && whole.substr(0, 2) == "</";
    auto letter = m.group(text, 1);
    if (!letter || letter->empty()) continue;
    if ((*letter)[0] == 'g') {
      if (closing) {
        // Remembered separately because depth alone misses wrong order: "</g><g>" ends with depth
        // 1, but "</g><g></g>" ends with 0.
        if (depth == 0) broken = true;
        else --depth;
      } else {
        ++inv.counts[TagKey{'g', tag_id_attribute(whole)}];
        ++depth;
      }
    } else if (!closing) {
      ++inv.counts[TagKey{'x', tag_id_attribute(whole)}];
    }
  }
  inv.nestingOk = !broken && depth == 0;
  return inv;
}

// A key present in both inventories appears twice, and the list as a whole is not sorted.
std::vector<TagKey> collect_tag_keys(const TagInventory& a, const TagInventory& b) {
  std::vector<TagKey> keys;
  keys.reserve(a.counts.size() + b.counts.size());
  for (const auto& [k, n] : a.counts) keys.push_back(k);
  for (const auto& [k, n] : b.counts) keys.push_back(k);
  return keys;
}

}  // namespace linvo::app::mechanical
