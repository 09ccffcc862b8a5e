#pragma once
// Shared fixtures of the runtime tests: a bootstrapped database in a temporary folder, and events.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/runtime/database.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum::runtime::testing {

// An event of thread "t1" as writers hand it to a run-event store.
inline nlohmann::json event(const std::string& run, const std::string& type, const std::string& category,
                            nlohmann::json content, nlohmann::json metadata = nlohmann::json::object()) {
  return {{"thread_id", "t1"}, {"run_id", run},        {"event_type", type},
          {"category", category}, {"content", content}, {"metadata", metadata}};
}

using ::linvo::testing::TempDir;

inline std::shared_ptr<Database> open_db(const TempDir& dir) {
  auto db = Database::open_sqlite((dir.path() / "data").string());
  EXPECT_TRUE(db.ok()) << db.error();
  return db.ok() ? *db : nullptr;
}

}  // namespace kestrum::runtime::testing
