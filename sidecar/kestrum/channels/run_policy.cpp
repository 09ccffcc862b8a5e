#include "sidecar/kestrum/channels/run_policy.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace kestrum::channels {
namespace {

std::mutex github_hook_mutex;
std::shared_ptr<const CredentialsProvider> github_hook;

// The github policy's hook: the installed provider, if any, called through a copy so that a
// provider replaced meanwhile stays alive for the call.
boost::asio::awaitable<void> github_credentials(const InboundMessage& message, nlohmann::json& context) {
  std::shared_ptr<const CredentialsProvider> hook;
  {
    std::lock_guard lock(github_hook_mutex);
    hook = github_hook;
  }
  if (!hook) co_return;
  // Named before it is awaited: g++ 12 mishandles temporaries in a co_await.
  auto call = (*hook)(message, context);
  co_await std::move(call);
}

}  // namespace

void set_github_credentials_provider(CredentialsProvider provider) {
  auto hook = provider ? std::make_shared<const CredentialsProvider>(std::move(provider)) : nullptr;
  std::lock_guard lock(github_hook_mutex);
  github_hook = std::move(hook);
}

const ChannelRunPolicy* channel_run_policy(const std::string& channel) {
  static const std::map<std::string, ChannelRunPolicy> policies = [] {
    std::map<std::string, ChannelRunPolicy> m;
    ChannelRunPolicy feishu;
    feishu.serialize_thread_runs = true;
    m["feishu"] = feishu;
    ChannelRunPolicy github;
    github.is_interactive = false;
    github.default_recursion_limit = 250;
    github.requires_bound_identity = false;
    github.fire_and_forget = true;
    github.credentials_provider = github_credentials;
    m["github"] = github;
    return m;
  }();
  const auto it = policies.find(channel);
  return it == policies.end() ? nullptr : &it->second;
}

}  // namespace kestrum::channels
