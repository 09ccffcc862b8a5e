/*
 * Each helper calls the store and draft functions against the one database at path(), so a test
 * starts from rows those functions wrote. A JSON builder's text goes into artifact(), the returned
 * artifact id goes into a draft helper, and the resulting draft id is what items(), key() and
 * patch() take. A failed setup step records a non-fatal expectation and returns an empty value, so
 * the test body keeps running after it.
 */
#pragma once
// Helpers of the draft and cohort tests: a migrated agent database with two conversations,
// sealed artifacts of the candidate kinds, and drafts made from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/draft_ops/create.hpp"
#include "desktop/src/agent/draft_ops/patch.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/tests/agent_store_test_util.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

struct DraftEnv : StoreEnv {
  DraftEnv() {
    conversation("c1");
    conversation("c2");
  }

  std::string artifact(const std::string& kind, const std::string& content, const std::string& conv = "c1",
                       bool complete = true) {
    agent::store::ArtifactRegistration r;
    r.conversation_id = conv;
    r.kind = kind;
    r.content = content;
    r.producer_version_json = "{}";
    // The counter is raised before use, giving "p1", then "p2", so two artifacts with the same
    // kind and content still differ in this field.
    r.params_hash = "p" + std::to_string(++artifacts_);
    if (!complete) r.coverage.missing_count = 1;
    auto a = agent::store::artifact_register(path(), r);
    EXPECT_TRUE(a.ok()) << err(a);
    return a.ok() ? a->id : std::string();
  }

  // A candidates array of `n` distinct term pairs ("s<i>" -> "t<i>").
  static std::string candidates(std::size_t n, const std::string& prefix = "s") {
    // Starting from an explicit array makes n = 0 dump as "[]" instead of "null". The prefix
    // changes only the source side: prefixes "s" and "x" both yield targets t0, t1 and so on.
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i)
      a.push_back({{"sourceDisplay", prefix + std::to_string(i)}, {"target", "t" + std::to_string(i)}});
    return a.dump();
  }

  // A rule_candidates payload of review rules with the given texts.
  static std::string rules_payload(const std::vector<std::string>& texts, const std::string& scope = "k1") {
    nlohmann::json rows = nlohmann::json::array();
    // Ids come from the position, so two equal texts still become separate rows, r0 and r1.
    for (std::size_t i = 0; i < texts.size(); ++i)
      rows.push_back({{"item_id", "r" + std::to_string(i)}, {"item_type", "review_rule"}, {"rule_text", texts[i]},
                      {"quotes", nlohmann::json::array()}, {"origins", {"imported"}}});
    return nlohmann::json{{"meta",
                           {{"scope_key", scope}, {"tenant", "t"}, {"domain", "d"}, {"src_lang", "zh"},
                            {"tgt_lang", "en"}}},
                          {"rows", rows}}
        .dump();
  }

  // The artifact is registered under the same conversation the draft is created in.
  agent::draft::DraftCreateResult term_draft(std::size_t n, const std::string& conv = "c1") {
    auto d = agent::draft::draft_create(path(), conv, "", "terms", artifact("candidates", candidates(n), conv));
    EXPECT_TRUE(d.ok()) << err(d);
    return d.ok() ? *d : agent::draft::DraftCreateResult{};
  }
  agent::draft::DraftCreateResult rules_draft(const std::vector<std::string>& texts) {
    auto d = agent::draft::draft_rules_source_check(path(), "c1", "", artifact("rule_candidates", rules_payload(texts)));
    EXPECT_TRUE(d.ok()) << err(d);
    return d.ok() ? *d : agent::draft::DraftCreateResult{};
  }

  // Reads the database again on every call, so items fetched after a patch must be requested anew.
  std::vector<agent::records::DraftItem> items(const std::string& draft_id, const std::string& conv = "c1") {
    auto l = agent::draft::draft_load_item_blobs(path(), conv, draft_id);
    EXPECT_TRUE(l.ok()) << err(l);
    return l.ok() ? l->items : std::vector<agent::records::DraftItem>{};
  }
  // at() throws std::out_of_range when the draft has no item at i, which includes a failed load.
  std::string key(const std::string& draft_id, std::size_t i) { return items(draft_id).at(i).itemKey; }

  // Hands back the raw result with no expectation of its own, so a test can also assert on a
  // refused patch. The caller passes the bare ops array, and it is wrapped here as {"ops": [...]}.
  base::Result<agent::draft::PatchOutcome> patch(const std::string& draft_id, std::int64_t rev,
                                                 const nlohmann::json& ops) {
    return agent::draft::draft_apply_patch(path(), "c1", draft_id, rev, nlohmann::json{{"ops", ops}}.dump(),
                                           "user_ui");
  }

 private:
  int artifacts_ = 0;
};

}  // namespace linvo::app::testing
