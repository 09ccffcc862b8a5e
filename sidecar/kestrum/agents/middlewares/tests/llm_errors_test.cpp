/*
 * Checks how a failed model call is read, judged and answered. A failure travels as text, is
 * parsed into a ModelErrorInfo, and is then classified as retriable or not with a reason; the
 * middleware uses that verdict to wait and try again or to return a fallback message. Retry-After
 * headers can replace the exponential back-off, within a ceiling. Repeated failures open a circuit
 * breaker, which refuses calls until a timed probe succeeds. Clocks are passed in, so waits are
 * recorded or advanced by hand and no test really sleeps.
 */
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/agents/middlewares/tests/mw_test_support.hpp"
#include "sidecar/kestrum/agents/middlewares/llm_error_handling.hpp"

namespace kestrum::agents::middlewares {
namespace {

using namespace testing;

// Builds an error with just the fields a case cares about. By default it has no status, an empty
// header object and a null code, so a verdict can rest on the kind and message alone.
ModelErrorInfo err(std::string kind, std::string message, std::optional<int> status = std::nullopt, Json headers = Json::object(),
                   Json code = Json()) {
  ModelErrorInfo e;
  e.kind = std::move(kind);
  e.message = std::move(message);
  e.status_code = status;
  e.headers = std::move(headers);
  e.code = std::move(code);
  return e;
}

TEST(LLMErrorHandling, ClassifiesErrorsAndComputesRetryDelays) {
  struct Case {
    const char* what;
    ModelErrorInfo e;
    bool retriable;
    std::string reason;
  };
  // Several rows carry two conflicting signals and so fix the precedence: quota wording beats a
  // retriable 429, a quota code counts even when the message says nothing, and a permission text
  // beats the 503 next to it.
  const std::vector<Case> cases = {
      {"rate limit with 429", err("APIStatusError", "rate limit hit", 429), true, "transient"},
      {"quota wins over 429", err("APIStatusError", "insufficient_quota", 429), false, "quota"},
      {"quota in the code", err("APIStatusError", "no", 400, Json::object(), "billing_hard_limit"), false, "quota"},
      {"permission and 503 in the text", err("Exception", "permission denied 503"), false, "auth"},
      {"a transient kind", err("APIConnectionError", "reset"), true, "transient"},
      {"busy text", err("Exception", "服务繁忙，请稍后重试"), true, "busy"},
      {"anything else", err("ValueError", "bad input"), false, "generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = classify_model_error(c.e);
    EXPECT_EQ(v.retriable, c.retriable);
    EXPECT_EQ(v.reason, c.reason);
  }
  LLMErrorHandlingMiddleware mw(config::CircuitBreakerConfig{}, std::make_shared<RecordingClock>());
  struct Delay {
    const char* what;
    int attempt;
    Json headers;
    long long want;
  };
  // The back-off doubles from 1000 ms: attempt 1 gives 1000, attempt 2 gives 2000, and attempt 6
  // would give 32000 but stops at 8000. A header takes the place of the back-off and has its own,
  // higher ceiling of 60000 ms. Negative delays and past dates become 0, which means retry at once
  // and not fall back to 1000. Both spellings of the header name are accepted.
  const std::vector<Delay> delays = {
      {"first back-off", 1, Json::object(), 1000},
      {"second back-off", 2, Json::object(), 2000},
      {"capped back-off", 6, Json::object(), 8000},
      {"seconds header", 1, {{"retry-after", "1.5"}}, 1500},
      {"milliseconds header", 1, {{"retry-after-ms", "250"}}, 250},
      {"negative header", 1, {{"retry-after", "-3"}}, 0},
      {"a date in the past", 1, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0},
      {"a provider delay of 600 s is cut to 60 s", 1, {{"retry-after", "600"}}, 60000},
  };
  for (const auto& d : delays) {
    SCOPED_TRACE(d.what);
    EXPECT_EQ(mw.build_retry_delay_ms(d.attempt, err("APIStatusError", "x", 429, d.headers)), d.want);
  }
  // With an empty message the kind is shown instead, so the user doesn't get a sentence that ends
  // at the colon.
  EXPECT_EQ(LLMErrorHandlingMiddleware::user_message("generic", err("KeyError", "")), "LLM request failed: KeyError");
  // Round trip: model_error packs the fields into an error text and read_model_error must recover
  // them, since the text is all that a failed result carries.
  const auto round = read_model_error(model_error(err("APITimeoutError", "slow", 504, {{"retry-after", "2"}})).text());
  EXPECT_EQ(round.kind, "APITimeoutError");
  EXPECT_EQ(round.status_code, 504);
  // A text that was not packed this way still yields a kind, taken from the part before the first
  // colon.
  EXPECT_EQ(read_model_error("RemoteProtocolError: peer closed").kind, "RemoteProtocolError");
}

// The chat client's failures as it writes them reach the middleware as plain texts: a status the
// provider may recover from or a failed connection must still be retried, and a quota refusal in
// a JSON body must still read as quota.
TEST(LLMErrorHandling, ReadsTheChatClientsOwnFailureTexts) {
  struct Case {
    std::string text;
    std::string kind;
    std::optional<int> status;
    bool retriable;
    std::string reason;
  };
  // Where a status exists it comes from the "Error code: N" part, and the other rows get their
  // kind from the transport code. HTTP_TIMEOUT splits in two: "(response body)" means the stream
  // stalled after it began, while a timeout without it is an ordinary APITimeoutError. An
  // oversized reply and an invalid one are not retried, as they stay plain Exception.
  const std::vector<Case> cases = {
      {"MODEL_HTTP_ERROR:Error code: 503 - {\"code\":\"unavailable\"}", "APIStatusError", 503, true, "transient"},
      {"MODEL_HTTP_ERROR:Error code: 429 - slow down", "APIStatusError", 429, true, "transient"},
      {"MODEL_HTTP_ERROR:Error code: 402 - {\"error\":{\"code\":\"billing_hard_limit\"}}", "APIStatusError", 402, false,
       "quota"},
      {"MODEL_HTTP_ERROR:Error code: 400 - {\"error\":\"bad\"}", "APIStatusError", 400, false, "generic"},
      {"MODEL_STREAM_INCOMPLETE:the stream ended before its last chunk", "Exception", std::nullopt, false, "generic"},
      {"MODEL_CALL_FAILED:HTTP_PROTOCOL:response head over the limit", "RemoteProtocolError", std::nullopt, true,
       "transient"},
      {"MODEL_CALL_FAILED:HTTP_CONNECT_FAILED:Connection refused", "APIConnectionError", std::nullopt, true, "transient"},
      {"MODEL_CALL_FAILED:HTTP_IO:the connection closed before the reply ended (response body)", "ReadError", std::nullopt,
       true, "transient"},
      {"MODEL_CALL_FAILED:HTTP_TIMEOUT:the peer sent nothing in time (response body)", "StreamChunkTimeoutError",
       std::nullopt, true, "transient"},
      {"MODEL_CALL_FAILED:HTTP_TIMEOUT:connecting took too long", "APITimeoutError", std::nullopt, true, "transient"},
      {"MODEL_CALL_FAILED:HTTP_BODY_TOO_LARGE:the reply is larger than 9 bytes", "Exception", std::nullopt, false, "generic"},
      {"MODEL_REPLY_INVALID:the reply has no choice", "Exception", std::nullopt, false, "generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = read_model_error(c.text);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.status_code, c.status);
    // The message keeps the whole text, prefix included, so wording inside a JSON body such as
    // billing_hard_limit is still there for the classifier.
    EXPECT_EQ(e.message, c.text);
    const auto v = classify_model_error(e);
    EXPECT_EQ(v.retriable, c.retriable);
    EXPECT_EQ(v.reason, c.reason);
  }
}

TEST(LLMErrorHandling, RetriesTransientFailuresAndFallsBackWithTheMarker) {
  auto clock = std::make_shared<RecordingClock>();
  LLMErrorHandlingMiddleware mw(config::CircuitBreakerConfig{}, clock);
  graph::RunScope scope;
  // The leading "!" tells FakeModel to return the rest as an error and not as an answer.
  const std::string transient = "!" + model_error(err("APIConnectionError", "reset")).text();
  // Exactly three replies: a fourth attempt would run past the end of the list and throw, so the
  // test also catches one retry too many.
  FakeModel model{{transient, transient, transient}};
  graph::ModelRequest q;
  q.runtime = &scope;
  auto r = run_sync(mw.wrap_model_call(q, model.handler()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(model.seen.size(), 3u);
  // Three attempts have two waits between them. There is none after the last failure, because
  // nothing follows it but the fallback.
  EXPECT_EQ(clock->sleeps, (std::vector<double>{1.0, 2.0}));
  // Giving up is not an error to the caller: the result is ok and its last message is an assistant
  // reply, marked in additional_kwargs so that other code can tell it from a real answer.
  const Json fb = r->messages.back();
  EXPECT_EQ(fb["additional_kwargs"]["kestrum_error_fallback"], true);
  EXPECT_EQ(fb["additional_kwargs"]["error_reason"], "transient");
  EXPECT_EQ(fb["content"], "The configured LLM provider is temporarily unavailable after multiple retries. Please wait a "
                           "moment and continue the conversation.");

  // A stalled stream gets two attempts instead of three, hence one wait of 1 second, and its
  // fallback has its own wording.
  const std::string drop = "!" + model_error(err("StreamChunkTimeoutError", "no chunk")).text();
  FakeModel stream{{drop, drop}};
  // The clock is shared by the three runs and appends to its list, so the earlier waits must be
  // cleared first.
  clock->sleeps.clear();
  r = run_sync(mw.wrap_model_call(q, stream.handler()));
  EXPECT_EQ(stream.seen.size(), 2u);
  EXPECT_EQ(clock->sleeps, (std::vector<double>{1.0}));
  EXPECT_NE(r->messages.back()["content"].get<std::string>().find("streaming response was interrupted"), std::string::npos);

  const std::string slow = "!" + model_error(err("APIStatusError", "busy", 429, {{"retry-after", "600"}})).text();
  // The same middleware has now seen five failed attempts, 3 + 2. Five recorded failures open the
  // circuit, so attempts must not each count as one, or this run would never reach the model.
  FakeModel delayed{{slow, "fine"}};
  clock->sleeps.clear();
  r = run_sync(mw.wrap_model_call(q, delayed.handler()));
  // The requested 600 seconds are cut to 60; the clock records seconds while build_retry_delay_ms
  // works in milliseconds.
  EXPECT_EQ(clock->sleeps, (std::vector<double>{60.0}));
  EXPECT_EQ(r->messages.back()["content"], "fine");
}

// Walks the breaker through closed, open, half_open and back, using the default configuration:
// five failures open it and 60 seconds must pass before a probe. Time moves just where the test
// advances it.
TEST(LLMErrorHandling, CircuitBreakerMovesThroughItsStates) {
  auto clock = std::make_shared<runtime::ManualClock>();
  config::CircuitBreakerConfig cfg;
  LLMErrorHandlingMiddleware mw(cfg, clock);
  for (int i = 0; i < 5; ++i) {
    // The check runs before each failure, so it also proves that four failures in a row leave the
    // circuit closed.
    ASSERT_TRUE(mw.check_circuit());
    mw.record_failure();
  }
  EXPECT_EQ(mw.circuit_state(), "open");
  // The wait is tested on both sides of its edge: 59 seconds still refuse, and exactly 60 let the
  // probe through.
  clock->advance(59);
  EXPECT_FALSE(mw.check_circuit());
  clock->advance(1);
  EXPECT_TRUE(mw.check_circuit());  // the probe
  EXPECT_EQ(mw.circuit_state(), "half_open");
  EXPECT_FALSE(mw.check_circuit());  // a second call during the probe
  mw.record_failure();               // the probe failed
  EXPECT_EQ(mw.circuit_state(), "open");
  // A failed probe starts a new full wait; the 60 seconds already served don't count again.
  EXPECT_FALSE(mw.check_circuit());
  clock->advance(60);
  EXPECT_TRUE(mw.check_circuit());
  mw.release_half_open_probe();  // a non-retriable failure frees the slot
  // Passes without any advance of the clock: releasing the slot lets another probe in at once and
  // does not reopen the circuit. If the slot stayed taken, every later call would be refused.
  EXPECT_TRUE(mw.check_circuit());
  mw.record_success();
  EXPECT_EQ(mw.circuit_state(), "closed");

  // Through the wrapper: an open circuit answers without calling the model.
  for (int i = 0; i < 5; ++i) mw.record_failure();
  // The clock has not moved since the five failures, so the circuit is still open when the wrapper
  // checks it. The scripted reply would show up in model.seen if the call got through.
  FakeModel model{{"never"}};
  graph::ModelRequest q;
  auto r = run_sync(mw.wrap_model_call(q, model.handler()));
  EXPECT_TRUE(model.seen.empty());
  EXPECT_EQ(r->messages.back()["additional_kwargs"]["error_type"], "CircuitBreakerOpen");
  EXPECT_EQ(r->messages.back()["additional_kwargs"]["error_detail"], "LLM circuit breaker is open");
}

}  // namespace
}  // namespace kestrum::agents::middlewares
