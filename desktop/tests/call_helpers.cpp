/*
 * Runs a command line through the system shell with both output streams sent to files in a fresh
 * randomly named temporary directory, then reads the files back into strings and deletes the
 * directory.
 */
#include "desktop/tests/call_helpers.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/random.hpp"

namespace linvo::app::testing {

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

ChildResult run_child(const std::string& command_line) {
  auto dir = std::filesystem::temp_directory_path() / ("linvo-child-" + base::random_hex(8));
  std::filesystem::create_directories(dir);
  auto out = dir / "out", err = dir / "err";
  std::string full = command_line + " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
  int status = std::system(full.c_str());
  ChildResult r;
  // A shell that did not exit normally, for example one killed by a signal, has no exit status and
  // yields -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove_all(dir);
  return r;
}

std::string app_binary() { return std::string(LINVO_BINARY_DIR) + "/desktop/app"; }

}  // namespace linvo::app::testing
