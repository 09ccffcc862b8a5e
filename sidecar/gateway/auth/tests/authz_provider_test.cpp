/*
 * Checks how a run's context becomes a principal and how a tool call reaches an authorisation
 * provider through GuardrailAuthorizationAdapter. The context test calls
 * build_principal_from_context directly. The adapter tests put a recording provider behind the
 * adapter, hand it one fixed bash call, then look both at the decision that comes back and at the
 * request the provider saw. The last test adds GuardrailMiddleware on top, so that a provider
 * failure travels from authorize through the adapter into the tool message.
 */
#include "sidecar/gateway/auth/authz_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "sidecar/kestrum/guardrails/middleware.hpp"

namespace kestrum::gateway::auth {
namespace {

using ::testing::ElementsAre;

TEST(BuildPrincipal, ReadsTheRunIdentityWithTheDefaultRole) {
  struct Case {
    const char* name;
    Json context;
    std::string default_role;
    std::optional<std::string> role;
    bool is_internal;
  };
  // An empty role counts as a missing one and takes the default, while an unknown role is kept as
  // given. Only the JSON boolean true makes a principal internal: the text "true" leaves
  // is_internal false. A null context still gives a principal.
  const Case cases[] = {
      {"empty role", {{"user_role", ""}}, "user", "user", false},
      {"no role", {{"user_id", "alice"}}, "viewer", "viewer", false},
      {"a role no policy knows stays", {{"user_role", "auditor"}}, "user", "auditor", false},
      {"internal as text", {{"is_internal", "true"}}, "user", "user", false},
      {"internal", {{"is_internal", true}}, "user", "user", true},
      {"no context", Json(), "user", "user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = build_principal_from_context(c.context, c.default_role);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->role, c.role);
    EXPECT_EQ(p->is_internal, c.is_internal);
  }
  auto full = build_principal_from_context({{"user_id", "alice"},
                                            {"oauth_provider", "github"},
                                            {"oauth_id", "42"},
                                            {"channel_user_id", "chan-7"},
                                            {"authz_attributes", {{"team", "ip"}}}});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->user_id, "alice");
  EXPECT_EQ(full->oauth_provider, "github");
  EXPECT_EQ(full->oauth_id, "42");
  EXPECT_EQ(full->channel_user_id, "chan-7");
  EXPECT_EQ(full->attributes, (Json{{"team", "ip"}}));
  // Attributes of the wrong type are an error, not dropped: an empty array is refused although it
  // holds nothing.
  EXPECT_EQ(build_principal_from_context({{"authz_attributes", Json::array()}}).error(),
            "TypeError:authz_attributes must be a Mapping, got list");
}

// An authorisation provider that remembers what it was asked and answers as told.
class RecordingAuthorizer final : public AuthorizationProvider {
 public:
  std::string name() const override { return "recording"; }
  linvo::base::Result<AuthzDecision> authorize(const AuthzRequest& request) override {
    // Recorded before the error check, so a test can inspect the request even when the provider
    // was told to fail.
    seen.push_back(request);
    if (!error.empty()) return linvo::base::Error(error);
    return decision;
  }
  linvo::base::Result<std::vector<std::string>> filter_resources(const Principal&, const std::string&,
                                                                 const std::vector<std::string>& candidates) override {
    return candidates;
  }
  AuthzDecision decision;
  // When non-empty it wins over `decision`, and authorize returns it as the error.
  std::string error;
  std::vector<AuthzRequest> seen;
};

// Fills every field that the adapter test later looks for in the principal or the context. No role
// is set, so the role seen by the provider has to come from the adapter's default.
guardrails::GuardrailRequest bash_call() {
  guardrails::GuardrailRequest r;
  r.tool_name = "bash";
  r.tool_input = {{"command", "ls"}};
  r.agent_id = "passport-1";
  r.thread_id = "t1";
  r.run_id = "r1";
  r.tool_call_id = "c1";
  r.user_id = "alice";
  r.is_subagent = true;
  r.timestamp = "2026-12-17T08:00:00+00:00";
  r.authz_attributes = {{"team", "ip"}};
  return r;
}

TEST(GuardrailAuthorizationAdapter, AsksForTheToolCallAndAnswersInGuardrailTerms) {
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  authorizer->decision = {false, {{"policy.no_shell", "no shell for this role"}}, "p-9", {{"rule", 3}}};
  GuardrailAuthorizationAdapter adapter(authorizer);
  EXPECT_EQ(adapter.name(), "authorization");

  // The same call goes through the synchronous and the coroutine entry point, since both must
  // translate the decision alike.
  auto sync = adapter.evaluate(bash_call());
  boost::asio::io_context io;
  // Empty until the coroutine has finished, which lets the assertion after io.run() tell a lost
  // coroutine from a refused call.
  std::optional<linvo::base::Result<guardrails::GuardrailDecision>> async;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { async.emplace(co_await adapter.aevaluate(bash_call())); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(async.has_value());
  for (const auto* d : {&sync, &*async}) {
    ASSERT_TRUE(d->ok()) << d->error();
    EXPECT_FALSE((*d)->allow);
    ASSERT_EQ((*d)->reasons.size(), 1u);
    EXPECT_EQ((*d)->reasons[0].code, "policy.no_shell");
    EXPECT_EQ((*d)->reasons[0].message, "no shell for this role");
    EXPECT_EQ((*d)->policy_id, "p-9");
    EXPECT_EQ((*d)->metadata, (Json{{"rule", 3}}));
  }

  // One request from evaluate and one from aevaluate: neither path may skip the provider or ask it
  // twice.
  ASSERT_EQ(authorizer->seen.size(), 2u);
  const AuthzRequest& q = authorizer->seen[0];
  EXPECT_EQ(q.resource, "tool");
  EXPECT_EQ(q.action, "call");
  EXPECT_EQ(q.target, "bash");
  EXPECT_EQ(q.principal.user_id, "alice");
  EXPECT_EQ(q.principal.role, "user");
  EXPECT_FALSE(q.principal.is_internal);
  EXPECT_EQ(q.principal.attributes, (Json{{"team", "ip"}}));
  // Compared as a whole object, so a context key added to or dropped from the adapter fails here.
  // The user id and the attributes are not repeated in it, as they travel in the principal.
  EXPECT_EQ(q.context, (Json{{"thread_id", "t1"},
                             {"run_id", "r1"},
                             {"tool_call_id", "c1"},
                             {"tool_input", {{"command", "ls"}}},
                             {"is_subagent", true},
                             {"agent_id", "passport-1"},
                             {"timestamp", "2026-12-17T08:00:00+00:00"}}));
}

TEST(GuardrailAuthorizationAdapter, AFailingAuthorizerIsLeftToTheMiddlewaresFailClosedSetting) {
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  authorizer->error = "AUTHZ_UNAVAILABLE:policy store down";
  auto adapter = std::make_shared<GuardrailAuthorizationAdapter>(authorizer, "guest", "tool", "invoke");
  // The adapter passes the provider's error on unchanged and does not turn it into a denial. That
  // choice belongs to the middleware, which is built below with fail-closed set to true.
  EXPECT_EQ(adapter->evaluate(bash_call()).error(), "AUTHZ_UNAVAILABLE:policy store down");
  EXPECT_EQ(authorizer->seen[0].action, "invoke");
  EXPECT_EQ(authorizer->seen[0].principal.role, "guest");

  guardrails::GuardrailMiddleware closed(adapter, true);
  bool ran = false;
  graph::RunScope scope;
  std::optional<linvo::base::Result<graph::ToolOutput>> out;
  boost::asio::io_context io;
  graph::ToolRequest request{graph::ToolCall{"c1", "bash", {{"command", "ls"}}}, nullptr, nullptr, &scope};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await closed.wrap_tool_call(request, [&](graph::ToolRequest) -> graph::Task<graph::ToolOutput> {
          // Set only if the middleware lets the call through to the wrapped handler, so it shows
          // whether the tool would have run.
          ran = true;
          co_return graph::ToolOutput{};
        }));
      },
      boost::asio::detached);
  io.run();
  // A blocked call is still an ok result: the refusal is the content of a tool message that the
  // model can read, not an error that ends the run.
  ASSERT_TRUE(out && out->ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ((*out)->message["content"], "Guardrail denied: tool 'bash' was blocked (oap.evaluator_error). Reason: "
                                        "guardrail provider error (fail-closed). Choose an alternative approach.");
}

}  // namespace
}  // namespace kestrum::gateway::auth
