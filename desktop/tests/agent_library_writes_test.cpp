// The agent's writes into rule libraries and termbases: apply, ledger replay, state tokens,
// backup, fencing and lookup.
#include "desktop/src/agent/store/library_writes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {
namespace {

namespace fs = std::filesystem;
using agent::AssetApplied;
using agent::AssetApplyOutcome;

// Returns a pointer into the variant, or null when it holds another alternative. The pointer lives
// only as long as the variant: with a temporary argument it must be used within the same
// expression, and a pointer that is kept needs a named result behind it.
template <class T, class V>
const T* as(const V& v) {
  return std::get_if<T>(&v);
}

// Holds one directory for each kind of library. Members are initialised in declaration order, so
// tmp must stay ahead of the two paths built from it.
struct LibsEnv {
  TempDir tmp{"libwrites"};
  fs::path rules = tmp.path() / "rulelibs";
  fs::path terms = tmp.path() / "termbases";
  LibsEnv() {
    fs::create_directories(rules);
    fs::create_directories(terms);
  }
  // The text in extra is placed just before the closing brace, so it must begin with a comma to
  // keep the JSON valid.
  void rulelib(const std::string& id, std::uint64_t revision, const std::string& extra = "") {
    write_text(rules / (id + ".json"), "{\"revision\": " + std::to_string(revision) +
                                           ", \"name\": \"R\", \"forbidden\": [{\"term\": \"Foo\", \"note\": \"n\"}],"
                                           " \"reviewOnlyRules\": [{\"label\": \"L\", \"text\": \"keep\"}]" +
                                           extra + "}");
  }
  // A termbase has no revision field here, so its state token has to come from loading the file.
  void termbase(const std::string& id) {
    write_text(terms / (id + ".json"),
               R"({"name": "T", "terms": [{"source": "a", "target": "x", "note": "old"}, {"source": "b", "target": "y"}]})");
  }
  // The library must exist and parse, since both the result and the optional inside it are
  // unwrapped without a check.
  std::string token_of_termbase(const std::string& id) { return agent::termbase_file_load(terms, id)->value(); }
};

// Follows one library from revision 7 to 9 and checks at each step the result, the file, the
// ledger inside the file and the backup.
TEST(AgentLibraryWrites, RuleLibraryApplyMergesAndRecordsOnce) {
  LibsEnv env;
  env.rulelib("lib1", 7);
  // The file already holds the term Foo and the rule text keep. Terms are compared exactly: Foo is
  // skipped, while foo and the one with a leading space are added. Bar is added once, and its
  // repeat is skipped against the entry just added. Review-only rules are compared by text, so L2
  // is skipped despite its new label.
  agent::RuleCommitItems items{{{"Foo", "dup"}, {"foo", "case differs"}, {" Foo", "space"}, {"Bar", ""}, {"Bar", "again"}},
                               {{"L2", "keep"}, {"L3", "new rule"}}};
  // Items are written as pairs by position, without key names, so the order within a pair carries
  // the meaning.
  EXPECT_EQ(agent::rulelib_commit_items_to_json({{{"t", "n"}}, {{"l", "x"}}}),
            R"({"forbidden":[["t","n"]],"reviewOnly":[["l","x"]]})");
  EXPECT_EQ(*agent::rulelib_file_load(env.rules, "lib1"), std::optional<std::string>("7"));

  // "07" never matches revision 7; the mismatch carries the current token.
  auto mismatch = agent::rulelib_apply_commit(env.rules, "lib1", "op1", "req", "plan", "07", items);
  // Tokens are compared as text and not as numbers, otherwise 07 would pass for 7.
  ASSERT_TRUE(as<agent::AssetApplyStateMismatch>(mismatch));
  EXPECT_EQ(as<agent::AssetApplyStateMismatch>(mismatch)->current_token, "7");
  // A refused apply must not create the backup, which is made only when the library is about to
  // change.
  EXPECT_FALSE(fs::exists(env.rules / "lib1.json.pre-pet-backup"));

  const std::string original = read_text(env.rules / "lib1.json");
  auto r = agent::rulelib_apply_commit(env.rules, "lib1", "op1", "req", "plan", "7", items);
  const auto* applied = as<AssetApplied>(r);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->already_applied);
  // The totals are sums over both lists: added is 3 + 1 = 4 and skipped is 2 + 1 = 3, which
  // accounts for all seven items.
  EXPECT_EQ(applied->result_json,
            R"({"added":4,"forbiddenAdded":3,"forbiddenSkipped":2,"reviewOnlyAdded":1,"reviewOnlySkipped":1,"skipped":3,"updated":0})");
  // For a rule library the digests are the revisions as text, 7 before and 8 after.
  EXPECT_EQ(applied->before_digest, "7");
  EXPECT_EQ(applied->after_digest, "8");
  EXPECT_EQ(read_text(env.rules / "lib1.json.pre-pet-backup"), original);

  // The file reads back in an independent reader with the merged lists and the ledger entry.
  const std::string after_text = read_text(env.rules / "lib1.json");
  auto doc = nlohmann::json::parse(after_text);
  EXPECT_EQ(doc["revision"], 8);
  EXPECT_EQ(doc["name"], "R");
  ASSERT_EQ(doc["forbidden"].size(), 4u);
  EXPECT_EQ(doc["forbidden"][3]["term"], "Bar");
  EXPECT_EQ(doc["forbidden"][3]["note"], "");
  ASSERT_EQ(doc["reviewOnlyRules"].size(), 2u);
  EXPECT_EQ(doc["reviewOnlyRules"][1]["text"], "new rule");
  // The new review-only rule gets an id of 32 characters, although the commit item has none.
  EXPECT_EQ(doc["reviewOnlyRules"][1]["id"].get<std::string>().size(), 32u);
  // The earlier mismatch also used op1, yet there is one entry and the later apply went through. A
  // mismatch therefore leaves the operation id unused.
  ASSERT_EQ(doc["assetOperations"].size(), 1u);
  EXPECT_EQ(doc["assetOperations"][0]["operationId"], "op1");
  EXPECT_EQ(doc["assetOperations"][0]["requestHash"], "req");
  EXPECT_EQ(doc["assetOperations"][0]["commitPlanHash"], "plan");
  EXPECT_EQ(doc["assetOperations"][0]["beforeDigest"], "7");
  EXPECT_EQ(doc["assetOperations"][0]["afterDigest"], "8");

  // A replay returns the stored result and leaves the file byte for byte as it was.
  auto again = agent::rulelib_apply_commit(env.rules, "lib1", "op1", "req", "plan", "7", items);
  // The replay passes token 7 although the library is at 8. It succeeds because the ledger is
  // consulted before the token; with the order reversed, a retry after a lost reply would end as a
  // mismatch.
  ASSERT_TRUE(as<AssetApplied>(again));
  EXPECT_TRUE(as<AssetApplied>(again)->already_applied);
  EXPECT_EQ(as<AssetApplied>(again)->result_json, applied->result_json);
  EXPECT_EQ(as<AssetApplied>(again)->after_digest, "8");
  // The token 8 is current here, so only the different request hash under a known operation id can
  // cause the conflict.
  EXPECT_TRUE(as<agent::AssetApplyOperationConflict>(
      agent::rulelib_apply_commit(env.rules, "lib1", "op1", "other", "plan", "8", items)));
  EXPECT_EQ(read_text(env.rules / "lib1.json"), after_text);

  // Nothing to add still raises the revision and records the operation; the backup stays the first.
  auto empty = agent::rulelib_apply_commit(env.rules, "lib1", "op2", "req2", "plan2", "8", {});
  ASSERT_TRUE(as<AssetApplied>(empty));
  EXPECT_EQ(as<AssetApplied>(empty)->result_json,
            R"({"added":0,"forbiddenAdded":0,"forbiddenSkipped":0,"reviewOnlyAdded":0,"reviewOnlySkipped":0,"skipped":0,"updated":0})");
  EXPECT_EQ(*agent::rulelib_file_load(env.rules, "lib1"), std::optional<std::string>("9"));
  // The backup still holds the text from revision 7. Later applies must not overwrite it, or the
  // state before the first agent write would be lost.
  EXPECT_EQ(read_text(env.rules / "lib1.json.pre-pet-backup"), original);
}

TEST(AgentLibraryWrites, InvalidIdsNameNoLibrary) {
  LibsEnv env;
  env.rulelib("ok", 1);
  // This file lies one level above the rules directory and has revision 1, the same token the
  // calls below pass. If the id ../outside were joined to the path unchecked, the apply would find
  // it and write to it.
  write_text(env.tmp.path() / "outside.json", R"({"revision": 1})");
  for (const std::string& id : std::vector<std::string>{"../outside", "a.b", "", "x/y", std::string(65, 'a'), "missing"}) {
    SCOPED_TRACE(id);
    // Applies and fences report a missing library, while the lookup and the load give an empty
    // value without an error. The id named missing is well formed, so a file that does not exist
    // is treated the same as an id that cannot name one.
    EXPECT_TRUE(as<agent::AssetLibraryMissing>(agent::rulelib_apply_commit(env.rules, id, "op", "r", "p", "1", {})));
    EXPECT_TRUE(as<agent::AssetLibraryMissing>(agent::termbase_apply_commit(env.terms, id, "op", "r", "p", "1", {})));
    EXPECT_TRUE(as<agent::AssetLibraryMissing>(agent::rulelib_fence_operation(env.rules, id, "op")));
    EXPECT_TRUE(as<agent::AssetLibraryMissing>(agent::termbase_fence_operation(env.terms, id, "op")));
    EXPECT_EQ(*agent::rulelib_find_asset_operation(env.rules, id, "op"), std::nullopt);
    EXPECT_EQ(*agent::rulelib_file_load(env.rules, id), std::nullopt);
  }
  EXPECT_EQ(read_text(env.tmp.path() / "outside.json"), R"({"revision": 1})");
  // An apply changes existing libraries only and must not create one.
  EXPECT_FALSE(fs::exists(env.rules / "missing.json"));
  // A library that does not parse fails with the reader's text.
  write_text(env.rules / "bad.json", "{");
  auto bad = agent::rulelib_apply_commit(env.rules, "bad", "op", "r", "p", "1", {});
  ASSERT_TRUE(as<agent::AssetFailed>(bad));
  // Only the prefix is compared, because the rest of the text comes from the JSON reader.
  EXPECT_THAT(as<agent::AssetFailed>(bad)->text, ::testing::StartsWith("规则库 JSON 解析失败: "));
}

// A fence settles an operation that may or may not have been applied. If the ledger has no entry,
// it records a fenced one that blocks later applies; if the apply came first, its entry is
// returned.
TEST(AgentLibraryWrites, FenceDecidesAnOperationForGood) {
  LibsEnv env;
  env.rulelib("lib", 5);
  auto first = agent::rulelib_fence_operation(env.rules, "lib", "op");
  ASSERT_TRUE(as<agent::AssetApplyFenced>(first));
  const std::string fenced_text = read_text(env.rules / "lib.json");
  // Repeating the fence finds its own entry and gives the same answer without touching the file.
  EXPECT_TRUE(as<agent::AssetApplyFenced>(agent::rulelib_fence_operation(env.rules, "lib", "op")));
  EXPECT_EQ(read_text(env.rules / "lib.json"), fenced_text);
  // A fence writes to the file but does not raise the revision, so a token read earlier by someone
  // else stays valid.
  EXPECT_EQ(*agent::rulelib_file_load(env.rules, "lib"), std::optional<std::string>("5"));
  auto entry = agent::rulelib_find_asset_operation(env.rules, "lib", "op");
  ASSERT_OK(entry);
  ASSERT_TRUE(entry->has_value());
  EXPECT_TRUE((*entry)->fenced);
  EXPECT_EQ((*entry)->beforeDigest, "5");
  EXPECT_EQ((*entry)->afterDigest, "5");
  // A fenced entry has no request behind it, so its hash is empty and its before and after digests
  // are equal.
  EXPECT_EQ((*entry)->requestHash, "");
  EXPECT_FALSE(fs::exists(env.rules / "lib.json.pre-pet-backup"));
  // An apply after the fence meets the fenced entry, even with a matching request.
  EXPECT_TRUE(as<agent::AssetApplyFenced>(agent::rulelib_apply_commit(env.rules, "lib", "op", "", "", "5", {})));
  EXPECT_EQ(read_text(env.rules / "lib.json"), fenced_text);

  // A fence after an apply returns the apply's entry and writes nothing.
  env.termbase("tb");
  auto applied = agent::termbase_apply_commit(env.terms, "tb", "op2", "req", "plan", env.token_of_termbase("tb"),
                                              {{"c", "z", ""}});
  ASSERT_TRUE(as<AssetApplied>(applied));
  const std::string tb_text = read_text(env.terms / "tb.json");
  auto fence = agent::termbase_fence_operation(env.terms, "tb", "op2");
  // The caller gets the whole entry of the earlier apply, so it can learn the result and the
  // digest even if the original reply was lost.
  ASSERT_TRUE(as<agent::AssetFenceCommitted>(fence));
  EXPECT_EQ(as<agent::AssetFenceCommitted>(fence)->entry.resultJson, as<AssetApplied>(applied)->result_json);
  EXPECT_EQ(as<agent::AssetFenceCommitted>(fence)->entry.afterDigest, as<AssetApplied>(applied)->after_digest);
  EXPECT_EQ(read_text(env.terms / "tb.json"), tb_text);
  // Fencing another operation leaves the termbase's token as it was.
  const std::string token = env.token_of_termbase("tb");
  // The new entry changes the file but not the token, so a termbase token does not cover the
  // ledger part.
  EXPECT_TRUE(as<agent::AssetApplyFenced>(agent::termbase_fence_operation(env.terms, "tb", "op3")));
  EXPECT_EQ(env.token_of_termbase("tb"), token);
  EXPECT_TRUE((*agent::termbase_find_asset_operation(env.terms, "tb", "op3"))->fenced);
}

// Terms are matched by source, and items are applied in order, so a later item sees what an
// earlier one did.
TEST(AgentLibraryWrites, TermbaseApplyAddsUpdatesAndSkipsBySource) {
  LibsEnv env;
  env.termbase("tb");
  const std::string before = env.token_of_termbase("tb");
  const std::string original = read_text(env.terms / "tb.json");
  std::vector<agent::TermCommitItem> items = {
      {"a", "x", "new note"},  // same target: skipped, note kept
      {"b", "y2", "set"},      // other target, note given: updated
      {"n", "t1", ""},         // added
      {"n", "t2", ""},         // updates the term just added, note stays empty
      {"n", "t2", "zz"},       // skipped
  };
  EXPECT_EQ(agent::term_commit_item_to_json(items[0]), R"({"source":"a","target":"x","note":"new note"})");
  // The refused call uses the same operation id as the apply that follows, which must still be
  // free afterwards.
  EXPECT_TRUE(as<agent::AssetApplyStateMismatch>(
      agent::termbase_apply_commit(env.terms, "tb", "op", "req", "plan", "stale", items)));
  auto r = agent::termbase_apply_commit(env.terms, "tb", "op", "req", "plan", before, items);
  const auto* applied = as<AssetApplied>(r);
  ASSERT_TRUE(applied);
  // The five items split into one added, two updated (b, and n from t1 to t2) and two skipped (a,
  // and the last n).
  EXPECT_EQ(applied->result_json, R"({"added":1,"items":5,"skipped":2,"updated":2})");
  EXPECT_EQ(applied->before_digest, before);
  // The digest in the result must equal the token of a fresh load. Otherwise the next apply that
  // passes it on would be refused.
  EXPECT_EQ(applied->after_digest, env.token_of_termbase("tb"));
  EXPECT_NE(applied->after_digest, before);
  EXPECT_EQ(read_text(env.terms / "tb.json.pre-pet-backup"), original);

  auto doc = nlohmann::json::parse(read_text(env.terms / "tb.json"));
  EXPECT_EQ(doc["name"], "T");
  ASSERT_EQ(doc["terms"].size(), 3u);
  // The target of a was unchanged, so the whole item is skipped and its new note is dropped.
  EXPECT_EQ(doc["terms"][0]["note"], "old");
  EXPECT_EQ(doc["terms"][1]["target"], "y2");
  EXPECT_EQ(doc["terms"][1]["note"], "set");
  EXPECT_EQ(doc["terms"][2]["source"], "n");
  EXPECT_EQ(doc["terms"][2]["target"], "t2");
  ASSERT_EQ(doc["assetOperations"].size(), 1u);
  EXPECT_EQ(doc["assetOperations"][0]["afterDigest"], applied->after_digest);

  const std::string after_text = read_text(env.terms / "tb.json");
  // The replay passes the old token again and succeeds through the ledger, as it does for rule
  // libraries.
  auto replay = agent::termbase_apply_commit(env.terms, "tb", "op", "req", "plan", before, items);
  ASSERT_TRUE(as<AssetApplied>(replay));
  EXPECT_TRUE(as<AssetApplied>(replay)->already_applied);
  EXPECT_EQ(read_text(env.terms / "tb.json"), after_text);
}

// Another process applies while this one fences the same operation: whichever takes the library
// first decides it, and the ledger ends with exactly one entry for the operation.
TEST(AgentLibraryWrites, ApplyInAChildAgainstAFenceHereHasOneWinner) {
  LibsEnv env;
  env.termbase("tb");
  // An apply without items leaves a termbase token unchanged, whereas a rule library raises its
  // revision even then. That is why one token can be compared across all rounds.
  const std::string token = env.token_of_termbase("tb");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // An operation stays decided once it is in the ledger, so each round needs a new id to have a
    // race at all.
    const std::string op = "race-" + std::to_string(round);
    // The token is read before the fork, and a fence does not change it, so the child cannot fail
    // with a mismatch in either order.
    const std::string expected = env.token_of_termbase("tb");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the destructors of the objects it shares
    // with the parent nor the rest of the test. Its exit code carries the result: 10 for applied,
    // 11 for fenced, 12 for anything else.
    if (child == 0) {
      auto r = agent::termbase_apply_commit(env.terms, "tb", op, "req", "plan", expected, {});
      ::_exit(as<AssetApplied>(r) ? 10 : as<agent::AssetApplyFenced>(r) ? 11 : 12);
    }
    auto fence = agent::termbase_fence_operation(env.terms, "tb", op);
    int status = 0;
    // The file is read only after the child has ended, so both sides have finished writing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // The two sides must agree: a fenced result here goes with 11 in the child, and a committed
    // one with 10. Code 12 fits neither branch and fails the test.
    if (as<agent::AssetApplyFenced>(fence)) {
      EXPECT_EQ(code, 11);
    } else {
      ASSERT_TRUE(as<agent::AssetFenceCommitted>(fence));
      EXPECT_EQ(code, 10);
    }
    auto doc = nlohmann::json::parse(read_text(env.terms / "tb.json"));
    int entries = 0;
    // The comparison adds 1 for each entry of this round's operation and 0 for those of earlier
    // rounds, which stay in the ledger.
    for (const auto& e : doc["assetOperations"]) entries += e["operationId"] == op;
    EXPECT_EQ(entries, 1);
  }
  // Neither outcome changes the content: the items were empty.
  EXPECT_EQ(env.token_of_termbase("tb"), token);
}

}  // namespace
}  // namespace linvo::app::testing
