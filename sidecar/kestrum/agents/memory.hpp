#pragma once
// Long-term memory: the contract every back end meets, the factory that picks the back end the
// configuration names (never another one: memory is persistent state, and a silent switch would
// send writes to the wrong store), the one back end this program carries ("noop"), the hook that
// hands messages to the back end before summarisation drops them, the memory tools, and the
// middleware that hands each finished conversation to the back end.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/agents/middlewares/summarization.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::memory {

using graph::Json;
using Opt = std::optional<std::string>;

// The code of a fact's confidence refused as outside [0, 1]; other refused values of a fact
// (empty content) are "VALUE_ERROR".
inline constexpr std::string_view kInvalidConfidence = "INVALID_CONFIDENCE";

class MemoryManager {
 public:
  explicit MemoryManager(Json backend_config) : backend_config_(std::move(backend_config)) {}
  virtual ~MemoryManager() = default;
  const Json& backend_config() const { return backend_config_; }
  virtual std::string class_name() const = 0;

  // Queues a conversation for a debounced update.
  virtual void add(const std::string& thread_id, const Json& messages, const Opt& agent_name, const Opt& user_id,
                   const Opt& trace_id) = 0;
  // Queues for an immediate update (just before summarisation removes messages).
  virtual void add_nowait(const std::string& thread_id, const Json& messages, const Opt& agent_name,
                          const Opt& user_id) = 0;
  virtual std::string get_context(const Opt& user_id, const Opt& agent_name, const Opt& thread_id) = 0;
  virtual Json search(const std::string& query, long long top_k, const Opt& user_id, const Opt& agent_name,
                      const Opt& category) = 0;
  virtual Json get_memory(const Opt& user_id, const Opt& agent_name) = 0;
  virtual void delete_memory(const Opt& user_id, const Opt& agent_name) = 0;
  virtual Json clear_memory(const Opt& user_id, const Opt& agent_name) = 0;
  virtual Json import_memory(const Json& document, const Opt& user_id, const Opt& agent_name) = 0;
  virtual Json export_memory(const Opt& user_id, const Opt& agent_name) = 0;
  // True when every pending update finished within the limit (or none was pending).
  virtual bool shutdown_flush(double timeout_seconds) = 0;

  // Optional capabilities; a back end without them says so.
  struct CreatedFact {
    Json document;
    std::optional<std::string> fact_id;  // absent: not stored
  };
  virtual bool supports_create_fact() const { return false; }
  virtual bool supports_update_fact() const { return false; }
  virtual bool supports_delete_fact() const { return false; }
  virtual linvo::base::Result<CreatedFact> create_fact(const std::string& content, const std::string& category,
                                                       double confidence, const Opt& agent_name, const Opt& user_id);
  // A refused value fails with kInvalidConfidence or "VALUE_ERROR"; an unknown id with "KEY_ERROR".
  virtual linvo::base::Result<Json> update_fact(const std::string& fact_id, const Opt& content, const Opt& category,
                                                std::optional<double> confidence, const Opt& agent_name,
                                                const Opt& user_id);
  virtual linvo::base::Result<Json> delete_fact(const std::string& fact_id, const Opt& agent_name, const Opt& user_id);

 private:
  Json backend_config_;
};

// Does nothing and remembers nothing.
class NoopMemoryManager final : public MemoryManager {
 public:
  using MemoryManager::MemoryManager;
  std::string class_name() const override { return "NoopMemoryManager"; }
  void add(const std::string&, const Json&, const Opt&, const Opt&, const Opt&) override {}
  void add_nowait(const std::string&, const Json&, const Opt&, const Opt&) override {}
  std::string get_context(const Opt&, const Opt&, const Opt&) override { return {}; }
  Json search(const std::string&, long long, const Opt&, const Opt&, const Opt&) override { return Json::array(); }
  Json get_memory(const Opt&, const Opt&) override { return empty_memory(); }
  void delete_memory(const Opt&, const Opt&) override {}
  Json clear_memory(const Opt&, const Opt&) override { return empty_memory(); }
  Json import_memory(const Json&, const Opt&, const Opt&) override { return empty_memory(); }
  Json export_memory(const Opt&, const Opt&) override { return empty_memory(); }
  bool shutdown_flush(double) override { return true; }
  static Json empty_memory() { return Json{{"facts", Json::array()}}; }
};

using ManagerFactory = std::function<std::shared_ptr<MemoryManager>(Json backend_config)>;

// The registered back-end names, sorted ("noop" always among them).
std::vector<std::string> known_backends();
// Registers a back end under a name and under its class path ("pkg.mod:Cls").
void register_backend(const std::string& name, const std::string& class_path, ManagerFactory factory);
// The factory `manager_class` names: a registered name, else a registered class path (module
// and class split at ":" or else at the last "."). Fails with "MEMORY_CONFIG:memory.manager_class=..."
linvo::base::Result<ManagerFactory> resolve_manager_class(const std::string& manager_class);

// `backend_config` as the back end sees it: the configured mapping with `storage_path` resolved
// under `state_dir` (absent or empty: `state_dir` itself). A path naming a file fails.
linvo::base::Result<Json> complete_backend_config(const Json& configured, const std::string& state_dir);

// The process-wide manager, created on first use from `config` (the state directory is the
// runtime home unless given).
linvo::base::Result<std::shared_ptr<MemoryManager>> get_memory_manager(const config::MemoryConfig& config,
                                                                       std::optional<std::string> state_dir = {});
void reset_memory_manager();

// Hands the messages about to be summarised to the back end (enabled memory only).
middlewares::BeforeSummarizationHook memory_flush_hook(config::MemoryConfig config,
                                                       std::function<std::shared_ptr<MemoryManager>()> manager);

// memory_search, memory_add, memory_update, memory_delete, over `manager`.
std::vector<std::shared_ptr<graph::Tool>> get_memory_tools(std::shared_ptr<MemoryManager> manager);

// Hands each finished conversation of an enabled memory to the back end; with memory off it
// returns at once and never reaches the manager.
class MemoryMiddleware final : public graph::AgentMiddleware {
 public:
  MemoryMiddleware(Opt agent_name, config::MemoryConfig config,
                   std::function<std::shared_ptr<MemoryManager>()> manager = nullptr)
      : agent_name_(std::move(agent_name)), config_(std::move(config)), manager_(std::move(manager)) {}
  std::string name() const override { return "MemoryMiddleware"; }
  unsigned hooks() const override { return graph::kAfterAgent; }
  linvo::base::Result<Json> after_agent(const Json& state, graph::RunScope& scope) override;

 private:
  Opt agent_name_;
  config::MemoryConfig config_;
  std::function<std::shared_ptr<MemoryManager>()> manager_;
};

}  // namespace kestrum::agents::memory
