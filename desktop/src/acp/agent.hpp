#pragma once
// One local agent program spoken to over the Agent Client Protocol: JSON-RPC 2.0, one compact
// JSON object per line, over the child's standard input and output (its standard error is
// discarded). The agent does the model work; this side starts it, opens sessions, sends a prompt
// as one text block and collects what the agent streams back as message and thought chunks.
//
// Every call here blocks its thread until the agent answered or the step's time-out passed:
// run it on the blocking pool. Permission requests of the agent are always answered with a
// rejecting option, or "cancelled": the agent is never allowed anything.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "desktop/src/acp/line_reader.hpp"
#include "desktop/src/llm/provider_api.hpp"
#include "platform/child_process.hpp"

namespace linvo::app::acp {

// What is needed to start an agent, built by each job from its `acp` engine descriptor.
struct AcpLaunch {
  std::string command;  // an absolute path, or a program name found on PATH
  std::vector<std::string> args;
  std::optional<std::uint64_t> timeoutSecs;  // per waiting step; absent or 0: 300
};

inline constexpr std::uint64_t kAcpDefaultTimeoutSecs = 300;
inline constexpr const char* kAcpInitTimeout = "本地 agent 初始化超时";
inline constexpr const char* kAcpReplyTimeout = "本地 agent 响应超时";
// A call, or a start, ended by its job's cancel.
inline constexpr const char* kAcpAborted = "request aborted";

// The deadline of one waiting step, and whether it fired.
struct AcpDeadline {
  platform::Deadline at;
  bool fired = false;
  static AcpDeadline for_launch(const AcpLaunch& launch);
};

// One running, initialised agent process. Used by one caller at a time.
class AcpAgent {
 public:
  AcpAgent(std::unique_ptr<platform::ChildProcess> child);
  platform::ChildProcess& process() { return *child_; }
  // The id of the next request: 2 right after "initialize" (always id 1), then one more per
  // request, for the life of the process (a pooled agent goes on counting across jobs).
  std::uint64_t next_id = 1;

  // Writes one message as a compact line. Fails with the writer's text.
  base::Result<void> send(const nlohmann::json& message, AcpDeadline& deadline);
  // Reads until the response to `id` has come and returns its result (null when it has none).
  // Meanwhile it answers permission requests and, when `session` is given, appends the chunks of
  // that session to `message` and `thought`; chunks naming another session are dropped.
  base::Result<nlohmann::json> await_response(std::uint64_t id, const std::string* session, std::string* message,
                                              std::string* thought, AcpDeadline& deadline);

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  LineReader reader_;
};

// Starts `launch.command` with `launch.args` (no shell) and initialises it under the time-out.
// Errors: "spawn <command>: <system text>", "no stdin", "no stdout", "本地 agent 初始化超时",
// the failure of "initialize", and kAcpAborted when `abort` (may be null) fires first: the
// half-started process is ended then, rather than waited for to the end of the time-out.
base::Result<std::unique_ptr<AcpAgent>> acp_spawn(const AcpLaunch& launch, const platform::AbortSignal* abort = nullptr);

// "session/new": the new session id, or "no sessionId" and the request's failures.
base::Result<std::string> acp_session_new(AcpAgent& agent, AcpDeadline& deadline);

struct AcpTurn {
  std::string message;
  std::string thought;
};
// "session/prompt" with one text block; the turn ends with the response, whatever its stop reason.
base::Result<AcpTurn> acp_session_prompt(AcpAgent& agent, const std::string& session, const std::string& text,
                                         AcpDeadline& deadline);

// The one-shot call: a fresh agent, one session and one prompt under one time-out, then the
// process is terminated. No retry. Errors as above, "本地 agent 响应超时" for the time-out.
base::Result<llm::ProviderReply> acp_call_once(const AcpLaunch& launch, const std::string& text);

// The answer to one "session/request_permission" request: its "/params/options" turned into
// {"outcome": "selected", "optionId": <first rejecting option>} or {"outcome": "cancelled"}.
nlohmann::json acp_permission_outcome(const nlohmann::json& request);

}  // namespace linvo::app::acp
