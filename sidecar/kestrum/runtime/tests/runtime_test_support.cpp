// The scripted graph's pass, kept out of the header (see the declaration).
#include "sidecar/kestrum/runtime/tests/runtime_test_support.hpp"

#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/runtime_assembly.hpp"

namespace kestrum::runtime::testing {

// Plays the steps in order. Within a step the wait comes first, then the checkpoint write, the
// callbacks, the failure and last the chunk, so a failing step still leaves its write and
// callbacks behind but sends no chunk.
asio::awaitable<linvo::base::Result<void>> ScriptedGraph::astream(Json, Json config, std::vector<std::string> modes,
                                                                  bool, std::shared_ptr<RunRuntime> runtime,
                                                                  Sink sink) {
  seen_config = config;
  seen_modes = modes;
  for (auto& s : steps_) {
    if (s.sleep > 0) co_await clock_.sleep(s.sleep);
    if (s.write && cp_) s.write(*cp_);
    if (s.callbacks) s.callbacks(*runtime);
    if (!s.fail.empty()) co_return linvo::base::Error{s.fail};
    if (s.mode.empty()) continue;
    // When the sink answers false, the remaining steps are skipped and the pass still ends as a
    // success.
    const bool go_on = co_await sink(s.mode, s.chunk);
    if (!go_on) break;
  }
  co_return linvo::base::ok_result();
}

template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  // Results are not default-constructible, so the value is stored from inside the coroutine.
  auto body = [](std::shared_ptr<std::optional<T>> out, asio::awaitable<T> a) -> asio::awaitable<void> {
    out->emplace(co_await std::move(a));
  };
  // The pointer and the coroutine go in as parameters because those live in the coroutine's frame;
  // captures would die with the lambda.
  asio::co_spawn(io, body(out, std::move(a)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Runs only what is ready. If the coroutine waits on something, the optional stays empty until a
  // later settle lets it finish.
  settle(io);
  return out;
}

// The template's body is visible only here, so a test that awaits a new result type needs its own
// line below, or it will not link.
template std::shared_ptr<std::optional<linvo::base::Result<void>>> spawn(
    asio::io_context&, asio::awaitable<linvo::base::Result<void>>);
template std::shared_ptr<std::optional<Result<RunRecordPtr>>> spawn(asio::io_context&,
                                                                    asio::awaitable<Result<RunRecordPtr>>);
template std::shared_ptr<std::optional<CancelOutcome>> spawn(asio::io_context&, asio::awaitable<CancelOutcome>);
template std::shared_ptr<std::optional<std::vector<RunRecordPtr>>> spawn(
    asio::io_context&, asio::awaitable<std::vector<RunRecordPtr>>);
template std::shared_ptr<std::optional<linvo::base::Result<std::unique_ptr<RuntimeAssembly>>>> spawn(
    asio::io_context&, asio::awaitable<linvo::base::Result<std::unique_ptr<RuntimeAssembly>>>);

}  // namespace kestrum::runtime::testing
