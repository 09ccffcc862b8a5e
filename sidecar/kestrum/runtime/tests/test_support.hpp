#pragma once
// Shared fixtures of the runtime tests: a unique temporary folder and a bootstrapped database.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/runtime/database.hpp"

namespace kestrum::runtime::testing {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("kestrum-rt-" + linvo::base::random_hex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<Database> open_db(const TempDir& dir) {
  auto db = Database::open_sqlite((dir.path() / "data").string());
  EXPECT_TRUE(db.ok()) << db.error();
  return db.ok() ? *db : nullptr;
}

}  // namespace kestrum::runtime::testing
