// The commit plan store (create, reuse, generations, transitions, load) and the builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/store/library_writes.hpp"
#include "desktop/src/agent/store/plans.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;
using agent::CommitPlanState;
using agent::TransitionOrigin;
using ::testing::ElementsAre;

// This is the smallest useful body, with one item. The key is the part that tests vary, and a
// different key makes a different plan hash. The version members are left at their defaults, which
// HashFollowsTheCanonicalText spells out.
store::CommitPlanBody body(const std::string& key = "k") {
  store::CommitPlanBody b;
  b.draft_id = "d";
  b.draft_revision = 1;
  b.draft_snapshot_hash = "s";
  b.input_set_hash = "i";
  b.items = {{key, "h", "lib", "term", "digest"}};
  b.target_db_uuid = "termbases";
  return b;
}

// The create() call runs as a member initializer, after the StoreEnv base is ready. Inside the
// methods, store alone means the inherited member and store:: means the namespace, because a name
// before :: is looked up among namespaces and types only.
struct PlanEnv : StoreEnv {
  std::string conv = create();
  // The library "lib" and the digest "digest" passed here repeat what body() puts in its item, so
  // the summary and the body agree. On failure the test is marked failed and an empty summary
  // comes back, whose plan id matches no plan.
  store::CommitPlanSummary make(const store::CommitPlanBody& b) {
    auto tx = agent::LedgerTx::begin(store);
    auto s = store::commit_plan_create(tx->sql(), conv, b.draft_id, b.draft_revision, "lib", "digest", b);
    EXPECT_OK(s);
    EXPECT_OK(tx->commit());
    return s.ok() ? *s : store::CommitPlanSummary{};
  }
  // Success gives an empty string and refusal the error text, so that one comparison covers both.
  // A refused move is never committed.
  std::string move(const std::string& plan, CommitPlanState to, TransitionOrigin origin) {
    auto tx = agent::LedgerTx::begin(store);
    auto r = store::commit_plan_transition(tx->sql(), conv, plan, to, origin);
    if (r.ok()) EXPECT_OK(tx->commit());
    return r.ok() ? std::string() : r.error();
  }
};

TEST(AgentStorePlans, CreateReuseAndGenerations) {
  PlanEnv env;
  auto a = env.make(body());
  EXPECT_FALSE(a.reused);
  EXPECT_EQ(a.generation, 1);
  EXPECT_EQ(a.item_count, 1u);
  // Each comparison gives 1 when it holds. The body is cast to BLOB because SQLite's length()
  // counts characters in text but bytes in a blob, and the size is kept in bytes. An active plan's
  // body is pinned.
  EXPECT_EQ(env.one("SELECT (body_hash = plan_hash) || '|' || (b.content_hash = plan_hash) || '|' || b.pinned || '|' || "
                    "(b.size = length(CAST(b.content AS BLOB))) FROM commit_plan p JOIN sensitive_blob b "
                    "ON b.blob_ref = p.body_ref"),
            "1|1|1|1");
  const auto events = env.events_of(env.conv);
  // While a plan with the same hash is active, a second create returns that plan and writes no
  // event.
  auto again = env.make(body());
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.plan_id, a.plan_id);
  EXPECT_EQ(env.events_of(env.conv), events);
  // The generation is counted for each plan hash apart, so another body starts again at 1.
  EXPECT_EQ(env.make(body("other")).generation, 1);
  // Consuming the plan ends the reuse: the same body now gets a new plan id and generation 2.
  EXPECT_EQ(env.move(a.plan_id, CommitPlanState::Consumed, TransitionOrigin::Coordinator), "");
  auto next = env.make(body());
  EXPECT_FALSE(next.reused);
  EXPECT_EQ(next.generation, 2);
  EXPECT_NE(next.plan_id, a.plan_id);
  EXPECT_EQ(base::to_ordered_value(next).dump(),
            "{\"planId\":\"" + next.plan_id + "\",\"planHash\":\"" + next.plan_hash +
                "\",\"generation\":2,\"state\":\"ACTIVE\",\"draftId\":\"d\",\"draftRevision\":1,\"libraryId\":\"lib\","
                "\"itemCount\":1,\"expectedDigest\":\"digest\",\"reused\":false}");
  // Four creates and one move leave only four events, since the reused create wrote none. COALESCE
  // is needed because joining a NULL with || makes the whole text NULL, and a new plan has no
  // earlier state.
  EXPECT_THAT(env.rows("SELECT actor || '|' || COALESCE(from_state, '-') || '|' || to_state FROM agent_event WHERE "
                       "aggregate_type = 'commit_plan' ORDER BY seq"),
              ElementsAre("user_ui|-|ACTIVE", "user_ui|-|ACTIVE", "coordinator|ACTIVE|CONSUMED", "user_ui|-|ACTIVE"));
}

TEST(AgentStorePlans, Transitions) {
  PlanEnv env;
  const auto p = env.make(body()).plan_id;
  struct Case {
    CommitPlanState to;
    TransitionOrigin origin;
    std::string want;
  };
  // The refusals run first, while the plan is still ACTIVE; after one accepted move they would all
  // fail with the conflict text instead. The first three are legal steps asked for by the wrong
  // origin, and the last is no legal step for anyone.
  const Case refused[] = {
      {CommitPlanState::Withdrawn, TransitionOrigin::System, "origin system not allowed for ACTIVE->WITHDRAWN"},
      {CommitPlanState::Consumed, TransitionOrigin::Ui, "origin ui not allowed for ACTIVE->CONSUMED"},
      {CommitPlanState::Superseded, TransitionOrigin::Model, "origin model not allowed for ACTIVE->SUPERSEDED"},
      {CommitPlanState::Active, TransitionOrigin::Ui, "illegal transition ACTIVE->ACTIVE"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(env.move(p, c.to, c.origin), c.want);
    EXPECT_EQ(env.one("SELECT state FROM commit_plan"), "ACTIVE");
  }
  EXPECT_EQ(env.move(p, CommitPlanState::Withdrawn, TransitionOrigin::Ui), "");
  // Leaving ACTIVE stamps the end time and unpins the body in the same move. LoadAndConversation
  // relies on the unpinning when it purges by pinned = 0.
  EXPECT_EQ(env.one("SELECT p.state || '|' || (p.terminal_at IS NOT NULL) || '|' || b.pinned FROM commit_plan p JOIN "
                    "sensitive_blob b ON b.blob_ref = p.body_ref"),
            "WITHDRAWN|1|0");
  EXPECT_EQ(env.one("SELECT actor || '|' || from_state || '|' || to_state FROM agent_event WHERE event_type = 'PLAN_STATE'"),
            "ui|ACTIVE|WITHDRAWN");
  // A plan that has ended is refused by its state, even though the coordinator may consume an
  // active one.
  EXPECT_EQ(env.move(p, CommitPlanState::Consumed, TransitionOrigin::Coordinator),
            "PLAN_STATE_CONFLICT:expected=ACTIVE,current=WITHDRAWN");
  // An unknown plan id has no text of its own here; the database's message for an empty result
  // comes through unchanged.
  EXPECT_EQ(env.move("nope", CommitPlanState::Consumed, TransitionOrigin::Coordinator), "Query returned no rows");
  // The first plan has already ended, so a second, active one is needed to reach the reading of
  // the stored state.
  const auto q = env.make(body("q")).plan_id;
  // The trigger has to go before the row can be given a state that the code does not know. Such a
  // state is reported by name and not taken for one of the known ones.
  env.exec("DROP TRIGGER commit_plan_terminal_guard");
  env.exec("UPDATE commit_plan SET state = 'OPEN' WHERE plan_id = '" + q + "'");
  EXPECT_EQ(env.move(q, CommitPlanState::Consumed, TransitionOrigin::Coordinator), "bad plan state OPEN");
}

TEST(AgentStorePlans, LoadAndConversation) {
  PlanEnv env;
  const auto b = body();
  const auto p = env.make(b).plan_id;
  env.exec("INSERT INTO draft (id, conversation_id, kind, state, created_at) VALUES ('d', '" + env.conv +
           "', 'terms', 'OPEN', 0)");
  // The reconciler may consume a plan as the coordinator may. The move also unpins the body,
  // without which the purge further down would pass it by.
  ASSERT_EQ(env.move(p, CommitPlanState::Consumed, TransitionOrigin::Reconciler), "");
  auto loaded = store::commit_plan_load(env.path(), p);
  ASSERT_OK(loaded);
  // A plan that has ended can still be loaded in full as long as its body has content.
  EXPECT_EQ(loaded->state, "CONSUMED");
  EXPECT_EQ(loaded->body, b);
  EXPECT_EQ(*store::commit_plan_conversation(env.path(), p), env.conv);
  EXPECT_EQ(err(store::commit_plan_load(env.path(), "nope")), "PLAN_NOT_FOUND");
  // The plan row survives this, so the load must tell a purged body from a plan that was never
  // there.
  env.exec("UPDATE sensitive_blob SET content = NULL WHERE pinned = 0");
  EXPECT_EQ(err(store::commit_plan_load(env.path(), p)), "PLAN_BODY_PURGED: 计划本体已销毁");
}

TEST(AgentStorePlans, HashFollowsTheCanonicalText) {
  auto b = body("k1");
  b.items.push_back({"k2", "h2", "lib", "term", "digest"});
  auto h = store::commit_plan_hash(b);
  ASSERT_OK(h);
  // The first of the pair is the canonical text and the second is its SHA-256 in hex.
  EXPECT_EQ(h->second, base::sha256_hex(h->first));
  // Members are sorted by name at both levels, with no white space, and the versions that body()
  // never sets appear with their defaults. A change to this text changes the hash of every body,
  // so a plan stored earlier would no longer be found for reuse.
  EXPECT_EQ(h->first,
            R"({"canon_version":1,"draft_id":"d","draft_revision":1,"draft_snapshot_hash":"s","executor_version":"1",)"
            R"("input_set_hash":"i","items":[{"asset_kind":"term","content_hash":"h","expected_revision":"digest",)"
            R"("item_key":"k1","target_library_id":"lib"},{"asset_kind":"term","content_hash":"h2",)"
            R"("expected_revision":"digest","item_key":"k2","target_library_id":"lib"}],)"
            R"("target_db_uuid":"termbases","tool_schema_version":"1"})");
  // The stored text reads back with its members in any order to the same body and hash.
  auto shuffled = store::commit_plan_body_read(
      R"({"items":[{"target_library_id":"lib","item_key":"k1","expected_revision":"digest","content_hash":"h",)"
      R"("asset_kind":"term"},{"asset_kind":"term","content_hash":"h2","expected_revision":"digest","item_key":"k2",)"
      R"("target_library_id":"lib"}],"tool_schema_version":"1","target_db_uuid":"termbases","input_set_hash":"i",)"
      R"("executor_version":"1","draft_snapshot_hash":"s","draft_revision":1,"draft_id":"d","canon_version":1})");
  ASSERT_OK(shuffled);
  // Equal bodies alone would not be enough: reuse goes by the hash, so the reordered text must
  // lead back to the same one.
  EXPECT_EQ(*shuffled, b);
  EXPECT_EQ(store::commit_plan_hash(*shuffled)->second, h->second);
  // Item order is part of the hash.
  auto swapped = b;
  std::swap(swapped.items[0], swapped.items[1]);
  EXPECT_NE(store::commit_plan_hash(swapped)->second, h->second);
  // No items still hashes; escapes follow the canonical form.
  auto empty = body();
  empty.items.clear();
  empty.draft_id = "q\"\x1fÃ©";
  auto e = store::commit_plan_hash(empty);
  ASSERT_OK(e);
  // An empty list is written as [] and not left out, so the set of members is the same for each
  // body.
  EXPECT_NE(e->first.find(R"("items":[])"), std::string::npos);
  EXPECT_NE(e->first.find("\"draft_id\":\"q\\\"\\u001fÃ©\""), std::string::npos) << e->first;
}

TEST(AgentStorePlans, StoredBodyIsReadStrictly) {
  // Every case below is this valid text with one edit, so its error can only come from that edit.
  const std::string good = store::commit_plan_hash(body())->first;
  ASSERT_OK(store::commit_plan_body_read(good));
  struct Case {
    std::string text, want_prefix;
  };
  // The text to replace must occur in the valid body. If it does not, find returns npos and the
  // replace throws std::out_of_range, so a renamed member stops the test instead of leaving a case
  // that changes nothing.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The number 1.0 is refused although its value is whole, and 9223372036854775808 is one more
  // than a signed 64-bit integer can hold. The last two cases show that the members of an item are
  // read as strictly as those of the body.
  const Case cases[] = {
      {replace("\"canon_version\":1", "\"canon_version\":1,\"extra\":0"), "unknown field `extra`, expected one of `draft_id`"},
      {replace("\"canon_version\":1", "\"canon_version\":1.0"), "invalid type: floating point `1.0`"},
      {replace("\"canon_version\":1,", ""), "missing field `canon_version`"},
      {replace("\"draft_id\":\"d\"", "\"draft_id\":\"d\",\"draft_id\":\"d\""), "duplicate field `draft_id`"},
      {replace("\"draft_revision\":1", "\"draft_revision\":\"1\""), "invalid type: string \"1\""},
      {replace("\"draft_revision\":1", "\"draft_revision\":9223372036854775808"), "invalid value"},
      {replace("\"item_key\":\"k\",", ""), "missing field `item_key`"},
      {replace("\"asset_kind\":\"term\"", "\"asset_kind\":\"term\",\"x\":1"), "unknown field `x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = store::commit_plan_body_read(c.text);
    ASSERT_FALSE(r.ok());
    // Only the start of the message and the presence of a position are compared. The column moves
    // with each edit, while the line stays 1 because the canonical text has no line breaks.
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.want_prefix));
    EXPECT_THAT(r.error(), ::testing::HasSubstr(" at line 1 column "));
  }
}

// ---- builder ----

struct PlanDraftEnv : StoreEnv {
  // This member must stay above dirs: members are initialized in the order of their declaration,
  // and dirs is built from its path.
  TempDir libs{"libs"};
  agent::AssetLibraryDirs dirs{libs.path() / "termbases", libs.path() / "rulelibs"};
  // Both folders exist from the start, so a test that adds no library to one of them still gives
  // the builder a folder to look in.
  PlanDraftEnv() {
    std::filesystem::create_directories(dirs.termbases);
    std::filesystem::create_directories(dirs.rulelibs);
  }
  // The two kinds of library get the same content, so the folder alone makes one a termbase or a
  // rule library.
  void library(bool termbase, const std::string& id) {
    write_text((termbase ? dirs.termbases : dirs.rulelibs) / (id + ".json"), "{\"id\": \"" + id + "\"}");
  }
  // The draft is always "d" of conversation "c1" at revision 1, so an environment takes one draft.
  // An empty source is stored as NULL.
  void draft(const std::string& kind, const std::vector<agent::records::DraftItem>& items,
             const std::map<std::string, std::string>& assign, const std::string& source = "") {
    exec("INSERT INTO draft (id, conversation_id, kind, state, created_at, current_revision, source_artifact_id) "
         "VALUES ('d', 'c1', '" + kind + "', 'OPEN', 0, 1, " + (source.empty() ? "NULL" : "'" + source + "'") + ")");
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string json;
      agent::records::draft_term_item_write_json(items[i], json);
      // The item's JSON is committed as a blob before the draft_item row that refers to it is
      // written.
      auto tx = agent::LedgerTx::begin(store);
      auto ref = store::sensitive_blob_insert(tx->sql(), json);
      EXPECT_OK(tx->commit());
      // The stored hash is the fixed text 'h'. BuilderHashes expects one made from the item's own
      // text, which shows that the builder does not copy this column.
      exec("INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash, content_ref) VALUES "
           "('d', 1, " + std::to_string(i) + ", '" + items[i].itemKey + "', 'h', '" + *ref + "')");
    }
    // The keys take three forms: "item:" with an item key, "group:" with a group name, and
    // "__default__".
    for (const auto& [k, v] : assign)
      exec("INSERT INTO draft_target_assignment VALUES ('d', 1, '" + k + "', 'x', '" + v + "', 'x')");
  }
  base::Result<std::vector<store::LibraryPlan>> build() { return store::commit_plan_build(path(), "c1", "d", dirs); }
};

// The target is derived from the source, so a blank source still leaves a target with text in it.
// The v2 part is set only when a type is given, because its presence decides which path the
// builder takes.
agent::records::DraftItem plan_term(const std::string& key, const std::string& source, std::string decision = "accepted",
                      std::string kind = "", std::optional<std::string> v2_type = std::nullopt) {
  agent::records::DraftItem i;
  i.itemKey = key;
  i.source = source;
  i.target = "t-" + source;
  i.decision = std::move(decision);
  i.kind = std::move(kind);
  if (v2_type) i.v2 = nlohmann::ordered_json{{"item_type", *v2_type}};
  return i;
}

// A failed build becomes a list with the error as its one entry, so the table below can hold plans
// and errors in the same column. One plan reads like "termbases:tb1[a=term;]".
std::vector<std::string> plan_shape(const base::Result<std::vector<store::LibraryPlan>>& r) {
  std::vector<std::string> out;
  if (!r.ok()) return {r.error()};
  for (const auto& p : r.value()) {
    std::string s = p.body.target_db_uuid + ":" + p.library_id + "[";
    for (const auto& i : p.body.items) s += i.item_key + "=" + i.asset_kind + ";";
    out.push_back(s + "]");
  }
  return out;
}

TEST(AgentStorePlans, BuilderPaths) {
  struct Case {
    std::string name, kind;
    // The typed path is taken when the accepted items carry a v2 type. In "rules with one plain
    // item" a single item without one sends the whole draft down the older path, where the kind
    // decides: "review_only" stays so and any other kind becomes forbidden.
    std::vector<agent::records::DraftItem> items;
    // The item's own assignment wins, then its group's, then the default. In the first case a goes
    // to tb1 by its key, while b and c have an empty group and go to tb2 through "group:", so the
    // default is never reached.
    std::map<std::string, std::string> assign;
    // The order of the plans is part of the expectation: termbases come first, sorted by library
    // id, and rule libraries follow. In "v2 order" item z in library a therefore comes before x in
    // library c, although x stands first in the draft.
    std::vector<std::string> want;
  };
  // In an older corrections draft, "term_forbidden" writes both a term and a forbidden rule, but
  // item b with its blank source gives only the rule. The rule part takes its library from
  // "group:__rules__" and not from the default, which is why a default of tb1 alone ends in
  // UNASSIGNED_RULELIB. Item d, whose kind is "other", writes nothing; when nothing is left, that
  // is reported before a library is asked for.
  const std::vector<Case> cases = {
      {"terms by item, group, default", "terms",
       {plan_term("a", "A"), plan_term("b", "B"), plan_term("c", "C"), plan_term("r", "R", "rejected")},
       {{"item:a", "tb1"}, {"group:", "tb2"}, {"__default__", "tb1"}},
       {"termbases:tb1[a=term;]", "termbases:tb2[b=term;c=term;]"}},
      {"terms item beats group", "terms", {plan_term("a", "A")}, {{"item:a", "tb1"}, {"group:", "tb2"}},
       {"termbases:tb1[a=term;]"}},
      {"terms unassigned", "terms", {plan_term("a", "A")}, {}, {"UNASSIGNED_LIBRARY: 条目「A」未分配目标库"}},
      {"terms missing library", "terms", {plan_term("a", "A")}, {{"__default__", "none"}},
       {"LIBRARY_MISSING: 目标库 none 不存在(请到资产页确认)"}},
      {"nothing accepted", "terms", {plan_term("a", "A", "rejected")}, {}, {"NOTHING_ACCEPTED: 没有已采纳条目"}},
      {"bad kind", "memes", {plan_term("a", "A")}, {}, {"UNSUPPORTED_DRAFT_KIND: memes"}},
      {"rules path", "rules", {plan_term("a", "A", "accepted", "review_only"), plan_term("b", "B", "accepted", "x")},
       {{"__default__", "rl1"}}, {"rulelibs:rl1[a=review_only;b=forbidden;]"}},
      {"rules with one plain item", "rules", {plan_term("a", "A", "accepted", "review_only", "review_rule"), plan_term("b", "B")},
       {{"__default__", "rl1"}}, {"rulelibs:rl1[a=review_only;b=forbidden;]"}},
      {"v2 order", "rules",
       {plan_term("x", "X", "accepted", "", "correction_term"), plan_term("y", "Y", "accepted", "", "review_rule"),
        plan_term("z", "Z", "accepted", "", "correction_term")},
       {{"item:x", "c"}, {"item:z", "a"}, {"group:__rules__", "b"}},
       {"termbases:a[z=term;]", "termbases:c[x=term;]", "rulelibs:b[y=review_only;]"}},
      {"v2 rule to a termbase", "rules", {plan_term("y", "Y", "accepted", "", "review_rule")}, {{"group:__rules__", "tb1"}},
       {"TARGET_KIND_MISMATCH: 「tb1」是术语库,规则条目只能写入规则库"}},
      {"v2 term to a rule library", "corrections", {plan_term("x", "X", "accepted", "", "correction_term")},
       {{"__default__", "rl1"}}, {"TARGET_KIND_MISMATCH: 「rl1」是规则库,修正术语只能写入术语库"}},
      {"v2 unknown type", "rules", {plan_term("y", "Y", "accepted", "", "mystery")}, {},
       {"ITEM_TYPE_INVALID: 未知条目类型「mystery」(v2 封闭三型)"}},
      {"v2 unassigned blank source", "rules", {plan_term("y", " ", "accepted", "", "forbidden_term")}, {},
       {"UNASSIGNED_RULELIB: 条目「t- 」未分配规则库"}},
      {"corrections both parts", "corrections",
       {plan_term("a", "A", "accepted", "term_forbidden"), plan_term("b", " ", "accepted", "term_forbidden"),
        plan_term("c", "C", "accepted", "forbidden_only"), plan_term("d", "D", "accepted", "other")},
       {{"__default__", "tb1"}, {"group:__rules__", "rl1"}},
       {"termbases:tb1[a=term;]", "rulelibs:rl1[a=forbidden;b=forbidden;c=forbidden;]"}},
      {"corrections without rules library", "corrections", {plan_term("a", "A", "accepted", "term_forbidden")},
       {{"__default__", "tb1"}}, {"UNASSIGNED_RULELIB: 请为规则部分选择目标规则库"}},
      {"corrections nothing to write", "corrections", {plan_term("d", "D", "accepted", "other")}, {},
       {"NOTHING_TO_COMMIT: 没有可写入的部分"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanDraftEnv env;
    // Each id exists in one folder only, which is what lets the mismatch cases name the wrong kind
    // of library. The id "none" is left out on purpose for the missing-library case.
    for (const char* id : {"tb1", "tb2", "a", "c"}) env.library(true, id);
    for (const char* id : {"rl1", "b"}) env.library(false, id);
    env.draft(c.kind, c.items, c.assign);
    EXPECT_EQ(plan_shape(env.build()), c.want);
  }
}

TEST(AgentStorePlans, BuilderHashes) {
  PlanDraftEnv env;
  env.library(true, "tb1");
  auto items = std::vector{plan_term("a", "a"), plan_term("r", "x", "rejected")};
  // The target is shortened so that the content hash below can be written out by hand.
  items[0].target = "b";
  // Lineage: in1 <- up <- top and in2 <- up (a diamond into `up`); `up` counts once.
  env.artifact_row("top", "c1", "/x", 0, 1, "h-top");
  env.artifact_row("in1", "c1", "/x", 0, 1, "h-in1");
  env.artifact_row("in2", "c1", "/x", 0, 1, "h-in2");
  env.artifact_row("up", "c1", "/x", 0, 1, "h-up");
  // Each pair is an artifact followed by one of its own inputs.
  env.exec("INSERT INTO artifact_input VALUES ('in1', 'up'), ('in2', 'up'), ('up', 'top')");
  // No artifact row has this source id, yet the build succeeds: the rows in draft_artifact_input
  // take its place.
  env.draft("terms", items, {{"__default__", "tb1"}}, "ignored-source");
  env.exec("INSERT INTO draft_artifact_input VALUES ('d', 'in2', 1), ('d', 'in1', 2)");
  auto plans = env.build();
  ASSERT_OK(plans);
  const auto& b = plans->front().body;
  // The hashes are sorted and joined with the 0x1f separator. The draft lists in2 before in1, but
  // h-in1 still comes first, so the order in which inputs were added does not change the result.
  EXPECT_EQ(b.input_set_hash, base::sha256_hex("h-in1\x1fh-in2\x1fh-top\x1fh-up"));
  // The literal is split because a hex escape takes in all hex digits that follow it, and "\x1fb"
  // would be read as one too large character. The hashed text is the source and the target, each
  // followed by the separator.
  EXPECT_EQ(b.items.front().content_hash, base::sha256_hex("a\x1f" "b\x1f"));
  EXPECT_EQ(b.items.front().expected_revision, plans->front().expected_digest);
  // A termbase's token is the digest of its compact document with the ledger left out.
  EXPECT_EQ(plans->front().expected_digest, agent::termbase_content_digest(records::Asset{}));
  EXPECT_EQ(b.draft_revision, 1);
  EXPECT_EQ(b.tool_schema_version, "1");
  EXPECT_EQ(b.canon_version, 1);
  // The snapshot is a JSON array of the revision's items in their order, with the rejected one
  // included although it gets no place in the plan.
  std::string snapshot = "[";
  agent::records::draft_term_item_write_json(items[0], snapshot);
  snapshot += ",";
  agent::records::draft_term_item_write_json(items[1], snapshot);
  EXPECT_EQ(b.draft_snapshot_hash, base::sha256_hex(snapshot + "]"));
  // An incomplete artifact two levels up fails the build.
  env.exec("DROP TRIGGER artifact_guard");
  env.exec("UPDATE artifact SET complete = 0 WHERE id = 'top'");
  EXPECT_EQ(err(env.build()), "INPUT_INCOMPLETE: 谱系上游不完整(I3)");
  // Now both in2 and top are incomplete, and the error for a direct input wins over the one for
  // its lineage.
  env.exec("UPDATE artifact SET complete = 0 WHERE id = 'in2'");  // the first input, before its lineage
  EXPECT_EQ(err(env.build()), "INPUT_INCOMPLETE: 输入 artifact 不完整,incomplete 永远进不了 commit(I3)");
}

TEST(AgentStorePlans, BuilderWithoutInputs) {
  PlanDraftEnv env;
  env.library(true, "tb1");
  env.draft("terms", {plan_term("a", "A")}, {{"__default__", "tb1"}});
  auto plans = env.build();
  ASSERT_OK(plans);
  // With neither a source artifact nor input rows, the hash of this fixed word stands in, so the
  // field is never empty.
  EXPECT_EQ(plans->front().body.input_set_hash, base::sha256_hex("no-input"));
  // The draft exists but belongs to "c1"; asked for through another conversation, it is answered
  // as unknown.
  EXPECT_EQ(err(store::commit_plan_build(env.path(), "other", "d", env.dirs)), "CAPABILITY_DENIED: 未知 draft_id");
}

}  // namespace
}  // namespace linvo::app::testing
