#pragma once
// What the run routes reach of the run runtime: the runtime's event loop and its long-lived
// objects, each behind an accessor that fails with the 503 detail the route answers with. The
// program fills these from its runtime slot; tests fill them from a runtime of their own.
//
// Route handlers are coroutines; everything that touches the runtime (the run manager, the
// bridge, the stores) runs on the runtime's loop, where a handler awaits it with `on_runtime`.
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/runtime/compaction.hpp"
#include "sidecar/kestrum/runtime/feedback_repository.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::gateway::services {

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

namespace on_runtime_parts {
// The value goes through a slot, not the spawn's completion: a spawned coroutine's result must
// be default-constructible, and a Result is not.
template <class T>
boost::asio::awaitable<void> deliver(std::optional<T>& slot, boost::asio::awaitable<T> work) {
  slot.emplace(co_await std::move(work));
}
}  // namespace on_runtime_parts

// Runs `work` on the loop of `ex` and resumes the caller on its own executor once it ends; what
// `work` throws reaches the caller. Work once started runs to its end: a stop's cancellation of
// the caller is not handed to it.
template <class T>
boost::asio::awaitable<T> on_runtime(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
  auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    auto op = boost::asio::co_spawn(ex, std::move(work), token);
    co_await std::move(op);
  } else {
    std::optional<T> slot;
    auto task = on_runtime_parts::deliver(slot, std::move(work));
    auto op = boost::asio::co_spawn(ex, std::move(task), token);
    co_await std::move(op);
    co_return std::move(*slot);
  }
}

}  // namespace kestrum::gateway::services
