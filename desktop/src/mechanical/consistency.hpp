#pragma once
// Source texts that occur in several segments but were translated in different ways.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/mechanical/types.hpp"

namespace linvo::app::mechanical {

struct ConsistencyGroup {
  std::string source;
  std::vector<std::string> variants;  // ascending byte order
  std::vector<std::string> mids;      // ascending byte order, repeats kept
  bool operator==(const ConsistencyGroup&) const = default;
};

// A segment's texts as the groups compare them: whitespace collapsed. The mid refers to the
// segment's own.
struct ConsistencyText {
  std::string_view mid;
  std::string source;
  std::string target;
};
ConsistencyText consistency_text(const records::MechSeg& segment);

// The groups of segments' texts, given in segment order (their strings are moved into the groups).
std::vector<ConsistencyGroup> consistency_groups(std::vector<ConsistencyText> texts,
                                                 const std::vector<std::string>& excluded_mids,
                                                 std::uint32_t min_variants_to_flag,
                                                 std::uint32_t ignore_source_shorter_than,
                                                 const std::vector<std::string>& allowed);

std::vector<ConsistencyGroup> consistency_scan(const std::vector<records::MechSeg>& segments,
                                               const std::vector<std::string>& excluded_mids,
                                               std::uint32_t min_variants_to_flag,
                                               std::uint32_t ignore_source_shorter_than,
                                               const std::vector<std::string>& allowed);

}  // namespace linvo::app::mechanical
