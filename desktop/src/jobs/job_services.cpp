#include "desktop/src/jobs/job_services.hpp"

#include <cstdio>
#include <string>

namespace linvo::app {

void job_diagnostic(std::string_view level, std::string_view text) {
  std::string line;
  line.append("[jobs ").append(level).append("] ").append(text).append("\n");
  std::fputs(line.c_str(), stderr);
}

}  // namespace linvo::app
