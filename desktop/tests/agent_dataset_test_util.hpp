#pragma once
// Helpers of the dataset ingest and data tool tests: a migrated database with a running
// execution and its intake grant, intake files written into the token's folder, artifacts
// registered directly, and ingest calls with the arguments a case needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "desktop/src/agent/dataset_ingest/ingest.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {

struct IngestEnv : StoreEnv {
  TempDir state{"state"};
  std::string conversation = "c1";
  std::string token;
  std::string execution_id;

  explicit IngestEnv(const std::string& conv = "c1") : conversation(conv) { token = grant(conv); }

  // A running execution of `conv` with its grant; returns the token.
  std::string grant(const std::string& conv) {
    const auto t = open_turn(conv);
    exec("UPDATE acl_execution SET state = 'RUNNING' WHERE execution_id = '" + t.execution_id + "'");
    auto g = agent::store::intake_grant_issue(conn(), path(), std::nullopt, t.execution_id);
    EXPECT_TRUE(g.ok()) << err(g);
    if (conv == conversation) execution_id = t.execution_id;
    return g.ok() ? g->token : std::string();
  }
  std::filesystem::path intake_dir() const { return path().parent_path() / "agent-intake"; }
  std::filesystem::path file(const std::string& name, const std::string& tok = "") const {
    return intake_dir() / (tok.empty() ? token : tok) / name;
  }
  void put(const std::string& name, const std::string& text, const std::string& tok = "") {
    std::ofstream(file(name, tok), std::ios::binary) << text;
  }

  agent::records::DatasetIngestArgs args(const std::string& kind, const std::string& name, const std::string& tok = "") const {
    agent::records::DatasetIngestArgs a;
    a.kind = kind;
    a.intake_path = (tok.empty() ? token : tok) + "/" + name;
    a.source_label = "label";
    return a;
  }
  base::Result<nlohmann::json> ingest(const agent::records::DatasetIngestArgs& a,
                                      const agent::dataset_ingest::IngestExtraParams& x = {}) {
    return agent::dataset_ingest::domain_dataset_ingest(path(), state.path(), a, x);
  }
  // Writes `text` as `name` and ingests it with the defaults of `kind`.
  base::Result<nlohmann::json> ingest_text(const std::string& kind, const std::string& text,
                                           const std::string& name = "a.ready.jsonl") {
    put(name, text);
    return ingest(args(kind, name));
  }

  // An artifact registered directly (complete unless an incomplete input says otherwise).
  std::string artifact(const std::string& kind, const std::string& content, const std::string& conv = "",
                       std::vector<std::string> inputs = {}) {
    agent::store::ArtifactRegistration reg;
    reg.conversation_id = conv.empty() ? conversation : conv;
    reg.kind = kind;
    reg.content = content;
    reg.producer_version_json = "{}";
    reg.params_hash = "p-" + kind;
    reg.inputs = std::move(inputs);
    auto r = agent::store::artifact_register(path(), reg);
    EXPECT_TRUE(r.ok()) << err(r);
    return r.ok() ? r->id : std::string();
  }
  // A staged file of the conversation holding `bytes`, in `state`.
  void staged(const std::string& handle, const std::string& bytes, const std::string& st = "SEALED",
              const std::string& conv = "") {
    const auto p = db.temp.path() / ("staged-" + handle);
    std::ofstream(p, std::ios::binary) << bytes;
    exec("INSERT INTO staged_file (handle, conversation_id, display_name, staging_path, content_hash, state, "
         "created_at) VALUES ('" + handle + "', '" + (conv.empty() ? conversation : conv) + "', 'f', '" +
         p.string() + "', '" + base::sha256_hex(bytes) + "', '" + st + "', 0)");
  }
};

}  // namespace linvo::app::testing
