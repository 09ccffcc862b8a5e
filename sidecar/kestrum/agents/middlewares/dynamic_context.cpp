/*
 * Writes the date, and on first use the memory, into a thread as hidden messages. before_agent
 * calls inject, which looks backwards for the last date given and picks the user message to wrap:
 * the first eligible one if no date was ever given, the latest one if the date has changed, none
 * if it is still current. The reminder, optional memory and copied user message share one base id,
 * so the merge puts them where the original stood. The thread itself is the record of what was
 * injected; this class holds just the two callbacks. Afterwards the hook passes a digest of the
 * memory in effect to the run journal.
 */
#include "sidecar/kestrum/agents/middlewares/dynamic_context.hpp"

#include <algorithm>
#include <ctime>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/runtime/run_journal.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::agents::middlewares {

using linvo::base::Result;

namespace {

Json kwargs_of(const Json& m) {
  const Json kw = m.is_object() ? m.value("additional_kwargs", Json::object()) : Json::object();
  return kw.is_object() ? kw : Json::object();
}

std::string id_text(const Json& m) { return graph::message_id(m).value_or(""); }

// Text blocks are joined by newlines and blocks without text are skipped; null gives an empty
// string, and content of another shape is dumped as JSON.
std::string content_as_text(const Json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (c.is_array()) {
    std::string out;
    for (const auto& b : c) {
      std::string t = b.is_string() ? b.get<std::string>()
                                    : (b.is_object() && b.value("text", Json()).is_string() ? b["text"].get<std::string>() : "");
      if (t.empty()) continue;
      if (!out.empty()) out += "\n";
      out += t;
    }
    return out;
  }
  return c.is_null() ? "" : c.dump();
}

// A human message ending in "__user" is the copy from an earlier swap; accepting it would wrap the
// same turn again and give ids such as "m1__user__user".
bool is_injection_target(const Json& m) {
  if (!is_type(m, "human") || is_dynamic_context_reminder(m) || m.value("name", Json()) == "summary") return false;
  const std::string id = id_text(m);
  return !(id.size() >= 6 && id.compare(id.size() - 6, 6, "__user") == 0);
}

// The newest reminder with a readable date wins. Memory messages carry the flag but no date, so
// the walk passes over them. Text is searched for the date tag just in system reminders, where the
// metadata gives none, so a tag quoted by a user has no effect.
std::optional<std::string> last_injected_date(const Json& messages) {
  static const linvo::base::Regex date_re = linvo::base::Regex::fixed(R"(<current_date>([^<]+)</current_date>)");
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!is_dynamic_context_reminder(*it)) continue;
    const Json kw = kwargs_of(*it);
    if (kw.value(REMINDER_DATE_KEY, Json()).is_string() && !kw[REMINDER_DATE_KEY].get<std::string>().empty())
      return kw[REMINDER_DATE_KEY].get<std::string>();
    if (is_type(*it, "system")) {
      const std::string text = content_as_text(it->value("content", Json()));
      if (auto m = date_re.find(text)) return std::string(*m->group(text, 1));
    }
  }
  return std::nullopt;
}

// The tag must stay in step with the pattern in last_injected_date, which reads the date back from
// it.
std::string reminder_text(const std::string& date) {
  return "<system-reminder>\n<current_date>" + date + "</current_date>\n</system-reminder>";
}

}  // namespace


// localtime_r fills a local struct, where localtime would share one static buffer between threads.
std::string local_date_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d, %A", &tm);
  return buf;
}

DynamicContextMiddleware::DynamicContextMiddleware(DateFn today, MemoryFn memory)
    : today_(today ? std::move(today) : DateFn(local_date_text)), memory_(std::move(memory)) {}

// With memory, a first user message "m1" becomes "m1" (system reminder), "m1__memory" and
// "m1__user", in that order. A later date update leaves the memory out.
Json DynamicContextMiddleware::inject(const Json& messages) const {
  if (!messages.is_array() || messages.empty()) return Json();
  const std::string today = today_();
  const auto last = last_injected_date(messages);
  const Json* target = nullptr;
  bool full = false;
  if (!last) {
    for (const auto& m : messages)
      if (is_injection_target(m)) {
        target = &m;
        break;
      }
    full = true;
  } else if (*last == today) {
    // Dates are compared as whole strings, so a difference of any kind counts as a new day.
    return Json();
  } else {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (is_injection_target(*it)) {
        target = &*it;
        break;
      }
  }
  if (!target) return Json();
  std::string x = id_text(*target);
  // The derived ids need a base, so a message without an id gets a fresh one.
  if (x.empty()) x = linvo::base::uuid_v4();
  Json group = Json::array();
  group.push_back(graph::make_message(
      "system", reminder_text(today), x,
      Json{{"hide_from_ui", true}, {DYNAMIC_CONTEXT_REMINDER_KEY, true}, {REMINDER_DATE_KEY, today}}));
  // The memory callback runs just for a full reminder, and a block of nothing but whitespace adds
  // no message.
  if (full && memory_) {
    std::string block(linvo::base::unicode_trim(memory_()));
    if (!block.empty())
      group.push_back(graph::make_message("human", block, x + "__memory",
                                          Json{{"hide_from_ui", true}, {DYNAMIC_CONTEXT_REMINDER_KEY, true}}));
  }
  Json copy = graph::make_message("human", target->value("content", Json("")), x + "__user", kwargs_of(*target));
  copy["name"] = target->value("name", Json());
  group.push_back(copy);
  return group;
}

Result<Json> DynamicContextMiddleware::before_agent(const Json& state, graph::RunScope& scope) {
  const Json& messages = graph::messages_in(state);
  const Json group = inject(messages);
  // The memory block in effect for this run, by its digest only: one this run wrote, or one that
  // was in the thread before the run (outside input cannot carry the reminder key).
  if (const auto* rt = &scope.host; *rt && (*rt)->journal) {
    auto is_memory = [](const Json& m) {
      const std::string id = id_text(m);
      return is_type(m, "human") && is_dynamic_context_reminder(m) && m.value("content", Json()).is_string() &&
             id.size() >= 8 && id.compare(id.size() - 8, 8, "__memory") == 0;
    };
    std::optional<std::string> content;
    if (group.is_array())
      for (const auto& m : group)
        if (is_memory(m)) {
          content = m["content"].get<std::string>();
          break;
        }
    // Memory not written by this run counts if its id was in the thread beforehand. The group is
    // searched first, since `messages` is still the state before the merge.
    const Json pre = scope.context.is_object() ? scope.context.value("__kestrum_pre_run_message_ids", Json()) : Json();
    if (!content && pre.is_array())
      for (const auto& m : messages)
        if (is_memory(m) && std::find(pre.begin(), pre.end(), Json(id_text(m))) != pre.end()) {
          content = m["content"].get<std::string>();
          break;
        }
    if (content) {
      try {
        (*rt)->journal->record_memory_context(linvo::base::sha256_hex(*content));
      } catch (const std::exception& e) {
        // A journal failure is logged and dropped, so bookkeeping cannot stop the run.
        mw_log(LogLevel::debug, std::string("memory context record failed: ") + e.what());
      }
    }
  }
  if (group.is_null()) return Json();
  return Json{{"messages", group}};
}

}  // namespace kestrum::agents::middlewares
