#pragma once
// The built-in instruction texts of the language-model jobs. `default_templates` hands them to
// the front end; prompt building uses these same constants, so the front end shows exactly what
// the models receive.
#include <cstdint>
#include <string_view>

#include "desktop/src/records/results_files.hpp"

namespace linvo::app::libraries {

// The default translation instructions (five lines, no line feed after the last).
extern const std::string_view kDefaultTranslateInstructions;
// The fixed safeguards of every translation prompt (six lines, each ending in a line feed).
extern const std::string_view kTranslateBase;
// The boundary of every review prompt (five lines, each ending in a line feed).
extern const std::string_view kReviewBase;

inline constexpr std::uint32_t kPromptContractVersion = 1;

// There is no built-in review instruction: "review" is the empty text.
records::PromptContract default_templates();

}  // namespace linvo::app::libraries
