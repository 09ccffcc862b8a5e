#pragma once
// Helpers of the sandbox tests: temporary trees and whole-file reads.
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.hpp"

namespace kestrum::sandbox::testing {

using ::linvo::testing::TempDir;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kestrum::sandbox::testing
