/*
 * Checks the .env reader by writing small files and loading them into a map-backed environment:
 * first the accepted forms, then a missing file, then lines that must be refused.
 */
#include "sidecar/kestrum/config/dotenv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.hpp"

namespace kestrum::config {
namespace {

namespace fs = std::filesystem;

TEST(Dotenv, LinesLoadIntoTheViewAndSetVariablesKeepTheirValues) {
  const fs::path file = fs::temp_directory_path() / ("kestrum-dotenv-" + linvo::base::random_hex(8));
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(file) << "# settings\n"
                         "\n"
                         "PLAIN = value with spaces   # a note\n"
                         "export EXPORTED=1\n"
                         "SINGLE='a #b \\n'\n"
                         "DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
                         "EMPTY=\n"
                         "KEPT=from-file\n";
  MapEnvironment env{{{"KEPT", "already"}}};
  ASSERT_TRUE(load_dotenv(file, env).ok());
  EXPECT_EQ(env.get("PLAIN"), "value with spaces");
  EXPECT_EQ(env.get("EXPORTED"), "1");
  // Single quotes keep the backslash and the n as two characters; the double-quoted value below
  // gets a real line break.
  EXPECT_EQ(env.get("SINGLE"), "a #b \\n");
  EXPECT_EQ(env.get("DOUBLE"), "line\nnext \"q\"");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("KEPT"), "already");

  // A file that does not exist counts as success.
  EXPECT_TRUE(load_dotenv(file.string() + ".missing", env).ok());
  for (const char* bad : {"1KEY=x\n", "NO_EQUALS\n", "OPEN='never closed\n", "BAD-NAME=x\n"}) {
    SCOPED_TRACE(bad);
    // The bad line comes second, after a valid one, which is why each expected error ends in :2.
    std::ofstream(file, std::ios::trunc) << "OK=1\n" << bad;
    auto r = load_dotenv(file, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "DOTENV_SYNTAX:" + file.string() + ":2");
  }
  fs::remove(file);
}

}  // namespace
}  // namespace kestrum::config
