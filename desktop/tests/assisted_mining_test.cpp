// Term mining through a model: batching by budget, halving on a cut answer, the pass limit, the
// reading of answers, the deterministic filter, and the outcome when batches fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "desktop/src/assisted/term_mining.hpp"
#include "desktop/tests/assisted_test_util.hpp"
#include "desktop/tests/support/fake_services.hpp"

namespace linvo::app {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordingJournal;
using testing::api_engine;

// Each pair costs (1 + 1) / 3 + 40 = 40, since the division drops the rest. The fixed 40 outweighs
// the text for short pairs.
std::vector<assisted::TextPair> one_char_pairs(std::size_t n) {
  std::vector<assisted::TextPair> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("a", "b");
  return out;
}

std::vector<std::size_t> sizes(const std::vector<assisted::PairBatch>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

// Numbering starts at 1, so the last of n pairs is "src" followed by n. Handlers pick out a batch
// by such names.
std::vector<records::Pair> numbered_pairs(std::size_t n) {
  std::vector<records::Pair> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(records::Pair{"src" + std::to_string(i), "tgt" + std::to_string(i), "", 0});
  return out;
}

// Pairs whose sides carry `pad` more characters, so that batches hold as few as the budget says.
std::vector<records::Pair> sized_pairs(std::size_t n, std::size_t pad) {
  // The blank after the number lets a handler look for "src2 " without meeting a longer number.
  // With a pad of 200 a side has 205 characters and a pair costs 410 / 3 + 40 = 176; with 6600 it
  // costs 13210 / 3 + 40 = 4443.
  std::vector<records::Pair> out;
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back(records::Pair{"src" + std::to_string(i) + " " + std::string(pad, 's'), "tgt" + std::to_string(i) + " " + std::string(pad, 't'), "", 0});
  return out;
}

// An empty list gives an object with an empty "terms" array, which is a readable answer that
// proposes nothing.
std::string terms_json(const std::vector<std::pair<std::string, std::string>>& terms) {
  json arr = json::array();
  for (const auto& [s, t] : terms) arr.push_back({{"source", s}, {"target", t}});
  return json({{"terms", arr}}).dump();
}

TEST(TermMiningBatches, BudgetAndItemLimitCutThePairs) {
  const std::string long240(240, 'x');  // (240 + 240) / 3 + 40 = 200
  struct Case {
    std::string name;
    std::vector<assisted::TextPair> pairs;
    std::uint64_t budget;
    std::vector<std::size_t> want;
  };
  // 81 short pairs cost 3240 against a budget of 8800, so the item limit of 80 makes the cut. At
  // 550 two pairs cost 400 and a third would make 600. The long pair costs 3001 / 3 + 40 = 1040
  // and is sent whole and alone, not split or dropped. Counted in bytes, the CJK pairs would cost
  // 48 each, and two of them would no longer fit into 88.
  const std::vector<Case> cases = {
      {"81 one-character pairs at the default budget", one_char_pairs(81), assisted::assisted_batch_budget(16000), {80, 1}},
      {"three pairs of cost 200 under 550", {{long240, long240}, {long240, long240}, {long240, long240}},
       assisted::assisted_batch_budget(1000), {2, 1}},
      {"a pair dearer than the budget stands alone", {{"a", "b"}, {std::string(3000, 'y'), "z"}, {"a", "b"}}, 550, {1, 1, 1}},
      {"the budget reached exactly still fits", one_char_pairs(3), 120, {3}},
      {"characters, not bytes", {{"天线天线天线", "antenna"}, {"天线天线天线", "antenna"}}, 88, {2}},  // (6+7)/3+40 = 44
      {"nothing in, nothing out", {}, 8800, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto batches = assisted::chunk_pairs_by_budget(c.pairs, c.budget, assisted::kMiningPairsPerBatch);
    EXPECT_EQ(sizes(batches), c.want);
    // Joining the batches again guards against a pair that is lost, doubled or moved at a border
    // between batches.
    std::vector<assisted::TextPair> joined;
    for (const auto& b : batches) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, c.pairs);  // every pair once, in order
  }
  // The budget is 55 percent of the output limit, rounded down. For the largest 32-bit limit the
  // product with 55 no longer fits into 32 bits, so it has to be formed in a wider type.
  EXPECT_EQ(assisted::assisted_batch_budget(16000), 8800u);
  EXPECT_EQ(assisted::assisted_batch_budget(1000), 550u);
  EXPECT_EQ(assisted::assisted_batch_budget(4294967295u), 2362232012u);  // no overflow in the product
}

TEST(TermMiningBatches, HalvesTakeTheFirstFloorHalf) {
  const std::vector<int> seven = {1, 2, 3, 4, 5, 6, 7};
  // 7 / 2 = 3, so the odd element goes to the second half. With a single element the first half
  // would be empty, which is why the jobs do not split a batch of one.
  auto [first, second] = assisted::split_in_halves(seven);
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<int>{4, 5, 6, 7}));
}

TEST(TermMiningPrompt, ListsThePairsUnderTheFixedHeader) {
  // A tab inside a source goes into the line as it is, so that line has two tabs. The fixed header
  // writes its tab as a backslash and a "t", so the header does not look like a pair line.
  const std::string user = assisted::format_mining_pairs("英文", "中文", {{"a\tb", "甲"}, {"c", "乙"}});
  EXPECT_THAT(user, StartsWith("下面是 英文->中文 双语段(每行:源\\t目标)。请抽取**术语级**对应词"));
  EXPECT_THAT(user, HasSubstr("输出**严格 JSON**(无代码围栏、无多余文字):\n{\"terms\":[{\"source\":\"<源术语>\","
                              "\"target\":\"<目标术语>\"}]}\n\na\tb\t甲\nc\t乙\n"));
  // The last five bytes are a tab, one three-byte character and a newline: nothing follows the
  // last pair.
  EXPECT_EQ(user.substr(user.size() - 5), "\t乙\n");
}

// The answer is cut from the first "{" to the last "}" and then parsed, which lets a model put
// words around its JSON. Errors concern the JSON itself; a readable object of the wrong shape just
// gives no terms.
TEST(TermMiningAnswers, ReadFromFirstOpenToLastClose) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<assisted::ProposedTerm> want;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // Trimming covers the ideographic blank U+3000. An entry that is no object, has no text as its
  // source or ends up with a blank side is skipped, and its neighbours are kept. Two objects fail
  // because the cut then spans both of them and the words between.
  const std::vector<Case> cases = {
      {"prose around one object, sides trimmed", "好的:\n{\"terms\":[{\"source\":\"  antenna \",\"target\":\"\\u3000天线\"}]} 完",
       {{"antenna", "天线"}}, ""},
      {"number source and blank target skipped",
       R"({"terms":[{"source":5,"target":"x"},{"source":"a","target":"  "},{"source":"b","target":"乙"},"x",{"target":"t"}]})",
       {{"b", "乙"}}, ""},
      {"terms not a list", R"({"terms":"antenna"})", {}, ""},
      {"no terms member", R"({"other":[]})", {}, ""},
      {"no braces", "no json here", {}, "未找到 JSON 对象"},
      {"only an opening brace", "{ unfinished", {}, "未找到 JSON 对象"},
      {"close before open", "} then {", {}, "JSON 括号异常"},
      {"two objects", R"({"terms":[]} and {"terms":[]})", {}, "JSON 解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = assisted::parse_mined_terms(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    } else if (c.error.back() == ' ') {
      // An expected error that ends in a blank is a prefix. The parser's own words follow it, so
      // the test asks only that something does.
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), StartsWith(c.error));
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A proposal must pass two checks: its shape, meaning length, words and punctuation, and its
// support, meaning one pair whose two sides contain the two terms without being equal to them.
TEST(TermMiningFilter, KeepsOnlyShortSupportedTerms) {
  const std::string src100 = "the antenna " + std::string(88, 'q');
  const std::vector<assisted::TextPair> pairs = {
      {"antenna", "天线"},                                         // a whole segment supports nothing
      {"the  antenna\tarray is  mounted", "天线 阵列 已安装"},      // blanks collapse before comparing
      {"A. B. and e.g.x", "甲乙丙 丁"},
      {src100, "天线在此处。"},
  };
  struct Case {
    std::string name;
    assisted::ProposedTerm proposal;
    bool kept;
  };
  // "antenna" equals the first pair's whole source but is a part of longer ones, so it is kept.
  // For "antenna array is mounted" the source is a part, but the target is the pair's whole
  // target, so it falls. "A. B" and "甲乙" are both found in the third pair, so there the stop
  // before a blank decides; "e.g.x" has no blank after its stops and passes.
  const std::vector<Case> cases = {
      {"a whole segment, held by a longer pair", {"antenna", "天线"}, true},
      {"inner blanks collapsed", {"antenna array", "天线 阵列"}, true},
      {"whole target of the only pair", {"antenna array is mounted", "天线 阵列 已安装"}, false},
      {"sides from different pairs", {"antenna", "甲乙丙"}, false},
      {"case matters in the pairs", {"Antenna", "天线"}, false},
      {"six words", {"the antenna array is mounted now", "天线"}, false},
      {"full-width comma", {"antenna", "天线，"}, false},
      {"ideographic stop", {"antenna", "天线。"}, false},
      {"stop then blank", {"A. B", "甲乙"}, false},
      {"dotted abbreviation without blanks", {"e.g.x", "丁"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One proposal goes in at a time, so the size of the result tells whether it was kept.
    EXPECT_EQ(assisted::filter_mined_terms({c.proposal}, pairs).size(), c.kept ? 1u : 0u);
  }

  // Limits of length: 20 and 40 characters pass, 21 and 41 do not.
  std::string t20, t21;
  // Twenty of these characters take 60 bytes, so the limit of 40 for a CJK term holds only if
  // characters are counted; the target limit tested here is 20.
  for (int i = 0; i < 20; ++i) t20 += "天";
  t21 = t20 + "天";
  const std::string s40(40, 'k'), s41(41, 'k');
  // Both sides go on after the longest term, so each proposal below is a true part of this pair
  // and its length alone decides.
  const std::vector<assisted::TextPair> long_pairs = {{s41 + " tail", t21 + "尾"}};
  // The shape check needs no pairs. The filter below must reach the same result when the support
  // is given.
  EXPECT_TRUE(assisted::plausible_term_shape(s40, t20));
  EXPECT_FALSE(assisted::plausible_term_shape(s40, t21));
  EXPECT_FALSE(assisted::plausible_term_shape(s41, t20));
  EXPECT_EQ(assisted::filter_mined_terms({{s40, t20}}, long_pairs).size(), 1u);
  EXPECT_EQ(assisted::filter_mined_terms({{s41, t20}}, long_pairs).size(), 0u);
  EXPECT_EQ(assisted::filter_mined_terms({{s40, t21}}, long_pairs).size(), 0u);
}

TEST(TermMiningFilter, CandidateFieldsAndFirstOfEqualKeys) {
  const std::string src100 = "Antenna  Array and " + std::string(81, 'q');
  const std::vector<assisted::TextPair> pairs = {{src100, "天线阵列与天线阵"}};
  // The first two proposals differ only in a doubled blank. The key collapses it, so they count as
  // one and the earlier spelling stays.
  const auto out = assisted::filter_mined_terms({{"Antenna  Array", "天线阵列"},
                                       {"Antenna Array", "天线阵列"},  // same key and target: dropped
                                       {"Antenna Array", "天线阵"}},    // same key, other target: kept
                                      pairs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].source_display, "Antenna  Array");
  // The key is lower-cased with its blanks collapsed, while the displayed source keeps the form in
  // which it was proposed.
  EXPECT_EQ(out[0].source_key, "antenna array");
  EXPECT_EQ(out[0].target, "天线阵列");
  EXPECT_EQ(out[0].kind, "llm");
  EXPECT_EQ(out[0].confidence, 1);
  EXPECT_EQ(out[0].freq, 1u);
  EXPECT_EQ(out[0].provenance, std::vector<std::string>{"llm"});
  // The sample is the start of the supporting pair's source, cut to 60 characters with its double
  // blank kept. The target is shorter and stays whole.
  EXPECT_EQ(out[0].sample_src, src100.substr(0, 60));
  EXPECT_EQ(out[0].sample_tgt, "天线阵列与天线阵");
  EXPECT_EQ(out[1].target, "天线阵");
}

// 81 pairs make batches of 80 and 1, and the batch of one is taken first. Key lookup, requests,
// journal and report are all checked on the same run.
TEST(TermMiningJob, SendsTheLastBatchFirstAndRecordsEveryCall) {
  FakeProvider fake;
  fake.server().set_handler([](const testing::RecordedRequest&) {
    return FakeProvider::anthropic(terms_json({{"src81", "tgt81"}}));
  });
  std::vector<records::Pair> pairs;
  for (int i = 0; i < 81; ++i) pairs.push_back(records::Pair{"a", "b", "", 0});
  // Only this pair can support the proposal. The extra letters on both sides matter, because a
  // term equal to the whole segment would be dropped.
  pairs.back() = records::Pair{"x src81 y", "x tgt81 y", "", 0};
  RecordingJournal rec;
  std::vector<std::string> asked;
  auto r = assisted::run_term_mining({"英文", "中文", pairs, llm::Engine{llm::Engine::Api{}}}, testing::key_ok(&asked), rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  // The key is resolved once for the job, not once for each of the two calls.
  EXPECT_EQ(asked, std::vector<std::string>{"anthropic"});
  const auto got = fake.server().requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(testing::tab_lines(testing::user_text_of(got[0])), 1u);
  EXPECT_THAT(testing::user_text_of(got[0]), HasSubstr("x src81 y\tx tgt81 y\n"));
  EXPECT_EQ(testing::tab_lines(testing::user_text_of(got[1])), 80u);
  // The engine was built without settings, so this is the default output limit, from which the
  // default budget of 8800 follows.
  EXPECT_EQ(json::parse(got[0].body)["max_tokens"], 16000);
  ASSERT_EQ(r->candidates.size(), 1u);  // the same proposal twice gives one candidate
  EXPECT_EQ(r->candidates[0].sample_src, "x src81 y");
  EXPECT_EQ(r->report.batches, 2u);
  EXPECT_EQ(r->report.failedBatches, 0u);

  ASSERT_EQ(rec.calls.size(), 2u);
  for (const auto& c : rec.calls) {
    EXPECT_THAT(c.run_id, StartsWith("termMine-"));
    EXPECT_EQ(c.kind, "termMine");
    EXPECT_EQ(c.label, "术语挖掘");
    EXPECT_EQ(c.system_prompt, "");
    EXPECT_EQ(c.generation, 7u);
    EXPECT_TRUE(c.outcome.ok());
    EXPECT_EQ(runlog::engine_info_for(c.engine).provider, "anthropic");
  }
  // Each call gets a run id of its own, even within one job.
  EXPECT_NE(rec.calls[0].run_id, rec.calls[1].run_id);
  // The journal holds the prompt exactly as it was sent, so an entry can be matched to its
  // request.
  EXPECT_EQ(rec.calls[0].user_prompt, testing::user_text_of(got[0]));
}

TEST(TermMiningJob, CutAnswersHalveTheBatchSecondHalfFirst) {
  FakeProvider fake;
  // Seven pairs are too many for the model's output; four or fewer fit, except the one pair "p7"
  // that is cut on its own too.
  fake.server().set_handler([](const testing::RecordedRequest& req) {
    const std::string user = testing::user_text_of(req);
    const std::size_t n = testing::tab_lines(user);
    // The tab after "src7" belongs to the pair line. The pair is cut only when it is alone; among
    // four pairs it is answered.
    if (n >= 5 || (n == 1 && user.find("src7\t") != std::string::npos))
      return FakeProvider::anthropic("partial", "max_tokens");
    return FakeProvider::anthropic(terms_json({}));
  });
  RecordingJournal rec;
  auto r = assisted::run_term_mining({"en", "zh", numbered_pairs(7), api_engine()}, testing::key_ok(), rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::size_t> sent;
  for (const auto& req : fake.server().requests()) sent.push_back(testing::tab_lines(testing::user_text_of(req)));
  // Seven pairs split into 3 and 4. The second half, pairs 4 to 7, goes out first, just as the
  // last batch does at the start of a job.
  EXPECT_EQ(sent, (std::vector<std::size_t>{7, 4, 3}));
  EXPECT_EQ(r->report.truncations, 1u);
  EXPECT_EQ(rec.calls.size(), 3u);
  EXPECT_FALSE(rec.calls[0].outcome.ok());  // the cut call is recorded before it is split

  // A cut answer for one pair is a failed batch, not split again.
  RecordingJournal rec1;
  // The handler still runs here and cuts this pair. The only batch has then failed, so the job
  // returns the truncation error itself.
  auto one = assisted::run_term_mining({"en", "zh", {numbered_pairs(7).back()}, api_engine()}, testing::key_ok(), rec1.journal());
  ASSERT_FALSE(one.ok());
  EXPECT_THAT(one.error(), HasSubstr(assisted::kTruncationMark));
  EXPECT_EQ(rec1.calls.size(), 1u);
}

TEST(TermMiningJob, StopsAtThePassLimit) {
  FakeProvider fake;
  fake.server().set_handler([](const testing::RecordedRequest& req) {
    // Every batch of two or more is cut, so each pass halves the newest piece and leaves the other
    // half waiting.
    if (testing::tab_lines(testing::user_text_of(req)) >= 2) return FakeProvider::anthropic("partial", "max_tokens");
    return FakeProvider::anthropic(terms_json({}));
  });
  RecordingJournal rec;
  assisted::TermMiningRequest req{"en", "zh", numbered_pairs(16), api_engine()};
  // The limit counts calls, cut ones included. It bounds the cost when a model keeps cutting its
  // answers.
  req.max_passes = 5;
  auto r = assisted::run_term_mining(req, testing::key_ok(), rec.journal());
  // 16 -> 8+8, the top 8 -> 4+4, 4 -> 2+2, 2 -> 1+1, then one pair answers: the fifth call. The
  // halves of 8, 4, 2 and 1 pairs left below are never sent.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake.server().request_count(), 5u);
  EXPECT_EQ(r->report.truncations, 4u);
  // Only the pair that was answered counts as a batch. The cut calls appear as truncations and the
  // halves never sent as skipped batches, and the job still succeeds.
  EXPECT_EQ(r->report.batches, 1u);
  EXPECT_EQ(r->report.skippedBatches, 4u);
  EXPECT_TRUE(r->candidates.empty());
}

TEST(TermMiningJob, EveryBatchFailedFailsWithTheFirstError) {
  const std::string unauthorized = R"({"type":"error","error":{"type":"authentication_error"}})";
  {
    SCOPED_TRACE("bad key on every batch");
    FakeProvider fake;
    fake.server().set_handler([&](const testing::RecordedRequest&) { return FakeReply::json(401, unauthorized); });
    RecordingJournal rec;
    // The limit of 550 gives a budget of 302. A pair costs 176 and two cost 352, so three pairs
    // make three batches.
    auto r = assisted::run_term_mining({"en", "zh", sized_pairs(3, 200), api_engine(550)}, testing::key_ok(), rec.journal());
    ASSERT_FALSE(r.ok());
    // The message is made of provider, status, reason phrase and the response body unchanged.
    EXPECT_EQ(r.error(), "anthropic 401 Unauthorized: " + unauthorized);
    EXPECT_EQ(rec.calls.size(), 3u);  // every batch was tried
  }
  {
    SCOPED_TRACE("no provider listening");
    // Sends the provider's traffic to a local port on which nothing is expected to listen. The
    // call then fails before there is a status, and the error starts with "request: " instead of
    // the provider's name.
    testing::ScopedEnv nowhere("LINVO_ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
    RecordingJournal rec;
    auto r = assisted::run_term_mining({"en", "zh", numbered_pairs(2), api_engine()}, testing::key_ok(), rec.journal());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("request: "));
  }
  {
    SCOPED_TRACE("cloud engine, three batches");
    RecordingJournal rec;
    // Each pair costs 4443, so two would make 8886, just over the default budget of 8800, and
    // every pair is a batch. The failing key lookup leaves no trace, because this engine does not
    // ask for a key.
    auto r = assisted::run_term_mining({"en", "zh", sized_pairs(3, 6600), llm::Engine{llm::Engine::Cloud{}}}, testing::key_fails("unused"),
                             rec.journal());
    ASSERT_FALSE(r.ok());
    // Mining hands the first batch error on to the caller, where the asset import returns one
    // general message for the same refusal.
    EXPECT_EQ(r.error(), assisted::kMiningCloudRefusal);
    ASSERT_EQ(rec.calls.size(), 3u);
    for (const auto& c : rec.calls) {
      EXPECT_EQ(c.outcome.error(), assisted::kMiningCloudRefusal);
      EXPECT_EQ(runlog::engine_info_for(c.engine).provider, "linvo-cloud");
    }
  }
}

TEST(TermMiningJob, PartialFailureIsReportedWithTheResult) {
  FakeProvider fake;
  // The newline before the name ties the match to the start of a pair line. Batches go last first,
  // so the unreadable answer comes before the server error, and the one good answer comes at the
  // end.
  fake.server().set_handler([](const testing::RecordedRequest& req) {
    const std::string user = testing::user_text_of(req);
    if (user.find("\nsrc2 ") != std::string::npos) return FakeReply::json(500, "down");
    if (user.find("\nsrc3 ") != std::string::npos) return FakeProvider::anthropic("no json at all");
    return FakeProvider::anthropic(terms_json({{"src", "tgt"}}));
  });
  RecordingJournal rec;
  const auto pairs = sized_pairs(3, 200);
  auto r = assisted::run_term_mining({"en", "zh", pairs, api_engine(550)}, testing::key_ok(), rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->report.batches, 3u);
  // An answer that arrived but could not be read is counted apart from a failed call. The total of
  // three covers both.
  EXPECT_EQ(r->report.failedBatches, 1u);
  EXPECT_EQ(r->report.unreadableReplies, 1u);
  // The unreadable answer came earlier but is not taken as the first error; the field holds the
  // failed call.
  EXPECT_EQ(r->report.firstError, "anthropic 500 Internal Server Error: down");
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(r->candidates[0].sample_src, pairs[0].src.substr(0, 60));

  // The result's written form: the candidates and the report beside them.
  const json written = json::parse(base::to_compact(*r));
  EXPECT_EQ(written["report"]["firstError"], "anthropic 500 Internal Server Error: down");
  EXPECT_EQ(written["candidates"][0]["sourceKey"], "src");
}

// An empty list must mean that the model found nothing. When no candidate is left and some answers
// could not be read, the job fails instead, with the number of unreadable answers, the number of
// batches and a parse error in the message.
TEST(TermMiningJob, NothingFoundAfterUnreadableAnswersIsAFailureNotAnEmptyList) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // by batch: src1, src2, src3
    std::string error;                 // empty: the command succeeds
  };
  const std::string none = terms_json({});
  // In the second case one batch was read and had no terms, which is not enough for success: 2 of
  // 3 stay unreadable. Its two bad answers fail in different ways, so the expected text stops
  // before the detail.
  const std::vector<Case> cases = {
      {"every answer in words", {"Sorry, I could not.", "Sorry.", "No."}, "TERM_MINING_UNREADABLE:3/3:未找到 JSON 对象"},
      {"one read, with no terms", {none, "Sorry.", "{\"terms\": [}"}, "TERM_MINING_UNREADABLE:2/3:"},
      {"every answer read, no terms", {none, none, none}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.server().set_handler([&](const testing::RecordedRequest& req) {
      const std::string user = testing::user_text_of(req);
      for (std::size_t i = 0; i < 3; ++i)
        if (user.find("\nsrc" + std::to_string(i + 1) + " ") != std::string::npos) return FakeProvider::anthropic(c.answers[i]);
      return FakeProvider::anthropic(none);
    });
    RecordingJournal rec;
    auto r = assisted::run_term_mining({"en", "zh", sized_pairs(3, 200), api_engine(550)}, testing::key_ok(), rec.journal());
    // Unreadable answers do not end the job early; each batch is still sent and recorded.
    EXPECT_EQ(rec.calls.size(), 3u);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->candidates.empty());
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Checked as a prefix, since the words of the JSON parser may follow.
    EXPECT_THAT(r.error(), StartsWith(c.error));
  }
}

TEST(TermMiningJob, KeyFailureSendsAndRecordsNothing) {
  FakeProvider fake;
  RecordingJournal rec;
  // With no pairs a missing key is still an error, so the key is resolved before the job looks at
  // whether there is work.
  for (std::size_t n : {0u, 2u}) {
    SCOPED_TRACE(n);
    auto r = assisted::run_term_mining({"en", "zh", numbered_pairs(n), api_engine()}, testing::key_fails("请在“模型与服务”中填写 API Key"),
                             rec.journal());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "请在“模型与服务”中填写 API Key");
  }
  EXPECT_EQ(fake.server().request_count(), 0u);
  EXPECT_TRUE(rec.calls.empty());

  // With a key the empty list succeeds without a call, so nothing is written to the journal
  // either.
  auto empty = assisted::run_term_mining({"en", "zh", {}, api_engine()}, testing::key_ok(), rec.journal());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->candidates.empty());
  EXPECT_TRUE(rec.calls.empty());
}

TEST(TermMiningJob, LocalAgentAnswersOneShot) {
  RecordingJournal rec;
  // A local agent needs no provider key, so the failing lookup passed below does not stop the job.
  llm::Engine acp{llm::Engine::Acp{LINVO_FAKE_ACP_AGENT, {}, 20, true}};
  // The fake agent echoes the prompt, whose JSON template proposes "<源术语>": nothing supports it.
  auto r = assisted::run_term_mining({"en", "zh", {records::Pair{"antenna array", "天线阵列", "", 0}}, acp}, testing::key_fails("unused"),
                           rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->candidates.empty());
  // The echoed prompt holds one JSON object, the template, and it parses. The answer therefore
  // counts as read, and it is the filter that removes the proposal.
  EXPECT_EQ(r->report.unreadableReplies, 0u);
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_TRUE(rec.calls[0].outcome.ok());
  EXPECT_THAT(rec.calls[0].outcome->text, StartsWith("echo:下面是 en->zh"));
  EXPECT_EQ(runlog::engine_info_for(rec.calls[0].engine).provider, "acp");
  // For a local agent the journal records the configured agent program in place of a model name.
  EXPECT_EQ(runlog::engine_info_for(rec.calls[0].engine).model, LINVO_FAKE_ACP_AGENT);
}

}  // namespace
}  // namespace linvo::app
