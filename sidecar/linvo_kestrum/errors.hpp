#pragma once
// The error kinds of the sidecar's start. Every refusal travels as a Result whose text is the
// kind's name, ": " and the message; the failure line on standard error carries that text as
// its `error`, so the supervisor's record names both.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo_kestrum {

inline constexpr std::string_view kInvalidValue = "InvalidValueError";  // environment, hand-off, grant
inline constexpr std::string_view kWrongState = "StateError";           // busy lock, channel errors
inline constexpr std::string_view kWrongType = "WrongTypeError";
inline constexpr std::string_view kSystem = "OSError";                  // a failed system call

inline linvo::base::Error kind_error(std::string_view kind, std::string_view message) {
  std::string t(kind);
  t.append(": ").append(message);
  return linvo::base::Error{std::move(t)};
}
inline linvo::base::Error invalid_value(std::string_view m) { return kind_error(kInvalidValue, m); }
inline linvo::base::Error state_error(std::string_view m) { return kind_error(kWrongState, m); }
inline linvo::base::Error os_error(std::string_view m) { return kind_error(kSystem, m); }
// A failed system call whose errno `e` the text names ("[Errno N] ...") and the field "errno"
// carries, for a caller that hands the number on.
inline linvo::base::Error errno_error(int e, std::string_view m) {
  return os_error("[Errno " + std::to_string(e) + "] " + std::string(m)).with_field("errno", std::to_string(e));
}

// True when a failed result already carries one of the kinds (the code its name reads as,
// "OSError" OS_ERROR).
template <class R>
bool has_kind(const R& failed) {
  for (auto kind : {kInvalidValue, kWrongState, kWrongType, kSystem}) {
    if (failed.is(kind_error(kind, "").code())) return true;
  }
  return false;
}

}  // namespace linvo_kestrum
