#pragma once
// Helpers of the agent store tests: a private migrated "agent.sqlite" with the run ledger's
// handle, events appended in their own transaction, and aged rows.
#include <gtest/gtest.h>

#include <string>

#include "base/hash.hpp"
#include "desktop/src/agent/store/conversations.hpp"
#include "desktop/src/agent/store/events.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {

struct StoreEnv : LedgerEnv {
  const std::filesystem::path& path() const { return db.path; }

  // Appends one event in a transaction of its own; returns its seq (-1 on failure, reported).
  std::int64_t append(agent::store::AgentEventRecord ev) {
    auto tx = agent::LedgerTx::begin(store);
    EXPECT_TRUE(tx.ok()) << err(tx);
    auto seq = agent::store::agent_event_append(tx->sql(), ev);
    EXPECT_TRUE(seq.ok()) << err(seq);
    if (!seq.ok()) return -1;
    auto c = tx->commit();
    EXPECT_TRUE(c.ok()) << err(c);
    return *seq;
  }
  static agent::store::AgentEventRecord event(const std::string& conv, const std::string& type,
                                              const std::string& actor = "user_ui") {
    agent::store::AgentEventRecord ev;
    ev.conversation_id = conv;
    ev.event_type = type;
    ev.actor = actor;
    return ev;
  }
  std::string create(const std::string& title = "t") {
    auto c = agent::store::conversation_create(path(), title);
    EXPECT_TRUE(c.ok()) << err(c);
    return c.ok() ? c->id : std::string();
  }
  // A message event by `actor` with `body`; returns the message id.
  std::string message(const std::string& conv, const std::string& body, const std::string& actor = "user_ui") {
    static int n = 0;
    const std::string id = "msg" + std::to_string(++n);
    auto ev = event(conv, "MESSAGE_CREATED", actor);
    ev.aggregate_type = "message";
    ev.aggregate_id = id;
    ev.payload = body;
    append(ev);
    return id;
  }
  // A bare artifact row (complete, created at `created_at`).
  void artifact_row(const std::string& id, const std::string& conv = "c1", const std::string& path = "/nonexistent",
                    std::int64_t created_at = 0, int complete = 1, const std::string& hash = "h") {
    exec("INSERT INTO artifact (id, conversation_id, kind, path, content_hash, size, complete, producer_version, "
         "params_hash, created_at) VALUES ('" + id + "', '" + conv + "', 'units', '" + path + "', '" + hash +
         "', 0, " + std::to_string(complete) + ", '{}', 'p', " + std::to_string(created_at) + ")");
  }
  std::int64_t events_of(const std::string& conv) {
    return count("SELECT COUNT(*) FROM agent_event WHERE conversation_id = '" + conv + "'");
  }
};

}  // namespace linvo::app::testing
