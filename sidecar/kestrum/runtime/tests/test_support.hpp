#pragma once
// Shared fixtures of the runtime tests: a unique temporary folder and a bootstrapped database.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "sidecar/kestrum/runtime/database.hpp"

namespace kestrum::runtime::testing {

// An event of thread "t1" as writers hand it to a run-event store.
inline nlohmann::json event(const std::string& run, const std::string& type, const std::string& category,
                            nlohmann::json content, nlohmann::json metadata = nlohmann::json::object()) {
  return {{"thread_id", "t1"}, {"run_id", run},        {"event_type", type},
          {"category", category}, {"content", content}, {"metadata", metadata}};
}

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
