#pragma once
// The date (and, where memory injection is on, the memory) the model needs, delivered as hidden
// messages written into the thread so the system prompt stays the same for every thread and day:
// once per thread a full reminder where the first user message stood, then, on a later calendar
// day, a date update before the current turn. The reminder takes the id of the user message it
// is placed around (the message-list merge replaces that message in place) and a copy of the
// user message follows with the id + "__user"; a memory message sits between as id + "__memory".
// Messages are recognised by their "dynamic_context_reminder" metadata, never by text.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sidecar/kestrum/agents/middlewares/titles.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* DYNAMIC_CONTEXT_REMINDER_KEY = "dynamic_context_reminder";
inline constexpr const char* REMINDER_DATE_KEY = "reminder_date";

// is_dynamic_context_reminder (titles.hpp) tells these messages apart by their metadata flag.

// Today's local date as "YYYY-MM-DD, Weekday".
std::string local_date_text();

class DynamicContextMiddleware final : public graph::AgentMiddleware {
 public:
  using DateFn = std::function<std::string()>;
  using MemoryFn = std::function<std::string()>;  // the memory block; empty: none
  explicit DynamicContextMiddleware(DateFn today = nullptr, MemoryFn memory = nullptr);
  std::string name() const override { return "DynamicContextMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeAgent; }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;

  // The id-swap group to merge into the thread, or null.
  Json inject(const Json& messages) const;

 private:
  DateFn today_;
  MemoryFn memory_;
};

}  // namespace kestrum::agents::middlewares
