#pragma once
// Inline g and x tags of segment texts, counted by letter and id.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linvo::app::mechanical {

struct TagKey {
  char letter = 'g';  // 'g' or 'x'
  std::string id;
  auto operator<=>(const TagKey&) const = default;
};

struct TagInventory {
  std::map<TagKey, std::uint64_t> counts;
  bool nestingOk = true;
};

TagInventory tag_inventory(std::string_view text);
std::string tag_id_attribute(std::string_view tag_text);
std::vector<TagKey> collect_tag_keys(const TagInventory& a, const TagInventory& b);

}  // namespace linvo::app::mechanical
