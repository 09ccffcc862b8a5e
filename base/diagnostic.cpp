#include "base/diagnostic.hpp"

#include <cstdio>
#include <string>

namespace linvo::base {

void diagnostic(std::string_view target, std::string_view level, std::string_view text) {
  std::string line;
  line.reserve(target.size() + level.size() + text.size() + 5);
  line.append("[").append(target).append(" ").append(level).append("] ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace linvo::base
