#pragma once
// Pieces that several guard middlewares share: the tool-result classification record under
// "kestrum_tool_meta", the assistant-message clone that keeps the provider's raw calls consistent
// with a new call list, the bounded per-run map, the run keys of a run context, and the log sink.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* TOOL_META_KEY = "kestrum_tool_meta";

// The typed form of the record; built only from a map with exactly its five keys.
struct ToolResultMeta {
  std::string status;                     // "success", "error", "partial_success"
  std::optional<std::string> error_type;  // null for success and partial success
  bool recoverable_by_model = true;
  std::string recommended_next_action;
  std::string source;
  Json dump() const;  // the five keys in their order
  static std::optional<ToolResultMeta> from_json(const Json& record);
};

struct ErrorClass {
  std::string error_type;
  bool recoverable_by_model = true;
  std::string recommended_next_action;
};
// The first rule whose keyword occurs in the lower-cased text ("unknown" when none).
ErrorClass classify_error_text(const std::string& text);
// The error text of a JSON document's truthy `error` member, if any.
std::optional<std::string> json_error_text(const std::string& content);

// Attaches a record to a tool-result message unless it has one; returns the message.
Json& normalize_tool_message(Json& message);
// normalize_tool_message for a tool-result message; commands pass unchanged.
graph::ToolOutput normalize_tool_result(graph::ToolOutput result);
// Writes the record of a raised error (replacing any record); returns the message.
Json& stamp_exception_meta(Json& message, const std::string& error_text);

// A copy of an assistant message with a new call list (and content when given), the raw provider
// calls narrowed to the kept ids, and with no calls left no function_call and finish "stop".
Json clone_ai_message_with_tool_calls(const Json& message, const Json& tool_calls,
                                      const std::optional<Json>& content = std::nullopt);

// Appends a stop text: absent content gives the text alone, a text gains "\n\n" + text (also when
// empty), a block list gains a text block holding "\n\n" + text.
Json append_stop_text(const Json& content, const std::string& stop_text);
// The same, but absent or empty text gives the text alone (other content is made text first).
Json append_explanation(const Json& content, const std::string& text);

// The content as one text when it is a text, else empty.
std::string text_content(const Json& message);
// True for a message of the given type ("human" also matches "user", "ai" also "assistant").
bool is_type(const Json& message, const std::string& type);

// An insertion-ordered map with a capacity: setting a new key when full evicts the key inserted
// first, however often it was updated since. No lock of its own.
template <class K, class V>
class BoundedDict {
 public:
  explicit BoundedDict(std::size_t maxsize = 1000) : maxsize_(maxsize) {}
  void set(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      return;
    }
    if (maxsize_ > 0 && order_.size() >= maxsize_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(key, std::move(value));
    index_[key] = std::prev(order_.end());
  }
  V* get(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const K& key) const { return index_.count(key) > 0; }
  std::optional<V> pop(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }
  void erase_if(const std::function<bool(const K&)>& pred) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(it->first)) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void clear() {
    order_.clear();
    index_.clear();
  }
  std::size_t size() const { return order_.size(); }
  std::size_t maxsize() const { return maxsize_; }
  std::vector<K> keys() const {
    std::vector<K> out;
    for (const auto& [k, v] : order_) out.push_back(k);
    return out;
  }

 private:
  std::size_t maxsize_;
  std::list<std::pair<K, V>> order_;
  std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

// The run id of a run context: its "run_id" whenever the context has that key (a null value gives
// the text "null", kept apart from an absent key), else a token unique to this RunScope object.
std::string run_id_of(const graph::RunScope* scope);
// The context's "thread_id" text, else `fallback`.
std::string thread_id_of(const graph::RunScope* scope, const std::string& fallback);
// Sets the run context's "stop_reason".
void set_stop_reason(graph::RunScope* scope, const std::string& reason);

// Log lines of the middlewares: "LEVEL kestrum.middlewares: text" on the standard log unless a
// test installed a sink.
enum class LogLevel { debug, info, warning, error };
void mw_log(LogLevel level, const std::string& text);
using LogSink = std::function<void(LogLevel, const std::string&)>;
void set_log_sink(LogSink sink);  // null: back to the standard log

// A user message that only the model request carries.
Json request_note(const std::string& name, const std::string& text);

}  // namespace kestrum::agents::middlewares
