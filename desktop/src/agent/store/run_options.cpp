/*
 * Keeps two process-wide maps behind one mutex: marks per conversation and options per execution.
 * Registering a turn reads or updates the conversation's marks and derives the execution's entry
 * from them, while the lookup reads the execution map alone. Each forget function clears from one
 * map, so a run that ends leaves the marks in place for a later clarification.
 */
#include "desktop/src/agent/store/run_options.hpp"

#include <map>
#include <mutex>

namespace linvo::app::agent {
namespace {

struct ConversationMarks {
  bool in_skill_run = false;
  bool distill = false;
};

// The transparent comparator std::less<> lets find() take a string_view without building a
// std::string.
struct Registry {
  std::mutex mu;
  std::map<std::string, ConversationMarks, std::less<>> conversations;
  std::map<std::string, RunOptionsEntry, std::less<>> executions;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void driver_run_options_register(std::string_view conversation_id, std::string_view execution_id,
                                 std::string_view skill, ConversationMessageKind kind) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A conversation's marks are kept only while it is in a skill run, so the map holds no entry
  // per conversation ever chatted in.
  auto marks_it = r.conversations.find(conversation_id);
  switch (kind) {
    case ConversationMessageKind::SkillRun: {
      // The match is exact: "distill" gives {true, true}, "Distill" gives {true, false}. A
      // clarification after the first then gets the entry {false, true}: not a skill run itself,
      // but still distilling.
      const ConversationMarks marks{true, skill == "distill"};
      r.conversations.insert_or_assign(std::string(conversation_id), marks);
      r.executions[std::string(execution_id)] = {true, marks.distill};
      break;
    }
    case ConversationMessageKind::Chat:
      if (marks_it != r.conversations.end()) r.conversations.erase(marks_it);
      r.executions.erase(std::string(execution_id));
      break;
    case ConversationMessageKind::Clarification:
      if (marks_it != r.conversations.end() && marks_it->second.in_skill_run)
        r.executions[std::string(execution_id)] = {false, marks_it->second.distill};
      else
        r.executions.erase(std::string(execution_id));
      break;
  }
}

void driver_run_options_forget(std::string_view execution_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.executions.find(execution_id); it != r.executions.end()) r.executions.erase(it);
}

void driver_run_options_conversation_forget(std::string_view conversation_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.conversations.find(conversation_id); it != r.conversations.end()) r.conversations.erase(it);
}

// Returns a copy, so the result stays valid once the lock is released and the entry is erased.
std::optional<RunOptionsEntry> driver_run_options_of(std::string_view execution_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.executions.find(execution_id);
  if (it == r.executions.end()) return std::nullopt;
  return it->second;
}

}  // namespace linvo::app::agent
