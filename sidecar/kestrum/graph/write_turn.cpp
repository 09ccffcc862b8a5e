#include "sidecar/kestrum/graph/write_turn.hpp"

#include "sidecar/kestrum/graph/run_trace.hpp"

namespace kestrum::graph {

HeldWriteTurn::HeldWriteTurn(std::mutex& mu) : lock_(mu) {
  if (run_trace_on()) run_trace("*", "write_turn begin");
}

HeldWriteTurn& HeldWriteTurn::operator=(HeldWriteTurn&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void HeldWriteTurn::unlock() {
  if (!lock_.owns_lock()) return;
  // Written while the turn is still held, so that two writers' spans never overlap.
  if (run_trace_on()) run_trace("*", "write_turn end");
  lock_.unlock();
}

}  // namespace kestrum::graph
