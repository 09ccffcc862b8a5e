#pragma once
// Text helpers shared by the run journal and the worker. Internal to the runtime.
#include <string>

namespace kestrum::runtime {

// The text without spaces, tabs, CRs and LFs at either end (form feeds and vertical tabs stay).
inline std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace kestrum::runtime
