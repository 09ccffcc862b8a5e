// Verification of draft items against the staged source files (L1) and the bilingual units
// (L2), the records it writes, and the text routines the searches share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "desktop/src/agent/verify_item/verify.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace vi = agent::verify_item;
using json = nlohmann::json;

TEST(AgentVerifyItem, TextRoutines) {
  EXPECT_EQ(vi::collapse_whitespace("  a \u3000\tb  "), "a b");
  EXPECT_EQ(vi::collapse_whitespace("a\u00a0b\u200bc"), "a b\u200bc");
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(vi::verification_context_snippet(text, 100, 5), text.substr(40, 125));
  EXPECT_EQ(vi::verification_context_snippet("短文本", 1, 1), "短文本");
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

struct VerifyEnv : DraftEnv {
  agent::staging::StagedFile staged;
  std::string draft_id;

  // A staged source file pinned by a units artifact, which a candidates artifact was made from;
  // the draft is made from the candidates.
  void setup(const std::string& file_text, const json& cands) {
    write_text(path().parent_path() / "src.txt", file_text);
    auto f = agent::staging::staging_stage_file(path(), "c1", std::nullopt, path().parent_path() / "src.txt",
                                                "说明书.txt");
    ASSERT_OK(f);
    staged = *f;
    const json units = json::array({{{"sourceId", "u1"}, {"pos", "7"}, {"source", "权利要求书\t全文"},
                                     {"target", "claims"}, {"srcLang", "zh"}, {"tgtLang", "en"}, {"context", nullptr},
                                     {"status", nullptr}, {"rawMap", json::object()}, {"contentHash", "h"}}});
    agent::store::ArtifactRegistration u;
    u.conversation_id = "c1";
    u.kind = "units";
    u.content = units.dump();
    u.producer_version_json = "{}";
    u.params_hash = "units";
    u.pins = {{staged.handle, *staged.content_hash}};
    auto ua = agent::store::artifact_register(path(), u);
    ASSERT_OK(ua);
    agent::store::ArtifactRegistration c = u;
    c.kind = "candidates";
    c.content = cands.dump();
    c.params_hash = "cands";
    c.pins.clear();
    c.inputs = {ua->id};
    auto ca = agent::store::artifact_register(path(), c);
    ASSERT_OK(ca);
    auto d = agent::draft::draft_create(path(), "c1", "", "terms", ca->id);
    ASSERT_OK(d);
    draft_id = d->id;
  }
  base::Result<vi::ItemVerificationView> verify(std::size_t i) {
    return vi::verify_draft_item(path(), "c1", draft_id, 1, key(draft_id, i));
  }
};

TEST(AgentVerifyItem, StagedUnitsAndMiss) {
  VerifyEnv env;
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
  EXPECT_EQ(vi::verification_location_to_json(l1->evidence[0]),
            R"({"fileName":"说明书.txt","line":2,"context":"本发明  内容涉及"})");
  EXPECT_EQ(l1->badge, vi::VerificationBadge::Supported);

  auto l2 = env.verify(1);
  ASSERT_OK(l2);
  EXPECT_EQ(l2->level, "L2");
  EXPECT_EQ(l2->evidence[0].sourceId, "u1");
  EXPECT_EQ(l2->evidence[0].context, "权利要求书\t全文 \u2192 claims");

  auto miss = env.verify(2);
  ASSERT_OK(miss);
  EXPECT_EQ(miss->level, "L3");
  EXPECT_EQ(miss->authority, "agent_attested");
  EXPECT_EQ(vi::verification_locations_to_json(miss->evidence), R"([{"context":" → x"}])");
  EXPECT_EQ(env.one("SELECT level || '|' || outcome || '|' || authority FROM draft_item_verification ORDER BY id DESC "
                    "LIMIT 1"),
            "L2|unsupported|linvo_computed");
  EXPECT_EQ(err(vi::verify_draft_item(env.path(), "c1", env.draft_id, 0, env.key(env.draft_id, 0))),
            "REVISION_CONFLICT: 请求修订 0 但当前是 1;请刷新审核台后重试");
  EXPECT_EQ(err(vi::verify_draft_item(env.path(), "c1", env.draft_id, 1, "nope")), "ITEM_NOT_FOUND: 未知 item_key");
}

TEST(AgentVerifyItem, SingleLineFileReportsOffset) {
  VerifyEnv env;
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
  EXPECT_EQ(v->level, "L3");
  EXPECT_EQ(v->outcome, "unsupported");
}

}  // namespace
}  // namespace linvo::app::testing
