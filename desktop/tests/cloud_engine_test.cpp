// The cloud engine: its request body, the reading of success and error replies with the 16 codes,
// the failure a job receives, and cloud_job_call against a fake cloud (one refresh on a 401).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "desktop/src/llm/cloud_engine.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/tests/support/fake_services.hpp"

namespace linvo::app {
namespace {

using testing::FakeCloud;
using testing::FakeReply;
using json = nlohmann::json;

// The values are positional: 12 is source_units and 3 is batch_seq, the reverse of their order in
// the request body, so swapping them here breaks the body test. The path never enters the body; it
// becomes the last part of the request target.
llm::CloudJobContext ctx_for(std::string path = "translate") {
  return llm::CloudJobContext{std::move(path), "req-1", "job-9", 12, 3};
}

TEST(CloudEngine, RequestBodyHasItsMembersInOrderAndNoModel) {
  auto body = llm::cloud_job_request_body(ctx_for(), "", "原文");
  EXPECT_EQ(base::to_json_text(body),
            R"({"request_id":"req-1","messages":[{"role":"system","content":""},{"role":"user","content":"原文"}],)"
            R"("client_job_id":"job-9","batch_seq":3,"source_units":12})");
}

// The status stays 429 for each row, which shows that the code comes from the body and that the
// code, not the status, decides whether a failure is terminal. The wire spelling identifies the
// code in terminal_code, while the failure text uses the CamelCase name.
TEST(CloudEngine, TheSixteenCodesAndTheirJobOutcome) {
  struct Case {
    const char* wire;
    const char* name;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"unauthorized", "Unauthorized", false},       {"session_revoked", "SessionRevoked", true},
      {"account_banned", "AccountBanned", true},     {"cloud_suspended", "CloudSuspended", true},
      {"quota_insufficient", "QuotaInsufficient", true}, {"rate_limited", "RateLimited", false},
      {"pow_required", "PowRequired", false},        {"payload_invalid", "PayloadInvalid", false},
      {"payload_too_large", "PayloadTooLarge", false}, {"upstream_busy", "UpstreamBusy", false},
      {"upstream_timeout", "UpstreamTimeout", false}, {"request_already_running", "RequestAlreadyRunning", false},
      {"result_expired", "ResultExpired", false},    {"client_update_required", "ClientUpdateRequired", true},
      {"network_error", "NetworkError", false},      {"unknown", "Unknown", false},
  };
  ASSERT_EQ(cases.size(), 16u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    // A code may arrive as a plain string or as an object with that one key and a null value, such
    // as "rate_limited" or {"rate_limited":null}; both must read the same.
    for (const std::string& form : {json(c.wire).dump(), json({{c.wire, nullptr}}).dump()}) {
      SCOPED_TRACE(form);
      std::string body = R"({"code":)" + form + R"(,"message":"m","retry_after":30,"event_code":"E1"})";
      llm::CloudJobError e = llm::cloud_error_body_deserialize(429, body);
      EXPECT_EQ(records::cloud_error_code_name(e.code), c.wire);
      EXPECT_EQ(e.status, 429);
      EXPECT_EQ(e.retry_after, 30);
      EXPECT_EQ(e.event_code, "E1");
      EXPECT_EQ(e.pow_required, std::string(c.wire) == "pow_required");
      EXPECT_FALSE(e.message.has_value());  // added by the call, not by the reader
      // Set by hand so that the checks below can tell the two outcomes apart: a terminal failure
      // carries the message on to the job, any other drops it although one is present.
      e.message = "m";
      llm::CloudJobFailure f = llm::job_error_from_cloud(e);
      EXPECT_EQ(f.text, std::string("cloud[429] ") + c.name);
      EXPECT_EQ(f.terminal_code.has_value(), c.terminal);
      if (c.terminal) {
        EXPECT_EQ(*f.terminal_code, c.wire);
        EXPECT_EQ(f.terminal_message, "m");
      } else {
        EXPECT_FALSE(f.terminal_message.has_value());
      }
    }
  }
}

TEST(CloudEngine, ErrorBodiesThatDoNotNameACode) {
  struct Case {
    std::string body;
    records::CloudErrorCode code;
    std::optional<std::int64_t> retry;
    std::optional<std::string> event;
  };
  // A bad member costs only itself: with retry_after 1.5 and event_code 7 the code rate_limited is
  // still read. Codes match case-sensitively, and the object form counts only with a single key
  // holding null. The value of retry_after must be an integer that fits a signed 64-bit type, so
  // 9223372036854775807 is kept, one more is dropped, and -5 passes through unclamped. A body that
  // is no JSON object, or is empty, gives unknown with no other fields.
  const std::vector<Case> cases = {
      {R"({"code":"QUOTA_INSUFFICIENT"})", records::CloudErrorCode::unknown, {}, {}},
      {R"({"code":{"rate_limited":1}})", records::CloudErrorCode::unknown, {}, {}},
      {R"({"code":{"rate_limited":null,"upstream_busy":null}})", records::CloudErrorCode::unknown, {}, {}},
      {R"({"code":{}})", records::CloudErrorCode::unknown, {}, {}},
      {R"({"code":5})", records::CloudErrorCode::unknown, {}, {}},
      {R"({"retry_after":-5})", records::CloudErrorCode::unknown, -5, {}},
      {R"({"code":"rate_limited","retry_after":1.5,"event_code":7})", records::CloudErrorCode::rate_limited, {}, {}},
      {R"({"retry_after":"30"})", records::CloudErrorCode::unknown, {}, {}},
      {R"({"retry_after":9223372036854775808})", records::CloudErrorCode::unknown, {}, {}},
      {R"({"retry_after":9223372036854775807})", records::CloudErrorCode::unknown, 9223372036854775807LL, {}},
      {R"(["code","rate_limited"])", records::CloudErrorCode::unknown, {}, {}},
      {"<html>Bad Gateway</html>", records::CloudErrorCode::unknown, {}, {}},
      {"", records::CloudErrorCode::unknown, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    llm::CloudJobError e = llm::cloud_error_body_deserialize(426, c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.retry_after, c.retry);
    EXPECT_EQ(e.event_code, c.event);
    EXPECT_EQ(e.status, 426);
  }
  // Status 426 alone does not make a failure terminal; the body has to name
  // client_update_required.
  EXPECT_EQ(llm::job_error_from_cloud(llm::cloud_error_body_deserialize(426, "{}")).text, "cloud[426] Unknown");
  EXPECT_TRUE(llm::job_error_from_cloud(llm::cloud_error_body_deserialize(426, R"({"code":"client_update_required"})"))
                  .terminal_code.has_value());
}

TEST(CloudEngine, SuccessReplies) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  };
  // Only content is required, and it must be a string, though an empty one is a valid result. The
  // cost_points member may be absent, but if present it must be an integer, so null fails as well.
  // Unlisted members are ignored, while a repeated content or text after the closing brace rejects
  // the whole reply.
  const std::vector<Case> cases = {
      {R"({"content":"译文","usage":{"in":1},"cost_points":7})", true, "译文"},
      {R"({"content":""})", true, ""},
      {R"({"content":"x","usage":null,"extra":[1]})", true, "x"},
      {R"({"content":"x","cost_points":1.5})", false, ""},
      {R"({"content":"x","cost_points":null})", false, ""},
      {R"({"content":null})", false, ""},
      {R"({"usage":{}})", false, ""},
      {R"({"content":"x","content":"y"})", false, ""},
      {R"({"content":"x"} trailing)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = llm::cloud_response_parse(201, c.body);
    // Stops the test on a mismatch, because the branches below dereference the reply or the error.
    ASSERT_EQ(out.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.reply->text, c.text);
      EXPECT_EQ(out.reply->thinking, "");
      // The usage and cost_points of the first row leave no trace here; of the call's inputs, meta
      // holds just the status.
      EXPECT_EQ(out.reply->meta, (llm::MetaJson{"", "", 201}));
    } else {
      EXPECT_EQ(llm::job_error_from_cloud(*out.error).text, "cloud[201] Unknown");
    }
  }
}

// A session whose refresher hands out tok-2, tok-3, ... and counts its calls.
struct CountingSession {
  std::shared_ptr<auth::SessionState> state = std::make_shared<auth::SessionState>();
  std::atomic<int> refreshes{0};
  bool refresh_fails = false;
  explicit CountingSession(std::optional<std::string> token) {
    // Without a token no session is set at all, which is how the tests reach the path that renews
    // before sending.
    if (token) state->set_session(auth::CloudSession{*token, "refresh-1"});
    // The lambda captures this, so the object must outlive every call that may refresh. It reads
    // refresh_fails when it runs, which lets a test set the flag after construction.
    state->set_refresher([this](const std::optional<auth::CloudSession>&) -> base::Result<auth::CloudSession> {
      // Counted before the failure check, so a failed refresh also shows up as 1. The first
      // success yields tok-2, since tok-1 is the usual starting token.
      int n = ++refreshes;
      if (refresh_fails) return base::Error{"REFRESH_FAILED"};
      return auth::CloudSession{"tok-" + std::to_string(n + 1), "refresh-" + std::to_string(n + 1)};
    });
  }
};

TEST(CloudJobCall, SendsTheBodyWithTheTokenAndReadsTheReply) {
  FakeCloud cloud;
  cloud.script({FakeCloud::success("done")});
  CountingSession s("tok-1");
  auto client = auth::cloud_http_client().value();
  auto out = auth::cloud_job_call(*client, *s.state, cloud.base_url(), ctx_for("review"), "S", "U");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.reply->text, "done");
  EXPECT_EQ(out.reply->meta.status, 200);
  auto got = cloud.server().requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/linvo/review");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_FALSE(got[0].header("x-linvo-client-version").empty());
  // The exact text of this body is pinned by the first test, so here it is enough that the same
  // builder's output arrives unchanged.
  EXPECT_EQ(got[0].body, base::to_json_text(llm::cloud_job_request_body(ctx_for("review"), "S", "U")));
  EXPECT_EQ(s.refreshes, 0);
}

TEST(CloudJobCall, RefreshesOnceOnUnauthorizedAndResendsOnce) {
  struct Case {
    std::string name;
    std::optional<std::string> start_token;
    std::string valid_token;
    bool refresh_fails;
    bool ok;
    int refreshes;
    std::size_t requests;
  };
  // In the first row tok-1 gets a 401, the refresh gives tok-2 and the resend succeeds: one
  // refresh, two requests. Without a starting token the refresh comes before anything is sent and
  // uses up the single allowance, so a refusal after it ends the call at one request. The value
  // tok-9 is out of reach, as one refresh gives only tok-2.
  const std::vector<Case> cases = {
      {"expired token renewed", "tok-1", "tok-2", false, true, 1, 2},
      {"no token at start renewed", std::nullopt, "tok-2", false, true, 1, 1},
      {"renewed token still refused", "tok-1", "tok-9", false, false, 1, 2},
      {"no token and renewal refused again", std::nullopt, "tok-9", false, false, 1, 1},
      {"refresh fails", "tok-1", "tok-2", true, false, 1, 1},
      {"no token and refresh fails", std::nullopt, "tok-2", true, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.set_valid_token(c.valid_token);
    CountingSession s(c.start_token);
    s.refresh_fails = c.refresh_fails;
    auto out = auth::cloud_job_call(*auth::cloud_http_client().value(), *s.state, cloud.base_url(), ctx_for(), "s", "u");
    EXPECT_EQ(out.ok(), c.ok);
    EXPECT_EQ(s.refreshes, c.refreshes);
    EXPECT_EQ(cloud.server().request_count(), c.requests);
    if (!c.ok) {
      // This holds even for the last row, where no request reached the server: the call itself
      // then reports a missing session as a 401.
      EXPECT_EQ(out.error->status, 401);
      EXPECT_EQ(out.error->code, records::CloudErrorCode::unauthorized);
      EXPECT_EQ(llm::job_error_from_cloud(*out.error).text, "cloud[401] Unauthorized");
    }
  }
}

// The scripted replies are used in order, one per request, so a retry would take the next call's
// reply and upset the checks that follow.
TEST(CloudJobCall, OtherErrorsAreNotRetriedAndKeepTheirMessage) {
  FakeCloud cloud;
  CountingSession s("tok-1");
  auto client = auth::cloud_http_client().value();
  // Each character takes three bytes in UTF-8, so the text is 600 characters or 1800 bytes. That
  // tells a cut by characters, which leaves 1536 bytes, from one by bytes, which would split a
  // character at 512.
  const std::string long_message = [] {
    std::string m;
    for (int i = 0; i < 600; ++i) m += "额";
    return m;
  }();
  // Leading white space is trimmed before the cut, so the 512 characters are all text.
  cloud.script({FakeCloud::error(402, json({{"code", "quota_insufficient"}, {"message", " \n\t" + long_message + "  "}}).dump()),
                FakeCloud::error(429, json({{"code", "rate_limited"}, {"message", long_message}, {"retry_after", 30}}).dump()),
                FakeReply::text(502, "<html><body>Bad Gateway</body></html>", "text/html"),
                FakeCloud::error(500, R"({"code":"upstream_busy","message":42})")});

  auto quota = auth::cloud_job_call(*client, *s.state, cloud.base_url(), ctx_for(), "s", "u");
  ASSERT_FALSE(quota.ok());
  ASSERT_TRUE(quota.error->message.has_value());
  EXPECT_EQ(base::utf8_count(*quota.error->message), 512u);
  EXPECT_EQ(*quota.error->message, long_message.substr(0, 512 * 3));
  auto f = llm::job_error_from_cloud(*quota.error);
  EXPECT_EQ(f.text, "cloud[402] QuotaInsufficient");
  EXPECT_EQ(f.terminal_code, "quota_insufficient");
  EXPECT_EQ(f.terminal_message, long_message.substr(0, 512 * 3));

  auto rate = auth::cloud_job_call(*client, *s.state, cloud.base_url(), ctx_for(), "s", "u");
  EXPECT_EQ(rate.error->retry_after, 30);
  auto rf = llm::job_error_from_cloud(*rate.error);
  EXPECT_EQ(rf.text, "cloud[429] RateLimited");
  EXPECT_FALSE(rf.terminal_code.has_value());
  // The reply did carry a message, but rate_limited is not terminal, so the job does not receive
  // it.
  EXPECT_FALSE(rf.terminal_message.has_value());

  // A gateway page is not JSON: the status survives, the code falls back to unknown, and the page
  // text is not passed off as a message.
  auto html = auth::cloud_job_call(*client, *s.state, cloud.base_url(), ctx_for(), "s", "u");
  EXPECT_EQ(llm::job_error_from_cloud(*html.error).text, "cloud[502] Unknown");
  EXPECT_FALSE(html.error->message.has_value());

  auto busy = auth::cloud_job_call(*client, *s.state, cloud.base_url(), ctx_for(), "s", "u");
  EXPECT_EQ(busy.error->code, records::CloudErrorCode::upstream_busy);
  EXPECT_FALSE(busy.error->message.has_value());  // not a string

  EXPECT_EQ(cloud.server().request_count(), 4u);
  EXPECT_EQ(s.refreshes, 0);
}

TEST(CloudJobCall, NoReplyIsANetworkError) {
  std::string dead;
  {
    // The server lives only for this block, which leaves an address that no longer answers.
    FakeCloud gone;
    dead = gone.base_url();
  }
  CountingSession s("tok-1");
  auto out = auth::cloud_job_call(*auth::cloud_http_client().value(), *s.state, dead, ctx_for(), "s", "u");
  ASSERT_FALSE(out.ok());
  // With no HTTP reply there is no status to report, so 0 takes its place in the failure text as
  // well.
  EXPECT_EQ(out.error->status, 0);
  EXPECT_EQ(out.error->code, records::CloudErrorCode::network_error);
  EXPECT_EQ(llm::job_error_from_cloud(*out.error).text, "cloud[0] NetworkError");
}

}  // namespace
}  // namespace linvo::app
