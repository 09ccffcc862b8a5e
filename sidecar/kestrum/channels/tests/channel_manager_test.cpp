/*
 * Runs a real ChannelManager, with a message bus and a store on disk, against a scripted gateway
 * on loopback, and checks both the replies it publishes and the requests it makes. Inbound
 * messages are posted to an io_context that has its own thread; the manager calls the gateway, and
 * replies come back through an outbound listener into a list the test thread waits on. The gateway
 * and the rig each keep what they record behind their own mutex. Tests read the gateway's records
 * once the reply has arrived, since that shows the run is over.
 */
#include "sidecar/kestrum/channels/channel_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/channels/run_policy.hpp"
#include "sidecar/kestrum/channels/turn_files.hpp"
#include "sidecar/kestrum/skills/storage.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::channels {
namespace {

using nlohmann::json;
using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;

// A gateway on loopback: threads are numbered, every run answers "ok".
struct FakeGateway {
  // Counted up before use, so the first thread made is "t-1" and the second "t-2". Requests turned
  // away with 409 or 500 leave both counters alone.
  std::atomic<int> threads{0}, runs{0};
  std::mutex mu;
  // Guarded by mu, as are run_bodies and goals, because the server's handler and the test both
  // touch them.
  json final_state;  // the state every run ends in, when set
  std::vector<json> run_bodies;
  std::vector<std::string> goals;
  std::atomic<int> failing_runs{0};  // this many runs answer 500 before the next ones go through
  // A test's own answer to a request, tried before the ones above; nothing falls through to them.
  std::function<std::optional<net::testing::ScriptedReply>(const CapturedRequest&)> script;
  // Declared last, so the handler starts after the fields it uses exist and is gone before they
  // are destroyed. The branches are tried in order and the first match answers.
  FakeHttpServer server{[this](const CapturedRequest& r) {
    if (script)
      if (auto scripted = script(r)) return std::move(*scripted);
    // A body that is not JSON becomes a discarded value instead of an exception; is_object() is
    // false for it and wanted stays empty.
    const json body = json::parse(r.body, nullptr, false);
    const std::string wanted = body.is_object() ? body.value("thread_id", "") : "";
    // "taken" and "gone" exist already; of the two only "taken" can be fetched.
    if (r.method == "POST" && r.target == "/api/threads" && (wanted == "taken" || wanted == "gone"))
      return net::testing::http_reply(409, "application/json", R"({"detail":"Thread exists"})");
    if (r.method == "POST" && r.target == "/api/threads")
      return net::testing::http_reply(200, "application/json",
                                      json{{"thread_id", "t-" + std::to_string(++threads)}}.dump());
    if (r.method == "GET" && r.target == "/api/threads/%74%61%6B%65%6E")
      return net::testing::http_reply(200, "application/json", R"({"thread_id":"taken"})");
    if (r.method == "PUT" && r.target.find("/goal") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu);
      goals.push_back(r.target + " " + r.body);
      return net::testing::http_reply(200, "application/json", R"({"goal":{"objective":"x"}})");
    }
    // Has to stand before the next branch, which matches the same target. With failing_runs at 1,
    // one run answers 500 and the next goes through; the failed run is neither counted nor
    // recorded.
    if (r.method == "POST" && r.target.find("/runs/stream") != std::string::npos && failing_runs > 0) {
      --failing_runs;
      return net::testing::http_reply(500, "application/json", R"({"detail":"worker crashed"})");
    }
    if (r.method == "POST" && r.target.find("/runs/stream") != std::string::npos) {
      ++runs;
      json state{{"messages", {{{"type", "human"}, {"content", "hi"}}, {{"type", "ai"}, {"content", "ok"}}}}};
      {
        std::lock_guard<std::mutex> lock(mu);
        run_bodies.push_back(json::parse(r.body, nullptr, false));
        if (!final_state.is_null()) state = final_state;
      }
      // dump() without an indent writes no line breaks, so the whole state fits the event's single
      // data line; the blank line after it ends the event.
      return net::testing::streamed_reply(200, "text/event-stream", {"event: values\ndata: " + state.dump() + "\n\n"});
    }
    // The plain /runs route ends here too, since only /runs/stream is matched above; a test that
    // wants another answer sets script.
    return net::testing::http_reply(404, "application/json", R"({"detail":"Not Found"})");
  }};
};

// Two installed skills, one of them disabled.
class FixedSkills : public skills::SkillStorage {
 public:
  std::string get_skills_root_path() const override { return "/nonexistent-skills"; }
  linvo::base::Result<std::vector<skills::Skill>> load_skills(bool enabled_only) const override {
    skills::Skill on, off;
    on.name = "claim-check";
    on.enabled = true;
    off.name = "old-glossary";
    std::vector<skills::Skill> all{on};
    // With enabled_only the disabled skill is left out, so only a caller that asks for both can
    // tell it from an unknown name.
    if (!enabled_only) all.push_back(off);
    return all;
  }
};

// The connection repository's answer: every identity belongs to bob's connection "conn-2".
struct BobOwnsEverything : ChannelConnectionLookup {
  // The arguments are ignored, so a message that claims any other connection or owner is
  // contradicted.
  linvo::base::Result<std::optional<json>> find_connection_by_external_identity(const std::string&, const std::string&,
                                                                               const std::optional<std::string>&) override {
    return std::optional<json>(json{{"id", "conn-2"}, {"owner_user_id", "bob"}});
  }
  linvo::base::Result<std::optional<std::string>> get_thread_id(const std::string&, const std::string&,
                                                                const std::optional<std::string>&) override {
    return std::optional<std::string>();
  }
  linvo::base::Result<void> set_thread_id(const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&,
                                          const std::optional<std::string>&) override {
    return {};
  }
};

// Holds what one test needs and runs the manager on a thread of its own. Work reaches the bus and
// the manager by being posted or spawned on io; replies is filled on that thread and read by the
// test, so mu guards it.
struct ManagerRig {
  // The initialisers run in the order the members are declared: dir before the store opened in it,
  // io before the work guard and the bus built on it. The random suffix keeps rigs out of each
  // other's store.
  explicit ManagerRig(bool require_identity = false, ChannelConnectionLookup* connections = nullptr)
      : dir(std::filesystem::temp_directory_path() / ("kestrum-mgr-" + linvo::base::random_hex(8))),
        store(ChannelStore::open(dir / "store.json").value()),
        work(boost::asio::make_work_guard(io)),
        bus(io.get_executor()) {
    ChannelManagerOptions o;
    o.agent_runs_url = gateway.server.url("/api");
    o.gateway_url = gateway.server.url("");
    o.require_bound_identity = require_identity;
    o.connection_repo = connections;
    o.paths = std::make_shared<config::Paths>((dir / "home").string());
    o.skill_storage = std::make_shared<FixedSkills>();
    manager = std::make_unique<ChannelManager>(bus, *store, o);
    listener = std::make_shared<OutboundCallback>(
        [this](const OutboundMessage& m) -> boost::asio::awaitable<linvo::base::Result<void>> {
          std::lock_guard<std::mutex> lock(mu);
          replies.push_back(m);
          cv.notify_all();
          co_return linvo::base::Result<void>();
        });
    // Subscribed before the loop runs, so no reply can be published while nobody listens.
    bus.subscribe_outbound(listener);
    loop = std::thread([this] { io.run(); });
    // Queued ahead of whatever a test sends afterwards, so the manager's start comes before the
    // first message.
    boost::asio::post(io, [this] { manager->start(io.get_executor()); });
  }
  // The loop thread must be joined before the members go: it uses them, and destroying a thread
  // that is still joinable ends the process. stop() makes run() return without finishing queued
  // work, so a message still waiting is dropped.
  ~ManagerRig() {
    work.reset();
    io.stop();
    loop.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void send(InboundMessage m) {
    boost::asio::post(io, [this, m = std::move(m)]() mutable { bus.publish_inbound(std::move(m)); });
  }
  // Handles one message to its end, past the dispatch loop; answers the replies it published.
  std::vector<OutboundMessage> handle(InboundMessage m) {
    // Marks where this message's replies will begin, so that those of earlier messages on the same
    // rig are left out of the result.
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      before = replies.size();
    }
    bool done = false;
    // The completion handler may hold done by reference because the wait below does not return
    // until it has run. It ignores the exception it is given, so a handle_message that throws also
    // ends the wait instead of hanging the test.
    boost::asio::co_spawn(io, manager->handle_message(std::move(m)), [this, &done](std::exception_ptr) {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    return {replies.begin() + static_cast<std::ptrdiff_t>(before), replies.end()};
  }
  // Here n counts all replies since the rig was made, not just new ones: after two replies the
  // next is awaited with wait_for(3) and read at index 2. The result can hold more than n.
  std::vector<OutboundMessage> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return replies.size() >= n; });
    return replies;
  }

  // Members are destroyed from the bottom up, so the manager goes before the bus, io and the store
  // it works with, and the gateway it calls goes last.
  FakeGateway gateway;
  std::filesystem::path dir;
  std::unique_ptr<ChannelStore> store;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  MessageBus bus;
  std::unique_ptr<ChannelManager> manager;
  OutboundListener listener;
  std::thread loop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OutboundMessage> replies;
};

// Builds a message from U1 on slack. rfind with position 0 looks only at the first character:
// "/status" gives 0 and is a command, while "a/b" and an empty text give npos and are chat.
InboundMessage msg(const std::string& text, json metadata = json::object(), const std::string& chat = "C1") {
  InboundMessage m;
  m.channel_name = "slack";
  m.chat_id = chat;
  m.user_id = "U1";
  m.text = text;
  m.msg_type = text.rfind('/', 0) == 0 ? InboundMessageType::command : InboundMessageType::chat;
  m.metadata = std::move(metadata);
  return m;
}

// Five messages go in and four replies come out: E1 repeated with a team_id is dropped, E2
// repeated without one runs twice, and /status in the other chat is answered by a text. That
// leaves three "ok" runs, all in C1.
TEST(ChannelManager, RedeliveriesAreDroppedAndOneChatGetsOneThread) {
  ManagerRig rig;
  const json event{{"event_id", "E1"}, {"team_id", "T1"}, {"raw_message", {{"big", "x"}}}};
  rig.send(msg("first", event));
  rig.send(msg("first", event));  // the platform's redelivery
  rig.send(msg("no workspace", {{"event_id", "E2"}}));
  rig.send(msg("no workspace", {{"event_id", "E2"}}));  // without a workspace: never a redelivery
  rig.send(msg("/status", json::object(), "C2"));
  const auto replies = rig.wait_for(4);
  int oks = 0;
  for (const auto& r : replies) {
    if (r.text == "ok") {
      ++oks;
      // The three turns may start before the first has made the chat's thread; a second creation
      // would show up here as "t-2".
      EXPECT_EQ(r.thread_id, "t-1");
      EXPECT_FALSE(r.metadata.contains("raw_message"));
    }
  }
  EXPECT_EQ(oks, 3);
  EXPECT_EQ(rig.gateway.threads.load(), 1);  // messages of one new chat, arriving together
  EXPECT_EQ(rig.gateway.runs.load(), 3);
  EXPECT_EQ(rig.store->get_thread_id("slack", "C1"), "t-1");
}

// None of the texts in the table needs a conversation, so their replies carry no thread id and the
// fake sees no run. The enabled skill further down is what makes the one thread and the one run.
TEST(ChannelManager, CommandsAnswerWithTheirFixedTexts) {
  ManagerRig rig;
  struct Case {
    const char* text;
    const char* reply;
  } cases[] = {
      {"/status", "No active conversation."},
      {"/goal", "No active goal."},
      {"/goal off", "Goal cleared."},
      {"/frobnicate", "Unknown command: /frobnicate. Available commands: /bootstrap | /goal | /help | /memory | /models | /new | /status"},
      {"/models", "Failed to fetch models information."},
      {"/memory", "Failed to fetch memory information."},
  };
  // Runs on through the whole test, because wait_for takes the total since the rig was made.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rig.send(msg(c.text));
    const auto replies = rig.wait_for(++n);
    EXPECT_EQ(replies.back().text, c.reply);
    EXPECT_EQ(replies.back().thread_id, "");
  }
  // A skill's name makes the message a turn for the agent's slash activation; a disabled skill
  // is refused with its own text.
  rig.send(msg("/old-glossary update it"));
  EXPECT_EQ(rig.wait_for(++n).back().text,
            "Skill `/old-glossary` is installed but disabled. Enable it before using slash activation.");
  EXPECT_EQ(rig.gateway.runs.load(), 0);
  // The name matches an enabled skill, so the message goes to the agent with the slash and the
  // name still in its text.
  rig.send(msg("/claim-check claim 1"));
  EXPECT_EQ(rig.wait_for(++n).back().text, "ok");
  {
    std::lock_guard<std::mutex> lock(rig.gateway.mu);
    ASSERT_EQ(rig.gateway.run_bodies.size(), 1u);
    EXPECT_EQ(rig.gateway.run_bodies[0]["input"]["messages"][0]["content"], "/claim-check claim 1");
  }
  rig.send(msg("/help"));
  EXPECT_THAT(rig.wait_for(++n).back().text, ::testing::StartsWith("Available commands:\n/bootstrap \u2014"));
  EXPECT_EQ(rig.gateway.threads.load(), 1);  // made by the skill's turn
}

// The first message names no connection and the rig has no lookup, so nothing can bind the sender.
// The prompt to connect takes the place of the run and carries no thread id.
TEST(ChannelManager, AnUnboundSenderIsAskedToConnect) {
  ManagerRig rig(/*require_identity=*/true);
  rig.send(msg("hello"));
  const auto replies = rig.wait_for(1);
  EXPECT_EQ(replies[0].text, kIdentityRequiredText);
  EXPECT_EQ(replies[0].thread_id, "");
  EXPECT_EQ(rig.gateway.runs.load(), 0);
  // A channel whose policy needs no bound identity goes on.
  InboundMessage github = msg("review this");
  github.channel_name = "github";
  rig.send(github);
  // Fire and forget: the run is created and no reply is published; the fake answers 404 for the
  // plain run route, which is an internal error reply.
  EXPECT_EQ(rig.wait_for(2)[1].text, kInternalErrorText);
}


// Creating "taken" or "gone" is answered with 409, so whether the thread can be used depends on
// fetching it. "taken" is then mapped to its chat; "gone" is not, and its turn fails.
TEST(ChannelManager, APreferredThreadIsReusedWhenItExistsAndAFailedTurnCanBeDeliveredAgain) {
  ManagerRig rig;
  rig.send(msg("continue there", {{"preferred_thread_id", "taken"}}));
  EXPECT_EQ(rig.wait_for(1)[0].thread_id, "taken");
  EXPECT_EQ(rig.store->get_thread_id("slack", "C1"), "taken");
  // The preferred thread exists but cannot be fetched: nothing is mapped.
  rig.send(msg("and here", {{"preferred_thread_id", "gone"}}, "C2"));
  EXPECT_EQ(rig.wait_for(2)[1].text, kInternalErrorText);
  EXPECT_FALSE(rig.store->get_thread_id("slack", "C2").has_value());

  // A delivery whose handling failed is forgotten, so the platform's redelivery is handled.
  rig.gateway.failing_runs = 1;
  // The team_id matters here: without a workspace no delivery counts as a repeat, and the second
  // send would go through whether or not the first had been forgotten.
  const json event{{"event_id", "E9"}, {"team_id", "T1"}};
  rig.send(msg("retry me", event));
  EXPECT_EQ(rig.wait_for(3)[2].text, kInternalErrorText);
  rig.send(msg("retry me", event));
  EXPECT_EQ(rig.wait_for(4)[3].text, "ok");
}

// The command leads to a new thread, a goal stored on it and an ordinary turn with the objective
// as its text. Only that turn's answer is published.
TEST(ChannelManager, SettingAGoalMakesAThreadAndRunsTheObjective) {
  ManagerRig rig;
  rig.send(msg("/goal ship the release"));
  const auto reply = rig.wait_for(1)[0];
  EXPECT_EQ(reply.text, "ok");  // the objective's own turn; the command itself says nothing
  EXPECT_EQ(reply.thread_id, "t-1");
  std::lock_guard<std::mutex> lock(rig.gateway.mu);
  ASSERT_EQ(rig.gateway.goals.size(), 1u);
  EXPECT_EQ(rig.gateway.goals[0], "/api/threads/%74%2D%31/goal {\"objective\":\"ship the release\"}");
  ASSERT_EQ(rig.gateway.run_bodies.size(), 1u);
  EXPECT_EQ(rig.gateway.run_bodies[0]["input"]["messages"][0]["content"], "ship the release");
}

// The message claims conn-1 and alice, while the lookup says conn-2 and bob. The claim starts no
// run and does not decide who is written to: the prompt goes to the stored owner.
TEST(ChannelManager, AConnectionAssertedForAnotherOwnerIsSentToTheStoredOne) {
  // Declared before the rig, which is given a bare pointer to it, so that it outlives the rig's
  // loop thread.
  BobOwnsEverything connections;
  ManagerRig rig(/*require_identity=*/true, &connections);
  InboundMessage m = msg("hello");
  m.connection_id = "conn-1";
  m.owner_user_id = "alice";
  rig.send(m);
  const auto reply = rig.wait_for(1)[0];
  EXPECT_EQ(reply.text, kIdentityRequiredText);
  EXPECT_EQ(reply.connection_id, "conn-2");
  EXPECT_EQ(reply.owner_user_id, "bob");
  EXPECT_EQ(rig.gateway.runs.load(), 0);
}

// A door that a held run waits behind until the test opens it.
struct Door {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not taken down again, so wait_until_someone_waits also returns at once
  // when the visitor came first.
  int waiting = 0;
  // Both kinds of waiter share cv, so a change wakes them all and each checks its own condition.
  // Once open, the door stays open and later callers pass straight through.
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_until_someone_waits() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waiting > 0; });
  }
  void unlock() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A streamed run that ends in a state whose answer is "done: <the turn's text>".
net::testing::ScriptedReply answered_run(const CapturedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  // Taking the text from the request ties each answer to its turn, so a test can read the order of
  // the turns from the replies.
  const std::string text = body["input"]["messages"][0].value("content", "");
  const json state{{"messages", {{{"type", "human"}, {"content", text}}, {{"type", "ai"}, {"content", "done: " + text}}}}};
  return net::testing::streamed_reply(200, "text/event-stream", {"event: values\ndata: " + state.dump() + "\n\n"});
}

InboundMessage on(const std::string& channel, InboundMessage m) {
  m.channel_name = channel;
  return m;
}

// The first turn is held inside its run while two more arrive in the same chat. The seven replies
// are two queue notices, three answers, and a "thinking..." ahead of each turn that had to wait.
TEST(ChannelManager, SerialisedTurnsOfOneThreadQueueInOrderAndSayWhenTheyStart) {
  ManagerRig rig;
  Door door;
  rig.gateway.script = [&door](const CapturedRequest& r) -> std::optional<net::testing::ScriptedReply> {
    if (r.target.find("/runs/stream") == std::string::npos) return std::nullopt;
    auto reply = answered_run(r);
    // The quotes are part of the match: the JSON string "first" in the body picks the run to hold,
    // and the other two run freely.
    if (r.body.find("\"first\"") != std::string::npos)
      reply.before_piece = [&door](std::size_t i) {
        if (i == 1) door.pass();  // the head is out, the run's end is held back
      };
    return reply;
  };
  rig.send(on("feishu", msg("first")));
  // The first run must occupy the thread before the next message goes out; otherwise "second"
  // could not be relied on to queue.
  door.wait_until_someone_waits();
  rig.send(on("feishu", msg("second")));
  // The notice shows that "second" is in the queue before "third" is sent, which settles their
  // order.
  rig.wait_for(1);
  rig.send(on("feishu", msg("third")));
  rig.wait_for(2);
  door.unlock();
  const auto replies = rig.wait_for(7);
  const std::string queued =
      "Queued behind another request in this conversation. I\u2019ll start working on this as soon as it finishes.";
  const std::vector<std::pair<std::string, bool>> expected = {
      {queued, false},        {queued, false},  {"done: first", true}, {"thinking...", false},
      {"done: second", true}, {"thinking...", false}, {"done: third", true}};
  ASSERT_EQ(replies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].text, expected[i].first);
    EXPECT_EQ(replies[i].is_final, expected[i].second);
    EXPECT_EQ(replies[i].thread_id, "t-1");
    EXPECT_EQ(replies[i].chat_id, "C1");
  }
  EXPECT_EQ(rig.gateway.threads.load(), 1);
}

// An SSE event as one chunk of a chunked reply.
std::string chunk(const std::string& event, const json& data) {
  const std::string text = "event: " + event + "\ndata: " + data.dump() + "\n\n";
  char size[16];
  // The size line gives the length of the text in hex and leaves out the line break that closes
  // the chunk: an "error" event with the data {} is 23 bytes and is announced as 17.
  std::snprintf(size, sizeof size, "%zx", text.size());
  return std::string(size) + "\r\n" + text + "\r\n";
}

// The final text follows from what had arrived: the state's answer if there was a state, else the
// joined deltas, else the error text. A partial reply is the text so far with a cursor mark behind
// it.
TEST(ChannelManager, AStreamedTurnThatBreaksOffEndsWithWhatArrived) {
  // Both pieces carry the id "m1", so they are parts of one message and join to "Hello".
  const json hel = json::array({{{"type", "AIMessageChunk"}, {"content", "Hel"}, {"id", "m1"}}, json::object()});
  const json lo = json::array({{{"type", "AIMessageChunk"}, {"content", "lo"}, {"id", "m1"}}, json::object()});
  const json state{{"messages", {{{"type", "human"}, {"content", "hi"}}, {{"type", "ai"}, {"content", "from the state"}}}}};
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // sent, then the connection is cut before the reply's end
    const char* first_partial;        // the first non-final reply, or null for none
    const char* final_text;
    bool ends = false;  // the reply ends in good order instead
  } cases[] = {
      {"deltas only", {chunk("messages-tuple", hel), chunk("messages-tuple", lo)}, "Hel \u2589", "Hello"},
      {"a state, then deltas", {chunk("values", state), chunk("messages-tuple", hel)}, "Hel \u2589", "from the state"},
      {"nothing", {}, nullptr, "An error occurred while processing your request. Please try again."},
      {"the run failed", {chunk("error", {{"message", "model down"}, {"name", "RuntimeError"}})}, nullptr,
       "An error occurred while processing your request. Please try again.", true},
      {"the run failed after some text", {chunk("messages-tuple", hel), chunk("error", {{"message", "model down"}})},
       "Hel \u2589", "Hel", true},
  };
  ManagerRig rig;
  // The script reads the case through this pointer, which lets one rig serve them all; it is moved
  // on only between turns.
  const Case* current = nullptr;
  rig.gateway.script = [&current](const CapturedRequest& r) -> std::optional<net::testing::ScriptedReply> {
    if (r.target.find("/runs/stream") == std::string::npos) return std::nullopt;
    net::testing::ScriptedReply reply;
    // The head is written by hand so that the reply can stop short: without the closing
    // zero-length chunk the client can tell that the body was cut off.
    reply.pieces.push_back("HTTP/1.1 200 X\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const auto& c : current->chunks) reply.pieces.push_back(c);
    if (current->ends) reply.pieces.push_back("0\r\n\r\n");
    return reply;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // The number of partial replies is not laid down, so there is no total to give wait_for;
    // handle returns when the turn is over.
    const auto replies = rig.handle(on("telegram", msg("hi")));
    ASSERT_FALSE(replies.empty());
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
      EXPECT_FALSE(replies[i].is_final);
      EXPECT_THAT(replies[i].text, ::testing::EndsWith(" \u2589"));
    }
    if (c.first_partial != nullptr) {
      ASSERT_GE(replies.size(), 2u);
      EXPECT_EQ(replies.front().text, c.first_partial);
    } else {
      EXPECT_EQ(replies.size(), 1u);
    }
    EXPECT_TRUE(replies.back().is_final);
    EXPECT_EQ(replies.back().text, c.final_text);
    EXPECT_EQ(replies.back().thread_id, "t-1");
  }
  // A busy thread is told so, as the final reply.
  rig.gateway.script = [](const CapturedRequest& r) -> std::optional<net::testing::ScriptedReply> {
    if (r.target.find("/runs/stream") == std::string::npos) return std::nullopt;
    return net::testing::http_reply(409, "application/json", R"({"detail":"Thread is already running a task"})");
  };
  const auto busy = rig.handle(on("telegram", msg("hi")));
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].text, kBusyThreadText);
  EXPECT_TRUE(busy[0].is_final);
}

TEST(ChannelManager, AFireAndForgetRunIsCreatedOnTheRunsRouteAndARefusalIsAnswered) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> replies;
  } cases[] = {
      {"created", 200, {}},
      {"thread busy", 409, {kBusyThreadText}},
      {"route not served", 404, {kInternalErrorText}},
      {"gateway failure", 500, {kInternalErrorText}},
  };
  ManagerRig rig;
  // The installed github credentials hook adds to the run's context; one that throws is logged
  // and the run goes on without it.
  int hook_calls = 0;
  set_github_credentials_provider([&](const InboundMessage&, json& context) -> boost::asio::awaitable<void> {
    // The first call adds the token and the later three throw, so one pass over the cases covers
    // both outcomes.
    if (++hook_calls > 1) throw std::runtime_error("mint failed");
    context["github_token"] = "tok-1";
    co_return;
  });
  const Case* current = nullptr;
  std::vector<CapturedRequest> runs;
  rig.gateway.script = [&](const CapturedRequest& r) -> std::optional<net::testing::ScriptedReply> {
    // Matches targets that end in /runs, and so neither /runs/stream nor the creation of threads.
    // The length is checked first because size() - 5 is unsigned and would wrap around for a
    // shorter target.
    if (r.method != "POST" || r.target.size() < 5 || r.target.compare(r.target.size() - 5, 5, "/runs") != 0)
      return std::nullopt;
    {
      // The list is a local of the test, but the server's handler fills it, so it borrows the
      // gateway's mutex.
      std::lock_guard<std::mutex> lock(rig.gateway.mu);
      runs.push_back(r);
    }
    return net::testing::http_reply(current->status, "application/json",
                                    current->status == 200 ? R"({"run_id":"r1","status":"pending"})"
                                                           : R"({"detail":"refused"})");
  };
  int chat = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // Each case has its own chat, PR1 to PR4, so no case finds a thread mapped by the one before
    // it.
    const auto replies = rig.handle(on("github", msg("review this", json::object(), "PR" + std::to_string(++chat))));
    std::vector<std::string> texts;
    for (const auto& r : replies) texts.push_back(r.text);
    EXPECT_EQ(texts, c.replies);
  }
  std::lock_guard<std::mutex> lock(rig.gateway.mu);
  // One request for each case: a refused run is not tried a second time.
  ASSERT_EQ(runs.size(), std::size(cases));
  EXPECT_EQ(runs[0].target, "/api/threads/%74%2D%31/runs");
  const json body = json::parse(runs[0].body);
  EXPECT_EQ(body["multitask_strategy"], "reject");
  EXPECT_EQ(body["config"]["recursion_limit"], 250);
  EXPECT_EQ(body["config"]["context"]["disable_clarification"], true);
  EXPECT_EQ(body["config"]["context"]["github_token"], "tok-1");
  EXPECT_FALSE(json::parse(runs[1].body)["config"]["context"].contains("github_token"));
  EXPECT_EQ(hook_calls, static_cast<int>(std::size(cases)));
  EXPECT_FALSE(runs[0].header("x-csrf-token").empty());
  // The hook refers to hook_calls, which ends with this test, and it is not tied to the rig, so it
  // has to be taken out here.
  set_github_credentials_provider({});
}

// A platform's file server: every path answers its own name as the file's bytes; "/gone" is refused.
FakeHttpServer platform_files() {
  return FakeHttpServer([](const CapturedRequest& r) {
    if (r.target == "/gone") return net::testing::http_reply(404, "text/plain", "gone");
    return net::testing::http_reply(200, "application/octet-stream", "bytes of " + r.target);
  });
}

// Follows files both ways through one turn: those named on the message are downloaded into the
// thread's uploads folder and listed in the prompt, then the paths the agent presents become
// attachments or names in the text.
TEST(ChannelManager, InboundFilesAreStoredAndPresentedOutputsAttached) {
  ManagerRig rig;
  namespace fs = std::filesystem;
  // Rooted in the same home as the manager's own paths, so the folders worked out here are the
  // ones it uses.
  const config::Paths paths((rig.dir / "home").string());
  // "t-1" is the thread the fake gateway makes first; "U1" the sender, who owns the files.
  const fs::path uploads = *paths.sandbox_uploads_dir("t-1", std::string("U1"));
  const fs::path outputs = *paths.sandbox_outputs_dir("t-1", std::string("U1"));
  fs::create_directories(uploads);
  fs::create_directories(outputs);
  std::ofstream(uploads / "a.png") << "older";
  std::ofstream(outputs / "report.pdf") << "%PDF";
  // Of the four presented paths only report.pdf can be attached: one file is missing, one lies in
  // uploads, and one climbs out of outputs with its dot-dot steps.
  const json state{{"messages",
                    {{{"type", "human"}, {"content", "hi"}},
                     {{"type", "ai"},
                      {"content", "Done."},
                      {"tool_calls",
                       {{{"name", "present_files"},
                         {"args",
                          {{"filepaths",
                            {"/mnt/user-data/outputs/missing.txt", "/mnt/user-data/outputs/report.pdf",
                             "/mnt/user-data/uploads/a.png", "/mnt/user-data/outputs/../../x.txt"}}}}}}}}}}};
  {
    std::lock_guard<std::mutex> lock(rig.gateway.mu);
    rig.gateway.final_state = state;
  }
  auto files = platform_files();
  InboundMessage m = msg("  please check  ");
  // In order: a name already taken, no name, a refused download, a name with a path and no type,
  // and an element that is not an object. A bad one costs only itself; the rest are still stored.
  m.files = {{{"type", "image"}, {"filename", "a.png"}, {"url", files.url("/a.png")}},
             {{"type", "image"}, {"url", files.url("/photo")}},
             {{"type", "file"}, {"filename", "lost.txt"}, {"url", files.url("/gone")}},
             {{"filename", "../../evil.sh"}, {"url", files.url("/evil")}},
             "not a descriptor"};
  rig.send(m);
  const auto reply = rig.wait_for(1)[0];

  // Stored under names that collide with nothing already there; a refused download is skipped.
  EXPECT_EQ(*linvo::base::read_file(uploads / "a_1.png"), "bytes of /a.png");
  EXPECT_EQ(*linvo::base::read_file(uploads / "msg_1.png"), "bytes of /photo");
  // Only the last part of the sent name is used, so its dot-dot steps do not lead out of uploads.
  EXPECT_EQ(*linvo::base::read_file(uploads / "evil.sh"), "bytes of /evil");
  EXPECT_EQ(*linvo::base::read_file(uploads / "a.png"), "older");
  EXPECT_FALSE(fs::exists(uploads / "lost.txt"));
  EXPECT_FALSE(fs::exists(rig.dir / "home" / "evil.sh"));

  json body;
  {
    std::lock_guard<std::mutex> lock(rig.gateway.mu);
    ASSERT_EQ(rig.gateway.run_bodies.size(), 1u);
    body = rig.gateway.run_bodies[0];
  }
  const json human = body["input"]["messages"][0];
  const std::string text = human["content"];
  // The stored text "bytes of /a.png" is 15 bytes, about 0.015 KB, and so shows as 0.0 KB. The
  // path given to the agent is the sandbox's, not the folder on the host.
  EXPECT_THAT(text, ::testing::StartsWith("<uploaded_files>\nThe following files were uploaded in this message:\n\n"
                                          "- a_1.png (0.0 KB)\n  Type: image\n  Path: /mnt/user-data/uploads/a_1.png\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("- evil.sh (0.0 KB)\n  Type: file\n"));
  // The text sent on loses its trailing blanks but keeps the leading ones; the untouched original
  // travels in additional_kwargs.
  EXPECT_THAT(text, ::testing::EndsWith("</uploaded_files>\n\n  please check"));
  EXPECT_EQ(human["additional_kwargs"]["original_user_content"], "  please check  ");

  // Only an existing file inside the outputs folder is attached; the others are named first.
  ASSERT_EQ(reply.attachments.size(), 1u);
  EXPECT_EQ(reply.attachments[0].filename, "report.pdf");
  EXPECT_EQ(reply.attachments[0].mime_type, "application/pdf");
  EXPECT_EQ(reply.attachments[0].size, 4u);
  EXPECT_FALSE(reply.attachments[0].is_image);
  // A path is shown by its last part, so the one with dot-dot steps reads x.txt.
  EXPECT_EQ(reply.text,
            "Done.\n\nCreated Files: \U0001F4CE missing.txt\u3001a.png\u3001x.txt\n\nCreated File: \U0001F4CE report.pdf");
  EXPECT_EQ(reply.artifacts.size(), 4u);
}

// Sizes are divided by 1024 and shown to one decimal, so 1536 gives 1.5 KB. The unit is picked
// before rounding: one byte short of a megabyte is about 1023.999 KB and reads 1024.0 KB.
TEST(ChannelManager, UploadSizesAndMimeTypes) {
  struct Case {
    std::uint64_t bytes;
    const char* shown;
  } sizes[] = {{0, "0.0 KB"}, {1536, "1.5 KB"}, {1024 * 1024 - 1, "1024.0 KB"}, {1024 * 1024, "1.0 MB"},
               {5u << 20, "5.0 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(format_upload_size(c.bytes), c.shown) << c.bytes;
  EXPECT_EQ(uploaded_files_block({}),
            "<uploaded_files>\nThe following files were uploaded in this message:\n\n(empty)\n"
            "Use `read_file` for text-based files and documents.\n"
            "Use `view_image` for image files (jpg, jpeg, png, webp) so the model can inspect the image content.\n"
            "</uploaded_files>");
  EXPECT_EQ(guess_mime_type("Photo.JPG"), "image/jpeg");
  EXPECT_EQ(guess_mime_type("notes"), "application/octet-stream");
  EXPECT_EQ(guess_mime_type("data.weird"), "application/octet-stream");
}

}  // namespace
}  // namespace kestrum::channels
