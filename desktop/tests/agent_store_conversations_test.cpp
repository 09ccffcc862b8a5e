// The conversation store: create, get, archive, retitle, full access, and the record's JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;

TEST(AgentStoreConversations, CreateGetAndJson) {
  StoreEnv env;
  // An empty title is allowed and stays empty; no placeholder is stored for it.
  auto a = store::conversation_create(env.path(), "");
  auto b = store::conversation_create(env.path(), "b");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_THAT(a->id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->title, "");
  EXPECT_EQ(a->title_source, "DEFAULT");
  EXPECT_FALSE(a->full_access);
  EXPECT_FALSE(a->archived_at);
  EXPECT_EQ(a->created_at, a->updated_at);
  // Creating a conversation is itself an event, so the mark starts at 1, not 0.
  EXPECT_EQ(a->event_hwm, 1);
  // Compared as text, so key order and spelling count as well as values. An unset archivedAt is
  // written as null, whereas firstUserSummary is left out until it has a value.
  EXPECT_EQ(base::to_ordered_value(*a).dump(),
            "{\"id\":\"" + a->id + "\",\"title\":\"\",\"createdAt\":" + std::to_string(a->created_at) +
                ",\"updatedAt\":" + std::to_string(a->updated_at) +
                ",\"archivedAt\":null,\"eventHwm\":1,\"titleSource\":\"DEFAULT\",\"fullAccess\":false}");
  auto r = *a;
  r.first_user_summary = "hi";
  EXPECT_EQ(base::to_ordered_value(r)["firstUserSummary"], "hi");
  // An unknown id gives the database's own message here; retitling and the access switch name the
  // missing conversation instead.
  EXPECT_EQ(err(store::conversation_get(env.path(), "nope")), "Query returned no rows");
}

TEST(AgentStoreConversations, RetitleRules) {
  struct Step {
    std::string title, actor;
    std::string want;  // "true", "false" or an error
    std::string source_after;
  };
  // The steps build on one another in a single conversation. A model may replace an automatic
  // title until the user sets one; from then on its attempts return false without an error, while
  // the user can still rename. A user who repeats the current title changes nothing, so the source
  // stays AUTO.
  const std::vector<Step> steps = {
      {"auto", "model", "true", "AUTO"},      {"auto2", "model", "true", "AUTO"},
      {"auto2", "user_ui", "false", "AUTO"},  // same title for the user too
      {"mine", "user_ui", "true", "MANUAL"},  {"model's", "model", "false", "MANUAL"},
      {"again", "user_ui", "true", "MANUAL"}, {"again", "model", "false", "MANUAL"},
  };
  StoreEnv env;
  const auto id = env.create("start");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.title + " by " + s.actor);
    const auto before = env.events_of(id);
    auto r = store::conversation_retitle(env.path(), id, s.title, s.actor);
    ASSERT_OK(r);
    EXPECT_EQ(*r ? "true" : "false", s.want);
    // The result and the log must agree: true means exactly one new event, false means none.
    EXPECT_EQ(env.events_of(id), before + (*r ? 1 : 0));
    EXPECT_EQ(env.one("SELECT title_source FROM conversation"), s.source_after);
  }
  EXPECT_EQ(err(store::conversation_retitle(env.path(), "nope", "x", "user_ui")), "CONVERSATION_NOT_FOUND");
}

TEST(AgentStoreConversations, FullAccessArchiveAndUpdatedAt) {
  StoreEnv env;
  const auto id = env.create();
  // The clock would not yield 7, so any later write to updated_at would show.
  env.exec("UPDATE conversation SET updated_at = 7");
  EXPECT_EQ(*store::conversation_set_full_access(env.path(), id, true), true);
  // The result tells whether the switch moved. A repeat returns false and logs nothing.
  EXPECT_EQ(*store::conversation_set_full_access(env.path(), id, true), false);
  // Read before switching off, while there is just one event of this type to find.
  EXPECT_EQ(env.one("SELECT to_state FROM agent_event WHERE event_type = 'CONVERSATION_FULL_ACCESS_SET'"), "ON");
  EXPECT_EQ(*store::conversation_set_full_access(env.path(), id, false), true);
  EXPECT_OK(store::conversation_archive(env.path(), id));
  auto got = store::conversation_get(env.path(), id);
  ASSERT_OK(got);
  EXPECT_TRUE(got->archived_at);
  EXPECT_EQ(got->updated_at, 7);  // switches and archiving leave it
  // Creation, on, off and archiving make 4; the repeated "on" adds none.
  EXPECT_EQ(got->event_hwm, 4);
  struct Case {
    std::string name, want;
    std::function<std::string()> call;
  };
  // Archiving gives one error for both an archived and a missing conversation, while the access
  // switch tells them apart.
  const std::vector<Case> after = {
      {"archive again", "CONVERSATION_NOT_FOUND_OR_ARCHIVED",
       [&] { return err(store::conversation_archive(env.path(), id)); }},
      {"archive missing", "CONVERSATION_NOT_FOUND_OR_ARCHIVED",
       [&] { return err(store::conversation_archive(env.path(), "nope")); }},
      {"retitle", "CONVERSATION_ARCHIVED", [&] { return err(store::conversation_retitle(env.path(), id, "x", "user_ui")); }},
      {"full access", "CONVERSATION_ARCHIVED",
       [&] { return err(store::conversation_set_full_access(env.path(), id, true)); }},
      {"full access missing", "CONVERSATION_NOT_FOUND",
       [&] { return err(store::conversation_set_full_access(env.path(), "nope", true)); }},
  };
  for (const auto& c : after) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // Still 4: a refused call must not leave an event behind.
  EXPECT_EQ(env.events_of(id), 4);
}

}  // namespace
}  // namespace linvo::app::testing
