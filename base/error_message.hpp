#pragma once
// What an error says to a reader, without the code it is told by: a reply that shows a failure
// names it in words ("Failed to delete x: File not found"), while the caller branched on the code.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {

namespace error_message_internal {

inline std::string of(std::string_view text, std::string_view code, std::string_view detail) {
  if (detail.size() != text.size()) return std::string(detail);
  if (!code.empty() && result_internal::kind_error_code(text) == code) return std::string(text.substr(text.find(':') + 1));
  return std::string(text);
}

}  // namespace error_message_internal

// The detail after a written "CODE:" (empty after a bare code), the text after a leading
// "KindError:" name, and the whole text when neither heads it (no code, or a code carried
// without showing).
inline std::string error_message(const Error& e) { return error_message_internal::of(e.text(), e.code(), e.detail()); }
// The same of a failed result; only for a failed result.
template <class T>
std::string error_message(const Result<T>& failed) {
  return error_message_internal::of(failed.error(), failed.code(), failed.detail());
}

}  // namespace linvo::base
