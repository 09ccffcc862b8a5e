#pragma once
// The bash tool: one shell command on the thread's sandbox. On the host sandbox the command is
// checked for paths outside the virtual file system first, its "/mnt/user-data" paths are
// translated, and it starts in the thread's workspace; the output comes back with host paths and
// injected secrets masked and cut to the output limit. The check refuses obvious escapes; it is
// no isolation, since the command runs with the sidecar's own rights.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/kestrum/tools/path_rules.hpp"

namespace kestrum::tools {

// The words of a command as a POSIX shell would split them (runs of ( ) ; < > | & are tokens of
// their own, "#" starts no comment), after line breaks became " ; "; the text split at white
// space when the lexer fails.
std::vector<std::string> split_command_tokens(const std::string& command);

// Passes, or fails with the permission kind (the sandbox-runtime kind without thread data).
CheckedVoid validate_local_bash_command_paths(const std::string& command, const std::optional<ThreadData>& thread_data);
std::string replace_virtual_paths_in_command(const std::string& command, const std::optional<ThreadData>& thread_data);
// Every injected value of 8 characters or more replaced by "[redacted]", longest first.
std::string mask_secret_values(const std::string& output, const std::optional<std::map<std::string, std::string>>& injected);
// The text quoted for a POSIX shell.
std::string shell_quote(const std::string& text);

std::shared_ptr<FunctionTool> make_bash_tool();

}  // namespace kestrum::tools
