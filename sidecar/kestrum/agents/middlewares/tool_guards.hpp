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

// Reads a file's full current text; an error with code "NOT_FOUND" means the file does not exist.
using ContentReader = std::function<linvo::base::Result<std::string>(const graph::ToolRequest&, const std::string& path)>;
// The default reader: virtual "/mnt/user-data/{workspace,uploads,outputs}" paths through the
// state's thread_data host paths, other paths as given.
linvo::base::Result<std::string> read_current_file_content(const graph::ToolRequest& request, const std::string& path);

class ReadBeforeWriteMiddleware final : public graph::AgentMiddleware {
 public:
  explicit ReadBeforeWriteMiddleware(ContentReader reader = nullptr);
  std::string name() const override { return "ReadBeforeWriteMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall; }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;

 private:
  ContentReader reader_;
};

}  // namespace kestrum::agents::middlewares
