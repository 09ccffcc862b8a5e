#pragma once
// What the run driver needs to know of a turn before it starts the sidecar run: whether the
// execution is a skill run, and whether its conversation is distilling rules. Process-wide,
// under a lock of its own; the conversation store registers each submitted execution after its
// commit.
#include <optional>
#include <string>
#include <string_view>

namespace linvo::app::agent {

enum class ConversationMessageKind { Chat, Clarification, SkillRun };

struct RunOptionsEntry {
  bool skill_run = false;
  bool distill = false;
  bool operator==(const RunOptionsEntry&) const = default;
};

// A skill run marks the conversation (distilling when the skill is exactly "distill") and gives
// the execution an entry; a chat clears the conversation's marks and the execution's entry; a
// clarification inherits the conversation's distillation mark while it is in a skill run.
void driver_run_options_register(std::string_view conversation_id, std::string_view execution_id,
                                 std::string_view skill, ConversationMessageKind kind);
std::optional<RunOptionsEntry> driver_run_options_of(std::string_view execution_id);
// The execution's entry goes when its run has ended (the conversation's marks stay).
void driver_run_options_forget(std::string_view execution_id);
// A conversation that is cleared or archived loses its marks.
void driver_run_options_conversation_forget(std::string_view conversation_id);

}  // namespace linvo::app::agent
