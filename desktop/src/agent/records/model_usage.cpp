/*
 * Converts the three token counts to and from JSON along two paths that fail differently. The
 * member table serves the writer and the text reader, which reports an error when a count is
 * missing. The last function checks a parsed value by hand and answers with an empty optional
 * instead.
 */
#include "desktop/src/agent/records/model_usage.hpp"

#include <limits>

#include "base/record.hpp"

namespace linvo::app::agent::records {

const base::RecordMembers<ModelUsage>& record_members(const ModelUsage*) {
  static const auto members = base::RecordMembers<ModelUsage>("ModelUsage")
                                  .required("uncached_input_tokens", &ModelUsage::uncached_input_tokens)
                                  .required("cached_input_tokens", &ModelUsage::cached_input_tokens)
                                  .required("output_tokens", &ModelUsage::output_tokens)
                                  .build();
  return members;
}

std::string model_usage_to_json(const ModelUsage& u) { return base::to_compact(u); }

base::Result<ModelUsage> model_usage_deserialize(std::string_view text) {
  return base::read_record_text<ModelUsage>(text);
}

std::optional<ModelUsage> model_usage_from_json(const nlohmann::json& usage) {
  if (!usage.is_object()) return std::nullopt;
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = usage.find(key);
    // Tests the stored type, so 5.0 is refused although its value is whole.
    if (it == usage.end() || !(it->is_number_integer())) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return v;
    }
    // Parsed non-negative integers are stored as unsigned, but a value built in code may hold them
    // as signed, so this branch accepts them too.
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  };
  auto a = count("uncached_input_tokens");
  auto b = count("cached_input_tokens");
  auto c = count("output_tokens");
  // One unusable count drops all three; no partial usage is returned.
  if (!a || !b || !c) return std::nullopt;
  return ModelUsage{*a, *b, *c};
}

}  // namespace linvo::app::agent::records
