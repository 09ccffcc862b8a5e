// Version 9 and its rewrite of term-draft item bodies: keys from the term pair, merges, kept
// superseded items, bodies left alone when one is gone, and the failures that roll it back.
#include <gtest/gtest.h>

#include <optional>

#include "base/hash.hpp"
#include "desktop/src/agent/db/term_body_rewrite.hpp"
#include "desktop/tests/agent_db_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::term_item_key_v1;

// One stored item: its index and body; no body means a purged body, `orphan` a missing blob row.
struct StoredItem {
  std::int64_t index;
  // Ignored when `orphan` is set, since no blob row is written then.
  std::optional<std::string> body;
  bool orphan = false;
};

// Stores one revision in the version-8 layout, so it is called before migrating. The hash 'h' and
// size 0 are fillers that do not match the body; the migration has to compute its own. Names are
// pasted into the SQL and must not contain quotes. A failed assertion leaves only this function,
// not the calling test.
void add_draft(base::SqliteConnection& c, const std::string& draft, std::int64_t rev,
               const std::vector<StoredItem>& items, const std::string& kind = "terms") {
  // An existing draft row is kept, so a second revision can be added to the same draft; `kind`
  // then has no effect.
  exec_ok(c, "INSERT OR IGNORE INTO draft (id, conversation_id, kind, state, created_at) VALUES ('" +
                 draft + "', 'c', '" + kind + "', 'OPEN', 1)");
  for (const auto& it : items) {
    const std::string ref = "old:" + draft + ":" + std::to_string(rev) + ":" + std::to_string(it.index);
    if (!it.orphan) {
      // The body is bound as a blob, so quotes and non-ASCII bytes need no escaping. A purged body
      // keeps its row with NULL content, unlike an orphan, which has no row at all.
      auto ins = c.prepare("INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, created_at) VALUES (?1, 'h', 0, ?2, 1)");
      ASSERT_OK(ins);
      ASSERT_OK(ins->bind(1, ref));
      ASSERT_OK(it.body ? ins->bind_blob(2, *it.body) : ins->bind_null(2));
      ASSERT_OK(ins->run());
    }
    // Foreign keys would refuse a dangling reference; such rows come from files written without them.
    exec_ok(c, "PRAGMA foreign_keys = OFF");
    exec_ok(c, "INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash, content_ref) VALUES ('" +
                   draft + "', " + std::to_string(rev) + ", " + std::to_string(it.index) + ", 'old" +
                   std::to_string(it.index) + "', 'h', '" + ref + "')");
    exec_ok(c, "PRAGMA foreign_keys = ON");
  }
}

// item_index|item_key|content_ref|body of every row of the revision, readable at any version.
std::vector<std::string> stored_items(base::SqliteConnection& c, const std::string& draft, std::int64_t rev) {
  // The left join keeps items whose blob row is missing, so a purged and a missing body both read
  // as NULL. Lifecycle is left out so that rows can be compared before and after the migration.
  return query_rows(c, "SELECT i.item_index, i.item_key, i.content_ref, CAST(b.content AS TEXT)"
                       " FROM draft_item i LEFT JOIN sensitive_blob b ON b.blob_ref = i.content_ref"
                       " WHERE i.draft_id = '" + draft + "' AND i.revision = " + std::to_string(rev) +
                       " ORDER BY i.item_index");
}

// item_index|item_key|lifecycle|content_ref|body of every row of the revision.
std::vector<std::string> items_of(base::SqliteConnection& c, const std::string& draft, std::int64_t rev) {
  // Selects the lifecycle column too, so it is used only after the migration to version 9.
  return query_rows(c, "SELECT i.item_index, i.item_key, i.lifecycle, i.content_ref, CAST(b.content AS TEXT)"
                       " FROM draft_item i LEFT JOIN sensitive_blob b ON b.blob_ref = i.content_ref"
                       " WHERE i.draft_id = '" + draft + "' AND i.revision = " + std::to_string(rev) +
                       " ORDER BY i.item_index");
}

// The source ignores case, outer blanks (U+3000 included) and the length of inner blank runs. The
// target gets the same treatment of blanks but keeps its case, so "X" and "x" differ. An e with a
// combining accent equals the single composed character.
TEST(AgentDbTermItemKey, NormalisesSourceCaseAndTargetForm) {
  const struct {
    const char* s1;
    const char* t1;
    const char* s2;
    const char* t2;
    bool same;
  } cases[] = {
      {"Foo  Bar", "x", "foo bar", "x", true},
      {"\u3000Foo\tBar ", "x", "foo bar", "x", true},
      {"foo", "X", "foo", "x", false},
      {"foo", "e\u0301", "foo", "\u00e9", true},
      {"foo", " a \n b ", "foo", "a b", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.s1) + "/" + t.t1);
    EXPECT_EQ(term_item_key_v1(t.s1, t.t1) == term_item_key_v1(t.s2, t.t2), t.same);
  }
  // The length 6 is needed because the text contains NUL separators; without it the string would
  // end after "v1".
  EXPECT_EQ(term_item_key_v1("a", "b"), base::sha256_hex(std::string("v1\0a\0b", 6)));
}

// Items 0 and 2 normalise to one key and become a single item, while item 1 stays alone.
TEST(AgentDbV9, MergesItemsOfOneTermPair) {
  AgentDbDir dir;
  auto conn = dir.at_version(8);
  auto& c = conn.sql();
  // Each member has its own merge rule. The blank note gives way to "see x ", taken over
  // untrimmed. Frequency 3 is added to a pairCount of 2 to give 5. Origins are united and sorted,
  // and the 7, not being a string, is dropped. The two evidence objects differ only in member
  // order and count as one. Decision and source spelling stay those of the first item.
  add_draft(c, "d1", 2,
            {{0, R"({"itemKey":"a","source":"Foo  Bar","target":"x","note":"  ","freq":3,"origins":["b","a"],"decision":"pending","evidenceRefs":[{"p":1,"q":2}]})"},
             {1, R"({"itemKey":"b","source":"y","target":"z","decision":"accepted"})"},
             {2, R"({"itemKey":"c","source":"foo bar","target":"x","note":"see x ","freq":{"pairCount":2,"sourceHits":1},"origins":["a","c",7],"sampleSrc":"s","evidenceRefs":[{"q":2,"p":1},3]})"}});
  ASSERT_OK(agent::agent_db_migrate_to(conn, 9));
  const std::string k0 = term_item_key_v1("Foo  Bar", "x");
  const std::string k1 = term_item_key_v1("y", "z");
  // Bodies are written compactly with members in name order, and the reference is built from
  // draft, revision and new index. Index 2 no longer exists.
  EXPECT_EQ(items_of(c, "d1", 2),
            (std::vector<std::string>{
                "0|" + k0 + "|active|v9:d1:2:0|{\"decision\":\"pending\",\"evidenceRefs\":[{\"p\":1,\"q\":2},3],"
                "\"freq\":{\"alignedHits\":0,\"pairCount\":5,\"sourceHits\":1,\"targetHits\":0},\"itemKey\":\"" + k0 +
                    "\",\"note\":\"see x \",\"origins\":[\"a\",\"b\",\"c\"],\"sampleSrc\":\"s\",\"source\":\"Foo  Bar\",\"target\":\"x\"}",
                "1|" + k1 + "|active|v9:d1:2:1|{\"decision\":\"accepted\",\"itemKey\":\"" + k1 + "\",\"source\":\"y\",\"target\":\"z\"}",
            }));
  // New bodies are pinned, hashed and sized; the old ones stay where they were.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sensitive_blob WHERE blob_ref LIKE 'v9:%' AND pinned = 1"
                         " AND size = length(content) AND content_hash = (SELECT content_hash FROM draft_item"
                         " WHERE content_ref = blob_ref)"),
            2);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sensitive_blob WHERE blob_ref LIKE 'old:%'"), 3);
  // The query above only shows that blob and item agree on a hash; this ties the hash to the
  // stored bytes. A hex digest has no bar, so the first one ends it even if the body contains
  // more.
  for (const auto& row : query_rows(c, "SELECT content_hash, CAST(content AS TEXT) FROM sensitive_blob WHERE blob_ref LIKE 'v9:%'")) {
    const auto bar = row.find('|');
    EXPECT_EQ(row.substr(0, bar), base::sha256_hex(row.substr(bar + 1)));
  }
}

// Two numbers add up to a number. Once an object is involved the result is an object with all four
// counters, and a plain number goes to pairCount: 3 and a pairCount of 2 give 5. Negative,
// fractional and null values count as 0, so -4 and 2.5 give 0.
TEST(AgentDbV9, FrequencySums) {
  const struct {
    const char* what;
    const char* f1;
    const char* f2;
    const char* merged;  // the merged "freq" member, or nullptr when absent
  } cases[] = {
      {"numbers", "3", "5", "8"},
      {"number and object", "3", R"({"pairCount":2,"sourceHits":1})",
       R"({"alignedHits":0,"pairCount":5,"sourceHits":1,"targetHits":0})"},
      {"negative and fraction count 0", "-4", "2.5", "0"},
      {"objects with nulls", R"({"pairCount":1,"targetHits":null})", R"({"alignedHits":4,"pairCount":-1})",
       R"({"alignedHits":4,"pairCount":1,"sourceHits":0,"targetHits":0})"},
      {"strings only", "\"7\"", "null", nullptr},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    AgentDbDir dir;
    auto conn = dir.at_version(8);
    auto& c = conn.sql();
    // The decisions differ on purpose: only "x", the first item's, may appear in the merged body.
    add_draft(c, "d", 1,
              {{0, std::string(R"({"source":"s","target":"t","decision":"x","freq":)") + t.f1 + "}"},
               {1, std::string(R"({"source":"s","target":"t","decision":"y","freq":)") + t.f2 + "}"}});
    ASSERT_OK(agent::agent_db_migrate_to(conn, 9));
    const auto rows = items_of(c, "d", 1);
    ASSERT_EQ(rows.size(), 1u);
    const std::string key = term_item_key_v1("s", "t");
    // Where neither side has a usable count, the first item's own value stays as it was, here the
    // string "7" with its quotes.
    const std::string freq = t.merged ? std::string(t.merged) : std::string(t.f1);
    EXPECT_EQ(rows[0], "0|" + key + "|active|v9:d:1:0|{\"decision\":\"x\",\"freq\":" + freq +
                           ",\"itemKey\":\"" + key + "\",\"source\":\"s\",\"target\":\"t\"}");
  }
}

// "A" and "a" give the same key, but a superseded item in the group prevents the merge and both
// are kept.
TEST(AgentDbV9, SupersededItemKeepsItsGroupApart) {
  AgentDbDir dir;
  auto conn = dir.at_version(8);
  auto& c = conn.sql();
  add_draft(c, "d1", 1,
            {{0, R"({"source":"a","target":"b"})"},
             {1, R"({"source":"c","target":"d"})"},
             {2, R"({"source":"A","target":"b","lifecycle":"superseded"})"}});
  ASSERT_OK(agent::agent_db_migrate_to(conn, 9));
  const std::string ka = term_item_key_v1("a", "b"), kc = term_item_key_v1("c", "d");
  // Groups follow their first appearance, and the members of a group are placed next to each
  // other. The superseded item therefore moves from index 2 to 1 and pushes c/d from 1 to 2; its
  // source keeps the capital.
  EXPECT_EQ(items_of(c, "d1", 1),
            (std::vector<std::string>{
                "0|" + ka + "|active|v9:d1:1:0|{\"itemKey\":\"" + ka + "\",\"source\":\"a\",\"target\":\"b\"}",
                "1|" + ka + "|superseded|v9:d1:1:1|{\"itemKey\":\"" + ka + "\",\"lifecycle\":\"superseded\",\"source\":\"A\",\"target\":\"b\"}",
                "2|" + kc + "|active|v9:d1:1:2|{\"itemKey\":\"" + kc + "\",\"source\":\"c\",\"target\":\"d\"}",
            }));
}

TEST(AgentDbV9, OddBodiesAreWrittenBack) {
  AgentDbDir dir;
  auto conn = dir.at_version(8);
  auto& c = conn.sql();
  // A body that is not an object has no term pair, so it gets an empty key and is only
  // reformatted, 2.50 becoming 2.5. An empty lifecycle is stored as empty and is not turned into
  // "active".
  add_draft(c, "d1", 1, {{0, R"([1, 2.50, "x"])"}, {1, R"({"source":"s","target":"t","lifecycle":""})"}});
  add_draft(c, "r1", 1, {{0, "not json at all"}}, "rules");  // other kinds are never read
  ASSERT_OK(agent::agent_db_migrate_to(conn, 9));
  const std::string k = term_item_key_v1("s", "t");
  EXPECT_EQ(items_of(c, "d1", 1),
            (std::vector<std::string>{"0||active|v9:d1:1:0|[1,2.5,\"x\"]",
                                      "1|" + k + "||v9:d1:1:1|{\"itemKey\":\"" + k + "\",\"lifecycle\":\"\",\"source\":\"s\",\"target\":\"t\"}"}));
  // The key, reference and unparseable body are all as inserted; only the new lifecycle column is
  // filled in.
  EXPECT_EQ(items_of(c, "r1", 1), std::vector<std::string>{"0|old0|active|old:r1:1:0|not json at all"});
}

// A revision one of whose bodies is gone keeps every row as it was, readable or not.
TEST(AgentDbV9, RevisionWithAGoneBodyIsKeptWhole) {
  // The gone item comes last, after three readable ones, so keeping the revision whole means that
  // the readable items are not rewritten either.
  const struct {
    const char* what;
    StoredItem gone;
    agent::TermBodyRewrite outcome;
  } cases[] = {
      {"purged body", {3, std::nullopt}, agent::TermBodyRewrite::kept_purged},
      {"missing body row", {3, std::string("{}"), true}, agent::TermBodyRewrite::kept_body_missing},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    AgentDbDir dir;
    auto conn = dir.at_version(8);
    auto& c = conn.sql();
    add_draft(c, "d1", 1,
              {{0, R"({"source":"a","target":"b"})"}, {1, R"({"source":"a","target":"c"})"},
               {2, R"({"source":"z","target":"b"})"}, t.gone});
    add_draft(c, "d1", 2, {{0, R"({"source":"a","target":"b"})"}});
    // Taken before the migration, hence with the query that does not need the lifecycle column.
    const auto before = stored_items(c, "d1", 1);
    ASSERT_EQ(before.size(), 4u);
    {
      // The outcome itself, on a copy of the work inside a transaction that is rolled back.
      auto tx = base::SqliteTransaction::begin(c);
      ASSERT_OK(tx);
      // These triggers refuse changes to draft_item, so they are dropped for the direct call. The
      // transaction is never committed, and its rollback restores them before the real migration.
      exec_ok(c, "DROP TRIGGER draft_item_no_update; DROP TRIGGER draft_item_no_delete");
      auto r = agent::draft_item_blob_rewrite_v9(c, "d1", 1);
      ASSERT_OK(r);
      EXPECT_EQ(r->outcome, t.outcome);
      // The result also names the item whose body is gone.
      EXPECT_EQ(r->item_index, 3);
    }
    ASSERT_OK(agent::agent_db_migrate_to(conn, 9));
    EXPECT_EQ(stored_items(c, "d1", 1), before);
    EXPECT_EQ(items_of(c, "d1", 2).size(), 1u);  // the other revision is rewritten as usual
    EXPECT_EQ(items_of(c, "d1", 2)[0].substr(0, 2), "0|");
    // A kept revision is not an error: the version is still reached.
    EXPECT_EQ(query_int(c, "SELECT MAX(version) FROM schema_migration"), 9);
  }
}

// A failure anywhere rolls the whole version back: tables, dropped triggers, rewrites of
// earlier revisions.
TEST(AgentDbV9, FailureRollsTheVersionBack) {
  // In the first case the parser stops at column 15, the closing brace right after "tru", and
  // idx=5 is the stored index, not the position in the list. In the second the superseded item
  // prevents the merge, so two active rows with the same key remain and SQLite's unique constraint
  // refuses them.
  const struct {
    const char* what;
    std::vector<StoredItem> items;
    std::string error;
  } cases[] = {
      {"unreadable body",
       {{0, R"({"source":"a","target":"b"})"}, {5, R"({"source": tru})"}},
       "v9 blob 反序列化失败(draft=d2 rev=1 idx=5): expected ident at line 1 column 15"},
      {"two active items with one key",
       {{0, R"({"source":"a","target":"b"})"}, {1, R"({"source":"a","target":"b"})"},
        {2, R"({"source":"a","target":"b","lifecycle":"superseded"})"}},
       "UNIQUE constraint failed: draft_item.draft_id, draft_item.revision, draft_item.item_key"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    AgentDbDir dir;
    {
      auto conn = dir.at_version(8);
      // A sound draft placed before the failing one, so that there is finished work to undo.
      add_draft(conn.sql(), "d1", 1, {{0, R"({"source":"q","target":"r"})"}});
      add_draft(conn.sql(), "d2", 1, t.items);
    }
    // This connection stays open across the failed open and afterwards reads what was really
    // committed to the file.
    auto c = agent::agent_db_connect(dir.path);
    // The schema listing includes triggers, so one that was dropped and not restored would show as
    // a difference.
    const auto before = schema_of(c->sql());
    const auto rows_before = stored_items(c->sql(), "d1", 1);
    auto opened = agent::agent_db_open(dir.path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), t.error);
    EXPECT_EQ(schema_of(c->sql()), before);
    EXPECT_EQ(stored_items(c->sql(), "d1", 1), rows_before);
    EXPECT_EQ(query_int(c->sql(), "SELECT MAX(version) FROM schema_migration"), 8);
    EXPECT_EQ(query_int(c->sql(), "SELECT count(*) FROM sensitive_blob WHERE blob_ref LIKE 'v9:%'"), 0);
  }
}

// Without a draft of kind "terms" no body is rewritten: key, reference and text stay as they were.
TEST(AgentDbV9, DraftsWithoutTermItemsOnlyGainTheSchema) {
  AgentDbDir dir;
  auto conn = dir.at_version(8);
  auto& c = conn.sql();
  add_draft(c, "r1", 3, {{0, R"({"item_type":"review_rule"})"}}, "rules");
  ASSERT_OK(agent::agent_db_migrate_to(conn, 9));
  EXPECT_EQ(items_of(c, "r1", 3), std::vector<std::string>{"0|old0|active|old:r1:3:0|{\"item_type\":\"review_rule\"}"});
  // The row guard must be in force again after the migration. The trigger fires per row, so the
  // check depends on the item added above.
  EXPECT_EQ(err(c.exec("DELETE FROM draft_item")), "draft_item is append-only");
  // sqlite_master lists indexes and tables alike, so one count covers all four names.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('ux_draft_item_active_key',"
                         " 'artifact_staged_input', 'cohort_slot', 'receipt_event')"),
            4);
}

}  // namespace
}  // namespace linvo::app::testing
