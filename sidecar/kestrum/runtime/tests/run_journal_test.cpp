/*
 * Drives a run journal by calling its callbacks by hand and checks what reaches the in-memory
 * event store and the progress reporter. The journal writes its buffer at 20 events and reports
 * progress at most once in 5 seconds of a manual clock, so time moves only when a test advances
 * it. Work it starts on the loop runs when the test settles the io_context. The last test follows
 * tool results, latency and outside token usage into events and totals.
 */
#include <thread>

#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/tests/runtime_test_support.hpp"
#include "sidecar/kestrum/runtime/run_journal.hpp"

namespace kestrum::runtime {
namespace {

using testing::settle;
using testing::spawn;
namespace asio = boost::asio;

Json ai_with_calls(const std::string& id, const std::string& text, Json tool_calls = Json::array()) {
  return {{"type", "ai"}, {"id", id}, {"content", text}, {"tool_calls", tool_calls}};
}
Json tool(const std::string& call, const std::string& name, const std::string& text) {
  return {{"type", "tool"}, {"tool_call_id", call}, {"name", name}, {"content", text}};
}

class JournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<RunJournal> make(bool with_progress) {
    JournalLoop loop{io_.get_executor(), &clock_, nullptr, 5.0};
    // Each progress write adds its token total to reports_, so a test sees both how many were made
    // and what they carried.
    if (with_progress)
      loop.progress_reporter = [this](RunUsage u) -> asio::awaitable<void> {
        reports_.push_back(u.total_tokens.value_or(0));
        co_return;
      };
    return std::make_shared<RunJournal>("r1", "t1", store_, true, 20, loop);
  }
  std::vector<Json> stored() { return *store_->list_events("t1", "r1", {}, {}, 500); }
  // The message id comes from the token count, so calls with different counts give different
  // messages.
  Json used(int tokens) {
    Json m = ai_with_calls("a" + std::to_string(tokens), "x");
    m["usage_metadata"] = {{"input_tokens", tokens}, {"output_tokens", 0}, {"total_tokens", tokens}};
    return Json::array({m});
  }

  asio::io_context io_;
  ManualClock clock_;
  std::shared_ptr<MemoryRunEventStore> store_ = std::make_shared<MemoryRunEventStore>();
  std::vector<std::int64_t> reports_;
};

TEST_F(JournalTest, AFullBufferIsWrittenFromTheLoopOnly) {
  auto j = make(false);
  for (int i = 0; i < 19; ++i) j->on_llm_error("e" + std::to_string(i));
  EXPECT_TRUE(stored().empty());
  j->on_llm_error("e19");  // the twentieth goes out with the first nineteen
  EXPECT_EQ(stored().size(), 20u);
  j->on_llm_error("e20");  // the twenty-first waits
  EXPECT_EQ(stored().size(), 20u);
  // These 25 events are more than the limit of 20, yet they just join "e20" in the buffer, because
  // writing is left to the loop's thread.
  std::thread other([&] {
    for (int i = 0; i < 25; ++i) j->on_llm_error("w");  // a worker thread never writes
  });
  other.join();
  EXPECT_EQ(stored().size(), 20u);
  auto f = spawn(io_, j->flush());
  ASSERT_TRUE(f->has_value() && (**f).ok());
  // 20 stored earlier, "e20" and the 25 from the other thread make 46.
  EXPECT_EQ(stored().size(), 46u);
  EXPECT_EQ(stored().back()["seq"], 46);
}

TEST_F(JournalTest, ProgressIsThrottledAndEndsWithOneTrailingWrite) {
  auto j = make(true);
  j->on_llm_end("c1", {}, used(10));
  settle(io_);
  EXPECT_EQ(reports_, (std::vector<std::int64_t>{10}));
  clock_.advance(1);
  j->on_llm_end("c2", {}, used(20));  // within the interval: one delayed write
  j->on_llm_end("c3", {}, used(30));
  settle(io_);
  EXPECT_EQ(reports_.size(), 1u);
  // With the second that has already passed this reaches the 5-second interval. The single delayed
  // write carries the total at that moment, 10 + 20 + 30 = 60.
  clock_.advance(4);
  settle(io_);
  EXPECT_EQ(reports_, (std::vector<std::int64_t>{10, 60}));
  clock_.advance(1);
  j->on_llm_end("c4", {}, used(5));  // delayed again, then cancelled by the final flush
  settle(io_);
  auto f = spawn(io_, j->flush());
  ASSERT_TRUE(f->has_value() && (**f).ok());
  // The flush drops the waiting report, so the count stays at two, while the completion data still
  // includes the last 5 tokens.
  EXPECT_EQ(reports_.size(), 2u);
  EXPECT_EQ(j->get_completion_data().total_tokens, 65);
}

TEST_F(JournalTest, ToolResultsClarificationsLatencyAndExternalUsage) {
  auto j = make(false);
  j->on_chat_model_start("c1", {}, Json::array());
  clock_.advance(0.25);
  j->on_llm_end("c1", {},
                Json::array({ai_with_calls("a1", "", Json::array({{{"id", "call-q"}, {"name", "ask_clarification"}},
                                                       {{"id", "call-ls"}, {"name", "ls"}}}))}));
  // This stores the "ls" result, which is why its replay in on_chain_end below adds no second
  // event.
  j->on_tool_end({{"update", {{"messages", Json::array({tool("call-ls", "ls", "a.txt")})}}}});
  j->on_tool_end(Json("not a message"));
  // The answer to the question and a replayed result: only the answer is new.
  j->on_chain_end({{"messages", Json::array({tool("call-ls", "ls", "a.txt"), tool("call-q", "ask_clarification", "yes"),
                                             tool("call-other", "ask_clarification", "never asked")})}},
                  false);
  // The first record's total of 0 is replaced by 3 + 4 = 7. The second repeats source run "s1" and
  // is skipped, and the third has no tokens to add.
  j->record_external_llm_usage_records(Json::array({{{"source_run_id", "s1"}, {"caller", "subagent:x"}, {"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", 0}},
                                                    {{"source_run_id", "s1"}, {"caller", "subagent:x"}, {"total_tokens", 100}},
                                                    {{"source_run_id", "s2"}, {"total_tokens", 0}}}));
  // The result for "call-other" is left out because the model never made a call with that id.
  const auto events = stored();  // "run.end" is written at once
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["metadata"]["latency_ms"], 250);
  EXPECT_EQ(events[1]["content"]["tool_call_id"], "call-ls");
  EXPECT_EQ(events[2]["content"]["tool_call_id"], "call-q");
  EXPECT_EQ(events[3]["event_type"], "run.end");
  const auto usage = j->get_completion_data();
  EXPECT_EQ(usage.subagent_tokens, 7);
  // Outside records add tokens but no calls, and the reply "a1" carried no usage. As no record
  // names a model, the 7 tokens go under "unknown".
  EXPECT_EQ(usage.llm_call_count, 0);
  EXPECT_EQ(usage.token_usage_by_model["unknown"]["total_tokens"], 7);
}

}  // namespace
}  // namespace kestrum::runtime
