// The local agent engine against a scripted fake agent on its standard streams: start and
// initialisation, request ids, chunks, permission answers, failures, the pool and its leases,
// the retries of a pooled call, time-outs, warm-ups and process lifetimes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/acp/agent.hpp"
#include "desktop/src/acp/line_reader.hpp"
#include "desktop/src/acp/pool.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/test_support.hpp"
#include "platform/http_client.hpp"
#include "platform/tests/proc_status.hpp"

namespace linvo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using linvo::testing::process_gone_soon;
using linvo::testing::process_running;
using linvo::testing::zombie_children;

// ---- the line reader ------------------------------------------------------------------------

// A source that hands out the given pieces one read at a time (cut to the reader's size), then
// the end of the stream; a piece "<timeout>" reports a time-out once.
acp::LineReader::Source pieces_source(std::vector<std::string> pieces) {
  struct State {
    std::vector<std::string> list;
    std::size_t i = 0;
    std::size_t at = 0;  // within list[i]
  };
  // The position lives behind a shared pointer, so copies of the returned source advance through
  // the same pieces instead of each starting over.
  auto state = std::make_shared<State>(State{std::move(pieces)});
  return [state](char* buf, std::size_t size, const platform::Deadline&) -> platform::ReadOutcome {
    auto& s = *state;
    // Once the pieces are used up, each further read reports the end of the stream again.
    if (s.i == s.list.size()) return {platform::IoStatus::eof, 0, {}};
    const std::string& piece = s.list[s.i];
    // The marker is consumed before the time-out is reported, so the next read goes on with the
    // following piece.
    if (piece == "<timeout>") {
      ++s.i;
      return {platform::IoStatus::timed_out, 0, {}};
    }
    // A piece larger than the reader's buffer is handed out in parts: 100 bytes into a buffer of
    // 64 give 64, then 36, and only then does the index move on.
    std::size_t n = std::min(size, piece.size() - s.at);
    std::copy_n(piece.data() + s.at, n, buf);
    s.at += n;
    if (s.at == piece.size()) {
      ++s.i;
      s.at = 0;
    }
    return {platform::IoStatus::ok, n, {}};
  };
}

// Collects lines until the first result that is not a line. `end` then receives "eof" or that
// result's error text, so a failure in the middle keeps the lines read before it.
std::vector<std::string> all_lines(acp::LineReader& r, std::string* end = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto n = r.next(std::nullopt);
    if (n.status == acp::LineReader::Status::line) {
      out.emplace_back(n.line);
      continue;
    }
    if (end) *end = n.status == acp::LineReader::Status::eof ? "eof" : n.error;
    return out;
  }
}

TEST(AcpLineReader, SplitsLinesAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // An empty stream has no lines at all, while two line feeds alone make two empty ones. A last
  // line without its line feed still counts, and a carriage return before the line feed is
  // dropped.
  const Case cases[] = {
      {"two lines", {"a\nb\n"}, {"a", "b"}},
      {"crlf and a last line without a line feed", {"a\r\nb"}, {"a", "b"}},
      {"empty stream", {}, {}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"a line cut across reads", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"a line feed alone in a read", {"x", "\n", "y\n"}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acp::LineReader r(pieces_source(c.pieces));
    std::string end;
    EXPECT_EQ(all_lines(r, &end), c.lines);
    EXPECT_EQ(end, "eof");
  }
}

TEST(AcpLineReader, ALineLongerThanManyBuffersArrivesWhole) {
  // The line has 3145745 bytes and is cut after 100000 of them, with a short line on either side.
  // The neighbours show that the long line neither swallows nor loses bytes at its ends.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  acp::LineReader r(pieces_source({"head\n" + big.substr(0, 100000), big.substr(100000) + "\ntail\n"}));
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{"head", big, "tail"}));
}

TEST(AcpLineReader, ATimeOutKeepsWhatWasRead) {
  // The time-out falls in the middle of a line. The reader must keep "par" and join it with "tial"
  // on the next call, or a slow agent would have its messages cut.
  acp::LineReader r(pieces_source({"par", "<timeout>", "tial\n"}));
  EXPECT_EQ(r.next(std::nullopt).status, acp::LineReader::Status::timed_out);
  auto n = r.next(std::nullopt);
  ASSERT_EQ(n.status, acp::LineReader::Status::line);
  EXPECT_EQ(n.line, "partial");
}

TEST(AcpLineReader, ALineThatIsNotUtf8Fails) {
  // The byte 0xff cannot occur in UTF-8. The good line before it is still delivered, and reading
  // ends with the error, so "after" is not collected.
  acp::LineReader r(pieces_source({"ok\n\xff\xfe\nafter\n"}));
  std::string end;
  EXPECT_EQ(all_lines(r, &end), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(end, "stream did not contain valid UTF-8");
}

// ---- wire rules without a process ------------------------------------------------------------

TEST(AcpPermission, OnlyARejectingOptionIsEverChosen) {
  struct Case {
    const char* options;  // "/params/options", or "-" for none
    const char* outcome;
  };
  // The order of the list decides between rejecting options, so reject_always wins when it stands
  // first. A first rejecting option whose id is not text cancels the request even though a usable
  // one follows. The kind "reject" counts too, but upper case does not, and options that are not
  // an array are treated like none.
  const Case cases[] = {
      {R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"a2","kind":"allow_always"},{"optionId":"r1","kind":"reject_once"}])",
       R"({"optionId":"r1","outcome":"selected"})"},
      {R"([{"optionId":"r2","kind":"reject_always"},{"optionId":"r1","kind":"reject_once"}])",
       R"({"optionId":"r2","outcome":"selected"})"},
      {R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"a2","kind":"allow_always"}])", R"({"outcome":"cancelled"})"},
      {R"([{"optionId":7,"kind":"reject_once"},{"optionId":"r2","kind":"reject_always"}])", R"({"outcome":"cancelled"})"},
      {R"([{"optionId":"x","kind":"reject"},{"optionId":"y","kind":"rejec"}])", R"({"optionId":"x","outcome":"selected"})"},
      {R"([{"optionId":"x","kind":"REJECT_ONCE"}])", R"({"outcome":"cancelled"})"},
      {"[]", R"({"outcome":"cancelled"})"},
      {R"({"optionId":"r1","kind":"reject_once"})", R"({"outcome":"cancelled"})"},
      {"-", R"({"outcome":"cancelled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    shell::Json req = {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "session/request_permission"}, {"params", shell::Json::object()}};
    // The "-" case leaves the member out altogether, which differs on the wire from an empty list.
    if (std::string(c.options) != "-") req["params"]["options"] = shell::Json::parse(c.options);
    // Comparing the serialised text also pins the member order and the absence of further members.
    EXPECT_EQ(base::to_json_text(acp::acp_permission_outcome(req)), c.outcome);
  }
}

TEST(AcpPool, KeyJoinsCommandAndArgumentsWithU0001) {
  struct Case {
    acp::AcpLaunch launch;
    std::string key;
  };
  // The time-out is no part of the key, so launches that differ only there share agents. No
  // arguments and one empty argument give the same key. The literals are split because a hex
  // escape takes in all hex digits after it: "\x01B" would be one character.
  const Case cases[] = {
      {{"A", {"B", "C"}, std::nullopt}, "A\x01" "B\x01" "C"},
      {{"A", {}, std::nullopt}, "A\x01"},
      {{"A", {""}, 5}, "A\x01"},
      {{"A", {"", ""}, std::nullopt}, "A\x01\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(acp::acp_pool_key(c.launch), c.key);
  }
}

TEST(AcpDeadlineRule, AbsentAndZeroAllow300SecondsAndHugeNeverFires) {
  for (std::optional<std::uint64_t> t : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    auto d = acp::AcpDeadline::for_launch(acp::AcpLaunch{"x", {}, t});
    ASSERT_TRUE(d.at.has_value());
    // The tolerance of 5 seconds covers the time between making the deadline and reading the clock
    // here.
    EXPECT_NEAR(std::chrono::duration<double>(*d.at - std::chrono::steady_clock::now()).count(), 300.0, 5.0);
  }
  // So many seconds lie beyond what the clock can represent, and the result is an empty deadline
  // instead of an overflowed one in the past.
  EXPECT_FALSE(acp::AcpDeadline::for_launch(acp::AcpLaunch{"x", {}, UINT64_MAX}).at.has_value());
}

// ---- against the fake agent -----------------------------------------------------------------

class FakeAgent : public ::testing::Test {
 protected:
  // The pool goes first because its idle agents are child processes of the test. After that no
  // zombie may be left, which shows that each ended agent was also waited for.
  void TearDown() override {
    pool.reset();
    EXPECT_TRUE(zombie_children().empty());
  }

  // All agents of one test append to one log, so the helpers below see the messages of several
  // processes together. Extra arguments change the pool key and so lead to separate agents.
  acp::AcpLaunch launch(std::vector<std::string> extra = {}, std::optional<std::uint64_t> timeout = 10) const {
    acp::AcpLaunch s{LINVO_FAKE_ACP_AGENT, {"--log=" + log_path()}, timeout};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    return s;
  }
  std::string log_path() const { return (tmp.path() / "agent.log").string(); }

  // Every message the agents read, with the pid that read it. An agent killed while it wrote
  // can leave a cut last line; that line is not a message.
  std::vector<shell::Json> received() const {
    std::vector<shell::Json> out;
    std::ifstream f(log_path());
    for (std::string line; std::getline(f, line);) {
      // Parsing without exceptions turns a broken line into a discarded value, which is not an
      // object and is skipped. Log entries without "in", such as the one naming a grandchild, are
      // left out as well.
      shell::Json v = shell::Json::parse(line, nullptr, false);
      if (v.is_object() && v.contains("in")) out.push_back(v);
    }
    return out;
  }
  std::vector<shell::Json> received(const std::string& method) const {
    std::vector<shell::Json> out;
    for (auto& v : received())
      if (v["in"].value("method", "") == method) out.push_back(v);
    return out;
  }
  // The processes that were initialised, in start order.
  std::vector<pid_t> started() const {
    // An agent counts from the moment it read "initialize" and stays in the list after it has
    // ended. Tests therefore compare the length with the number of starts, not with the number of
    // running agents.
    std::vector<pid_t> out;
    for (auto& v : received("initialize")) out.push_back(v["pid"].get<pid_t>());
    return out;
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (auto& v : received("session/prompt")) out.push_back(v["in"]["params"]["prompt"][0]["text"]);
    return out;
  }
  // Counts the agents lying in the pool for this launch; those out on a lease are not among them.
  // It takes the pool's lock, so a caller must not hold that lock already.
  std::size_t idle(const acp::AcpLaunch& s) {
    std::lock_guard lk(pool->mu);
    auto it = pool->idle.find(acp::acp_pool_key(s));
    return it == pool->idle.end() ? 0 : it->second.size();
  }

  // Declared before the pool and so destroyed after it: the directory with the log outlives the
  // agents the pool still holds.
  testing::TempDir tmp{"acp"};
  std::shared_ptr<acp::AcpPool> pool = std::make_shared<acp::AcpPool>();
};

TEST_F(FakeAgent, RequestIdsGoOnAcrossCheckouts) {
  auto s = launch();
  {
    // The lease ends with this block and gives its agent back, which the idle count after the
    // block relies on.
    auto lease = acp::acp_pool_checkout(pool, s);
    ASSERT_TRUE(lease.ok()) << lease.error();
    std::optional<std::string> slot;
    auto r = acp::acp_call(s, *lease, slot, true, "first", "follow");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->text, "echo:first");
    EXPECT_EQ(r->thinking, "thinking");
    EXPECT_EQ(r->meta, llm::MetaJson{});
  }
  EXPECT_EQ(idle(s), 1u);
  {
    auto lease = acp::acp_pool_checkout(pool, s);
    ASSERT_TRUE(lease.ok()) << lease.error();
    std::optional<std::string> slot;  // a new job: a new session on the same process
    ASSERT_TRUE(acp::acp_call(s, *lease, slot, true, "again", "x").ok());
  }
  // The second checkout sends no "initialize", since the process already had one. Its session and
  // prompt continue with ids 4 and 5, so an id is not used twice on one process.
  std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"initialize", 1}, {"session/new", 2}, {"session/prompt", 3}, {"session/new", 4}, {"session/prompt", 5}};
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (auto& v : received()) got.emplace_back(v["in"]["method"], v["in"]["id"]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(started().size(), 1u);
  auto init = received("initialize").at(0)["in"];
  EXPECT_EQ(init["params"], shell::Json::parse(R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}},"protocolVersion":1})"));
  auto sn = received("session/new").at(0)["in"]["params"];
  EXPECT_EQ(sn["mcpServers"], shell::Json::array());
  EXPECT_EQ(sn["cwd"], std::filesystem::current_path().string());
}

TEST_F(FakeAgent, APromptTravelsAsOneTextBlockOnOneLine) {
  // Messages are separated by line feeds, so those inside the prompt must travel escaped. Quotes,
  // tabs, backslashes, non-ASCII text and the CRLF have to come back byte for byte.
  const std::string text = "line one\nline \"two\"\t\\ 权利要求 ✓\r\nend";
  auto r = acp::acp_call_once(launch(), text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "echo:" + text);
  auto p = received("session/prompt");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["in"]["params"]["prompt"], shell::Json::array({{{"type", "text"}, {"text", text}}}));
}

TEST_F(FakeAgent, BannerLinesAndDecoysAreSkipped) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    std::string want;
  };
  // Text in double brackets steers the fake agent from within the prompt and is echoed like any
  // other. Whatever else the agent writes, the result must hold just the echo and its own thinking
  // text.
  const Case cases[] = {
      {{"--banner"}, "hello", "echo:hello"},
      {{}, "[[decoys]]", "echo:[[decoys]]"},
      {{}, "[[other-session]]", "echo:[[other-session]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = acp::acp_call_once(launch(c.args), c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->text, c.want);
    EXPECT_EQ(r->thinking, "thinking");
  }
}

TEST_F(FakeAgent, PermissionRequestsGetTheRejection) {
  struct Case {
    std::string kinds;
    std::string outcome;
  };
  // The agent returns the permission result it was sent as its answer text, so the call's own text
  // shows what went over the wire.
  const Case cases[] = {
      {"allow_once,allow_always,reject_once", R"({"outcome":{"optionId":"opt-reject_once","outcome":"selected"}})"},
      {"allow_once,allow_always", R"({"outcome":{"outcome":"cancelled"}})"},
      {"none", R"({"outcome":{"outcome":"cancelled"}})"},
      {"#reject_once", R"({"outcome":{"outcome":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    auto r = acp::acp_call_once(launch(), "[[permission:" + c.kinds + "]]");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->text, c.outcome);
  }
  // The answer keeps the request's id and carries no method.
  for (auto& v : received()) {
    // A message without a method is an answer to the agent. The fake agent numbers its permission
    // request 900, well apart from the low ids that the calls here use.
    if (!v["in"].contains("method")) {
      EXPECT_EQ(v["in"]["id"], 900);
      EXPECT_EQ(v["in"]["jsonrpc"], "2.0");
    }
  }
}

TEST_F(FakeAgent, OneShotFailuresAreTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    std::string error;
  };
  // The first four fail on the prompt; the last two fail earlier, while the session or the process
  // is set up, so their prompt text does not matter. An error from the agent is passed on as its
  // JSON text, even when it is null.
  const Case cases[] = {
      {{}, "[[error]]", R"(acp error: {"code":-32603,"message":"boom"})"},
      {{}, "[[error-null]]", "acp error: null"},
      {{}, "[[exit]]", "agent stdout closed before response"},
      {{}, "[[invalid-utf8]]", "stream did not contain valid UTF-8"},
      {{"--no-session-id"}, "x", "no sessionId"},
      {{"--init-error"}, "x", R"(acp error: {"code":-32000,"message":"auth required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = acp::acp_call_once(launch(c.args), c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // A one-shot call owns its process, which must have ended by the time the call returns, also on
  // failure. No waiting is allowed for here.
  for (pid_t pid : started()) EXPECT_FALSE(process_running(pid));
}

TEST_F(FakeAgent, CommandsThatCannotStartFailWithTheSpawnText) {
  struct Case {
    std::string command;
    std::string error;
  };
  // A bare name is looked up on PATH and an absolute path is taken as it is. A relative path with
  // a slash is refused before any lookup, so the working directory cannot decide which program
  // runs.
  const Case cases[] = {
      {"no-such-agent-linvo", "spawn no-such-agent-linvo: No such file or directory"},
      {"/nonexistent/agent", "spawn /nonexistent/agent: No such file or directory"},
      {"./fake_acp_agent", "spawn ./fake_acp_agent: not an absolute path nor a program name found on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    acp::AcpLaunch s{c.command, {}, 5};
    auto once = acp::acp_call_once(s, "x");
    ASSERT_FALSE(once.ok());
    EXPECT_EQ(once.error(), c.error);
    auto lease = acp::acp_pool_checkout(pool, s);
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error(), c.error);
    // A failed start must leave nothing in the pool that a later checkout could pick up.
    EXPECT_EQ(idle(s), 0u);
  }
}

TEST_F(FakeAgent, AnAgentSlowToInitialiseTimesOut) {
  auto started_at = std::chrono::steady_clock::now();
  // The agent sleeps 5 seconds against a time-out of 1. Returning within 4 seconds shows that the
  // deadline ended the wait and not the agent's late answer.
  auto lease = acp::acp_pool_checkout(pool, launch({"--init-sleep=5000"}, 1));
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), "本地 agent 初始化超时");
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(4));
  for (pid_t pid : started()) EXPECT_FALSE(process_running(pid));
}

TEST_F(FakeAgent, SharingKeepsOneSessionAcrossBatches) {
  for (bool share : {true, false}) {
    SCOPED_TRACE(share);
    // Both rounds write to the same log, so it is removed first; otherwise the second round would
    // count the messages of the first.
    std::filesystem::remove(log_path());
    auto s = launch();
    auto lease = acp::acp_pool_checkout(pool, s);
    ASSERT_TRUE(lease.ok()) << lease.error();
    std::optional<std::string> slot;
    for (int batch = 0; batch < 3; ++batch) {
      auto r = acp::acp_call(s, *lease, slot, share, "FIRST", "FOLLOW");
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(slot.has_value());  // kept even without sharing
    }
    EXPECT_EQ(received("session/new").size(), share ? 1u : 3u);
    // A shared session already holds the first prompt, so later batches send the short follow-up.
    // Without sharing each batch opens a new session that knows nothing and needs the full first
    // prompt again.
    const std::vector<std::string> want =
        share ? std::vector<std::string>{"FIRST", "FOLLOW", "FOLLOW"} : std::vector<std::string>{"FIRST", "FIRST", "FIRST"};
    EXPECT_EQ(prompts(), want);
    std::set<pid_t> pids;
    for (auto& v : received()) pids.insert(v["pid"].get<pid_t>());
    EXPECT_EQ(pids.size(), 1u);
  }
}

TEST_F(FakeAgent, AnAgentThatExitsIsReplacedWithANewSession) {
  auto s = launch();
  auto lease = acp::acp_pool_checkout(pool, s);
  ASSERT_TRUE(lease.ok()) << lease.error();
  std::optional<std::string> slot;
  ASSERT_TRUE(acp::acp_call(s, *lease, slot, true, "FIRST", "FOLLOW").ok());
  // Copied now, because the next call replaces the session id in the slot.
  const std::string first_session = *slot;
  const pid_t first_pid = lease->agent()->agent->process().pid();

  const std::string marker = (tmp.path() / "exited").string();
  // With a session in the slot the follow-up prompt is tried first, and the agent exits on it. The
  // session dies with its process, so the retry must open a new one and send the full first prompt
  // instead of the follow-up.
  auto r = acp::acp_call(s, *lease, slot, true, "FIRST AGAIN", "[[exit-once:" + marker + "]]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "echo:FIRST AGAIN");
  ASSERT_TRUE(slot.has_value());
  EXPECT_NE(*slot, first_session);
  ASSERT_EQ(started().size(), 2u);
  EXPECT_EQ(started()[0], first_pid);
  EXPECT_NE(started()[1], first_pid);
  EXPECT_FALSE(process_running(first_pid));
  EXPECT_EQ(prompts(), (std::vector<std::string>{"FIRST", "[[exit-once:" + marker + "]]", "FIRST AGAIN"}));
  // The replacement counts its own ids from 1.
  auto news = received("session/new");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[1]["in"]["id"], 2);
}

TEST_F(FakeAgent, ThreeFailedAttemptsEndTheCallWithTheLastFailure) {
  auto s = launch();
  auto lease = acp::acp_pool_checkout(pool, s);
  ASSERT_TRUE(lease.ok()) << lease.error();
  std::optional<std::string> slot;
  // Each replacement gets the same failing prompt, so no attempt can succeed. The slot must stay
  // empty afterwards, or the next batch would continue a session that belongs to an ended process.
  auto r = acp::acp_call(s, *lease, slot, true, "[[error-null]]", "unused");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "acp error: null");
  EXPECT_FALSE(slot.has_value());
  // The first agent and one replacement per failed attempt; the last one stays in the lease.
  auto pids = started();
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()).size(), 4u);
  ASSERT_TRUE(lease->agent());
  EXPECT_EQ(lease->agent()->agent->process().pid(), pids.back());
  // The loop leaves out the last process, which the lease still holds. With four starts it checks
  // the first three.
  for (std::size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_FALSE(process_running(pids[i]));
  lease->release();
  // The call failed, but the replacement it left behind is unused and goes back to the pool.
  EXPECT_EQ(idle(s), 1u);
}

TEST_F(FakeAgent, ATimedOutAgentIsBrokenAndNeverReturnsToThePool) {
  auto s = launch({}, 1);
  auto lease = acp::acp_pool_checkout(pool, s);
  ASSERT_TRUE(lease.ok()) << lease.error();
  // This extra reference keeps the agent object alive after the lease drops it, so that its broken
  // flag can still be read and its address compared.
  std::shared_ptr<acp::AcpPooledAgent> first = lease->agent();
  const pid_t first_pid = first->agent->process().pid();
  std::optional<std::string> slot;

  auto started_at = std::chrono::steady_clock::now();
  auto r = acp::acp_call(s, *lease, slot, true, "[[sleep:3000]]slow", "unused");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "本地 agent 响应超时");
  // Three attempts of one second each would take longer than this limit, so staying below it shows
  // that a time-out is not retried as other failures are.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::milliseconds(2500));  // no retry
  EXPECT_TRUE(first->broken.load());
  // The lease stays empty until the next call, which starts a new process and a new session in it.
  EXPECT_EQ(lease->agent(), nullptr);
  EXPECT_FALSE(slot.has_value());

  // The next batch of the job runs on a new process: the slow agent's late answer never counts.
  auto next = acp::acp_call(s, *lease, slot, true, "next", "unused");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->text, "echo:next");
  ASSERT_EQ(started().size(), 2u);
  EXPECT_NE(started()[1], first_pid);

  lease->release();
  EXPECT_EQ(idle(s), 1u);
  auto again = acp::acp_pool_checkout(pool, s);
  ASSERT_TRUE(again.ok());
  // The old object is still referenced here, so a new agent cannot happen to lie at the same
  // address and the pointer comparison means something.
  EXPECT_NE(again->agent(), first);
  EXPECT_EQ(again->agent()->agent->process().pid(), started()[1]);
  // Drops the last reference to the old agent; by then its process must have ended.
  first.reset();
  EXPECT_FALSE(process_running(first_pid));
}

TEST_F(FakeAgent, AHugeLineArrivesWhole) {
  auto r = acp::acp_call_once(launch(), "[[huge:3000000]]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text.size(), 3000000u);
  // The length alone would not show a part that was repeated or overwritten, so the content is
  // checked to be nothing but "x".
  EXPECT_EQ(r->text.find_first_not_of('x'), std::string::npos);
}

TEST_F(FakeAgent, DiscardingAnAgentKillsWhatItStarted) {
  {
    // The lease ends at once and the agent goes idle, so both the agent and its child belong to
    // the pool when it is destroyed.
    auto lease = acp::acp_pool_checkout(pool, launch({"--spawn-child"}));
    ASSERT_TRUE(lease.ok()) << lease.error();
  }
  pid_t grandchild = 0;
  std::ifstream f(log_path());
  for (std::string line; std::getline(f, line);)
    if (auto v = shell::Json::parse(line); v.contains("grandchild")) grandchild = v["grandchild"];
  ASSERT_GT(grandchild, 0);
  // The child must be alive before the pool goes, or its absence afterwards would prove nothing.
  EXPECT_TRUE(process_running(grandchild));
  const pid_t agent = started().at(0);
  pool.reset();  // the program's end: the pool goes with its idle agents
  EXPECT_FALSE(process_running(agent));
  // The agent is the test's own child and is gone when the pool is. The grandchild is reaped by
  // another process once its parent has ended, so it is given a short while.
  EXPECT_TRUE(process_gone_soon(grandchild));
}

TEST_F(FakeAgent, ThePoolIsBoundedPerLaunchAndInAllAndIdleAgentsExpire) {
  // Sums over all launches, unlike idle(), which looks at one key. It takes the pool's lock too.
  auto total_idle = [&] {
    std::lock_guard lk(pool->mu);
    std::size_t n = 0;
    for (auto& [key, stack] : pool->idle) n += stack.size();
    return n;
  };
  // 40 warm-ups of 40 launches: only the most recently returned stay, the rest end.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(acp::acp_warmup(pool, launch({"--tag=" + std::to_string(i)})).ok());
  EXPECT_EQ(total_idle(), pool->max_idle_total);
  EXPECT_EQ(idle(launch({"--tag=0"})), 0u);
  EXPECT_EQ(idle(launch({"--tag=39"})), 1u);
  std::size_t running = 0;
  for (pid_t p : started()) running += process_running(p) ? 1 : 0;
  // The log lists all 40 agents, so this count shows that the agents pushed out of the pool were
  // ended and not merely forgotten.
  EXPECT_EQ(running, pool->max_idle_total);

  // Eight jobs of one launch give their agents back: six of them stay.
  const auto same = launch({"--tag=same"});
  {
    // The leases are held together, which forces eight separate agents. Giving each back before
    // the next checkout would hand out the same one again and again.
    std::vector<acp::AcpLease> leases;
    for (int i = 0; i < 8; ++i) {
      auto l = acp::acp_pool_checkout(pool, same);
      ASSERT_TRUE(l.ok()) << l.error();
      leases.push_back(std::move(*l));
    }
  }
  EXPECT_EQ(idle(same), pool->max_idle_per_key);
  // The total does not grow: the agents given back took the places of older ones from the
  // warm-ups.
  EXPECT_EQ(total_idle(), pool->max_idle_total);

  // Past the expiry an idle agent is ended at the next checkout, which starts a fresh one.
  pool->idle_expiry = std::chrono::steady_clock::duration::zero();
  const std::size_t before = started().size();
  auto fresh = acp::acp_pool_checkout(pool, same);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(started().size(), before + 1);
  // The checkout clears out expired agents of all launches, not just those of its own key, and the
  // fresh agent is out on the lease.
  EXPECT_EQ(total_idle(), 0u);
}

TEST_F(FakeAgent, AnIdleAgentThatEndedIsNotHandedOut) {
  auto s = launch();
  pid_t first = 0;
  {
    auto lease = acp::acp_pool_checkout(pool, s);
    ASSERT_TRUE(lease.ok()) << lease.error();
    first = lease->agent()->agent->process().pid();
  }
  ::kill(first, SIGKILL);
  // A killed child stays a zombie until its parent waits for it. The pool has not looked at it
  // yet, so the zombie state counts as ended here.
  ASSERT_TRUE(process_gone_soon(first) || linvo::testing::proc_stat(first).state == 'Z');
  auto lease = acp::acp_pool_checkout(pool, s);
  ASSERT_TRUE(lease.ok()) << lease.error();
  EXPECT_NE(lease->agent()->agent->process().pid(), first);
  EXPECT_FALSE(linvo::testing::proc_stat(first).exists);  // reaped
}

// Counts the checkouts the pool reports waiting for a warm-up (the hook runs under the pool's
// lock, so it takes only its own); next() waits for one after those already seen.
struct WarmUpWaits {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int seen = 0;
  bool next() {
    // The count is kept, so a wait reported before this call is not lost. Taking over the whole
    // count means that several reports at once satisfy one call. The limit of a minute turns a
    // missing report into a failed test instead of a hang.
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::minutes(1), [&] { return count > seen; })) return false;
    seen = count;
    return true;
  }
  static std::shared_ptr<WarmUpWaits> on(acp::AcpPool& pool) {
    auto waits = std::make_shared<WarmUpWaits>();
    // The hook shares ownership of the counter, so the counter lives as long as the pool may still
    // call it.
    pool.TEST_on_wait_for_warm_up = [waits] {
      std::lock_guard lk(waits->mu);
      ++waits->count;
      waits->cv.notify_all();
    };
    return waits;
  }
};

// A second warm-up while the first one's agent still initialises starts nothing; a job that
// checks out meanwhile takes the agent being started when it is ready; a checkout waiting so is
// cut short by its abort. Each agent here answers "initialize" only once the test lets it, and
// the pool says when a checkout waits, so every step happens while the warm-up is under way.
TEST_F(FakeAgent, ACheckoutDuringAWarmUpTakesTheAgentBeingStarted) {
  const auto warming = [&](const acp::AcpLaunch& s) {
    std::lock_guard lk(pool->mu);
    return pool->warming.contains(acp::acp_pool_key(s));
  };
  const auto until_warming = [&](const acp::AcpLaunch& s) {
    // Polls up to 2000 times at 5 milliseconds, about 10 seconds, and then looks once more for the
    // result.
    for (int i = 0; i < 2000 && !warming(s); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return warming(s);
  };
  auto waits = WarmUpWaits::on(*pool);
  // The agent waits for this file to appear, so creating it is the signal to answer "initialize".
  const auto let_initialize = [&](const std::string& gate) { std::ofstream(tmp.path() / gate) << "go"; };
  const auto held = [&](const std::string& gate, const std::string& tag) {
    // The time-out is long because the agent is held back on purpose; a short one could end the
    // warm-up before the test has taken its steps.
    return launch({"--init-hold=" + (tmp.path() / gate).string(), "--tag=" + tag}, 60);
  };

  const auto twice = held("twice.go", "twice");
  // The results start as errors, so a thread that did not assign one cannot pass for a success.
  base::Result<void> first = base::Error{"not run"};
  base::Result<void> second = base::Error{"not run"};
  std::thread a([&] { first = acp::acp_warmup(pool, twice); });
  // The first warm-up must be registered with the pool before the second begins, or it would not
  // be certain which of them starts the agent and which waits.
  ASSERT_TRUE(until_warming(twice));
  std::thread b([&] { second = acp::acp_warmup(pool, twice); });
  EXPECT_TRUE(waits->next());  // the agent is let go whatever, so that the threads end
  let_initialize("twice.go");
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  // Both warm-ups succeeded with one process, so the second waited for the first one's agent
  // instead of starting another.
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(idle(twice), 1u);

  const auto s = held("job.go", "job");
  base::Result<void> warmed = base::Error{"not run"};
  std::thread w([&] { warmed = acp::acp_warmup(pool, s); });
  ASSERT_TRUE(until_warming(s));
  {
    platform::AbortSignal cancelled;
    std::thread cancel([&] {
      EXPECT_TRUE(waits->next());
      cancelled.abort();
    });
    // The gate file does not exist yet, so the agent cannot become ready and the abort is what
    // ends this checkout. The warm-up itself goes on, and the next checkout still waits for it.
    auto stopped = acp::acp_pool_checkout(pool, s, &cancelled);
    cancel.join();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "request aborted");
  }
  base::Result<acp::AcpLease> lease = base::Error{"not run"};
  std::thread job([&] { lease = acp::acp_pool_checkout(pool, s); });
  EXPECT_TRUE(waits->next());  // the agent is let go whatever, so that the threads end
  let_initialize("job.go");
  job.join();
  w.join();
  ASSERT_TRUE(warmed.ok()) << warmed.error();
  ASSERT_TRUE(lease.ok()) << lease.error();
  // One process is from the first half of the test and one from this warm-up. A third would mean
  // that the job had started its own agent instead of taking the one under way.
  ASSERT_EQ(started().size(), 2u);
  EXPECT_EQ(lease->agent()->agent->process().pid(), started()[1]);
  EXPECT_FALSE(warming(s));
  // The agent went from the warm-up to the waiting job and is on its lease, so none is idle.
  EXPECT_EQ(idle(s), 0u);
}

// A warm-up that fails wakes the checkout waiting for it, which then starts an agent of its own.
TEST_F(FakeAgent, ACheckoutWaitingForAFailedWarmUpStartsItsOwn) {
  // The warm-up's agent answers "initialize" (with an error) only once the checkout waits for it.
  const auto gate = tmp.path() / "failing.go";
  // The two flags work in turn: the agent first waits for the gate file and then answers with an
  // error. The file stays in place, so the agent that the checkout starts later is not held back.
  const auto s = launch({"--init-hold=" + gate.string(), "--init-error"}, 60);
  auto waits = WarmUpWaits::on(*pool);
  base::Result<void> warmed = base::Error{"not run"};
  std::thread first([&] { warmed = acp::acp_warmup(pool, s); });
  const auto warming = [&] {
    std::lock_guard lk(pool->mu);
    return pool->warming.contains(acp::acp_pool_key(s));
  };
  for (int i = 0; i < 2000 && !warming(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(warming());
  base::Result<acp::AcpLease> lease = base::Error{"not run"};
  std::thread job([&] { lease = acp::acp_pool_checkout(pool, s); });
  EXPECT_TRUE(waits->next());  // the agent is let go whatever, so that the threads end
  std::ofstream(gate) << "go";
  job.join();
  first.join();
  ASSERT_FALSE(warmed.ok());
  // The checkout uses the same launch and so fails as well. The second started process is what
  // shows that it tried for itself and did not just take over the warm-up's failure.
  ASSERT_FALSE(lease.ok());
  EXPECT_THAT(lease.error(), HasSubstr("acp error: "));
  EXPECT_EQ(started().size(), 2u);
  // A failed warm-up must remove its key too, or later checkouts would wait for an agent that is
  // not coming.
  EXPECT_FALSE(warming());
}

// Runs the warm-up through the command table. The commands use the pool in the app's states, so
// the fixture's own pool stays empty and idle() says nothing here; the launch log and its helpers
// still apply.
class AcpWarmupCommand : public FakeAgent {
 protected:
  void SetUp() override {
    register_assembly_states(app.states());
    register_all_commands(table);
  }
  void TearDown() override {}  // the app's pool lives until the app goes
  shell::App app{shell::AppConfig{}, 2, 2};
  shell::CommandTable table;
};

TEST_F(AcpWarmupCommand, TwoWarmupsStartOneProcess) {
  shell::Json payload = {{"command", LINVO_FAKE_ACP_AGENT}, {"args", {"--log=" + log_path()}}, {"timeoutSecs", 10}};
  EXPECT_EQ(testing::call_ok(app, table, "acp_warmup", payload), shell::Json());
  EXPECT_EQ(testing::call_ok(app, table, "acp_warmup", payload), shell::Json());
  // The second warm-up finds the idle agent of the first and starts nothing.
  EXPECT_EQ(started().size(), 1u);
  // One more argument makes another pool key and so a second process. Leaving out the time-out at
  // the same time shows that the command accepts a payload without it.
  payload["args"].push_back("--banner");
  payload.erase("timeoutSecs");
  EXPECT_EQ(testing::call_ok(app, table, "acp_warmup", payload), shell::Json());
  EXPECT_EQ(started().size(), 2u);
  // This is the app's pool, reached through its states, and its lock must be held while the idle
  // lists are read.
  auto& p = app.state<acp::AcpPool>();
  std::lock_guard lk(p.mu);
  std::size_t idle_agents = 0;
  for (auto& [key, stack] : p.idle) idle_agents += stack.size();
  EXPECT_EQ(idle_agents, 2u);
}

TEST_F(AcpWarmupCommand, RejectsWithTheCheckoutText) {
  // The first call has valid arguments and fails at the start of the program. The second lacks
  // "args" and is rejected for that before any program is looked up.
  EXPECT_EQ(testing::call_rejected(app, table, "acp_warmup", {{"command", "no-such-agent-linvo"}, {"args", shell::Json::array()}}),
            "spawn no-such-agent-linvo: No such file or directory");
  EXPECT_THAT(testing::call_rejected(app, table, "acp_warmup", {{"command", "x"}}), HasSubstr("invalid args `args`"));
}

}  // namespace
}  // namespace linvo::app
