#include "sidecar/kestrum/channels/run_policy.hpp"

#include <map>

namespace kestrum::channels {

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
    m["github"] = github;
    return m;
  }();
  const auto it = policies.find(channel);
  return it == policies.end() ? nullptr : &it->second;
}

}  // namespace kestrum::channels
