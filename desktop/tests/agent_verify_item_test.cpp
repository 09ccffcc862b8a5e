// Verification of draft items against the staged source files (L1) and the bilingual units
// (L2), the records it writes, and the text routines the searches share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/verify_item/locate.hpp"
#include "desktop/src/agent/verify_item/verify.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace vi = agent::verify_item;
using json = nlohmann::json;

TEST(AgentVerifyItem, TextRoutines) {
  // Tabs and the ideographic space count as whitespace; a run of them becomes one ordinary space,
  // and the ends are trimmed.
  EXPECT_EQ(vi::collapse_whitespace("  a \u3000\tb  "), "a b");
  // The no-break space is folded as well, but the zero-width space is not whitespace and stays.
  // The escape takes exactly four hex digits, so the final c is a letter of its own.
  EXPECT_EQ(vi::collapse_whitespace("a\u00a0b\u200bc"), "a b\u200bc");
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  // The snippet keeps 60 characters on either side of the match: for a match at 100 of length 5 it
  // starts at 40 and runs for 60 + 5 + 60 = 125. Near the ends of a text it is clamped, as the
  // next check shows.
  EXPECT_EQ(vi::verification_context_snippet(text, 100, 5), text.substr(40, 125));
  EXPECT_EQ(vi::verification_context_snippet("短文本", 1, 1), "短文本");
  // A Latin letter or digit next to the needle blocks a match, but a CJK neighbour does not, since
  // CJK text has no spaces between words. Where the needle itself begins or ends with punctuation,
  // that side needs no boundary, so "-x" is found in "a-x". An empty needle never matches.
  const struct {
    std::string needle, hay;
    bool want;
  } words[] = {
      {"API", "调用API接口", true},     {"API", "APIs", false},         {"API", "the API.", true},
      {"-x", "a-x", true},               {"x-", "x-a", true},            {"ab", "cab", false},
      {"中文", "这是中文词", true},      {"", "a", false},               {"longer", "long", false},
      {"API", "调用API2接口", false},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.needle + " in " + w.hay);
    EXPECT_EQ(vi::contains_whole_word_unicode(w.needle, w.hay), w.want);
  }
}

// Builds the whole chain that verification walks back along: draft, candidates artifact, units
// artifact, pinned staged file. Call setup before verify, which uses the draft id that setup
// stores. A failed assertion in setup leaves only setup itself, so the calling test goes on.
struct VerifyEnv : DraftEnv {
  agent::staging::StagedFile staged;
  std::string draft_id;

  // A staged source file pinned by a units artifact, which a candidates artifact was made from;
  // the draft is made from the candidates.
  void setup(const std::string& file_text, const json& cands) {
    write_text(path().parent_path() / "src.txt", file_text);
    // The name given here differs from the name on disk, and it is the one that evidence must
    // show.
    auto f = agent::staging::stage_file(path(), "c1", std::nullopt, path().parent_path() / "src.txt",
                                                "说明书.txt");
    ASSERT_OK(f);
    staged = *f;
    // The source holds a tab that the second candidate's evidence must reproduce, and its text
    // does not occur in the staged file of the first test, so that it can be found only at unit
    // level.
    const json units = json::array({{{"sourceId", "u1"}, {"pos", "7"}, {"source", "权利要求书\t全文"},
                                     {"target", "claims"}, {"srcLang", "zh"}, {"tgtLang", "en"}, {"context", nullptr},
                                     {"status", nullptr}, {"rawMap", json::object()}, {"contentHash", "h"}}});
    agent::store::ArtifactRegistration u;
    u.conversation_id = "c1";
    u.kind = "units";
    u.content = units.dump();
    u.producer_version_json = "{}";
    u.params_hash = "units";
    // The pin joins the handle to the content hash taken at staging, which is what lets a later
    // change of the copy be noticed.
    u.pins = {{staged.handle, *staged.content_hash}};
    auto ua = agent::store::artifact_register(path(), u);
    ASSERT_OK(ua);
    agent::store::ArtifactRegistration c = u;
    c.kind = "candidates";
    c.content = cands.dump();
    c.params_hash = "cands";
    // The registration is copied from the units, so the pin has to be cleared and the input set.
    // The candidates then reach the staged file only through the units artifact, which is the path
    // under test.
    c.pins.clear();
    c.inputs = {ua->id};
    auto ca = agent::store::artifact_register(path(), c);
    ASSERT_OK(ca);
    auto d = agent::draft::draft_create(path(), "c1", "", "terms", ca->id);
    ASSERT_OK(d);
    draft_id = d->id;
  }
  base::Result<vi::ItemVerificationView> verify(std::size_t i) {
    // Uses revision 1, the one a newly created draft has, and the key of the item at the given
    // index.
    return vi::verify_draft_item(path(), "c1", draft_id, 1, key(draft_id, i));
  }
};

TEST(AgentVerifyItem, StagedUnitsAndMiss) {
  VerifyEnv env;
  // One candidate for each outcome: the first differs from the file only in whitespace, the second
  // occurs only in the units, and the third occurs nowhere but brings its own sample target.
  const json cands = json::array({
      {{"sourceDisplay", "发明\t内容"}, {"target", "summary"}},
      {{"sourceDisplay", "权利要求书"}, {"target", "claims"}},
      {{"sourceDisplay", "不存在"}, {"target", "none"}, {"sampleTgt", "x"}},
  });
  env.setup("第一行\n本发明  内容涉及\n", cands);

  auto l1 = env.verify(0);
  ASSERT_OK(l1);
  EXPECT_EQ(l1->level, "L1");
  EXPECT_EQ(l1->outcome, "supported");
  ASSERT_EQ(l1->evidence.size(), 1u);
  // The tab in the term matches the two spaces in the file because whitespace is collapsed for the
  // comparison, yet the context shows the line as it stands, with both spaces.
  EXPECT_EQ(vi::verification_location_to_json(l1->evidence[0]),
            R"({"fileName":"说明书.txt","line":2,"context":"本发明  内容涉及"})");
  EXPECT_EQ(l1->badge, vi::VerificationBadge::Supported);

  auto l2 = env.verify(1);
  ASSERT_OK(l2);
  EXPECT_EQ(l2->level, "L2");
  EXPECT_EQ(l2->evidence[0].sourceId, "u1");
  // Evidence from a unit joins source and target with an arrow and names the unit by its id.
  EXPECT_EQ(l2->evidence[0].context, "权利要求书\t全文 \u2192 claims");

  auto miss = env.verify(2);
  ASSERT_OK(miss);
  // With no hit in files or units, the view falls back to what the agent itself supplied. There is
  // no sample source, so the left side of the arrow is empty.
  EXPECT_EQ(miss->level, "L3");
  EXPECT_EQ(miss->authority, "agent_attested");
  EXPECT_EQ(vi::verification_locations_to_json(miss->evidence), R"([{"context":" → x"}])");
  // The stored record differs from the view: it keeps the computed result, unsupported at L2, and
  // not the agent's own claim. The newest row is the one written for this third item.
  EXPECT_EQ(env.one("SELECT level || '|' || outcome || '|' || authority FROM draft_item_verification ORDER BY id DESC "
                    "LIMIT 1"),
            "L2|unsupported|linvo_computed");
  // The revision must equal the draft's current one; a mismatch is an error, not a check of an
  // older revision.
  EXPECT_EQ(err(vi::verify_draft_item(env.path(), "c1", env.draft_id, 0, env.key(env.draft_id, 0))),
            "REVISION_CONFLICT: 请求修订 0 但当前是 1;请刷新审核台后重试");
  EXPECT_EQ(err(vi::verify_draft_item(env.path(), "c1", env.draft_id, 1, "nope")), "ITEM_NOT_FOUND: 未知 item_key");
}

// The view and its locations byte for byte: members in their places, absent ones left out; a
// location's text that is not UTF-8 is replaced once per ill-formed sequence, while the view,
// written strictly, refuses it.
TEST(AgentVerifyItem, ViewAndLocationForms) {
  // The handle and source id are left unset on purpose and must not appear in the output. The
  // second location in the view is wholly unset and shows that context is written even when empty.
  vi::VerificationLocation at;
  at.fileName = "a.txt";
  at.line = 3;
  at.charOffset = 4;
  at.context = "ctx";
  at.passed = true;
  at.rawByteOffset = 9;
  vi::ItemVerificationView view{"L1", "supported", {at, vi::VerificationLocation{}}, vi::VerificationBadge::Attested,
                                "linvo_computed", "why"};
  EXPECT_EQ(vi::item_verification_view_to_json(view),
            R"({"level":"L1","outcome":"supported","evidence":[{"fileName":"a.txt","line":3,"charOffset":4,)"
            R"("context":"ctx","passed":true,"rawByteOffset":9},{"context":""}],"badge":"attested",)"
            R"("authority":"linvo_computed","reason":"why"})");
  // An absent reason drops its member, whereas an empty evidence list is still written as an
  // array.
  view.reason.reset();
  view.evidence.clear();
  EXPECT_EQ(vi::item_verification_view_to_json(view),
            R"({"level":"L1","outcome":"supported","evidence":[],"badge":"attested","authority":"linvo_computed"})");
  // The byte C3 opens a two-byte sequence, but the parenthesis cannot continue it. The lone byte
  // becomes one replacement character, EF BF BD, and the parenthesis survives.
  at.context = "x\xC3(";
  EXPECT_EQ(vi::verification_location_to_json(at),
            "{\"fileName\":\"a.txt\",\"line\":3,\"charOffset\":4,\"context\":\"x\xEF\xBF\xBD(\",\"passed\":true,"
            "\"rawByteOffset\":9}");
  view.evidence = {at};
  // The same bad text makes the view throw, so code that serializes a view must have valid UTF-8
  // in its contexts or handle the exception.
  EXPECT_ANY_THROW(vi::item_verification_view_to_json(view));
}

TEST(AgentVerifyItem, SingleLineFileReportsOffset) {
  VerifyEnv env;
  // The text has no line break, so a line number would say nothing and a character offset is
  // reported in its place. Two characters and a space come before the term: offset 3, where a byte
  // count would give 7.
  env.setup("前文 发明内容 后文", json::array({{{"sourceDisplay", "发明内容"}, {"target", "t"}}}));
  auto v = env.verify(0);
  ASSERT_OK(v);
  ASSERT_EQ(v->level, "L1");
  EXPECT_EQ(v->evidence[0].charOffset, 3u);
  EXPECT_FALSE(v->evidence[0].line);
}

TEST(AgentVerifyItem, ChangedStagedCopyIsNotSearched) {
  VerifyEnv env;
  env.setup("发明内容\n", json::array({{{"sourceDisplay", "发明内容"}, {"target", "t"}}}));
  // The copy on disk now holds other bytes than were sealed; a hit in it proves nothing.
  write_text(env.staged.staging_path, "发明内容 (changed)\n");
  auto v = env.verify(0);
  ASSERT_OK(v);
  // A changed copy is not an error: the result is Ok and falls through to the same level as a
  // plain miss.
  EXPECT_EQ(v->level, "L3");
  EXPECT_EQ(v->outcome, "unsupported");
}

// Typed items: evidence followed to the raw bytes of the staged files.
struct RawEnv : DraftEnv {
  // Fatal assertions need a void function, so a failure is recorded without stopping and an empty
  // StagedFile is returned.
  agent::staging::StagedFile stage(const std::string& text) {
    write_text(path().parent_path() / "raw.txt", text);
    auto f = agent::staging::stage_file(path(), "c1", std::nullopt, path().parent_path() / "raw.txt", "原稿.txt");
    EXPECT_TRUE(f.ok()) << err(f);
    return f.ok() ? *f : agent::staging::StagedFile{};
  }
  // A draft of `kind` at revision 1 holding one typed item.
  std::pair<std::string, std::string> typed_draft(const std::string& kind, const agent::records::DraftItemV2& v2) {
    // The item goes into the database directly, without draft_create, so a test can shape the
    // typed value freely. The draft row already names revision 1 as current, and the revision
    // write that follows supplies its content.
    agent::records::DraftItem item;
    item.itemKey = "item-1";
    item.decision = "pending";
    item.v2 = agent::records::draft_item_v2_to_value(v2);
    exec("INSERT INTO draft(id,conversation_id,kind,state,created_at,current_revision) VALUES('d-" + kind +
         "','c1','" + kind + "','OPEN',0,1)");
    auto conn = agent::agent_db_connect(path());
    EXPECT_TRUE(conn.ok());
    EXPECT_OK(agent::draft::draft_revision_write(conn->sql(), "d-" + kind, 1, "system", "system_create", {item}));
    // The id is built from the kind argument, so two drafts in one environment need different
    // arguments.
    return {"d-" + kind, item.itemKey};
  }
};

TEST(AgentVerifyItem, RuleQuotesLocatedInTheirSegments) {
  RawEnv env;
  const auto f = env.stage("raw");
  // Both rows name the same file handle, so the second segment's position depends on the length of
  // the first. The staged bytes are just "raw"; the offsets expected below are counted through
  // these segments.
  const json doc{{"meta", {{"source_role", "style_guide"}, {"parser_version", "p"}, {"normalizer_version", "n"}}},
                 {"rows",
                  {{{"text", "第一段"}, {"pos", 1}, {"source_file_handle", f.handle}, {"source_pos", 1}},
                   {{"text", "数字一律用阿拉伯数字"}, {"pos", 2}, {"source_file_handle", f.handle}, {"source_pos", 2}}}}};
  const auto doc_id = env.artifact("rule_source_doc", doc.dump());
  const struct {
    std::string name;
    std::uint64_t start, end;
    std::string excerpt;
    std::string want;  // view level|outcome|rawByteOffset|reason
  } cases[] = {
      // The second segment starts after "第一段" and its separator: 9 + 1 bytes; two characters
      // of three bytes each come before the excerpt.
      {"exact", 2, 4, "一律", "L1|supported|16|-"},
      {"wrong excerpt", 2, 4, "一致", "L2|unsupported|10|RAW_SEGMENT_NOT_FOUND"},
      {"past the end", 9, 12, "字xx", "L2|unsupported|10|RAW_SEGMENT_NOT_FOUND"},
  };
  // The first case takes characters 2 to 4 of the second segment, end excluded: the segment starts
  // at byte 10 and two characters of three bytes come before, giving 16. Where the excerpt or
  // range does not fit, the offset falls back to the segment's start, 10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::records::DraftItemV2 v;
    v.item_type = "review_rule";
    v.rule_text = "数字用阿拉伯数字";
    v.scope_key = "k";
    // The 2 picks the row by its pos. Start and end count characters inside that row's text, not
    // bytes.
    v.quotes = {{doc_id, 2, c.start, c.end, c.excerpt}};
    const auto [draft_id, key] = env.typed_draft("rules" + std::to_string(&c - cases), v);
    // The draft was created under a numbered name to keep its id unique, so its kind has to be set
    // to the real one before verification.
    env.exec("UPDATE draft SET kind='rules' WHERE id='" + draft_id + "'");
    auto view = vi::verify_draft_item(env.path(), "c1", draft_id, 1, key);
    ASSERT_OK(view);
    ASSERT_EQ(view->evidence.size(), 1u);
    const auto& l = view->evidence[0];
    EXPECT_EQ(view->level + "|" + view->outcome + "|" +
                  (l.rawByteOffset ? std::to_string(*l.rawByteOffset) : std::string("-")) + "|" +
                  view->reason.value_or("-"),
              c.want);
    EXPECT_EQ(l.fileName, "原稿.txt");
    EXPECT_EQ(l.handle, f.handle);
  }
}

TEST(AgentVerifyItem, CorrectionEvidenceThroughTheOriginMap) {
  RawEnv env;
  const std::string raw = "头\n错误写法\t正确写法\n";
  const auto f = env.stage(raw);
  const json units = json::array({{{"sourceId", "s"}, {"pos", "L2"}, {"source", "原句"}, {"target", "正确写法"},
                                   {"srcLang", "zh"}, {"tgtLang", "zh"}, {"context", nullptr}, {"status", nullptr},
                                   {"rawMap", {{"old", "错误写法"}, {"originLine", 2}}}, {"contentHash", "h"}}});
  // The mapped range is the second line without its newline. The first line takes 3 + 1 bytes, so
  // the range runs from 4 to 29 in a file of 30 bytes.
  const std::size_t start = raw.find("错"), end = raw.size() - 1;
  // In the third case the hash does match the range, yet the range begins inside a three-byte
  // character and is refused. In the last it ends at byte 35, beyond the file.
  const struct {
    std::string name;
    std::size_t from, to;
    bool hash_of_range;
    std::string want;  // view level|outcome|reason
  } cases[] = {
      {"the raw line", start, end, true, "L1|supported|-"},
      {"hash of other bytes", start, end, false, "L2|located_canonical|RAW_SEGMENT_NOT_FOUND"},
      {"cut inside a character", start + 1, end, true, "L2|located_canonical|RAW_SEGMENT_NOT_FOUND"},
      {"past the end", start, raw.size() + 5, true, "L2|located_canonical|RAW_SEGMENT_NOT_FOUND"},
  };
  // A corrections draft of one item whose evidence maps to bytes [from, to) of the staged copy
  // under `seg_hash`, verified.
  auto verify_mapped = [&](std::size_t from, std::size_t to, const std::string& seg_hash, const std::string& draft_name) {
    const auto cp = env.artifact("correction_pairs", units.dump());
    // The 2 is the origin line. It must equal the unit's originLine and the number in the item's
    // evidence reference, since that number leads from the item to the byte range.
    env.exec("INSERT INTO correction_origin_map VALUES('" + cp + "',2,'" + f.handle + "'," + std::to_string(from) +
             "," + std::to_string(to) + ",'" + seg_hash + "')");
    agent::records::DraftItemV2 v;
    v.item_type = "correction_term";
    v.operation = "replace";
    v.old = "错误写法";
    v.new_ = "正确写法";
    v.scope_key = "k";
    v.evidence_refs = {{cp, 2, std::nullopt, std::nullopt}};
    const auto [draft_id, key] = env.typed_draft(draft_name, v);
    env.exec("UPDATE draft SET kind='corrections' WHERE id='" + draft_id + "'");
    return vi::verify_draft_item(env.path(), "c1", draft_id, 1, key);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A range running past the end has no bytes of its own to hash, so it gets the unrelated hash
    // too.
    const std::string seg_hash = c.hash_of_range && c.to <= raw.size() ? base::sha256_hex(raw.substr(c.from, c.to - c.from))
                                                                        : base::sha256_hex("other");
    auto view = verify_mapped(c.from, c.to, seg_hash, "corrections" + std::to_string(&c - cases));
    ASSERT_OK(view);
    // Failing to confirm the raw bytes does not lose the item: the pair is still located in the
    // artifact, so the outcome is located_canonical at L2, with the mapped offset still reported.
    EXPECT_EQ(view->level + "|" + view->outcome + "|" + view->reason.value_or("-"), c.want);
    ASSERT_EQ(view->evidence.size(), 1u);
    EXPECT_EQ(view->evidence[0].context, "错误写法 \u2192 正确写法");
    EXPECT_EQ(view->evidence[0].rawByteOffset, c.from);
  }
  // A changed staged copy makes the original text unavailable.
  write_text(f.staging_path, raw + "x");
  auto view = verify_mapped(start, end, base::sha256_hex(raw.substr(start, end - start)), "corrections-x");
  ASSERT_OK(view);
  EXPECT_EQ(view->reason, "ORIGINAL_TEXT_UNAVAILABLE");
}

TEST(AgentVerifyItem, CorrectionRowTermCheck) {
  // A replacement needs the old term in the first text and the new one in the second; replacing a
  // term with itself is refused, and "AP" does not match inside "API". Deletion and insertion look
  // at their one term, an unknown operation supports nothing, a forbidden term is sought in the
  // third text, and a review rule passes without any text.
  const struct {
    std::string type, op, old_text, new_text, term;
    vi::CorrectionRowText row;
    bool want;
  } cases[] = {
      {"correction_term", "replace", "API", "接口", "", {"调用API", "调用接口", ""}, true},
      {"correction_term", "replace", "API", "API", "", {"API", "API", ""}, false},
      {"correction_term", "replace", "AP", "接口", "", {"调用API", "调用接口", ""}, false},
      {"correction_term", "delete", "的", "", "", {"我的书", "我书", ""}, true},
      {"correction_term", "insert", "", "新", "", {"书", "新书", ""}, true},
      {"correction_term", "other", "a", "b", "", {"a", "b", ""}, false},
      {"forbidden_term", "", "", "", "禁词", {"x", "y", "含禁词"}, true},
      {"forbidden_term", "", "", "", "禁词", {"x", "y", ""}, false},
      {"review_rule", "", "", "", "", {"", "", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.op + " " + c.old_text);
    agent::records::DraftItemV2 v;
    v.item_type = c.type;
    v.operation = c.op;
    v.old = c.old_text;
    v.new_ = c.new_text;
    v.term = c.term;
    EXPECT_EQ(vi::correction_row_supports_item(v, c.row), c.want);
  }
  // The limit counts characters and the ellipsis is added on top, so a limit of 2 can give three
  // characters. Text exactly at the limit is left alone.
  EXPECT_EQ(vi::truncate_chars_with_ellipsis("一二三", 2), "一二\u2026");
  EXPECT_EQ(vi::truncate_chars_with_ellipsis("一二", 2), "一二");
}

TEST(AgentVerifyItem, AutoVerificationOfOpenRulesDrafts) {
  DraftEnv env;
  const auto rules = env.rules_draft({"规则一", "规则二"});
  // The return value counts the items verified in this call, so a repeat on an unchanged revision
  // gives 0 and adds no work.
  EXPECT_EQ(*vi::draft_autoverify_rule_items(env.path(), "c1", rules.id, 1), 2u);
  EXPECT_EQ(*vi::draft_autoverify_rule_items(env.path(), "c1", rules.id, 1), 0u);  // each version once
  EXPECT_EQ(env.count("SELECT COUNT(DISTINCT item_key) FROM draft_item_verification WHERE authority='linvo_computed'"),
            2);
  // A draft of another kind is passed over with a count of 0 and no error, so the call can be made
  // without checking the kind first.
  const auto terms = env.term_draft(2);
  EXPECT_EQ(*vi::draft_autoverify_rule_items(env.path(), "c1", terms.id, 1), 0u);
  // A revision ahead of the current one is refused just as an older one is.
  EXPECT_EQ(err(vi::draft_autoverify_rule_items(env.path(), "c1", rules.id, 2)),
            "REVISION_CONFLICT: 请求修订 2 但当前是 1;请刷新审核台后重试");
}

}  // namespace
}  // namespace linvo::app::testing
