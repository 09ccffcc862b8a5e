/*
 * Puts a conversation, drafts, artifacts and library files in place before the command under test
 * runs. DraftFixture's constructor prepares the environment, the conversation and both library
 * folders, and its other helpers build on these. draft() and exec() each open their own database
 * connection by path, and exec() serves the states that no helper produces, such as a purged
 * proposal.
 */
#pragma once
// Drafts written straight into the agent database for the draft and commit commands' tests: a
// conversation made through the commands, a draft of any kind with the items and target
// assignment a test needs, and library files in the folders the commands resolve.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/commands/conversations.hpp"
#include "desktop/src/agent/commands/tests/commands_test_env.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/library_files.hpp"

namespace linvo::app::testing {

// An accepted, active item; `v2` makes it a rule or correction item.
inline agent::records::DraftItem fixture_item(std::string key, std::string source, std::string target,
                                     std::optional<nlohmann::ordered_json> v2 = std::nullopt) {
  agent::records::DraftItem i;
  i.itemKey = std::move(key);
  i.source = std::move(source);
  i.target = std::move(target);
  // A test that needs another decision changes the field on the returned item before passing it to
  // draft().
  i.decision = "accepted";
  i.lifecycle = "active";
  i.v2 = std::move(v2);
  return i;
}

// Members of `extra` are laid over the two defaults, so an `extra` with its own "scope_key"
// replaces "k1". The default argument is a JSON null, which the object check skips.
inline nlohmann::ordered_json fixture_v2(const std::string& type, const nlohmann::ordered_json& extra = {}) {
  nlohmann::ordered_json v{{"item_type", type}, {"scope_key", "k1"}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
  return v;
}

struct DraftFixture {
  CommandsEnv env;
  std::string conv;

  DraftFixture() {
    auto r = agent::commands::pet_create_conversation(env.app, env.pet(), std::nullopt);
    EXPECT_TRUE(r.ok()) << error_of(r);
    conv = r.ok() ? nlohmann::json::parse(*r).at("id").get<std::string>() : "";
    // Opening an output file doesn't create its folder, so both must exist before write() is used.
    std::filesystem::create_directories(termbases());
    std::filesystem::create_directories(rulelibs());
  }

  std::filesystem::path termbases() const { return env.data_dir / "assets" / "termbases"; }
  std::filesystem::path rulelibs() const { return env.data_dir / "rulelibs"; }
  agent::AssetLibraryDirs dirs() const { return {termbases(), rulelibs()}; }

  void write(const std::filesystem::path& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // The id becomes the file's name: "tb" gives tb.json, and a draft's assignment has to name the
  // same id to reach this library.
  void termbase(const std::string& id, const nlohmann::json& body) const {
    write(termbases() / (id + ".json"), body.dump());
  }
  void rulelib(const std::string& id, const nlohmann::json& body) const { write(rulelibs() / (id + ".json"), body.dump()); }

  // A draft at revision 1 with these items and this target assignment.
  std::string draft(const std::string& kind, const std::vector<agent::records::DraftItem>& items,
                    const std::map<std::string, std::string>& assignments, const std::string& state = "OPEN") {
    const std::string id = base::random_hex(16);
    auto conn = agent::agent_db_connect(env.db_path());
    EXPECT_TRUE(conn.ok()) << error_of(conn);
    // EXPECT doesn't stop the function, so it leaves here before the connection is used. The
    // returned id then names no draft.
    if (!conn) return id;
    auto& c = conn->sql();
    // Header, items and assignments go in as one transaction, so no reader sees a draft with only
    // some of them.
    auto tx = base::SqliteTransaction::begin(c);
    EXPECT_TRUE(tx.ok());
    auto step = [](const base::Result<std::uint64_t>& r) { EXPECT_TRUE(r.ok()) << error_of(r); };
    // The header starts at revision 0 and the write below adds revision 1, which becomes the
    // current one. The assignment rows carry revision 1 to match.
    step(base::sql::exec(c,
                         "INSERT INTO draft(id,conversation_id,segment_id,kind,state,created_at,current_revision,"
                         "source_artifact_id) VALUES(?1,?2,NULL,?3,?4,1,0,NULL)",
                         id, conv, kind, state));
    auto w = agent::draft::draft_revision_write(c, id, 1, "agent", "agent", items);
    EXPECT_TRUE(w.ok()) << error_of(w);
    for (const auto& [key, lib] : assignments)
      step(base::sql::exec(c,
                           "INSERT INTO draft_target_assignment(draft_id,revision,group_key,target_db_uuid,"
                           "target_library_id,asset_kind) VALUES(?1,1,?2,'default',?3,'term')",
                           id, key, lib));
    if (tx) {
      EXPECT_TRUE(tx->commit().ok());
    }
    return id;
  }

  std::string artifact(const std::string& kind, const std::string& content) {
    agent::store::ArtifactRegistration r;
    r.conversation_id = conv;
    r.kind = kind;
    r.content = content;
    r.producer_version_json = "{}";
    // The random value gives two artifacts of equal kind and content different parameter hashes.
    r.params_hash = base::random_hex(8);
    auto a = agent::store::artifact_register(env.db_path(), r);
    EXPECT_TRUE(a.ok()) << error_of(a);
    return a.ok() ? a->id : std::string();
  }
};

// Runs one statement on the fixture's agent database; fails the test when it fails.
inline void exec(DraftFixture& f, const std::string& sql) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  auto conn = agent::agent_db_connect(f.env.db_path());
  ASSERT_TRUE(conn.ok());
  auto r = base::sql::exec(conn->sql(), sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << error_of(r);
}

}  // namespace linvo::app::testing
