#pragma once
// What the run routes reach of the run runtime: the runtime's event loop and its long-lived
// objects, each behind an accessor that fails with the 503 detail the route answers with. The
// program fills these from its runtime slot; tests fill them from a runtime of their own.
//
// Route handlers run on the HTTP server's threads; everything that touches the runtime (the run
// manager, the bridge, the stores) is handed to the runtime's loop with `block_on`.
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/block_on.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/runtime/compaction.hpp"
#include "sidecar/kestrum/runtime/feedback_repository.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::services {

template <class T>
using Accessor = std::function<linvo::base::Result<T*>()>;

struct RuntimeAccess {
  // The runtime's loop; none while the runtime is not running.
  std::function<std::optional<boost::asio::any_io_executor>()> executor;
  Accessor<runtime::StreamBridge> stream_bridge;
  Accessor<runtime::RunManager> run_manager;
  Accessor<graph::Checkpointer> checkpointer;
  Accessor<runtime::RunEventStore> run_event_store;
  Accessor<runtime::RunStore> run_store;
  Accessor<runtime::ThreadMetaStore> thread_store;
  // "Feedback not available" without a database.
  Accessor<runtime::FeedbackRepository> feedback_repo;
  // The summariser behind on-demand compaction with the request's retention policy ({"type",
  // "value"} or null for the configured one); none, or an empty one, when summarisation is off,
  // which the compaction route answers as disabled.
  std::function<runtime::StateCompactor(const nlohmann::json& keep)> compactor;
  // The services of one run with the live configuration.
  std::function<linvo::base::Result<runtime::RunContext>()> run_context;
};

// Waits for work handed to the runtime's loop.
using linvo::platform::block_on;

}  // namespace kestrum::services
