/*
 * Builds the sandbox layer's two forms of failure: structured errors with a kind and ordered
 * details, and errno failures kept as plain text. The factories of `SandboxError` fill in the
 * details and `render` turns them into one line. The errno form is a small text protocol:
 * `fs_error` writes it, `fs_errno` parses the code back out and `with_caller_path` swaps the path,
 * so a change to the layout in one must be made in all three.
 */
#include "sidecar/kestrum/sandbox/errors.hpp"

#include <cstring>

namespace kestrum::sandbox {

using linvo::base::Error;

namespace {

// Shared by the three file kinds. An empty path or operation counts as absent, so no bare "path="
// is rendered.
SandboxError file_kind(SandboxErrorKind kind, std::string message, const std::optional<std::string>& path,
                       const std::optional<std::string>& operation) {
  SandboxError e{kind, std::move(message), {}};
  if (path && !path->empty()) e.details.emplace_back("path", *path);
  if (operation && !operation->empty()) e.details.emplace_back("operation", *operation);
  return e;
}

}  // namespace

std::string SandboxError::render() const {
  // For example, details path=/a and operation=read render as "message (path=/a, operation=read)".
  if (details.empty()) return message;
  std::string out = message + " (";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i) out += ", ";
    out += details[i].first + "=" + details[i].second;
  }
  return out + ")";
}

bool SandboxError::is_a(SandboxErrorKind k) const {
  if (k == SandboxErrorKind::base || k == kind) return true;
  // The kind itself and `base` were answered above, so what remains is the one nested level:
  // asking for `file` also accepts its two derived kinds.
  return k == SandboxErrorKind::file &&
         (kind == SandboxErrorKind::permission || kind == SandboxErrorKind::file_not_found);
}

SandboxError SandboxError::make(std::string message, std::vector<std::pair<std::string, std::string>> details) {
  return SandboxError{SandboxErrorKind::base, std::move(message), std::move(details)};
}

SandboxError SandboxError::not_found(std::string message, std::optional<std::string> sandbox_id) {
  SandboxError e{SandboxErrorKind::not_found, std::move(message), {}};
  // Here an empty id still becomes a detail, unlike the empty strings that the command and file
  // factories drop.
  if (sandbox_id) e.details.emplace_back("sandbox_id", *sandbox_id);
  return e;
}

SandboxError SandboxError::runtime(std::string message) {
  return SandboxError{SandboxErrorKind::runtime, std::move(message), {}};
}

SandboxError SandboxError::command(std::string message, std::optional<std::string> command,
                                   std::optional<int> exit_code) {
  SandboxError e{SandboxErrorKind::command, std::move(message), {}};
  // A command of 100 bytes is kept whole; one of 101 becomes its first 100 bytes and "...", 103 in
  // all.
  if (command && !command->empty())
    e.details.emplace_back("command", command->size() > 100 ? command->substr(0, 100) + "..." : *command);
  if (exit_code) e.details.emplace_back("exit_code", std::to_string(*exit_code));
  return e;
}

SandboxError SandboxError::file(std::string message, std::optional<std::string> path,
                                std::optional<std::string> operation) {
  return file_kind(SandboxErrorKind::file, std::move(message), path, operation);
}
SandboxError SandboxError::permission(std::string message, std::optional<std::string> path,
                                      std::optional<std::string> operation) {
  return file_kind(SandboxErrorKind::permission, std::move(message), path, operation);
}
SandboxError SandboxError::file_not_found(std::string message, std::optional<std::string> path,
                                          std::optional<std::string> operation) {
  return file_kind(SandboxErrorKind::file_not_found, std::move(message), path, operation);
}

Error fs_error(int code, std::string_view text, std::string_view path) {
  return Error("[Errno " + std::to_string(code) + "] " + std::string(text) + ": '" + std::string(path) + "'");
}

Error fs_error(int code, std::string_view path) { return fs_error(code, std::strerror(code), path); }

std::optional<int> fs_errno(std::string_view t) {
  constexpr std::string_view prefix = "[Errno ";
  if (t.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::size_t i = prefix.size();
  int code = 0;
  bool any = false;
  // The bound on `code` keeps the multiplication from overflowing. At most six digits are taken,
  // so a longer number stops at a digit instead of ']' and is rejected below.
  while (i < t.size() && t[i] >= '0' && t[i] <= '9' && code < 100000) {
    code = code * 10 + (t[i] - '0');
    ++i;
    any = true;
  }
  // "[Errno ]" has no digits and "[Errno 13" has no closing bracket; neither is read as a code.
  if (!any || i >= t.size() || t[i] != ']') return std::nullopt;
  return code;
}

Error with_caller_path(const Error& error, std::string_view path) {
  const std::string& t = error.text();
  if (!fs_errno(t)) return error;
  // The path is the quoted tail after the text: "[Errno N] text: 'host'".
  const auto close = t.find("] ");
  // Searching from the bracket finds the first quoted tail, so a path that itself contains ": '"
  // is still replaced whole.
  const auto sep = t.find(": '", close);
  if (close == std::string::npos || sep == std::string::npos) return error;
  return Error(t.substr(0, sep) + ": '" + std::string(path) + "'");
}

}  // namespace kestrum::sandbox
