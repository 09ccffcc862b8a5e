#pragma once
// Per-channel run policies: how the dispatcher runs a channel's turns.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/channels/records.hpp"

namespace kestrum::channels {

// Adds platform credentials to a run's context; what it throws is logged and the run goes on.
using CredentialsProvider = std::function<boost::asio::awaitable<void>(const InboundMessage&, nlohmann::json& context)>;

struct ChannelRunPolicy {
  bool is_interactive = true;                      // false: the run may not stop to ask questions
  std::optional<long long> default_recursion_limit;  // raises the run's limit to at least this
  // May add platform credentials to the run context.
  CredentialsProvider credentials_provider;
  bool requires_bound_identity = true;
  bool fire_and_forget = false;  // the run is created and not awaited; no reply
  bool serialize_thread_runs = false;  // turns of one thread queue behind each other
};

// The policy of a channel, or nothing. "feishu" serialises the runs of a thread; "github" runs
// non-interactively with a recursion limit of at least 250, needs no bound identity, fires and
// forgets, and calls the github credentials hook when one is installed.
const ChannelRunPolicy* channel_run_policy(const std::string& channel);

// Installs (or, with an empty function, removes) the github channel's credentials hook. The hook
// lives with the GitHub webhook, above this layer, so the gateway that mounts it installs it.
void set_github_credentials_provider(CredentialsProvider provider);

}  // namespace kestrum::channels
