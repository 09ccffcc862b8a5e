#pragma once
// The admission column of `agent_runtime_control`: whether new agent work may be admitted.
#include <optional>
#include <string_view>

namespace linvo::app::agent {

// ACTIVE admits new turns; DRAINING and CLOSED refuse them. DRAINING is read and reported but
// nothing writes it.
enum class RuntimeAdmission { Active, Draining, Closed };

// "ACTIVE", "DRAINING", "CLOSED".
std::string_view runtime_admission_text(RuntimeAdmission a);
// The admission whose stored text is exactly `text`, else none.
std::optional<RuntimeAdmission> runtime_admission_parse(std::string_view text);

}  // namespace linvo::app::agent
