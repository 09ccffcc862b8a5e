#pragma once
// Guards in front of the tools that change the machine: every bash command is validated, graded
// against tables of risky constructs and audited ("[SandboxAudit] " + a JSON line); and a change
// to an existing file needs a read of its current version earlier in the conversation (read
// marks on read_file results carry the SHA-256 of the whole file).
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

enum class CommandVerdict { pass, warn, block };
// The grade of a whole command (validation not included).
CommandVerdict grade_command(const std::string& command);
// Quote-aware split at "&&", "||" and ";".
std::vector<std::string> split_sub_commands(const std::string& command);

class SandboxAuditMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "SandboxAuditMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall; }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;
  // The error result of a bash call this guard would refuse whatever the user answered (ill-formed
  // input or a blocked command), audited as a refusal; nothing for any other call. The approval
  // step asks it first, so that nobody is asked to approve a call that cannot run.
  static std::optional<Json> refusal_before_approval(const graph::ToolCall& call, const graph::RunScope& scope);
};

inline constexpr const char* READ_MARK_KEY = "kestrum_read_mark";
// A path in POSIX form: repeated and trailing separators dropped, "." removed, ".." folded.
std::string normalize_posix_path(const std::string& path);

// Reads a file's full current text as the read tool would reach it; an error with code
// "NOT_FOUND" means the file does not exist, "REFUSED" that the tools' path rules refuse the path
// (the write tool then refuses it too). The tools layer provides it: only its path rules know
// which paths a tool may touch, and the gate must never read a path the tools refuse (a host file
// outside the sandbox, a link out of it, a device that never ends).
using ContentReader = std::function<linvo::base::Result<std::string>(const graph::ToolRequest&, const std::string& path)>;

class ReadBeforeWriteMiddleware final : public graph::AgentMiddleware {
 public:
  // Without a reader the gate cannot inspect any file: every write passes and no read is marked.
  explicit ReadBeforeWriteMiddleware(ContentReader reader);
  std::string name() const override { return "ReadBeforeWriteMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall; }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;

 private:
  ContentReader reader_;
};

}  // namespace kestrum::agents::middlewares
