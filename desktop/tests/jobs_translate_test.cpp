// The translation job end to end against the fake provider, the fake cloud and the fake local
// agent: what each batch sends and reports, grouping, cancellation, failures and end states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <iterator>
#include <future>
#include <fstream>
#include <thread>

#include "desktop/src/jobs/translate_job.hpp"
#include "desktop/tests/jobs_test_env.hpp"

namespace linvo::app {
namespace {

using testing::FakeCloud;
using testing::FakeProvider;
using testing::FakeReply;
using testing::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Feeds segments into the translation job and compares the returned result and ledger with the
// events, the run log and the requests the fake servers received. `segs_of` makes the plain text
// equal to the source, the fixture starts and runs the job in one call, and `answer_batches` reads
// each batch back out of its prompt so that a reply can match it. Replies must be set before the
// job runs. The run blocks until the job ends, so the cancel tests cancel from another thread,
// through the id "job-1" in the shared registry. A second fixture adds a session and a fake cloud
// server.
std::vector<records::Seg> segs_of(std::vector<std::pair<std::string, std::string>> mid_src) {
  std::vector<records::Seg> out;
  for (auto& [mid, src] : mid_src) out.push_back(records::Seg{mid, src, src});
  return out;
}

class TranslateJobTest : public ::testing::Test {
 protected:
  // The path is left empty: `job_input` assigns it only when the input type has a `path` member.
  // The fixed id "job-1" is what the tests use to cancel the job and to find its log entries and
  // registry slot.
  jobs::TranslateJobInput input(std::vector<records::Seg> segs, std::uint64_t batch_size, llm::Engine engine = testing::jobs_api_engine()) {
    return testing::job_input<jobs::TranslateJobInput>("job-1", "", std::move(segs), batch_size, std::move(engine));
  }
  base::Result<records::TranslateBatchResult> run(jobs::TranslateJobInput in) {
    // Copied before `in` is moved into the start, because the preparer needs the engine
    // afterwards. The start's outcome is passed straight on, so an error such as an unresolved key
    // is seen in what the run returns.
    const llm::Engine engine = in.engine;
    auto services = jobs.services();
    auto job = jobs::translate_job_start(std::move(in), services);
    return jobs::translate_job_run(std::move(job), services, jobs.preparer(engine));
  }

  testing::JobsEnv jobs;
  FakeProvider provider;
};

TEST_F(TranslateJobTest, EachBatchSendsItsEventsInOrderAndOneRunLogEntry) {
  testing::answer_batches(provider, [](std::size_t, const auto& batch) {
    return FakeProvider::anthropic(testing::translate_all(batch));
  });
  // Three segments at size 2 make two batches, {1, 2} and {3}.
  auto r = run(input(segs_of({{"1", "一"}, {"2", "二"}, {"3", "三"}}), 2));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "done");
  EXPECT_EQ(r->result, (std::map<std::string, std::string>{{"1", "T:一"}, {"2", "T:二"}, {"3", "T:三"}}));

  const std::vector<std::string> one_batch = {"translation-progress:requesting", "translation-progress:parsing",
                                              "translation-batch-ledger", "batch-result", "job-progress"};
  // Both batches must send the same five events, so the expected stream is the list twice, ten
  // names, with no event mixed in from the other batch.
  std::vector<std::string> want = one_batch;
  want.insert(want.end(), one_batch.begin(), one_batch.end());
  EXPECT_EQ(jobs.events.names(), want);

  auto progress = jobs.events.of("translation-progress");
  // Each batch sends two translation-progress events, so index 2 is the "requesting" event of the
  // second batch. `batchSeq` counts from zero, and the id is built from the job id and that
  // number: local:job-1:1.
  EXPECT_EQ(progress[2]["batchSeq"], 1);
  EXPECT_EQ(progress[2]["totalBatches"], 2);
  EXPECT_EQ(progress[2]["representativeMids"], Json::array({"3"}));
  EXPECT_EQ(progress[2]["requestId"], "local:job-1:1");
  auto results = jobs.events.of("batch-result");
  // The local id above names the batch only in progress events; without a given or cloud request
  // id, the batch result carries null.
  EXPECT_TRUE(results[0]["requestId"].is_null());
  EXPECT_EQ(results[0]["sourceHash"].get<std::string>().size(), 16u);
  auto counts = jobs.events.of("job-progress");
  // The counts are running totals over the job, not per batch: after batch two, all three segments
  // are done.
  EXPECT_EQ(counts[1], (Json{{"jobId", "job-1"}, {"done", 3}, {"total", 3}, {"failed", 0}}));

  auto entries = jobs.runlog_entries("job-1");
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e["kind"], "translate");
    EXPECT_TRUE(e["ok"].get<bool>());
    EXPECT_THAT(e["label"].get<std::string>(), StartsWith("batch "));
    EXPECT_EQ(e["payload"]["engine"]["provider"], "anthropic");
    // The engine in the input names no token bound, so the log must show the bound that was filled
    // in for the call.
    EXPECT_EQ(e["payload"]["engine"]["maxTokens"], 16000);
    EXPECT_THAT(e["payload"]["prompt"]["user"]["text"].get<std::string>(), HasSubstr("返回以 mid 为键的译文 JSON"));
  }
  EXPECT_FALSE(jobs.registry->contains("job-1"));
}

TEST_F(TranslateJobTest, EqualTrimmedSourcesAreSentOnceAndEveryDuplicateGetsTheTranslation) {
  std::vector<std::vector<std::pair<std::string, std::string>>> sent;
  std::mutex mu;
  testing::answer_batches(provider, [&](std::size_t, const auto& batch) {
    std::lock_guard lk(mu);
    sent.push_back(batch);
    return FakeProvider::anthropic(testing::translate_all(batch));
  });
  // Trimming leaves three different sources: 词 for segments 1, 2 and 4, 别 for 3, and the blank for
  // 5 and 6. Six segments therefore become three units, and at size 10 they go out in one request.
  auto r = run(input(segs_of({{"1", "词"}, {"2", " 词 "}, {"3", "别"}, {"4", "词"}, {"5", ""}, {"6", "  "}}), 10));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 3u);  // 词, 别 and the blank unit
  // Each copy gets its unit's translation as it stands: segment 2 receives "T:词" without the
  // blanks around its own source, and both blank segments receive the bare prefix "T:".
  EXPECT_EQ(r->result, (std::map<std::string, std::string>{
                           {"1", "T:词"}, {"2", "T:词"}, {"3", "T:别"}, {"4", "T:词"}, {"5", "T:"}, {"6", "T:"}}));
  auto ledger = jobs.events.of("translation-batch-ledger")[0]["entries"];
  // The ledger has an entry per unit, listing the members with the representative first, while the
  // batch result is spread over all six segments.
  EXPECT_EQ(ledger[0]["memberMids"], Json::array({"1", "2", "4"}));
  EXPECT_EQ(jobs.events.of("batch-result")[0]["results"].size(), 6u);
}

TEST_F(TranslateJobTest, ACancelEndsTheBatchInFlightEvenWhenTheProviderNeverAnswers) {
  // In the first of three batches, the next batch's start sees the cancel; in the last (here the
  // only) batch, no batch start follows, and the job is still cancelled, not done.
  const std::vector<std::pair<std::string, std::vector<records::Seg>>> cases = {
      {"first of three", segs_of({{"1", "一"}, {"2", "二"}, {"3", "三"}})}, {"the last", segs_of({{"1", "一"}})}};
  // The provider counts requests across both cases, so this is the running total to wait for: 1 in
  // the first case, 2 in the second.
  std::size_t sent = 0;
  for (const auto& [name, segs] : cases) {
    SCOPED_TRACE(name);
    FakeReply silent;
    silent.hang = true;
    provider.script({silent});
    ++sent;
    // The run below blocks this thread, so the cancel needs its own. It waits for the request to
    // arrive first; an earlier cancel would test a job that had not yet called the provider.
    std::thread canceller([&] {
      ASSERT_TRUE(provider.server().wait_for_requests(sent));
      llm::cancel_job(*jobs.registry, "job-1");
    });
    auto r = run(input(segs, 1));
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    canceller.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "cancelled");
    // One more request per case, even with three batches: nothing is sent after the cancel. The
    // server must also see the hanging call dropped, which shows that the client side let go of
    // it.
    EXPECT_EQ(provider.server().request_count(), sent);
    EXPECT_TRUE(r->result.empty());
    EXPECT_TRUE(provider.server().wait_for_abandoned(sent));
    EXPECT_FALSE(jobs.registry->contains("job-1"));
  }
}

TEST_F(TranslateJobTest, BatchesThatYieldNothingFailAndAllFailedEndsInError) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string reason;  // of every ledger entry, and after the error message's prefix
    // Whether the provider call itself worked, apart from its use: a readable reply without a
    // usable translation is logged as ok although the batch fails.
    bool logged_ok;
  };
  const std::vector<Case> cases = {
      {"provider error", FakeReply::json(500, R"({"error":"down"})"), "anthropic 500 Internal Server Error: {\"error\":\"down\"}", false},
      {"no JSON", FakeProvider::anthropic("sorry, no translation"), "no JSON object", true},
      // Parses, but names none of the batch's segments: a failure, not an empty success.
      {"no own mid", FakeProvider::anthropic(R"({"zz":"x"})"), "模型响应未包含本批任何一段的译文", true},
      {"empty object", FakeProvider::anthropic("{}"), "模型响应未包含本批任何一段的译文", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own environment and provider, so events and log entries of an earlier case
    // cannot satisfy this one; the fixture only supplies the input.
    testing::JobsEnv env;
    FakeProvider p;
    p.server().set_handler([&](const auto&) { return c.reply; });
    auto services = env.services();
    auto in = input(segs_of({{"1", "一"}, {"2", "二"}, {"3", "三"}}), 2);
    in.jobId = "job-" + c.name;
    // `in` is passed without a move, because its engine is read in the same expression and its job
    // id again below.
    auto r = jobs::translate_job_run(jobs::translate_job_start(in, services), services, env.preparer(in.engine));
    ASSERT_TRUE(r.ok()) << r.error();
    // A job whose batches all fail still returns a result, with status "error"; the review job
    // returns an error in that case.
    EXPECT_EQ(r->status, "error");
    EXPECT_EQ(r->error_message, "全部 3 段翻译失败:" + c.reason);
    EXPECT_TRUE(r->result.empty());
    // Both batches were attempted, so their segments are failed, not unprocessed. The failed count
    // is 3 segments, while the log has 2 entries, one per batch.
    EXPECT_TRUE(r->unprocessed_representative_mids.empty());
    ASSERT_EQ(r->ledger.size(), 3u);
    for (const auto& e : r->ledger) {
      EXPECT_EQ(e.outcome, records::LedgerOutcome::Failed);
      EXPECT_EQ(e.reason, c.reason);
    }
    EXPECT_TRUE(env.events.of("batch-result").empty());
    EXPECT_EQ(env.events.of("job-progress").back()["failed"], 3);
    auto entries = env.runlog_entries(in.jobId);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["ok"].get<bool>(), c.logged_ok);
  }
}

TEST_F(TranslateJobTest, AReplyNamingAUnitOfAnotherBatchChangesNothingThere) {
  testing::answer_batches(provider, [](std::size_t n, const auto& batch) {
    // The first reply also claims units 2 and 3. Batch two then fails and batch three succeeds, so
    // a stolen value would show up as a translation for 2, which must have none.
    if (n == 0) return FakeProvider::anthropic(R"({"1":"T:一","2":"STOLEN","3":"STOLEN"})");
    if (n == 1) return FakeReply::json(500, "{}");
    return FakeProvider::anthropic(testing::translate_all(batch));
  });
  auto r = run(input(segs_of({{"1", "一"}, {"2", "二"}, {"3", "三"}}), 1));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "done");
  // Unit 2 failed in its own batch and stays without a translation; unit 3 has its own.
  EXPECT_EQ(r->result, (std::map<std::string, std::string>{{"1", "T:一"}, {"3", "T:三"}}));
  // The foreign keys are already gone from the first batch's event, not just from the final
  // result.
  EXPECT_EQ(jobs.events.of("batch-result")[0]["results"], (Json{{"1", "T:一"}}));
  EXPECT_EQ(r->ledger[1].outcome, records::LedgerOutcome::Failed);
}

TEST_F(TranslateJobTest, PreviousBatchContextPassesTheLastSegmentOnEvenAfterAFailure) {
  std::vector<std::string> users;
  std::mutex mu;
  provider.server().set_handler([&](const testing::RecordedRequest& req) {
    std::lock_guard lk(mu);
    users.push_back(Json::parse(req.body)["messages"][0]["content"].get<std::string>());
    // The message is stored before the size is tested, so size 1 means the first call, and that
    // one fails.
    return users.size() == 1 ? FakeReply::json(500, "{}") : FakeProvider::anthropic(testing::translate_all(testing::prompt_batch(users.back())));
  });
  auto in = input({records::Seg{"1", "一", "one"}, records::Seg{"2", "二", "  "}, records::Seg{"3", "三", "three"}}, 1);
  in.batchPrevContext = true;
  auto r = run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].find("上一段仅供理解上下文"), std::string::npos);
  // The context is the previous segment's plain text, "one", not its source 一 and not a
  // translation, which is why the failure of batch one does not matter.
  EXPECT_THAT(users[1], HasSubstr("不要为它输出任何键】: one\n"));
  EXPECT_THAT(users[2], HasSubstr("不要为它输出任何键】: 二\n"));  // blank plain: its src
}

TEST_F(TranslateJobTest, AKeyThatCannotBeResolvedRejectsBeforeAnyEvent) {
  // `JobsEnv` sets a key for anthropic only, so this provider has none to find. The run must fail
  // before it sends an event or a request, and leave no registry entry.
  auto in = input(segs_of({{"1", "一"}}), 1, llm::Engine{llm::Engine::Api{"deepseek", std::nullopt, std::nullopt}});
  auto r = run(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "请在“模型与服务”中填写 DeepSeek API Key");
  EXPECT_TRUE(jobs.events.all().empty());
  EXPECT_FALSE(jobs.registry->contains("job-1"));
  EXPECT_EQ(provider.server().request_count(), 0u);
}

class TranslateCloudTest : public TranslateJobTest {
 protected:
  void SetUp() override { jobs.session->set_session(auth::CloudSession{"tok-1", "refresh-1"}); }
  FakeCloud cloud;
  // Must stay declared after `cloud`: members are initialised in declaration order, and this one
  // reads the server's address.
  testing::ScopedEnv url{"LINVO_SERVER_URL", cloud.base_url()};
};

TEST_F(TranslateCloudTest, AnUnusableServerUrlEndsTheJobAtItsFirstBatch) {
  testing::ScopedEnv bad{"LINVO_SERVER_URL", std::string("ftp://example.com")};
  auto r = run(input(segs_of({{"1", "一"}, {"2", "二"}}), 1, llm::Engine{llm::Engine::Cloud{}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "terminated");
  EXPECT_EQ(r->terminal_code, "bad_server_url");
  EXPECT_FALSE(r->terminal_message);
  EXPECT_EQ(jobs.events.names(), std::vector<std::string>{"translation-progress:requesting"});
  // The batch that met the bad URL was never sent, so its unit 1 is listed as unprocessed together
  // with unit 2, and neither a ledger event nor a log entry exists for it.
  EXPECT_EQ(r->unprocessed_representative_mids, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(jobs.runlog_entries("job-1").empty());
  EXPECT_EQ(cloud.server().request_count(), 0u);
}

TEST_F(TranslateCloudTest, ATerminalCloudCodeAtBatchTwoEndsTheJobAfterThatBatch) {
  cloud.script({FakeCloud::success(R"({"1":"T:一"})"),
                FakeCloud::error(402, R"({"code":"quota_insufficient","message":"余额不足"})")});
  auto in = input(segs_of({{"1", "一"}, {"2", "二"}, {"3", "三"}}), 1, llm::Engine{llm::Engine::Cloud{}});
  // One id for three batches: the first uses it, and the second has to get one of its own.
  in.batchRequestIds = std::vector<std::string>{" rid-0 "};
  auto r = run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "terminated");
  EXPECT_EQ(r->terminal_code, "quota_insufficient");
  EXPECT_EQ(r->terminal_message, "余额不足");
  EXPECT_EQ(r->result, (std::map<std::string, std::string>{{"1", "T:一"}}));
  // Unit 2 was sent and refused, so it counts as failed in its batch; only unit 3, whose batch
  // never started, is unprocessed. The refused batch still sends its ledger and job progress, but
  // no batch result.
  EXPECT_EQ(r->unprocessed_representative_mids, std::vector<std::string>{"3"});
  EXPECT_EQ(cloud.server().request_count(), 2u);
  EXPECT_THAT(jobs.events.names(),
              ElementsAre("translation-progress:requesting", "translation-progress:parsing", "translation-batch-ledger",
                          "batch-result", "job-progress", "translation-progress:requesting",
                          "translation-progress:parsing", "translation-batch-ledger", "job-progress"));
  // The given request id travels unchanged; the events name the batch by its trimmed form.
  auto sent = cloud.server().requests();
  EXPECT_EQ(Json::parse(sent[0].body)["request_id"], " rid-0 ");
  EXPECT_EQ(jobs.events.of("translation-progress")[0]["requestId"], "rid-0");
  EXPECT_EQ(jobs.events.of("batch-result")[0]["requestId"], " rid-0 ");
  const std::string second = Json::parse(sent[1].body)["request_id"];
  EXPECT_EQ(second.size(), 36u);  // a fresh UUID for the batch without a given id
  auto entries = jobs.runlog_entries("job-1");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["payload"]["engine"]["provider"], "linvo-cloud");
  EXPECT_EQ(entries[0]["payload"]["response"]["text"]["text"], "");
  EXPECT_FALSE(entries[1]["ok"].get<bool>());
}

TEST_F(TranslateJobTest, ALocalAgentJobSendsTheWholePromptThroughOnePooledAgent) {
  const auto replies = jobs.env.root / "replies.txt";
  // Each line is a JSON string that itself holds a JSON reply, so a reply takes exactly one line.
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // agent is started.
  std::ofstream(replies) << Json(R"({"1":"T:一"})").dump() << "\n" << Json(R"({"2":"T:二"})").dump() << "\n";
  llm::Engine engine{llm::Engine::Acp{LINVO_FAKE_ACP_AGENT, {"--replies=" + replies.string()}, 10, true}};
  auto r = run(input(segs_of({{"1", "一"}, {"2", "二"}}), 1, engine));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "done");
  EXPECT_EQ(r->result, (std::map<std::string, std::string>{{"1", "T:一"}, {"2", "T:二"}}));
  auto entries = jobs.runlog_entries("job-1");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["payload"]["engine"]["provider"], "acp");
  EXPECT_EQ(entries[0]["payload"]["engine"]["model"], LINVO_FAKE_ACP_AGENT);
  // For a local agent the whole prompt is logged as user text and the system text is empty.
  EXPECT_EQ(entries[0]["payload"]["prompt"]["system"]["text"], "");
  EXPECT_THAT(entries[0]["payload"]["prompt"]["user"]["text"].get<std::string>(), HasSubstr("你是资深专利/技术翻译"));
  // The pool is shared with the job, so its idle list is read under the pool's own lock.
  std::lock_guard lk(jobs.pool->mu);
  EXPECT_EQ(jobs.pool->idle.begin()->second.size(), 1u);  // the agent went back to the pool
}

// Every engine kind gets the job's cancel flag: a peer that has stopped answering cannot hold
// the job, or its blocking-pool thread, once the job is cancelled; nor can a local agent that
// never finishes starting (it does not answer "initialize").
TEST_F(TranslateCloudTest, ACancelEndsAStalledCallOfEveryEngineKind) {
  FakeReply silent;
  silent.hang = true;
  const auto agent_log = jobs.env.root / "agent.log";
  // The agent logs each line it reads: waits until `method` has reached it.
  const auto agent_read = [&](const char* method) {
    // A sanitized agent on a loaded machine can take seconds to start: the wait ends at the
    // line, and gives up only after a minute.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The file is opened and read from the start on each pass, so it may be missing or half
    // written at first. Giving up returns false, which fails the assertion at the caller.
    while (std::chrono::steady_clock::now() < give_up) {
      std::ifstream f(agent_log);
      std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (all.find(method) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  // `in_flight` blocks until the call has reached the point where it hangs, and that differs by
  // engine: a received request for the servers, a logged line for the agent.
  struct Case {
    const char* name;
    llm::Engine engine;
    std::string src;
    std::function<bool()> in_flight;
  } cases[] = {
      {"api", testing::jobs_api_engine(), "一", [&] { return provider.server().wait_for_requests(1); }},
      {"cloud", llm::Engine{llm::Engine::Cloud{}}, "一", [&] { return cloud.server().wait_for_requests(1); }},
      {"acp", llm::Engine{llm::Engine::Acp{LINVO_FAKE_ACP_AGENT, {"--log=" + agent_log.string()}, 600, true}},
       "[[sleep:600000]]", [&] { return agent_read("session/prompt"); }},
      {"acp starting", llm::Engine{llm::Engine::Acp{LINVO_FAKE_ACP_AGENT, {"--log=" + agent_log.string(), "--init-sleep=600000"}, 600, true}},
       "一", [&] { return agent_read("initialize"); }},
  };
  provider.script({silent});
  cloud.script({silent});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both agent cases write to the same log. A leftover "initialize" line from the first would
    // end the wait of the second before its agent had started.
    std::filesystem::remove(agent_log);
    // Runs on another thread so that this one can wait for the stall and cancel. The second
    // segment is a second batch, which must not start after the cancel.
    auto pending = std::async(std::launch::async, [&] { return run(input(segs_of({{"1", c.src}, {"2", "二"}}), 1, c.engine)); });
    ASSERT_TRUE(c.in_flight());
    llm::cancel_job(*jobs.registry, "job-1");
    // Generous: the call ends as soon as the abort reaches it, far from any time-out.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "cancelled");
    EXPECT_TRUE(r->result.empty());
    EXPECT_FALSE(jobs.registry->contains("job-1"));
  }
  EXPECT_TRUE(provider.server().wait_for_abandoned(1));
  EXPECT_TRUE(cloud.server().wait_for_abandoned(1));
  // An agent stopped in the middle of a call must not serve a later job, unlike the one that
  // finished its batches normally and went back to the idle list.
  std::lock_guard lk(jobs.pool->mu);
  for (const auto& [key, idle] : jobs.pool->idle) EXPECT_TRUE(idle.empty()) << "the ended agent is not pooled";
}

}  // namespace
}  // namespace linvo::app
