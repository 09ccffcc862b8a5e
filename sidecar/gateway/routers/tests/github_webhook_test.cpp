// The GitHub webhook route (signature, headers, body, dispatch) and the fan-out's trigger rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/io_context.hpp>

#include "base/hash.hpp"
#include "sidecar/gateway/routers/github_webhook.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/gateway/routers/tests/workerless_channels.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/channels/message_bus.hpp"
#include "sidecar/kestrum/config/tests/test_support.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;
constexpr const char* kSecret = "s3cret";

// Builds the X-Hub-Signature-256 value: "sha256=" and the lowercase hex of the HMAC over the raw
// body. The prefix is 7 characters long, which is why the cases below use substr(7) to get the
// bare digest.
std::string sign(const std::string& body, const std::string& secret = kSecret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &n);
  return "sha256=" + linvo::base::to_hex(std::string_view(reinterpret_cast<const char*>(mac), n));
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, so each char passes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(GitHubWebhookRoute, RefusalsComeInOrderAndUnknownEventsAreAcknowledged) {
  config::testing::ScopedEnvironment env(config::testing::ScopedEnvironment::Vars{{"GITHUB_WEBHOOK_SECRET", kSecret}});
  stock_testing::StockApp app;
  // Both access objects are empty, so no channel service can be reached. The ping case depends on
  // this: its reply is still 200, with the reason under "dispatch".
  mount_github_webhook(app.app, services::RuntimeAccess{}, GitHubWebhookAccess{});
  const std::string body = R"({"action":"opened","repository":{"full_name":"o/r"}})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    Json expected;  // the detail text, or the whole reply
  };
  // The order of checks is signature (401), event header (400), then JSON (400). The first case
  // fails on both signature and event and gets the 401, and "{nope" is signed correctly so that it
  // reaches the parser. The hex digest is compared as lowercase, but blanks around it are dropped,
  // as the last case shows. That case also has an empty body, which is accepted for a ping. An
  // event that is not known gets a 200 with "handled" false.
  const std::vector<Case> cases = {
      {"no signature, no event: the signature is checked first", {}, body, 401,
       "Invalid or missing X-Hub-Signature-256"},
      {"wrong secret", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", sign(body, "other")}}, body, 401,
       "Invalid or missing X-Hub-Signature-256"},
      {"no prefix", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", sign(body).substr(7)}}, body, 401,
       "Invalid or missing X-Hub-Signature-256"},
      {"uppercase hex", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", "sha256=" + upper(sign(body).substr(7))}},
       body, 401, "Invalid or missing X-Hub-Signature-256"},
      {"no event", {{"X-Hub-Signature-256", sign(body)}}, body, 400, "Missing X-GitHub-Event header"},
      {"not JSON", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", sign("{nope")}}, "{nope", 400,
       "Invalid JSON body"},
      {"unknown event", {{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", "d1"}, {"X-Hub-Signature-256", sign(body)}},
       body, 200, Json{{"ok", true}, {"event", "push"}, {"delivery", "d1"}, {"handled", false}, {"dispatch", nullptr}}},
      {"known event without a channel service",
       {{"X-GitHub-Event", "ping"}, {"X-Hub-Signature-256", "sha256= " + sign("").substr(7) + " "}}, "", 200,
       Json{{"ok", true},
            {"event", "ping"},
            {"delivery", nullptr},
            {"handled", true},
            {"dispatch",
             {{"error", "channel_service_not_available"}, {"hint", "add channels.github.enabled: true to config.yaml"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app.call("POST", "/api/webhooks/github", c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    // A string in the table is compared with the error detail, anything else with the whole reply,
    // so a row's type of expected value selects the check.
    if (c.expected.is_string())
      EXPECT_EQ(a.detail(), c.expected.get<std::string>());
    else
      EXPECT_EQ(a.json(), c.expected);
  }
}

// A secret of nothing but whitespace counts as not set.
TEST(GitHubWebhookRoute, ABlankSecretRefusesEveryDeliveryAndKeepsTheRouteUnmounted) {
  config::testing::ScopedEnvironment env(config::testing::ScopedEnvironment::Vars{{"GITHUB_WEBHOOK_SECRET", "  \t"}});
  EXPECT_FALSE(is_route_enabled());
  stock_testing::StockApp app;
  // The test mounts the route in spite of is_route_enabled being false, to show that the handler
  // checks the secret for itself and answers 503 even for a well-formed signature.
  mount_github_webhook(app.app, services::RuntimeAccess{}, GitHubWebhookAccess{});
  auto a = app.call("POST", "/api/webhooks/github", "{}", {{"X-GitHub-Event", "ping"}, {"X-Hub-Signature-256", sign("{}")}});
  EXPECT_EQ(a.status, 503);
  EXPECT_THAT(a.detail(), testing::HasSubstr("GITHUB_WEBHOOK_SECRET"));
  // The variable is read again on each call, so a new secret counts without a restart.
  env.env().set("GITHUB_WEBHOOK_SECRET", kSecret);
  EXPECT_TRUE(is_route_enabled());
}

// An agent as its file would declare it: `github` is the block of its configuration.
config::AgentConfig agent(const std::string& name, const Json& github) {
  // Fills both forms of the configuration from the same JSON: the typed github block and the raw
  // source. The block must have "bindings", and each binding needs "repo" and "triggers", because
  // they are read here without a check.
  config::AgentConfig a;
  a.name = name;
  config::GitHubAgentConfig g;
  if (github.contains("bot_login")) g.bot_login = github["bot_login"].get<std::string>();
  if (github.contains("installation_id")) g.installation_id = github["installation_id"].get<std::int64_t>();
  for (const auto& b : github["bindings"]) {
    config::GitHubBinding binding;
    binding.repo = b["repo"];
    // Triggers pass through resolve_github_trigger, so an empty object stands for the event's
    // defaults and not for a trigger without rules.
    for (const auto& [event, t] : b["triggers"].items())
      binding.triggers[event] = resolve_github_trigger(event, t);
    g.bindings.push_back(binding);
  }
  a.github = g;
  // The source is held as ordered_json, a different type from Json, so the value is dumped to text
  // and parsed again.
  a.source = config::JsonBox(nlohmann::ordered_json::parse(Json{{"name", name}, {"github", github}}.dump()));
  return a;
}

Json binding(const std::string& repo, const Json& triggers) { return Json{{"repo", repo}, {"triggers", triggers}}; }

TEST(GitHubTriggers, EachGateDecidesWithItsReason) {
  const Json pr_opened = {{"action", "opened"}, {"pull_request", {{"user", {{"login", "alice"}}}}}};
  const Json pr_sync = {{"action", "synchronize"}, {"pull_request", {{"user", {{"login", "alice"}}}}}};
  // The comment's author is set apart from its text, since allow_authors looks at the one and the
  // mention rule at the other.
  auto comment = [](const std::string& body, const std::string& author) {
    return Json{{"action", "created"}, {"comment", {{"body", body}, {"user", {{"login", author}}}}}};
  };
  struct Case {
    const char* name;
    const char* event;
    Json trigger;
    Json payload;
    bool fire;
    std::string reason;  // a part of the reason
  };
  // By default pull_request fires for "opened" alone, and a list of actions replaces that default
  // instead of adding to it. A comment needs a mention, which is matched without regard to case
  // (@Bot for bot) but as a whole login: "@bot-ci" and "mail@bot" do not count. An author on
  // allow_authors, also matched without regard to case, fires with no mention. Issues take any
  // action, and a payload without an action gives the reason "ok".
  const std::vector<Case> cases = {
      {"default pull_request fires when opened", "pull_request", Json::object(), pr_opened, true, "action=opened"},
      {"default pull_request skips synchronize", "pull_request", Json::object(), pr_sync, false, "\"synchronize\" not in [\"opened\"]"},
      {"listed actions replace the default", "pull_request", {{"actions", {"synchronize"}}}, pr_sync, true, "action=synchronize"},
      {"a comment needs a mention by default", "issue_comment", Json::object(), comment("please look", "bob"), false,
       "mention required for @bot"},
      {"a mention fires", "issue_comment", Json::object(), comment("hi @Bot, look", "bob"), true, "action=created"},
      {"a longer login is not a mention", "issue_comment", Json::object(), comment("ping @bot-ci", "bob"), false, "mention"},
      {"a mail address is not a mention", "issue_comment", Json::object(), comment("mail@bot", "bob"), false, "mention"},
      {"an allowed author needs no mention", "issue_comment", {{"allow_authors", {"BOB"}}}, comment("no ping", "bob"), true,
       "allow_authors:bob"},
      {"the trigger's own login is the one to mention", "issue_comment", {{"mention_login", "helper"}},
       comment("hi @bot", "bob"), false, "mention required for @helper"},
      {"mentions can be switched off", "pull_request_review_comment", {{"require_mention", false}}, comment("x", "bob"), true,
       "action=created"},
      {"issues fire on any action", "issues", Json::object(), Json{{"action", "labeled"}}, true, "action=labeled"},
      {"no action at all", "pull_request_review", Json::object(), Json::object(), true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "bot" is the login to mention when the trigger names none; the case with mention_login
    // "helper" shows that the trigger's own value wins over it.
    auto [fire, reason] = event_should_fire(c.event, c.payload, resolve_github_trigger(c.event, c.trigger), "bot");
    EXPECT_EQ(fire, c.fire);
    EXPECT_THAT(reason, testing::HasSubstr(c.reason));
  }
}

TEST(GitHubWebhookRoute, TheLiveChannelSettingsDecideTheDispatch) {
  config::testing::ScopedEnvironment env(config::testing::ScopedEnvironment::Vars{{"GITHUB_WEBHOOK_SECRET", kSecret}});
  runtime::testing::TempDir dir;
  services::testing::LoopThread loop;
  // The body mentions @helper, a login that neither the agent nor its trigger declares, so just
  // the channel's default_mention_login can make this event fire.
  const Json issue = {{"action", "opened"},
                      {"repository", {{"full_name", "o/r"}}},
                      {"sender", {{"login", "alice"}}},
                      {"issue", {{"number", 3}, {"body", "@helper please"}}}};
  // The trigger asks for a mention explicitly, because issues fire without one by default and the
  // operator's setting would then make no difference.
  auto registry = std::make_shared<const GitHubAgentRegistry>(build_github_agent_registry(
      {{"u1", agent("a1", {{"bindings", {binding("o/r", {{"issues", {{"require_mention", true}}}})}}})}}));
  struct Case {
    const char* name;
    Json channels;
    std::string event;
    std::string body;
    Json dispatch;
  };
  // The same signed issue is skipped or fired depending on the channel settings alone. A disabled
  // channel stops before any agent is matched. The mention login is given as " helper " and still
  // matches, so blanks around it are dropped. The ping passes the channel check and ends with
  // "no_target", as it concerns no repository or issue.
  const std::vector<Case> cases = {
      {"disabled channel", {{"github", {{"enabled", false}}}}, "issues", issue.dump(), {{"skipped", "channel_disabled"}}},
      {"an empty ping", {{"github", {{"enabled", true}}}}, "ping", "",
       {{"matched_agents", Json::array()}, {"fired_agents", Json::array()}, {"skipped", {{{"reason", "no_target"}}}}}},
      {"the operator's mention login", {{"github", {{"enabled", true}, {"default_mention_login", " helper "}}}}, "issues",
       issue.dump(), {{"matched_agents", {"a1"}}, {"fired_agents", {"a1"}}, {"skipped", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own channel service from its settings, so no state of one case reaches
    // the next.
    auto made = route_testing::workerless_channel_service(loop, dir.path() / "store.json", c.channels);
    ASSERT_TRUE(made.ok()) << made.error();
    std::unique_ptr<channels::ChannelService> service = std::move(*made);
    stock_testing::StockApp app;
    GitHubWebhookAccess access;
    access.channels = route_testing::channels_access(service, loop);
    // The registry is handed over in memory, so these cases do not depend on agent files on disk.
    access.registry = [&] { return registry; };
    mount_github_webhook(app.app, services::RuntimeAccess{}, access);
    auto a = app.call("POST", "/api/webhooks/github", c.body, {{"X-GitHub-Event", c.event}, {"X-Hub-Signature-256", sign(c.body)}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["dispatch"], c.dispatch);
    // The service is destroyed on the loop's thread; without this the unique_ptr would destroy it
    // on the test's thread at the end of the iteration. No call may follow in this case, since the
    // access was built over this service.
    loop.run([&] { service.reset(); });
  }
}

TEST(GitHubAgentRegistryOnDisk, AgentsWithAGithubBlockAreFoundAndRereadOnlyAfterAChange) {
  runtime::testing::TempDir dir;
  config::testing::ScopedEnvironment env(config::testing::ScopedEnvironment::Vars{{"KESTRUM_HOME", dir.path().string()}});
  // The owner of the agent comes from the path: the directory under "users" becomes the user_id of
  // the match.
  const auto config_file = dir.path() / "users" / "u1" / "agents" / "a1" / "config.yaml";
  config::testing::write_text(config_file, "name: a1\ngithub:\n  bindings:\n    - repo: o/r\n      triggers:\n        issue_comment: {}\n");
  config::testing::write_text(dir.path() / "agents" / "plain" / "config.yaml", "name: plain\n");
  auto first = build_github_agent_registry(dir.path());
  ASSERT_EQ(lookup_agents(*first, "o/r", "issue_comment").size(), 1u);
  const auto& match = lookup_agents(*first, "o/r", "issue_comment")[0];
  EXPECT_EQ(match.user_id, "u1");
  EXPECT_TRUE(match.trigger.require_mention);  // `{}` keeps the event's default
  // This compares pointers, not contents: an unchanged tree must give back the very same registry
  // object.
  EXPECT_EQ(build_github_agent_registry(dir.path()), first);  // nothing changed: the same registry

  config::testing::write_text(config_file, "name: a1\ngithub:\n  bindings:\n    - repo: o/other\n      triggers:\n        issues: {}\n");
  // Two writes in quick succession can get the same modification time on a file system with coarse
  // times, so it is moved five seconds ahead to make the change visible.
  std::filesystem::last_write_time(config_file, std::filesystem::last_write_time(config_file) + std::chrono::seconds(5));
  auto second = build_github_agent_registry(dir.path());
  // The rebuilt registry replaces the old bindings instead of adding to them, so the agent is no
  // longer found under o/r.
  EXPECT_TRUE(lookup_agents(*second, "o/r", "issue_comment").empty());
  EXPECT_EQ(lookup_agents(*second, "o/other", "issues").size(), 1u);
}

// Calls the fan-out directly, without the route, and reads the outcome from two places: the
// returned summary and the messages left on the bus. The tests do not run io, so published
// messages stay in the queue.
class GitHubFanout : public ::testing::Test {
 protected:
  // A failed fan-out is recorded as a test failure and gives a null Json, so the caller's
  // comparisons fail too instead of reading a missing value.
  Json fanout(const std::string& event, const Json& payload, const std::optional<std::string>& delivery = "d-1") {
    auto result = fanout_event(bus, registry, event, delivery, payload, std::nullopt);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : Json();
  }
  // Copies the queue and leaves it as it is, so messages of earlier fan-outs in the same test are
  // included.
  std::vector<channels::InboundMessage> published() {
    std::vector<channels::InboundMessage> out(bus.inbound_queue().begin(), bus.inbound_queue().end());
    return out;
  }

  // Must be declared before the bus, which takes its executor from here.
  boost::asio::io_context io;
  channels::MessageBus bus{io.get_executor()};
  GitHubAgentRegistry registry;
};

TEST_F(GitHubFanout, SelfEventsAndReviewCommentEchoesAreSkipped) {
  // The two agents differ in two ways that the cases use: reviewer also takes pull_request_review
  // and has a bot login, while coder has neither. Mentions are switched off for the comment event
  // so that this gate does not hide the rules under test.
  registry = build_github_agent_registry({
      {"u1", agent("reviewer", {{"bot_login", "rev-bot"},
                                {"bindings", {binding("o/r", {{"pull_request_review", Json::object()},
                                                              {"pull_request_review_comment", {{"require_mention", false}}}})}}})},
      {"u1", agent("coder", {{"bindings", {binding("o/r", {{"pull_request_review_comment", {{"require_mention", false}}}})}}})},
  });
  // Each comment belongs to review 99, and the sender is also its author. What varies is
  // in_reply_to_id: null marks a comment that came in with the review, a number marks a reply in a
  // thread.
  auto review_comment = [](const std::string& sender, const Json& reply_to) {
    return Json{{"action", "created"},
                {"repository", {{"full_name", "o/r"}}},
                {"sender", {{"login", sender}}},
                {"pull_request", {{"number", 7}}},
                {"comment", {{"body", "nit"}, {"pull_request_review_id", 99}, {"in_reply_to_id", reply_to}, {"user", {{"login", sender}}}}}};
  };
  struct Case {
    const char* name;
    Json payload;
    Json fired;
    Json skipped;
  };
  // A comment that came in with a review is redundant for reviewer, who gets the review itself,
  // but not for coder, who would otherwise miss it. The cases on self events use a reply (5), so
  // that the echo rule cannot be the cause of the skip. "rev-bot[bot]" equals the bot login
  // "rev-bot" once the suffix is taken off.
  const std::vector<Case> cases = {
      {"an echo is dropped for the agent that also takes the review", review_comment("alice", nullptr), {"coder"},
       Json::array({{{"agent", "reviewer"}, {"reason", "redundant_review_comment"}}})},
      {"a reply in a review thread is no echo", review_comment("alice", 5), {"reviewer", "coder"}, Json::array()},
      {"the agent's own bot login is itself", review_comment("rev-bot[bot]", 5), {"coder"},
       Json::array({{{"agent", "reviewer"}, {"reason", "self_event"}}})},
      {"without logins the agent's name is its login", review_comment("coder", 5), {"reviewer"},
       Json::array({{{"agent", "coder"}, {"reason", "self_event"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json summary = fanout("pull_request_review_comment", c.payload);
    // Skipped agents are still listed as matched: matching goes by repository and event, and the
    // gates decide afterwards which of the matched agents fire.
    EXPECT_EQ(summary["matched_agents"], Json({"reviewer", "coder"}));
    EXPECT_EQ(summary["fired_agents"], c.fired);
    EXPECT_EQ(summary["skipped"], c.skipped);
  }
}

TEST_F(GitHubFanout, AFiredAgentGetsOneMessageOnItsOwnThread) {
  registry = build_github_agent_registry({
      {"u1", agent("a1", {{"installation_id", 42}, {"bindings", {binding("o/r", {{"issues", Json::object()}})}}})},
      {"u2", agent("a2", {{"bindings", {binding("o/r", {{"issues", Json::object()}})}}})},
  });
  // The body of 5000 characters is longer than a message may quote, which brings the cut checked
  // below into play.
  const Json payload = {{"action", "opened"},
                        {"repository", {{"full_name", "o/r"}}},
                        {"sender", {{"login", "alice"}}},
                        {"issue", {{"number", 12}, {"title", "Crash"}, {"body", std::string(5000, 'x')}}}};
  // Two fan-outs to two agents give four messages, in the order a1, a2 without a delivery id and
  // then a1, a2 for "d-9". The indexes used below depend on this order.
  EXPECT_EQ(fanout("issues", payload, std::nullopt)["fired_agents"], Json({"a1", "a2"}));
  EXPECT_EQ(fanout("issues", payload, "d-9")["fired_agents"], Json({"a1", "a2"}));
  auto sent = published();
  ASSERT_EQ(sent.size(), 4u);
  const auto& first = sent[0];
  EXPECT_EQ(first.channel_name, "github");
  EXPECT_EQ(first.chat_id, "o/r");
  EXPECT_EQ(first.user_id, "alice");
  // The topic joins the issue number and the agent's name, which keeps two agents on the same
  // issue apart although they share a chat_id.
  EXPECT_EQ(first.topic_id, "12:a1");
  EXPECT_EQ(first.owner_user_id, "u1");
  EXPECT_EQ(first.metadata["message_id"], nullptr);  // no delivery id
  // The id joins delivery, owner and agent, so the messages that one delivery sends to several
  // agents do not share an id.
  EXPECT_EQ(sent[2].metadata["message_id"], "d-9:u1:a1");
  EXPECT_EQ(first.metadata["github"]["installation_id"], 42);
  EXPECT_EQ(first.metadata["github"]["number"], 12);
  // The thread is derived from repository, number and agent name, not drawn at random. The direct
  // call below therefore gives the same id, and so does the second delivery in sent[2].
  const std::string thread = first.metadata["preferred_thread_id"];
  EXPECT_EQ(first.metadata["github"]["thread_id"], thread);
  EXPECT_EQ(*resolve_thread_id("o/r", 12, "a1"), thread);          // the same issue and agent: the same thread
  EXPECT_NE(sent[1].metadata["preferred_thread_id"], thread);      // another agent: another thread
  EXPECT_EQ(sent[2].metadata["preferred_thread_id"], thread);
  // A long body is cut to its first 3980 characters and a mark.
  EXPECT_THAT(first.text, testing::HasSubstr("\n" + std::string(3980, 'x') + "\n\n[…truncated…]\n"));
  EXPECT_THAT(first.text, testing::HasSubstr("An issue was opened on o/r:\n\n  #12 Crash\n"));
  // The text also tells the agent how to answer, with the number and repository of this event
  // filled in.
  EXPECT_THAT(first.text, testing::HasSubstr("`gh issue comment 12 --repo o/r --body-file -`"));

  // A ping may come with an empty payload; it matches no agent and is reported as skipped, not as
  // an error.
  EXPECT_EQ(fanout("ping", Json::object()),
            (Json{{"matched_agents", Json::array()}, {"fired_agents", Json::array()}, {"skipped", {{{"reason", "no_target"}}}}}));
  // Each row has one bad value: a repository without an owner part, a number given as a string,
  // and a blank agent name. rfind with position 0 tests whether the error starts with
  // "ValueError".
  for (const auto& [repo, number, name] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"norepo", 1, "a"}, {"o/r", "1", "a"}, {"o/r", 1, "  "}})
    EXPECT_EQ(resolve_thread_id(repo, number, name).error().rfind("ValueError", 0), 0u) << repo;
}

}  // namespace
}  // namespace kestrum::gateway::routers
