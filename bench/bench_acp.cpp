// The local agent engine: batches per second through a pooled agent (one process, one shared
// session), and a multi-megabyte reply line, both from the line reader alone and through a real
// child process. The peer is the scripted fake agent of the tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "desktop/src/acp/agent.hpp"
#include "desktop/src/acp/line_reader.hpp"
#include "desktop/src/acp/pool.hpp"

namespace linvo::app {
namespace {

acp::AcpLaunch fake_agent() { return acp::AcpLaunch{LINVO_FAKE_ACP_AGENT, {}, 30}; }

void BM_PooledRoundTrip(benchmark::State& state) {
  auto pool = std::make_shared<acp::AcpPool>();
  auto launch = fake_agent();
  auto lease = acp::acp_pool_checkout(pool, launch);
  if (!lease) return state.SkipWithError(lease.error().c_str());
  std::optional<std::string> session;
  const std::string batch(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto r = acp::acp_call(launch, *lease, session, true, batch, batch);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PooledRoundTrip)->Arg(200)->Arg(20000)->UseRealTime();

// One line of `size` bytes handed out by a memory source in pipe-sized reads.
void BM_LineReaderHugeLine(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string data(size, 'x');
  data.push_back('\n');
  for (auto _ : state) {
    std::size_t at = 0;
    acp::LineReader reader([&](char* buf, std::size_t n, const platform::Deadline&) -> platform::ReadOutcome {
      if (at == data.size()) return {platform::IoStatus::eof, 0, {}};
      std::size_t k = std::min({n, data.size() - at, std::size_t{65536}});
      std::copy_n(data.data() + at, k, buf);
      at += k;
      return {platform::IoStatus::ok, k, {}};
    });
    auto line = reader.next(std::nullopt);
    benchmark::DoNotOptimize(line.line.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LineReaderHugeLine)->Arg(1 << 20)->Arg(5 << 20)->Arg(20 << 20);

// A 5 MB message chunk from the agent process, read, parsed and collected.
void BM_PooledHugeReply(benchmark::State& state) {
  auto pool = std::make_shared<acp::AcpPool>();
  auto launch = fake_agent();
  auto lease = acp::acp_pool_checkout(pool, launch);
  if (!lease) return state.SkipWithError(lease.error().c_str());
  std::optional<std::string> session;
  const std::string prompt = "[[huge:" + std::to_string(state.range(0)) + "]]";
  for (auto _ : state) {
    auto r = acp::acp_call(launch, *lease, session, true, prompt, prompt);
    if (!r || r->text.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError(r ? "short reply" : r.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_PooledHugeReply)->Arg(5 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace linvo::app
