#pragma once
// The path rules the sandbox tools share: sandbox access from a tool call, the thread
// directories, the gate on virtual paths, user-data translation with its bounds, skills and
// ACP-workspace resolution, the gate on files of disabled skills, and the masking of host paths in
// everything that goes back to the model.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/host_path.hpp"
#include "sidecar/kestrum/sandbox/sandbox.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

// The virtual root of the thread's user data, as the agent sees it.
inline constexpr const char* kUserData = "/mnt/user-data";
// The refusal of a path that climbs out of its root.
inline constexpr const char* kTraversal = "Access denied: path traversal detected";

// The absolute path with symbolic links resolved as far as the path exists, without a trailing
// "/" (the root excepted); the path as given when it cannot be made absolute.
using linvo::base::resolve_fully;

// Failure kinds the tools tell apart when they word their answers.
enum class FailureKind {
  sandbox_runtime,    // SandboxRuntimeError
  sandbox_not_found,  // SandboxNotFoundError
  permission,         // PermissionError
  file_not_found,     // FileNotFoundError
  is_directory,       // IsADirectoryError
  not_directory,      // NotADirectoryError
  unicode,            // UnicodeDecodeError
  value,              // ValueError
  os,                 // OSError
  other,
};

struct Failure {
  FailureKind kind = FailureKind::other;
  std::string text;

  bool is_sandbox_error() const { return kind == FailureKind::sandbox_runtime || kind == FailureKind::sandbox_not_found; }
  const char* kind_name() const;
  // "<kind name>: <text>".
  std::string rendered() const { return std::string(kind_name()) + ": " + text; }
};

// A value or the failure that stands in for it.
template <class T>
class Checked {
 public:
  Checked(T value) : value_(std::move(value)) {}       // NOLINT: implicit by design
  Checked(Failure failure) : failure_(std::move(failure)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const Failure& failure() const { return failure_; }

 private:
  std::optional<T> value_;
  Failure failure_;
};
struct Ok {};
using CheckedVoid = Checked<Ok>;

// Classifies a failed sandbox operation's text ("[Errno N] ...": by the code).
Failure classify_sandbox_failure(const std::string& text);

struct ThreadData {
  std::optional<std::string> workspace_path;
  std::optional<std::string> uploads_path;
  std::optional<std::string> outputs_path;
};

std::optional<ThreadData> get_thread_data(const ToolRuntime* runtime);
bool is_local_sandbox(const ToolRuntime* runtime);
// The thread id of the run context, else of the run configuration's `configurable`.
std::optional<std::string> runtime_thread_id(const ToolRuntime* runtime);
// The context's non-empty "user_id", else the current task's user, else "default".
std::string runtime_user_id(const ToolRuntime* runtime);

Checked<std::shared_ptr<sandbox::Sandbox>> ensure_sandbox_initialized(ToolRuntime* runtime);
Checked<std::shared_ptr<sandbox::Sandbox>> sandbox_from_runtime(const ToolRuntime* runtime);
void ensure_thread_directories_exist(ToolRuntime* runtime);

// The configured skills container path ("/mnt/skills" by default).
std::string skills_container_path();
bool is_skills_path(std::string_view path);
bool is_acp_workspace_path(std::string_view path);
bool is_custom_mount_path(std::string_view path);
// True when a segment of `path` (either separator) is "..".
bool has_traversal_segment(std::string_view path);

CheckedVoid validate_local_tool_path(const std::string& path, const std::optional<ThreadData>& thread_data,
                                     bool read_only = false);
std::string replace_virtual_path(const std::string& path, const std::optional<ThreadData>& thread_data);
Checked<std::string> resolve_and_validate_user_data_path(const std::string& path, const ThreadData& thread_data);
// The host path of a skills path; it must resolve inside the skills directory or the user's
// custom skills directory.
Checked<std::string> resolve_skills_path(const std::string& path, const std::string& user_id);
Checked<std::string> resolve_acp_workspace_path(const std::string& path, const std::optional<ThreadData>& thread_data,
                                                const std::string& user_id);

// The skill a skills path names, if any.
std::optional<std::string> skill_name_of_path(std::string_view path);
// The reply for a disabled skill when `path` belongs to one, else none.
std::optional<std::string> disabled_skill_reply(const std::string& path, const std::string& user_id);
// Drops the entries of `paths` that belong to disabled skills (one verdict per skill).
std::vector<std::string> filter_disabled_skill_paths(const std::vector<std::string>& paths, const std::string& user_id);

std::string mask_local_paths_in_output(const std::string& text, const std::optional<ThreadData>& thread_data,
                                       const std::string& user_id = "");
// The failure as "<kind>: <text>", host paths masked when the runtime's sandbox is the host one.
std::string render_failure(const Failure& failure, const ToolRuntime* runtime);

// The whole current text of a file by read_file's rules; a missing file fails with the
// file-not-found kind.
Checked<std::string> read_current_file_content(ToolRuntime* runtime, const std::string& path);
// The same for a tool call that a middleware holds, as the read-before-write gate reads: the
// runtime the call's tool would get; a missing file fails with the code "NOT_FOUND", a path the
// tools' rules refuse with "REFUSED", any other failure with "UNREADABLE".
linvo::base::Result<std::string> read_current_file_content(const graph::ToolRequest& request, const std::string& path);

// An asynchronous body over a sandbox tool's synchronous body: sandbox access first (its failure
// is the answer), then the body on a pool thread.
AsyncBody sandbox_async_body(SyncBody body);

// Forgets the process-wide caches (tests that change the configuration).
void TEST_reset_path_caches();

}  // namespace kestrum::tools
