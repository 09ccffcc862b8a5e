#include "desktop/src/agent/store/run_options.hpp"

#include <map>
#include <mutex>

namespace linvo::app::agent {
namespace {

struct ConversationMarks {
  bool in_skill_run = false;
  bool distill = false;
};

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
  auto& marks = r.conversations[std::string(conversation_id)];
  switch (kind) {
    case ConversationMessageKind::SkillRun:
      marks = {true, skill == "distill"};
      r.executions[std::string(execution_id)] = {true, marks.distill};
      break;
    case ConversationMessageKind::Chat:
      marks = {};
      r.executions.erase(std::string(execution_id));
      break;
    case ConversationMessageKind::Clarification:
      if (marks.in_skill_run)
        r.executions[std::string(execution_id)] = {false, marks.distill};
      else
        r.executions.erase(std::string(execution_id));
      break;
  }
}

std::optional<RunOptionsEntry> driver_run_options_of(std::string_view execution_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.executions.find(execution_id);
  if (it == r.executions.end()) return std::nullopt;
  return it->second;
}

}  // namespace linvo::app::agent
