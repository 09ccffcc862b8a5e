#pragma once
// The file tools of the lead agent: ls, read_file, write_file, str_replace, glob and grep, on
// virtual paths, each answering with text ("Error: ..." for every failure).
#include <cstddef>
#include <memory>
#include <string>

#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

inline constexpr std::size_t DEFAULT_WRITE_FILE_MAX_BYTES = 81920;
inline constexpr std::size_t WRITE_FILE_ERROR_MAX_CHARS = 2000;

enum class HeadMarker { read_file, ls };
// The first characters of `text` with the tool's marker, never longer than `limit` characters;
// unchanged when it fits or the limit is 0.
std::string head_truncate(const std::string& text, std::size_t limit, HeadMarker marker);
// Both ends of `text` around a "... [<label> truncated: N chars skipped] ..." marker line, never
// longer than `limit` characters. `label` is "middle" for bash, "write_file error" for write_file.
std::string middle_truncate(const std::string& text, std::size_t limit, const std::string& label);

// The cap of one non-append write: KESTRUM_WRITE_FILE_MAX_BYTES read at each call.
long long write_file_max_bytes();

std::shared_ptr<FunctionTool> make_ls_tool();
std::shared_ptr<FunctionTool> make_read_file_tool();
std::shared_ptr<FunctionTool> make_write_file_tool();
std::shared_ptr<FunctionTool> make_str_replace_tool();
std::shared_ptr<FunctionTool> make_glob_tool();
std::shared_ptr<FunctionTool> make_grep_tool();

}  // namespace kestrum::tools
