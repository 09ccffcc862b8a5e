#pragma once
// The failures of the sandbox layer.
//
// `SandboxError` and its kinds are what the tool layer raises about sandboxes themselves (none
// found, runtime unavailable, a command or file problem); each renders as its message, followed
// by its details in parentheses when it has any.
//
// File-system failures of `LocalSandbox` are of another shape: an errno, the host's text and the
// path exactly as the caller gave it, rendered "[Errno <code>] <text>: '<path>'". They travel as
// the text of a failed Result; `fs_errno` reads the code back, so callers branch on the code.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kestrum::sandbox {

enum class SandboxErrorKind { base, not_found, runtime, command, file, permission, file_not_found };

struct SandboxError {
  SandboxErrorKind kind = SandboxErrorKind::base;
  std::string message;
  std::vector<std::pair<std::string, std::string>> details;  // insertion order

  // "message" alone, else "message (k=v, k=v)".
  std::string render() const;
  // True when this kind is `k` or derives from it (permission and file-not-found derive from file;
  // every kind derives from base).
  bool is_a(SandboxErrorKind k) const;
  linvo::base::Error to_error() const { return linvo::base::Error(render()); }

  static SandboxError make(std::string message, std::vector<std::pair<std::string, std::string>> details = {});
  static SandboxError not_found(std::string message = "Sandbox not found",
                                std::optional<std::string> sandbox_id = std::nullopt);
  static SandboxError runtime(std::string message);
  static SandboxError command(std::string message, std::optional<std::string> command = std::nullopt,
                              std::optional<int> exit_code = std::nullopt);
  static SandboxError file(std::string message, std::optional<std::string> path = std::nullopt,
                           std::optional<std::string> operation = std::nullopt);
  static SandboxError permission(std::string message, std::optional<std::string> path = std::nullopt,
                                 std::optional<std::string> operation = std::nullopt);
  static SandboxError file_not_found(std::string message, std::optional<std::string> path = std::nullopt,
                                     std::optional<std::string> operation = std::nullopt);
};

// "[Errno <code>] <text>: '<path>'".
linvo::base::Error fs_error(int code, std::string_view text, std::string_view path);
// The host's own text for `code` (strerror).
linvo::base::Error fs_error(int code, std::string_view path);
// The errno of a rendered file-system failure; nullopt for any other text.
std::optional<int> fs_errno(std::string_view error_text);
// The same failure naming `path` instead (host paths never reach a message); other texts as
// they are.
linvo::base::Error with_caller_path(const linvo::base::Error& error, std::string_view path);

}  // namespace kestrum::sandbox
