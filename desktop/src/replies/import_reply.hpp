#pragma once
// Reading the model's answer to an asset import: termbase entries and rule text from the JSON
// object of the answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::replies {

inline constexpr const char* kImportNoObject = "未找到 JSON 对象";
inline constexpr const char* kImportUnclosed = "未找到 JSON 对象闭合";
inline constexpr const char* kImportParseFailed = "JSON 解析失败: ";

struct ImportReply {
  std::vector<records::Term> terms;
  std::string rules;
  std::uint64_t dropped = 0;  // entries of "terms" without a source or a target
};

// The object opened by the answer's first "{" (text around it, such as a code fence or a remark
// with a closing brace, is ignored). Failures: kImportNoObject, kImportUnclosed, or
// kImportParseFailed and the reader's message.
base::Result<ImportReply> parse_import_reply(std::string_view answer);

}  // namespace linvo::app::replies
