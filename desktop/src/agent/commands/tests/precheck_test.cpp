#include "desktop/src/agent/commands/precheck.hpp"

#include "desktop/src/agent/commands/tests/draft_fixture.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;
using nlohmann::json;
using nlohmann::ordered_json;

json run_precheck(DraftFixture& f, const std::string& draft_id) {
  auto r = cmd::pet_precheck_commit(f.env.app, f.env.pet(), f.conv, draft_id);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r.ok() ? json::parse(*r) : json::object();
}

// The reply's form: the optional keys only with a value, the document time always.
TEST(Precheck, TheReplyForm) {
  cmd::PrecheckConflict c{"term", "k", "term", "lib", "in", "ex", std::nullopt, "src", std::nullopt, std::nullopt};
  cmd::DraftCheckResult d{"d1", 2, 1, {"gone"}, {c}};
  EXPECT_EQ(cmd::draft_check_result_to_json(d),
            R"({"draftId":"d1","checkedItems":2,"unassignedItems":1,"unavailableLibraries":["gone"],)"
            R"("conflicts":[{"kind":"term","itemKey":"k","itemType":"term","targetLibraryId":"lib",)"
            R"("incoming":"in","existing":"ex","sourceRole":"src","docCreatedAt":null}]})");
}

// Every conflict kind, with the normalisation of both sides, the order of the library's lists,
// the optional keys, and the entries that never give a conflict.
TEST(Precheck, ConflictKindsAgainstRuleLibraryAndTermbase) {
  DraftFixture f;
  f.rulelib("r1", {{"revision", 3},
                   {"name", "R"},
                   {"forbidden",
                    {{{"term", "禁用  词"}, {"note", "旧"}},
                     {{"term", "other"}},
                     {{"term", " 禁用 词 "}, {"note", "   "}, {"isRegex", true}}}},
                   {"reviewOnlyRules", {{{"label", "L"}, {"text", "Use  X"}}, {{"label", "  "}, {"text", "Use X"}}}}});
  f.termbase("t1", {{"name", "T"},
                    {"terms",
                     {{{"source", "a  b"}, {"target", "T1 bad"}, {"note", "tn"}},
                      {{"source", "zzz"}, {"target", "x"}},
                      {{"source", "a b"}, {"target", "U"}}}},
                    {"forbidden",
                     {{{"term", "bad"}, {"note", "fn"}},
                      {{"term", "T\\d"}, {"isRegex", true}},
                      {{"term", "a(b"}, {"isRegex", true}},
                      {{"term", "(?=T)"}, {"isRegex", true}},
                      {{"term", " \xE3\x80\x80 "}},
                      {{"term", "nothing"}}}}});
  std::vector<agent::records::DraftItem> items = {
      fixture_item("f1", "src", "", fixture_v2("forbidden_term", {{"term", "禁用 词"}, {"rule_scope", "claims"}})),
      fixture_item("r1", "", "Use X", fixture_v2("review_rule")),
      fixture_item("c1", " a b", "T1  bad", fixture_v2("correction_term")),
      // Decisions and lifecycles are compared exactly: these count nowhere.
      fixture_item("p1", "禁用 词", "", fixture_v2("forbidden_term")),
      fixture_item("p2", "禁用 词", "", fixture_v2("forbidden_term")),
      fixture_item("p3", "禁用 词", "", fixture_v2("forbidden_term")),
      // A term item (no rule block) is never checked.
      fixture_item("t", "a b", "U"),
  };
  items[3].decision = "pending";
  items[4].decision = "Accepted";
  items[5].lifecycle = "Active";
  const std::string d =
      f.draft("corrections", items, {{"group:__rules__", "r1"}, {"__default__", "t1"}});
  const json r = run_precheck(f, d);

  EXPECT_EQ(r["draftId"], d);
  EXPECT_EQ(r["checkedItems"], 3);
  EXPECT_EQ(r["unassignedItems"], 0);
  EXPECT_EQ(r["unavailableLibraries"], json::array());
  struct Want {
    const char* kind;
    const char* item;
    const char* library;
    std::string incoming, existing;
    std::optional<std::string> note;
  };
  const std::string pair = std::string(" a b") + " \xE2\x86\x92 " + "T1  bad";
  const std::vector<Want> want = {
      {"FORBIDDEN_EXISTS", "f1", "r1", "禁用 词", "禁用  词", "旧"},
      // The isRegex flag plays no part; a note of white space is left out.
      {"FORBIDDEN_EXISTS", "f1", "r1", "禁用 词", " 禁用 词 ", std::nullopt},
      {"REVIEW_RULE_DUPLICATE", "r1", "r1", "Use X", "[L] Use  X", std::nullopt},
      {"REVIEW_RULE_DUPLICATE", "r1", "r1", "Use X", "Use X", std::nullopt},
      {"DUPLICATE_PAIR", "c1", "t1", pair, "a  b \xE2\x86\x92 T1 bad", "tn"},
      {"SAME_SOURCE_DIFFERENT_TARGET", "c1", "t1", pair, "a b \xE2\x86\x92 U", std::nullopt},
      {"TARGET_HITS_FORBIDDEN", "c1", "t1", pair, "bad", "fn"},
      {"TARGET_HITS_FORBIDDEN", "c1", "t1", pair, "T\\d", std::nullopt},
  };
  ASSERT_EQ(r["conflicts"].size(), want.size()) << r.dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const json& c = r["conflicts"][i];
    EXPECT_EQ(c["kind"], want[i].kind);
    EXPECT_EQ(c["itemKey"], want[i].item);
    EXPECT_EQ(c["targetLibraryId"], want[i].library);
    EXPECT_EQ(c["incoming"], want[i].incoming);
    EXPECT_EQ(c["existing"], want[i].existing);
    if (want[i].note)
      EXPECT_EQ(c.value("existingNote", ""), *want[i].note);
    else
      EXPECT_FALSE(c.contains("existingNote"));
    EXPECT_FALSE(c.contains("sourceRole"));
    EXPECT_TRUE(c.contains("docCreatedAt") && c["docCreatedAt"].is_null());  // written, as null
  }
  EXPECT_EQ(r["conflicts"][0]["ruleScope"], "claims");
  EXPECT_FALSE(r["conflicts"][2].contains("ruleScope"));
  EXPECT_EQ(r["conflicts"][0]["itemType"], "forbidden_term");
  // The reply keeps the record's own key order.
  auto text = cmd::pet_precheck_commit(f.env.app, f.env.pet(), f.conv, d);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("{\"draftId\":", 0), 0u);
  EXPECT_NE(text->find(R"({"kind":"FORBIDDEN_EXISTS","itemKey":"f1","itemType":"forbidden_term","targetLibraryId":"r1")"),
            std::string::npos);
}

// Assignment per item before the group, items without a library, and libraries that cannot be
// read: a missing file, one that does not parse, and ids outside the library id rule, which never
// name a file (not even one that exists under another name).
TEST(Precheck, AssignmentsAndUnavailableLibraries) {
  DraftFixture f;
  f.rulelib("r1", {{"forbidden", {{{"term", "x"}}}}});
  f.rulelib("7", {{"forbidden", {{{"term", "x"}}}}});
  f.write(f.rulelibs() / "broken.json", "{not json");
  const std::vector<std::pair<std::string, std::string>> unavailable_ids = {
      {"07", "only 7.json exists: no numeric reading of an id"},
      {"../rulelibs/r1", "a path that would reach an existing file"},
      {"r1.json", "a dot is outside the rule"},
      {"", "empty"},
      {std::string(65, 'a'), "65 bytes"},
      {"zz", "no such file"},
      {"broken", "does not parse"},
  };
  std::vector<agent::records::DraftItem> items;
  std::map<std::string, std::string> map{{"group:__rules__", "zz"}};
  for (std::size_t i = 0; i < unavailable_ids.size(); ++i) {
    const std::string key = "u" + std::to_string(i);
    items.push_back(fixture_item(key, "x", "", fixture_v2("forbidden_term")));
    map["item:" + key] = unavailable_ids[i].first;
  }
  items.push_back(fixture_item("hit", "x", "", fixture_v2("forbidden_term")));
  map["item:hit"] = "r1";
  items.push_back(fixture_item("seven", "x", "", fixture_v2("forbidden_term")));
  map["item:seven"] = "7";
  // The group's library, which is missing: counted once only.
  items.push_back(fixture_item("g", "x", "", fixture_v2("forbidden_term")));
  // A correction item without "__default__", and a type the precheck does not know.
  items.push_back(fixture_item("c", "x", "y", fixture_v2("correction_term")));
  items.push_back(fixture_item("o", "x", "y", fixture_v2("other_type")));
  const json r = run_precheck(f, f.draft("corrections", items, map));

  EXPECT_EQ(r["checkedItems"], 2);
  EXPECT_EQ(r["unassignedItems"], 2);
  json want = json::array();
  for (const auto& [id, why] : unavailable_ids) want.push_back(id);
  std::vector<std::string> sorted = want.get<std::vector<std::string>>();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(r["unavailableLibraries"], json(sorted));
  ASSERT_EQ(r["conflicts"].size(), 2u);
  EXPECT_EQ(r["conflicts"][0]["itemKey"], "hit");
  EXPECT_EQ(r["conflicts"][1]["itemKey"], "seven");
  EXPECT_EQ(r["conflicts"][1]["targetLibraryId"], "7");
}

// A forbidden pattern whose match cannot be evaluated fails the precheck with the regex layer's
// text: a limit is never read as "no match". The pattern is compiled once for the whole call, and
// a pattern refused by the gate or that does not compile gives nothing.
TEST(Precheck, ForbiddenPatternThatHitsALimitFailsTheCall) {
  DraftFixture f;
  f.termbase("t1", {{"forbidden", {{{"term", "(a+)+$"}, {"isRegex", true}}}}});
  const std::string slow = std::string(40, 'a') + "b";
  const std::string d = f.draft("corrections", {fixture_item("c1", "s", "ok", fixture_v2("correction_term")),
                                                fixture_item("c2", "s", slow, fixture_v2("correction_term"))},
                                {{"__default__", "t1"}});
  auto r = cmd::pet_precheck_commit(f.env.app, f.env.pet(), f.conv, d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "REGEX_LIMIT:match limit exceeded: (a+)+$");
}

// The source document of a conflict: the first quote's artifact, its creation time and, for a
// rule source document, its role; an artifact that cannot be found only leaves the keys out.
TEST(Precheck, ConflictsCarryTheirSourceDocument) {
  DraftFixture f;
  f.rulelib("r1", {{"forbidden", {{{"term", "x"}}}}});
  const std::string doc = f.artifact(
      "rule_source_doc",
      R"({"meta":{"source_role":"style_guide","parser_version":"1","normalizer_version":"1"},"rows":[]})");
  auto quote = [](const std::string& artifact) {
    return ordered_json::array(
        {{{"corpus_artifact_id", artifact}, {"pos", 0}, {"char_start", 0}, {"char_end", 1}, {"excerpt", "x"}}});
  };
  const std::string d =
      f.draft("rules",
              {fixture_item("q", "x", "", fixture_v2("forbidden_term", {{"quotes", quote(doc)}})),
               fixture_item("q2", "x", "", fixture_v2("forbidden_term", {{"quotes", quote(doc)}})),
               fixture_item("gone", "x", "", fixture_v2("forbidden_term", {{"quotes", quote("nope")}}))},
              {{"group:__rules__", "r1"}});
  const json r = run_precheck(f, d);
  ASSERT_EQ(r["conflicts"].size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(r["conflicts"][i]["sourceRole"], "style_guide");
    EXPECT_TRUE(r["conflicts"][i]["docCreatedAt"].is_number_integer());
  }
  EXPECT_FALSE(r["conflicts"][2].contains("sourceRole"));
  EXPECT_TRUE(r["conflicts"][2]["docCreatedAt"].is_null());
}

TEST(Precheck, DraftOfAnotherConversationIsUnknown) {
  DraftFixture f;
  const std::string d = f.draft("rules", {}, {});
  auto other = cmd::pet_create_conversation(f.env.app, f.env.pet(), std::nullopt);
  ASSERT_TRUE(other.ok());
  const std::string id = json::parse(*other).at("id");
  for (const std::string& draft : {d, std::string("missing")}) {
    auto r = cmd::pet_precheck_commit(f.env.app, f.env.pet(), id, draft);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "CAPABILITY_DENIED: 未知 draft_id");
  }
}

}  // namespace
}  // namespace linvo::app::testing
