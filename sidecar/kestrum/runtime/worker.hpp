#pragma once
// The run worker: executes one admitted run. It waits for earlier runs of the thread to finish
// finalizing, marks the run running, snapshots the pre-run checkpoint, publishes "metadata",
// builds the agent graph through the factory, streams it (each chunk an event named after its
// mode), settles the status (success, error, interrupted; rollback restores the pre-run
// checkpoint) and does the post-run bookkeeping. It always ends with exactly one end marker.
//
// The graph executor comes from the agent layer; the worker sees it through `AgentGraph`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/run_journal.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/workspace_changes.hpp"

namespace kestrum::runtime {

// What middlewares and tools of one run see: the run context mapping and the journal.
struct RunRuntime {
  Json context;
  std::shared_ptr<RunJournal> journal;  // null without an event store
  // Set by a graph that tells its states apart, while its sink has a "values" chunk: the state's
  // generation (see graph::RunScope::values_generation); 0 when unknown.
  std::uint64_t values_generation = 0;
  // With it, as the graph tells them (see graph::RunScope::values_changed): the generation of the
  // state lent before, and what was written since; 0 and null when unknown.
  std::uint64_t values_previous_generation = 0;
  const std::map<std::string, std::size_t>* values_changed = nullptr;
};

class AgentGraph {
 public:
  virtual ~AgentGraph() = default;
  // May carry the "model_name" the graph resolved.
  virtual Json metadata() const { return Json::object(); }
  virtual void attach(std::shared_ptr<graph::Checkpointer> checkpointer, const Json& interrupt_before,
                      const Json& interrupt_after) = 0;
  // Receives each chunk with its mode, valid until the call completes; returning false stops the
  // stream.
  using Sink = std::function<boost::asio::awaitable<bool>(std::string mode, const Json& chunk)>;
  // Streams one pass. A failure is "KindName:message" (the kind becomes the error event's name).
  virtual boost::asio::awaitable<linvo::base::Result<void>> astream(Json input, Json config,
                                                                    std::vector<std::string> modes,
                                                                    bool subgraphs,
                                                                    std::shared_ptr<RunRuntime> runtime,
                                                                    Sink sink) = 0;
};

// Builds the graph for a run configuration; a failure is "KindName:message".
using AgentFactory = std::function<linvo::base::Result<std::shared_ptr<AgentGraph>>(const Json& config)>;

// The local title of a thread state with only its first user message (absent when the title
// settings give none). The title middleware provides it; the worker sits below the agents.
using LocalTitle = std::function<std::optional<std::string>(const Json& state)>;

// The services one run needs.
struct RunContext {
  std::shared_ptr<graph::Checkpointer> checkpointer;
  std::shared_ptr<RunEventStore> event_store;
  std::optional<RunEventsSettings> run_events_config;
  std::shared_ptr<ThreadMetaStore> thread_store;
  Json app_config;
  // The folders of a thread whose changes each run records (thread id, user id); unset: none.
  std::function<linvo::base::Result<std::vector<WorkspaceRoot>>(const std::string&, const std::string&)> workspace_roots{};
  // The event loop a run's agent graph streams on, asked once per run; unset: the run's own loop.
  // A run on a loop of its own still publishes, reads its record and takes its locks on the run's
  // loop, so the manager, the bridge and the stores are touched from that loop alone; what the
  // graph itself touches (checkpointer, journal, tool pools, configuration caches) takes calls
  // from any thread.
  std::function<boost::asio::any_io_executor()> graph_executor{};
};

struct RunAgentRequest {
  StreamBridge* bridge = nullptr;
  RunManager* manager = nullptr;
  RunRecordPtr record;
  RunContext ctx;
  AgentFactory agent_factory;
  Json graph_input;
  Json config = Json::object();
  std::vector<std::string> stream_modes;  // empty: ["values"]
  bool stream_subgraphs = false;
  Json interrupt_before;
  Json interrupt_after;
  double stream_cleanup_delay = 60.0;
  // The goal evaluator's model, built at most once per run when a goal is pursued.
  std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>()> goal_evaluator_model;
  // The title middleware's local title of a state (no model call), which an interrupted first
  // turn gets; without it such a thread keeps no title.
  LocalTitle local_title;
};

boost::asio::awaitable<void> run_agent(RunAgentRequest request);

// Starts `run_agent` as the record's task on the manager's executor.
std::shared_ptr<RunTask> start_run_agent(RunAgentRequest request);

// The graph modes of a requested set: "messages-tuple" is "messages", unknown names and
// "events" are dropped, duplicates removed; ["values"] when nothing is left.
std::vector<std::string> graph_stream_modes(const std::vector<std::string>& requested);

// The fallback text of the first model-error fallback message in a chunk that is not among the
// pre-existing ids.
std::optional<std::string> extract_llm_error_fallback_message(const Json& chunk,
                                                              const std::set<std::string>& pre_existing);

// Post-run checkpoint writes.
linvo::base::Result<void> rollback_to_pre_run_checkpoint(graph::Checkpointer* checkpointer,
                                                         const std::string& thread_id,
                                                         const std::string& run_id,
                                                         const std::optional<std::string>& pre_run_id,
                                                         const std::optional<graph::CheckpointTuple>& snapshot,
                                                         bool snapshot_failed);
bool valid_duration_entry(const std::string& run_id, const Json& seconds);
linvo::base::Result<bool> persist_run_durations(graph::Checkpointer& checkpointer,
                                                const std::string& thread_id, const Json& durations);
Json bump_channel_version(const graph::Checkpointer* checkpointer, const Json& current);
// Gives the thread's latest checkpoint the local title of its first exchange unless it has one,
// re-reading it up to three times when another write came between; the title now stored, or
// absent when none results (or the attempts ran out). Empty messages are taken from the graph
// input, which an interrupted first turn may not have written yet; a title the input gives is
// the thread's, stored in place of a local one.
linvo::base::Result<std::optional<std::string>> ensure_interrupted_title(graph::Checkpointer& checkpointer,
                                                                         const std::string& thread_id,
                                                                         const LocalTitle& local_title,
                                                                         const Json& graph_input);

}  // namespace kestrum::runtime
