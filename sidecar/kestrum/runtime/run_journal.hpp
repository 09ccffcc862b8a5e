#pragma once
// The per-run recorder between the graph's callbacks and the run-event store: it writes the
// run's durable events, counts token usage per caller and model, keeps the first user message
// and the last lead-agent reply, and notices model replies that stand in for a failed call.
// Callbacks may come from any thread; one mutex guards the journal's state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/run_store.hpp"

namespace kestrum::runtime {

class RunJournal {
 public:
  RunJournal(std::string run_id, std::string thread_id, std::shared_ptr<RunEventStore> store,
             bool track_token_usage = true, std::size_t flush_threshold = 20);

  const std::string run_id;
  const std::string thread_id;

  void on_chain_start(const std::string& name, bool has_parent, const Json& metadata = Json::object());
  void on_chain_end(const Json& outputs, bool has_parent);
  void on_chain_error(const std::string& error, const std::string& error_type);
  void on_chat_model_start(const std::string& callback_run_id, const std::vector<std::string>& tags,
                           const Json& messages);
  // One model response: its reply messages in dump form.
  void on_llm_end(const std::string& callback_run_id, const std::vector<std::string>& tags,
                  const Json& messages);
  void on_llm_error(const std::string& error);
  void on_tool_end(const Json& message);
  void record_middleware(const std::string& tag, const std::string& name, const std::string& hook,
                         const std::string& action, const Json& changes);
  void record_memory_context(const std::string& content_sha256);
  void set_first_human_message(const std::string& text);

  // Writes everything still buffered, in batches of `flush_threshold`; a failed batch stays
  // buffered and its error is returned.
  linvo::base::Result<void> flush();
  RunUsage get_completion_data() const;
  bool had_llm_error_fallback() const;
  std::optional<std::string> llm_error_fallback_message() const;

 private:
  void write(const std::string& type, const std::string& category, Json content, Json metadata);
  void summarize(const Json& message, const std::string& caller);
  std::shared_ptr<RunEventStore> store_;
  bool track_;
  std::size_t threshold_;
  mutable std::mutex mu_;
  std::vector<Json> buffer_;
  std::int64_t in_ = 0, out_ = 0, total_ = 0, calls_ = 0, lead_ = 0, sub_ = 0, mw_ = 0;
  Json by_model_ = Json::object();
  std::set<std::string> counted_, summarized_, seen_start_;
  std::int64_t message_count_ = 0;
  std::int64_t call_index_ = 0;
  std::optional<std::string> last_ai_, first_human_;
  bool memory_recorded_ = false;
  bool fallback_ = false;
  std::optional<std::string> fallback_message_;
};

// The caller kind of a model call from its tags: "subagent:..." / "middleware:..." / "lead_agent".
std::string caller_from_tags(const std::vector<std::string>& tags);

}  // namespace kestrum::runtime
