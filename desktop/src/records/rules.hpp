#pragma once
// The rule records of asset layers and rule libraries: forbidden terms, required patterns,
// review-only rules, the consistency-check settings, and the style divergences of a
// translation batch (written only).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::records {

// A target-language expression that a translation must not contain.
struct ForbiddenTerm {
  std::string term{};
  std::string note{};
  bool isRegex = false;
  std::string scope{};                 // "", "all" or a section name; not checked here
  std::optional<bool> wholeWord{};     // unset leaves the choice to the consumer
  std::optional<bool> caseSensitive{};
  std::string templateId{};            // written only when not empty
  std::uint32_t templateVersion = 0;   // written only when not 0
  std::string builtinId{};             // written only when not empty
  bool operator==(const ForbiddenTerm&) const = default;
};
const base::RecordMembers<ForbiddenTerm>& record_members(const ForbiddenTerm*);

// When the source contains `whenSource`, the target must contain `requireTarget`.
struct RequiredPattern {
  std::string whenSource{};
  std::string requireTarget{};
  std::string label{};
  std::string scope{};
  bool whenSourceIsRegex = true;     // written only when false
  bool requireTargetIsRegex = true;  // written only when false
  std::optional<bool> whenSourceWholeWord{};
  std::optional<bool> whenSourceCaseSensitive{};
  std::optional<bool> requireTargetWholeWord{};
  std::optional<bool> requireTargetCaseSensitive{};
  bool operator==(const RequiredPattern&) const = default;
};
const base::RecordMembers<RequiredPattern>& record_members(const RequiredPattern*);

// A rule that only the reviewing model applies.
struct ReviewOnlyRule {
  std::string label{};
  std::string text{};
  std::string id{};            // written only when not empty
  std::string scope{};         // written only when not empty
  bool enabled = true;         // written only when false
  std::int32_t priority = 0;   // written only when not 0; higher comes first
  bool operator==(const ReviewOnlyRule&) const = default;
};
const base::RecordMembers<ReviewOnlyRule>& record_members(const ReviewOnlyRule*);

// Settings of the term-variant consistency check; all three members always written.
struct ConsistencyConfig {
  bool enabled = true;
  std::uint32_t minVariantsToFlag = 2;
  std::uint32_t ignoreSourceShorterThan = 3;
  bool operator==(const ConsistencyConfig&) const = default;
};
const base::RecordMembers<ConsistencyConfig>& record_members(const ConsistencyConfig*);

// One entry of `styleDivergences` in a translation batch result; written, never read.
struct StyleDivergence {
  std::string termSource;
  std::string termbaseTarget;
  std::vector<std::string> lockedMids;
};
const base::RecordMembers<StyleDivergence>& record_members(const StyleDivergence*);





std::string serialize_style_divergence(const StyleDivergence& v);

}  // namespace linvo::app::records
