// The model connector in this process: admission over loopback HTTP, forwarding to the fake cloud
// with the ledger rows and upstream requests of each way a call can end, the usage observer, the
// access refresh, and the settlement that survives a busy database or a stopped worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <atomic>
#include <thread>
#include <vector>

#include "base/canonical_json.hpp"
#include "base/hash.hpp"
#include "desktop/src/agent/ledger/billing.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/model_connector/endpoint.hpp"
#include "desktop/src/agent/model_connector/ledger_lanes.hpp"
#include "desktop/src/agent/model_connector/protocol.hpp"
#include "desktop/src/agent/model_connector/request_body.hpp"
#include "desktop/src/agent/model_connector/upstream.hpp"
#include "desktop/src/agent/model_connector/usage.hpp"
#include "desktop/tests/log_flush_counter.hpp"
#include "desktop/tests/model_connector_test_util.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::testing {
namespace {

namespace mc = agent::model_connector;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the connector's parts alone, then the whole connector between an agent on loopback and a
// cloud played by the test. An end-to-end test usually scripts the cloud, makes the call through
// its own ConnectorEnv, and then compares three views of it: the agent's reply, the requests the
// cloud logged and the ledger's rows. Where a call has to be caught midway, a gate in the scripted
// reply holds the cloud back until the test opens it. Work that goes on after the agent has left
// is polled for with a time limit. The helper here yields null for a body that is not a JSON
// error.
nlohmann::json error_of(const RawReply& r) {
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  return v.is_object() && v.contains("error") ? v["error"] : nlohmann::json();
}

// ---- pure pieces --------------------------------------------------------------------------------

// Steps one after another run on one lane (its kept connection stays warm); a step that finds
// every lane busy runs on the first lane whose step is done, not behind a step still waiting.
TEST(ModelConnectorLedgerLanes, StepsStayOnOneLaneAndAWaitingStepTakesTheFirstLaneDone) {
  mc::LedgerLanes lanes;
  // The step calls leave() before it hands over its thread id, so its lane has been given back by
  // the time the caller posts the next step. In the other order the next step could find the lane
  // still busy and run elsewhere, and the comparison with the first thread would fail now and
  // then.
  const auto run_alone = [&lanes] {
    std::promise<std::thread::id> ran;
    lanes.post([&ran](const auto& leave) {
      leave();
      ran.set_value(std::this_thread::get_id());
    });
    return ran.get_future().get();
  };
  const std::thread::id first = run_alone();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_alone(), first);

  // Every lane held by a step that waits for its release.
  std::vector<std::promise<void>> release(mc::LedgerLanes::kLanes);
  std::vector<std::promise<std::thread::id>> started(mc::LedgerLanes::kLanes);
  for (std::size_t i = 0; i < release.size(); ++i) {
    lanes.post([go = release[i].get_future().share(), &started, i](const auto& leave) {
      started[i].set_value(std::this_thread::get_id());
      go.wait();
      leave();
    });
  }
  std::vector<std::thread::id> holders;
  // Collecting an id from each holder proves that all lanes are busy at the same moment. Without
  // this wait the step posted next could still find a free lane and run at once. holders[i] is the
  // thread that waits on release[i].
  for (auto& s : started) holders.push_back(s.get_future().get());
  std::promise<std::thread::id> waited;
  auto waited_on = waited.get_future();
  lanes.post([&waited](const auto& leave) {
    leave();
    waited.set_value(std::this_thread::get_id());
  });
  // A slow machine only makes this time-out more certain, so the short wait cannot fail a
  // connector that works.
  EXPECT_EQ(waited_on.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Lane 2 is freed while the others, the first among them, stay held. A step tied to a lane when
  // it was posted would stay blocked unless that lane happened to be this one. The test needs at
  // least three lanes.
  release[2].set_value();
  ASSERT_EQ(waited_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waited_on.get(), holders[2]);
  // The holders wait without a time limit, so the rest must be released before the lanes are
  // joined.
  for (std::size_t i = 0; i < release.size(); ++i)
    if (i != 2) release[i].set_value();
  lanes.join();
}


TEST(ModelConnectorProtocol, RecordsReadStrictlyAndWriteInTableOrder) {
  mc::ConnectorWorkerConfig c{"http://127.0.0.1:9", "tok", 7, "/tmp/a.sqlite", "loop"};
  // Members are written in the order of the record's fields, not sorted by name: cloud_base_url
  // comes before cloud_access_token. The comparison is on the exact text, so a reordered field
  // shows up here.
  const std::string line = mc::encode_worker_config(c);
  EXPECT_EQ(line,
            R"({"cloud_base_url":"http://127.0.0.1:9","cloud_access_token":"tok","access_generation":7,)"
            R"("db_path":"/tmp/a.sqlite","loopback_token":"loop"})");
  // A line ending after the record is accepted, whereas other text after it is refused as trailing
  // characters in the cases below.
  auto back = mc::read_worker_config(line + "\r\n");
  ASSERT_OK(back);
  EXPECT_EQ(back->access_generation, 7u);
  // A control record can also be read from an array, which gives the token first and the
  // generation second. In the object form the order is free and an unknown member is skipped, but
  // a missing or repeated known member is an error.
  EXPECT_OK(mc::read_worker_control(R"(["t", 3])"));
  EXPECT_OK(mc::read_worker_control(R"({"access_generation":3,"extra":[1],"cloud_access_token":"t"})"));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"cloud_access_token":"t"})", "missing field `access_generation`"},
      {R"({"cloud_access_token":"t","access_generation":-1})", "invalid value"},
      {R"({"cloud_access_token":"t","access_generation":"1"})", "invalid type"},
      {R"({"cloud_access_token":"t","cloud_access_token":"u","access_generation":1})", "duplicate field"},
      {R"({"cloud_access_token":"t","access_generation":1} x)", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = mc::read_worker_control(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold, so this pid
  // has to be refused rather than cut down to 0.
  EXPECT_FALSE(mc::read_worker_ready(R"({"event":"e","pid":4294967296,"address":"a"})").ok());
}

// The result column holds either the accepted origin or the error text. Spaces around the URL and
// trailing slashes are dropped, so "//" at the end is fine, but a path, a query or a fragment is
// refused. Plain http passes for the loopback hosts here and is refused for example.com.
TEST(ModelConnectorProtocol, ServerUrlMustBeAPureOrigin) {
  struct Case {
    const char* url;
    const char* result;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"  http://localhost:8080/ ", "http://localhost:8080"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/v1", "MODEL_CONNECTOR_SERVER_URL_MUST_BE_ORIGIN"},
      {"http://127.0.0.1:8080/?a=1", "MODEL_CONNECTOR_SERVER_URL_MUST_BE_ORIGIN"},
      {"http://127.0.0.1:8080#top", "MODEL_CONNECTOR_SERVER_URL_MUST_BE_ORIGIN"},
      {"http://example.com", "MODEL_CONNECTOR_SERVER_URL_INVALID:http 仅允许 localhost(host=example.com 被拒)"},
      {"127.0.0.1", "MODEL_CONNECTOR_SERVER_URL_INVALID:base_url 缺少 scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = mc::connector_server_url_check(c.url);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result);
  }
  // The client builder is given the untrimmed URL and returns the trimmed origin as the first half
  // of its pair, so a caller need not run the check above beforehand to get a usable origin.
  auto client = mc::connector_upstream_client("http://127.0.0.1:8080//");
  ASSERT_OK(client);
  EXPECT_EQ(client->first, "http://127.0.0.1:8080");
}

TEST(ModelConnectorAdmission, HeaderReaders) {
  // An absent header and an empty one are different inputs: the first means a main call, the
  // second is refused. Given values are trimmed and compared without regard to case.
  EXPECT_EQ(*mc::connector_call_kind(std::nullopt), "main");
  EXPECT_EQ(*mc::connector_call_kind(" SUMMARIZE "), "summarize");
  EXPECT_EQ(mc::connector_call_kind("").error(), R"(unknown X-Linvo-Call-Kind "" (want main/title/summarize))");
  // The refused value is quoted in the message with its quote, backslash and tab escaped, so the
  // text stays on one line and shows where the value ends.
  EXPECT_EQ(mc::connector_call_kind("a\"b\\c\td").error(),
            R"(unknown X-Linvo-Call-Kind "a\"b\\c\td" (want main/title/summarize))");
  EXPECT_EQ(mc::connector_call_kind("ma\x80in").error(), "X-Linvo-Call-Kind must be ASCII");
  // The limit of 256 applies after trimming: this value has 259 bytes, two spaces, 256 letters and
  // a tab, and passes, while 257 letters do not.
  EXPECT_EQ(*mc::connector_binding_header("  " + std::string(256, 'e') + "\t"), std::string(256, 'e'));
  EXPECT_FALSE(mc::connector_binding_header(std::string(257, 'e')));
  EXPECT_FALSE(mc::connector_binding_header("   "));
  EXPECT_FALSE(mc::connector_binding_header("ex\x80"));
  // The digest covers the whole header value with its scheme, so another spelling of "Bearer" or a
  // second space gives another digest and no match.
  const auto digest = base::sha256("Bearer abc");
  EXPECT_TRUE(mc::connector_token_matches("Bearer abc", digest));
  EXPECT_FALSE(mc::connector_token_matches("Bearer abd", digest));
  EXPECT_FALSE(mc::connector_token_matches(std::nullopt, digest));
  EXPECT_EQ(mc::connector_error_body(502, "c", "m"),
            R"({"error":{"code":"c","message":"m","param":null,"type":"server_error"}})");
}

// A body already in canonical form is admitted from its own text, with only the members the
// checks look at read; any other goes through its whole value as every body did before. Both
// roads give the same refusal, or the same canonical text (the ledger's hash), the same text for
// the cloud and the same kind of reply, over hand-made bodies and seeded ones written canonically,
// as the agent writes them (nlohmann's writer, whose floats differ here and there) and spoilt.
void expect_admitted_as_through_the_value(const std::string& raw) {
  SCOPED_TRACE(raw.substr(0, 160));
  const auto now = mc::connector_admit_body(raw);
  const auto before = mc::TEST_connector_admit_body_through_value(raw);
  // The assertion leaves this helper when one road admits the body and the other refuses it. The
  // std::get calls below rely on that, as they throw when the variant holds the other type.
  ASSERT_EQ(now.index(), before.index());
  if (const auto* r = std::get_if<mc::BodyRefusal>(&before)) {
    EXPECT_EQ(std::get<mc::BodyRefusal>(now).code, r->code);
    EXPECT_EQ(std::get<mc::BodyRefusal>(now).message, r->message);
    return;
  }
  const auto& b = std::get<mc::AdmittedBody>(before);
  const auto& n = std::get<mc::AdmittedBody>(now);
  EXPECT_EQ(n.canonical, b.canonical);
  EXPECT_EQ(n.upstream(), b.upstream());
  EXPECT_EQ(n.stream, b.stream);
}

TEST(ModelConnectorAdmission, ABodyInCanonicalFormIsAdmittedAsThroughItsValue) {
  const std::string agent_like = chat_body("正极材料\n\"quoted\"\t\x01", true);
  const std::vector<std::string> bodies = {
      agent_like,
      chat_body("hi"),
      R"({"messages":[],"model":"linvo-agent-v1"})",
      R"({"messages":[], "model":"linvo-agent-v1"})",
      R"({"model":"linvo-agent-v1","messages":[]})",
      R"({"messages":[],"model":"linvo-agent-v2"})",
      R"({"messages":[]})",
      R"({"messages":[],"model":null})",
      R"({"api_key":null,"model":"linvo-agent-v1"})",
      R"({"body":{"x":1},"model":"linvo-agent-v1"})",
      R"({"model":"linvo-agent-v1","provider":"x"})",
      R"({"model":"linvo-agent-v1","request_id":"r"})",
      R"({"base_url":"u","model":"linvo-agent-v1"})",
      R"({"api\u005fkey":1,"model":"linvo-agent-v1"})",
      R"({"model":"linvo-agent-v1","stream":true})",
      R"({"model":"linvo-agent-v1","stream":true,"stream_options":{"include_usage":false}})",
      R"({"model":"linvo-agent-v1","stream":true,"stream_options":{"include_usage":1}})",
      R"({"model":"linvo-agent-v1","stream":true,"stream_options":{"include_usage":true}})",
      R"({"model":"linvo-agent-v1","stream":true,"stream_options":{"include_usage":true,"x":[1.0]}})",
      R"({"model":"linvo-agent-v1","stream":"true","stream_options":{"include_usage":true}})",
      R"({"model":"linvo-agent-v1","stream":false,"stream_options":"x"})",
      R"({"model":"linvo-agent-v1","temperature":1e+16})",
      R"({"model":"linvo-agent-v1","temperature":1e16})",
      R"({"model":"linvo-agent-v1","temperature":1e-7})",
      R"({"model":"linvo-agent-v1","temperature":0.3})",
      R"({"model":"linvo-agent-v1","x":18446744073709551615,"y":-0.0,"z":-9223372036854775808})",
      R"({"model":"linvo-agent-v1","\n":1,"!":2})",
      R"({"model":"linvo-agent-v1","model":"linvo-agent-v1"})",
      R"({"deep":)" + std::string(126, '[') + std::string(126, ']') + R"(,"model":"linvo-agent-v1"})",
      R"({"deep":)" + std::string(127, '[') + std::string(127, ']') + R"(,"model":"linvo-agent-v1"})",
      R"(["model","linvo-agent-v1"])",
      R"("linvo-agent-v1")",
      "{\"model\":\"linvo-agent-v1\",\"s\":\"\xff\"}",
      "{\"model\":\"linvo-agent-v1\"",
      "",
  };
  for (const auto& b : bodies) expect_admitted_as_through_the_value(b);

  std::mt19937_64 rng(20261221);
  // Returns a number from 0 to n - 1, so n must be above zero. The fixed seed above gives the same
  // series of draws on each run, and a body that fails comes up again.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // Repeating a value raises its share of the draws. The accepted model is two of five entries and
  // the member is present in five of six bodies, so 5/6 x 2/5, about one body in three, carries
  // it. The others exercise the refusals.
  const nlohmann::json models[] = {"linvo-agent-v1", "linvo-agent-v1", "LINVO-AGENT-V1", 1, nullptr};
  const nlohmann::json streams[] = {true, true, false, "true", 1};
  const nlohmann::json options[] = {{{"include_usage", true}}, {{"include_usage", false}}, {{"include_usage", 1}},
                                    "x", nlohmann::json::object()};
  const nlohmann::json numbers[] = {0.3, 1e-7, 1e-5, 1e16, 1e21, 2.5, -0.0, 256, -1, 18446744073709551615ull};
  const char* const privates[] = {"request_id", "body", "base_url", "provider", "api_key"};
  const char* const texts[] = {"正极材料的比容量", "\"q\"\\", "\n\t\b\f\r\x01\x1f\x7f", "😀 \xE2\x80\xA8", "/", ""};
  for (int i = 0; i < 1500; ++i) {
    nlohmann::json v = nlohmann::json::object();
    if (pick(6)) v["model"] = models[pick(std::size(models))];
    nlohmann::json messages = nlohmann::json::array();
    for (int m = 0, n = pick(5); m < n; ++m)
      messages.push_back({{"role", pick(2) ? "user" : "assistant"}, {"content", texts[pick(std::size(texts))]}});
    v["messages"] = std::move(messages);
    if (pick(2)) v["stream"] = streams[pick(std::size(streams))];
    if (pick(2)) v["stream_options"] = options[pick(std::size(options))];
    if (pick(3) == 0) v["temperature"] = numbers[pick(std::size(numbers))];
    if (pick(8) == 0) v[privates[pick(std::size(privates))]] = pick(2) ? nlohmann::json(nullptr) : nlohmann::json("x");
    const std::string canonical = base::canonical_json_string(v);
    expect_admitted_as_through_the_value(canonical);
    expect_admitted_as_through_the_value(v.dump());
    std::string spoilt = canonical;
    // The stray character can land anywhere but after the last one. An object has at least its two
    // braces, so the size used as divisor is not zero. Depending on the place, the result may be
    // bad JSON, another value or the same value in a form that is no longer canonical.
    spoilt.insert(rng() % spoilt.size(), 1, " \n,:\"0e}"[pick(8)]);
    expect_admitted_as_through_the_value(spoilt);
  }
}

// A body that is canonical but for white space between its tokens is admitted from its text with
// that white space taken out; a run of white space that could join two tokens, or white space in
// a string, sends it through its value. Both roads give the same, over hand-made bodies and seeded
// ones spaced as clients write them (", " and ": ", indented, at random between tokens and
// anywhere at all).
TEST(ModelConnectorAdmission, ABodySpacedBetweenItsTokensIsAdmittedAsThroughItsValue) {
  // Taking out white space blindly would turn bad JSON into good: [1 2] would become [12] and [tru
  // e] would become [true]. A form feed is not white space in JSON, so it must not be dropped like
  // a space or tab. A space inside a string is part of the value and has to survive.
  const std::vector<std::string> bodies = {
      R"( {"messages" : [ ] , "model" : "linvo-agent-v1" } )",
      "{\n  \"messages\": [\n    {\"content\": \"a, b\", \"role\": \"user\"}\n  ],\n  \"model\": \"linvo-agent-v1\"\n}\n",
      "{\t\"model\":\r\n\"linvo-agent-v1\",\"stream\": true,\"stream_options\": {\"include_usage\": true}}",
      R"({"model": "linvo-agent-v1", "stream": true})",
      R"({"model": "linvo-agent-v2", "messages": []})",
      R"({"messages": [], "model": "linvo-agent-v2"})",
      R"({"api_key": null, "model": "linvo-agent-v1"})",
      R"({"model": "linvo-agent-v1", "x": [1 2]})",
      R"({"model": "linvo-agent-v1", "x": [1, 2]})",
      R"({"model": "linvo-agent-v1", "x": [tru e]})",
      R"({"model": "linvo-agent-v1", "x": [- 1]})",
      R"({"model": "linvo-agent-v1", "x": [1 .5]})",
      R"({"model": "linvo-agent-v1", "x": ["a" "b"]})",
      R"({"model": "linvo-agent-v1", "x": "a" })",
      R"({"model": "linvo-agent-v1", "x": "\" "})",
      R"({"model": "linvo-agent-v1", "x": 1e+16})",
      R"({"model": "linvo-agent-v1", "x": 1e16})",
      R"({"model": "linvo-agent-v1", "model": "linvo-agent-v1"})",
      R"({"x": 1, "model": "linvo-agent-v1"})",
      R"({"model": "linvo-agent-v1"} x)",
      R"({"model": "linvo-agent-v1"} {})",
      R"({"model": "linvo-agent-v1",})",
      "{\"model\": \"linvo-agent-v1\",\f\"x\":1}",
      "{\"model\": \"linvo-agent-v1\", \"s\": \"\xff\"}",
      "\xEF\xBB\xBF{\"model\": \"linvo-agent-v1\"}",
      R"([ "model", "linvo-agent-v1" ])",
      " ",
  };
  for (const auto& b : bodies) expect_admitted_as_through_the_value(b);

  std::mt19937_64 rng(20261228);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char* const spaces[] = {" ", "  ", "\n", "\t", "\r\n", "\n    "};
  const char* const texts[] = {"正极材料, 比容量", "a: b", "\"q\" \\", "\n\t", " lead", ""};
  const nlohmann::json numbers[] = {0.3, 1e-7, 1e16, 256, -1, true, nullptr};
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json v = nlohmann::json::object();
    // Wrong and missing models are rarer here than in the test before: 7/8 x 7/8, or 49 bodies in
    // 64, carry the accepted one. More of the spaced bodies therefore get past the model check to
    // the comparison of canonical texts.
    if (pick(8)) v["model"] = pick(8) ? "linvo-agent-v1" : "linvo-agent-v2";
    nlohmann::json messages = nlohmann::json::array();
    for (int m = 0, n = pick(4); m < n; ++m)
      messages.push_back({{"content", texts[pick(std::size(texts))]}, {"role", pick(2) ? "user" : "assistant"}});
    v["messages"] = std::move(messages);
    if (pick(2)) v["stream"] = pick(4) != 0;
    if (pick(2)) v["stream_options"] = {{"include_usage", pick(4) != 0}};
    if (pick(2)) v["n"] = nlohmann::json::array({numbers[pick(std::size(numbers))], numbers[pick(std::size(numbers))]});
    const std::string canonical = base::canonical_json_string(v);
    // ", " and ": " everywhere, in the texts too.
    std::string comma_spaced;
    // The loop does not know strings from tokens, so the content "a: b" becomes "a:  b". That
    // changes the value itself, and both roads must keep the added space in the canonical text.
    for (char c : canonical) {
      comma_spaced.push_back(c);
      if (c == ',' || c == ':') comma_spaced.push_back(' ');
    }
    expect_admitted_as_through_the_value(comma_spaced);
    expect_admitted_as_through_the_value(v.dump(2));
    // White space after random punctuation, and then once more at any place.
    std::string spaced;
    // Punctuation inside a text can get white space here too. A raw line break put there makes the
    // body invalid JSON, so this loop yields refusals as well as admitted bodies, and both roads
    // must agree on either.
    for (char c : canonical) {
      spaced.push_back(c);
      if ((c == ',' || c == ':' || c == '[' || c == '{' || c == '}' || c == ']') && pick(3) == 0)
        spaced += spaces[pick(std::size(spaces))];
    }
    expect_admitted_as_through_the_value(spaced);
    // This one can split a token, such as 256 into "2 56", which must not be joined again.
    spaced.insert(rng() % spaced.size(), spaces[pick(std::size(spaces))]);
    expect_admitted_as_through_the_value(spaced);
  }
}

// ---- admission over loopback ---------------------------------------------------------------------

TEST(ModelConnectorAdmission, RefusalsLeaveNoTrace) {
  // The one environment serves all the cases, so the counts at the end speak for the whole list:
  // one row or one cloud request left by one case would show there.
  ConnectorEnv env;
  const auto& t = env.t;
  const std::string auth = "authorization: Bearer " + kLoopbackToken;
  const std::string exec = "x-linvo-execution-id: " + t.execution_id;
  const std::string run = "x-linvo-run-attempt-id: " + t.run_attempt_id;
  const std::string good = chat_body("hi");
  struct Case {
    std::string name;
    std::string method = "POST";
    std::string target = "/v1/chat/completions";
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string code;
    std::string message;  // prefix
  };
  // Several cases pin the order of the checks. The first has neither a credential nor a JSON body
  // and gets 401, so the credential is judged before the body. The last has an id of 256 letters
  // between spaces, which passes the header check and is refused by the ledger, as no such
  // execution exists.
  const std::vector<Case> cases = {
      {"credential first", "POST", "/v1/chat/completions", {}, "not json", 401, "invalid_loopback_token",
       "invalid connector credential"},
      {"lower-case bearer", "POST", "/v1/chat/completions", {"authorization: bearer " + kLoopbackToken, exec, run},
       good, 401, "invalid_loopback_token", ""},
      {"two spaces", "POST", "/v1/chat/completions", {"authorization: Bearer  " + kLoopbackToken, exec, run}, good,
       401, "invalid_loopback_token", ""},
      {"no binding", "POST", "/v1/chat/completions", {auth}, good, 403, "missing_run_binding",
       "execution and run-attempt headers are required"},
      {"run attempt missing", "POST", "/v1/chat/completions", {auth, exec}, good, 403, "missing_run_binding", ""},
      {"execution too long", "POST", "/v1/chat/completions",
       {auth, "x-linvo-execution-id: " + std::string(257, 'e'), run}, good, 403, "missing_run_binding", ""},
      {"execution only spaces", "POST", "/v1/chat/completions", {auth, "x-linvo-execution-id:    ", run}, good, 403,
       "missing_run_binding", ""},
      {"execution not ascii", "POST", "/v1/chat/completions", {auth, "x-linvo-execution-id: e\x80", run}, good, 403,
       "missing_run_binding", ""},
      {"empty call kind", "POST", "/v1/chat/completions", {auth, exec, run, "x-linvo-call-kind: "}, good, 400,
       "invalid_call_kind", R"(unknown X-Linvo-Call-Kind "" (want main/title/summarize))"},
      {"body not utf-8", "POST", "/v1/chat/completions", {auth, exec, run}, "{\"a\":\"\xff\"}", 400,
       "invalid_request_body", "request body must be UTF-8 JSON"},
      {"body not json", "POST", "/v1/chat/completions", {auth, exec, run}, "{", 400, "invalid_request_body",
       "canonicalize: "},
      {"body an array", "POST", "/v1/chat/completions", {auth, exec, run}, "[]", 400, "invalid_request_body",
       "OpenAI body must be an object"},
      {"private field even null", "POST", "/v1/chat/completions", {auth, exec, run},
       R"({"model":"linvo-agent-v1","api_key":null})", 400, "private_connector_field",
       "private connector fields are rejected"},
      {"model in capitals", "POST", "/v1/chat/completions", {auth, exec, run}, R"({"model":"LINVO-AGENT-V1"})", 400,
       "unsupported_model", "model must be linvo-agent-v1"},
      {"model missing", "POST", "/v1/chat/completions", {auth, exec, run}, R"({"messages":[]})", 400,
       "unsupported_model", ""},
      {"stream without usage", "POST", "/v1/chat/completions", {auth, exec, run},
       R"({"model":"linvo-agent-v1","stream":true,"stream_options":{"include_usage":1}})", 400,
       "stream_usage_required", "stream_options.include_usage must be true"},
      {"other path", "GET", "/v1/models", {auth}, "", 404, "connector_route_not_found", "route not found"},
      {"unknown binding still refused by the ledger", "POST", "/v1/chat/completions",
       {auth, "x-linvo-execution-id:  " + std::string(256, 'e') + " ", run}, good, 403,
       "model_call_allocation_failed", "MODEL_CALL_BINDING_MISMATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw_request(env.port(), c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // For a reply that is not a JSON error this is null, on which value() throws, so a refusal in
    // plain text fails the case as well.
    auto e = error_of(r);
    EXPECT_EQ(e.value("code", ""), c.code);
    // A case that gives no message accepts any, since the comparison is by prefix.
    EXPECT_THAT(e.value("message", ""), StartsWith(c.message));
    EXPECT_EQ(e.value("type", ""), "invalid_request_error");
    EXPECT_TRUE(e.contains("param") && e["param"].is_null());
  }
  // A body one byte over the limit is refused before anything is looked at.
  auto big = raw_request(env.port(), "POST", "/v1/chat/completions", {},
                         std::string(mc::kConnectorBodyLimit + 1, ' '));
  // This request has no credential, yet it gets 413 and not 401, so the size is judged first. The
  // limit is 2 x 1024 x 1024 bytes, the body sent is one longer, and the reply is plain text
  // instead of the JSON error used elsewhere.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body over the connector's limit of 2097152 bytes");
  // The last case got as far as the allocation, so these zeros also show that a refused allocation
  // leaves no row behind.
  EXPECT_EQ(env.ledger.count("SELECT COUNT(*) FROM logical_model_call"), 0);
  EXPECT_EQ(env.ledger.count("SELECT COUNT(*) FROM model_call_attempt"), 0);
  EXPECT_EQ(env.cloud.request_count(), 0u);
  EXPECT_THAT(env.diag.lines(), ::testing::IsEmpty());
}

// ---- connections -------------------------------------------------------------------------------

// Peers that connect and say nothing take at most the bound, one past it is closed at once, and
// a call is served again as soon as places come free.
TEST(ModelConnectorConnections, IdleFloodIsBoundedAndReaped) {
  namespace asio = boost::asio;
  ConnectorEnv env([](mc::ConnectorOptions& o) { o.max_connections = 4; });
  asio::io_context io;
  auto idle = [&] {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), env.port()});
    return s;
  };
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(idle());
  // The read blocks until the other end acts, as nothing is sent on the socket. A plain close
  // arrives as end of file and an abrupt one as a reset; both count as closed.
  auto closed = [](asio::ip::tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  // The accept of the four comes first: the fifth meets a full endpoint and is closed.
  auto extra = idle();
  EXPECT_TRUE(closed(extra));
  held.clear();
  // The connector learns of the closed sockets in its own time, so the request is repeated while
  // it comes back without a status. The 404 is given although no credential is sent: an unknown
  // route is answered before the credential is judged.
  RawReply r;
  while (r.status == 0) r = raw_request(env.port(), "GET", "/v1/models", {}, "");
  EXPECT_EQ(r.status, 404);
}

TEST(ModelConnectorConnections, IdleConnectionsAreClosed) {
  namespace asio = boost::asio;
  ConnectorEnv env([](mc::ConnectorOptions& o) { o.idle_timeout = std::chrono::milliseconds(50); });
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), env.port()});
  char c;
  boost::system::error_code ec;
  // The test sends nothing and keeps its side open, so this read comes back when the connector
  // applies its idle limit of 50 ms.
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// ---- forwarding ---------------------------------------------------------------------------------

// A body spaced as a client writes it goes to the cloud as its canonical text and is known to the
// ledger by that text's hash: the cloud's reply is relayed as it came, and the same body without
// its white space is then the same call, refused as charged.
TEST(ModelConnectorForwarding, ASpacedBodyGoesOutCanonicalAndIsTheSameCallAsItsCanonicalText) {
  ConnectorEnv env;
  auto reply = ChatReply::completion("hello there", agent::records::ModelUsage{7, 3, 5});
  // The reply is moved into the script on the next line, so its body has to be copied before that.
  const std::string cloud_body = reply.pieces[0];
  env.cloud.script({std::move(reply)});
  const std::string canonical = R"({"messages":[{"content":"a, b: c","role":"user"}],"model":"linvo-agent-v1"})";
  // The content itself holds a space after its comma and its colon. Those two must reach the
  // cloud, while the spaces and line breaks between the tokens must not.
  const std::string spaced =
      "{\n  \"messages\": [ {\"content\": \"a, b: c\", \"role\": \"user\"} ],\n  \"model\": \"linvo-agent-v1\"\n}";
  auto r = env.call(spaced);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, cloud_body);
  auto sent = env.cloud.requests();
  // Stops the test before sent[0] is read from an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, canonical);
  EXPECT_EQ(env.ledger.one("SELECT request_body_hash FROM logical_model_call"), base::sha256_hex(canonical));
  EXPECT_EQ(env.call_states(), "SETTLED|SETTLED");
  auto again = env.call(canonical);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again)["code"], "already_charged");
  EXPECT_EQ(env.cloud.request_count(), 1u);
}

TEST(ModelConnectorForwarding, WholeReplyIsRelayedAndSettled) {
  ConnectorEnv env;
  auto reply = ChatReply::completion("hello there", agent::records::ModelUsage{7, 3, 5});
  const std::string cloud_body = reply.pieces[0];
  env.cloud.script({std::move(reply)});
  // The members are out of order and there are two spaces after the comma, so the text the cloud
  // gets further down, sorted and without spaces, cannot be a copy of this one.
  const std::string body = R"({"stream":false,  "model":"linvo-agent-v1","messages":[{"role":"user","content":"q"}]})";
  auto r = env.call(body, "Title");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, cloud_body);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.has_header("x-linvo-request-id"));  // only the type and retry hint travel
  EXPECT_EQ(env.call_states(), "SETTLED|SETTLED");
  // Reads as attempt number, state, outcome, error code or a dash, reply bytes and two flags. The
  // flags are 1:1 here for a reply read to its end; the silent cloud test expects 1:0 after a head
  // without a body and 0:0 when no reply came.
  EXPECT_THAT(env.attempts(), ElementsAre("1:SETTLED:RESPONSE_COMPLETE:-:" + std::to_string(cloud_body.size()) +
                                          ":1:1"));
  EXPECT_EQ(env.usage_json(), R"({"uncached_input_tokens":7,"cached_input_tokens":3,"output_tokens":5})");
  auto sent = env.cloud.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& q = sent[0];
  // A logical call's id is the execution's id, the word model and the call's ordinal in that
  // execution, here 1.
  const std::string logical = env.t.execution_id + ":model:1";
  EXPECT_EQ(q.target, "/v1/chat/completions");
  EXPECT_EQ(q.header("authorization"), "Bearer cloud-a");
  EXPECT_EQ(q.header("x-linvo-client-version"), "0.1.0");
  // The key comes from the call's row and not from the attempt, which is what lets a second
  // attempt carry the same key.
  EXPECT_EQ(q.header("idempotency-key"), env.ledger.one("SELECT request_id FROM logical_model_call"));
  EXPECT_EQ(q.header("x-linvo-logical-call-id"), logical);
  EXPECT_EQ(q.header("x-linvo-attempt-no"), "1");
  EXPECT_EQ(q.header("x-linvo-execution-id"), env.t.execution_id);
  EXPECT_EQ(q.header("x-linvo-run-attempt-id"), env.t.run_attempt_id);
  EXPECT_EQ(q.header("x-linvo-call-kind"), "title");
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_EQ(q.body, R"({"messages":[{"content":"q","role":"user"}],"model":"linvo-agent-v1","stream":false})");
  EXPECT_EQ(env.ledger.one("SELECT request_body_hash FROM logical_model_call"), base::sha256_hex(q.body));
  EXPECT_EQ(env.ledger.one("SELECT upstream_request_id FROM model_call_attempt"), "up-whole");

  // The same body again in the same run attempt is refused here; the cloud is not asked.
  auto again = env.call(body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again)["code"], "already_charged");
  EXPECT_THAT(error_of(again)["message"].get<std::string>(),
              EndsWith("(MODEL_CALL_ALREADY_CHARGED:" + logical + ":SETTLED)"));
  EXPECT_EQ(env.cloud.request_count(), 1u);
  EXPECT_THAT(env.diag.lines(), ElementsAre("MODEL_CONNECTOR_ALREADY_CHARGED_LOCAL:MODEL_CALL_ALREADY_CHARGED:" +
                                            logical + ":SETTLED"));
}

// A starting connector makes its first lane's ledger connection with the steps' statements, sets
// up that lane's random generator and leaves an exchange thread waiting, all for its first call.
// The first calls (a whole reply, then a stream) answer, reach the cloud and leave the rows as
// they do after a start that did none of it; the start writes nothing to the log, and each of a
// call's three commits (allocation, attempt, settlement) flushes the log itself.
TEST(ModelConnectorStart, FirstCallsAnswerAsAfterAStartThatPreparedNothing) {
  // What one run leaves behind, as plain text, so that two runs can be compared with one equality.
  // The flush counts are kept apart because they are checked against fixed numbers.
  struct Seen {
    std::uint64_t start_flushes = 0;
    std::vector<std::uint64_t> call_flushes;
    std::vector<std::string> seen;
  };
  auto run = [](bool prepare) {
    LogFlushCounter counter;
    Seen out;
    // On a thread of its own: the connections it keeps, opened through the counter, close with it.
    std::thread([&] {
      std::uint64_t before_start = 0;
      // The counter is read inside the options callback, which has to run before the connector can
      // start with those options. Whatever the environment writes before that point is thus left
      // out of the start's count.
      ConnectorEnv env([&](mc::ConnectorOptions& o) {
        o.prepare_first_call = prepare;
        before_start = counter.flushes();
      });
      out.start_flushes = counter.flushes() - before_start;
      env.cloud.script({ChatReply::completion("the first answer"), ChatReply::stream("the second answer")});
      const std::vector<std::pair<std::string, std::string>> calls = {{chat_body("first"), ""},
                                                                      {chat_body("second", true), "summarize"}};
      for (const auto& [body, kind] : calls) {
        // The calls run one after another, so the difference belongs to this call alone. It is
        // taken as soon as the reply is in, so a count of three also means that the settlement was
        // committed by then.
        const std::uint64_t before = counter.flushes();
        auto r = env.call(body, kind);
        out.call_flushes.push_back(counter.flushes() - before);
        out.seen.push_back(std::to_string(r.status) + "|" + r.header("content-type") + "|" + r.body);
      }
      for (int ordinal : {1, 2}) out.seen.push_back(env.call_states(ordinal));
      for (auto& a : env.attempts()) out.seen.push_back(a);
      for (auto& u : env.ledger.rows("SELECT COALESCE(usage_json, '-') FROM logical_model_call ORDER BY call_ordinal"))
        out.seen.push_back(u);
      for (const auto& q : env.cloud.requests())
        out.seen.push_back(q.target + "|" + q.header("x-linvo-attempt-no") + "|" + q.header("x-linvo-call-kind") + "|" +
                           q.body);
    }).join();
    return out;
  };
  const Seen prepared = run(true);
  const Seen plain = run(false);
  EXPECT_EQ(prepared.seen, plain.seen);
  EXPECT_THAT(prepared.seen, ::testing::Contains(StartsWith("200|application/json|")));
  EXPECT_THAT(prepared.seen, ::testing::Contains(StartsWith("200|text/event-stream|")));
  // Entries 0 and 1 are the two replies, so 2 and 3 are the states of the calls with ordinals 1
  // and 2. Anything collected before the states would shift these indexes.
  EXPECT_EQ(prepared.seen[2], "SETTLED|SETTLED");
  EXPECT_EQ(prepared.seen[3], "SETTLED|SETTLED");
  EXPECT_EQ(prepared.start_flushes, 0u);
  EXPECT_EQ(plain.start_flushes, 0u);
  EXPECT_THAT(prepared.call_flushes, ElementsAre(3u, 3u));
  EXPECT_THAT(plain.call_flushes, ElementsAre(3u, 3u));
}

// Each way a non-streamed or streamed reply can end, with what the agent sees and what the ledger
// keeps.
TEST(ModelConnectorForwarding, ReplyScenarios) {
  struct Case {
    std::string name;
    std::function<ChatReply()> reply;
    bool stream;
    int status;
    std::string code;  // of the connector's own error reply, else "" (relayed)
    std::string call;
    std::string attempt_prefix;
  };
  // The flag must count as set in spite of the spaces around the 1. It turns a whole 200 or 403
  // into an already_charged refusal, while a streamed reply is passed on and settled by its own
  // usage.
  auto charged = [](ChatReply r) { return std::move(r).with_header("x-linvo-charged", " 1 "); };
  // The hold follows from what is known about the charge. A 402 or 429 without the charged flag
  // releases it and the call may be tried again. A complete reply with usage settles it. A 500, a
  // broken reply or one without usage may have cost something, so the hold stays ACTIVE and the
  // usage is marked unknown.
  const std::vector<Case> cases = {
      {"streamed and settled", [] { return ChatReply::stream("one two three"); }, true, 200, "", "SETTLED|SETTLED",
       "1:SETTLED:RESPONSE_COMPLETE:-:"},
      {"streamed, charged flag ignored", [&] { return charged(ChatReply::stream("a b")); }, true, 200, "",
       "SETTLED|SETTLED", "1:SETTLED:RESPONSE_COMPLETE:-:"},
      {"streamed without [DONE]", [] { return ChatReply::stream("a b", agent::records::ModelUsage{1, 0, 2}, false); }, true, 200,
       "", "USAGE_UNKNOWN|ACTIVE", "1:USAGE_UNKNOWN:RESPONSE_COMPLETE:-:"},
      {"streamed without usage", [] { return ChatReply::stream("a b", std::nullopt); }, true, 200, "",
       "USAGE_UNKNOWN|ACTIVE", "1:USAGE_UNKNOWN:RESPONSE_COMPLETE:-:"},
      {"streamed and cut off",
       [] {
         // The head with status 200 has already gone to the agent when the stream breaks, so the
         // agent cannot be told by status. The break shows in the ledger as STREAM_DROPPED.
         auto r = ChatReply::stream("a b c");
         r.cut_after = 2;
         return r;
       },
       true, 200, "", "USAGE_UNKNOWN|ACTIVE", "1:USAGE_UNKNOWN:STREAM_DROPPED:stream_drop:"},
      {"streamed 429 is read whole",
       [] { return std::move(ChatReply::error(429, "rate")).with_header("Retry-After", "3"); }, true, 429, "",
       "RETRYABLE|RELEASED", "1:FAILED_NOT_SENT:DEFINITELY_NOT_SENT:http_429_not_charged:0:0:0"},
      {"whole 200 charged", [&] { return charged(ChatReply::completion("x")); }, false, 400, "already_charged",
       "SETTLED|SETTLED", "1:SETTLED:RESPONSE_COMPLETE:-:"},
      {"whole 403 charged", [&] { return charged(ChatReply::error(403, "no")); }, false, 400, "already_charged",
       "USAGE_UNKNOWN|ACTIVE", "1:USAGE_UNKNOWN:HTTP_ERROR:-:"},
      {"whole 500", [] { return ChatReply::error(500, "boom"); }, false, 500, "", "USAGE_UNKNOWN|ACTIVE",
       "1:USAGE_UNKNOWN:HTTP_ERROR:-:"},
      {"whole 402 not charged", [] { return ChatReply::error(402, "wallet"); }, false, 402, "",
       "RETRYABLE|RELEASED", "1:FAILED_NOT_SENT:DEFINITELY_NOT_SENT:http_402_not_charged:0:0:0"},
      {"whole 200 empty",
       [] {
         // A complete reply without a body has no usage to read, so the call stays held. The agent
         // gets a 502 with the connector's own code instead of an empty 200.
         ChatReply r;
         r.headers = {{"Content-Type", "application/json"}};
         return r;
       },
       false, 502, "connector_empty_response", "USAGE_UNKNOWN|ACTIVE", "1:USAGE_UNKNOWN:RESPONSE_COMPLETE:-:0:1:1"},
      {"whole 200 cut off",
       [] {
         auto r = ChatReply::completion("x");
         // Split after ten bytes and cut after the first piece, so part of the body arrives. Since
         // a whole reply is read to its end before it is answered, the connector can still choose
         // 502 here, which it cannot do for a stream.
         r.pieces = {r.pieces[0].substr(0, 10), r.pieces[0].substr(10)};
         r.cut_after = 1;
         return r;
       },
       false, 502, "connector_stream_dropped", "USAGE_UNKNOWN|ACTIVE", "1:USAGE_UNKNOWN:STREAM_DROPPED:stream_drop:"},
      {"whole 200 without usage", [] { return ChatReply::completion("x", std::nullopt); }, false, 200, "",
       "USAGE_UNKNOWN|ACTIVE", "1:USAGE_UNKNOWN:RESPONSE_COMPLETE:-:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorEnv env;
    ChatReply reply = c.reply();
    // Joined before the reply is moved into the script. For a reply that is cut off it is emptied
    // again below, which switches off the comparison of the body further down.
    std::string expected_body;
    for (const auto& p : reply.pieces) expected_body += p;
    if (reply.cut_after)
      expected_body.clear();
    env.cloud.script({std::move(reply)});
    auto r = env.call(chat_body("q", c.stream));
    EXPECT_EQ(r.status, c.status);
    if (c.code.empty()) {
      if (!expected_body.empty()) {
        EXPECT_EQ(r.body, expected_body);
      }
    } else {
      EXPECT_EQ(error_of(r)["code"], c.code);
    }
    // The case is picked by its name, so the name has to keep the 429 for this check to run.
    if (c.name.find("429") != std::string::npos) {
      EXPECT_EQ(r.header("retry-after"), "3");
    }
    if (c.stream && c.status == 200) {
      EXPECT_EQ(r.header("content-type"), "text/event-stream");
    }
    EXPECT_EQ(env.call_states(), c.call);
    auto rows = env.attempts();
    // One row and one cloud request are expected for each case: a reply from the cloud, even a bad
    // or broken one, is not followed by a second attempt within the same call.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0], StartsWith(c.attempt_prefix));
    EXPECT_EQ(env.cloud.request_count(), 1u);
  }
}

TEST(ModelConnectorForwarding, StreamReachesTheAgentUnchanged) {
  ConnectorEnv env;
  auto reply = ChatReply::stream("the quick brown fox");
  // Replaces all the headers of the scripted reply. The connector must then supply the event
  // stream type itself and take the upstream id from x-request-id.
  reply.headers = {{"x-request-id", "up-fallback"}};  // no content type
  std::string joined;
  for (const auto& p : reply.pieces) joined += p;
  // One byte per chunk: the usage event is split at every boundary on its way.
  ChatReply bytes = reply;
  bytes.pieces.clear();
  for (char ch : joined) bytes.pieces.emplace_back(1, ch);
  env.cloud.script({std::move(bytes)});
  auto r = env.call(chat_body("q", true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.body, joined);
  EXPECT_EQ(env.call_states(), "SETTLED|SETTLED");
  EXPECT_THAT(env.attempts(), ElementsAre("1:SETTLED:RESPONSE_COMPLETE:-:" + std::to_string(joined.size()) + ":1:1"));
  EXPECT_EQ(env.ledger.one("SELECT upstream_request_id FROM model_call_attempt"), "up-fallback");
}

TEST(ModelConnectorForwarding, AgentGoneMidStreamStillSettlesTheWholeReply) {
  ConnectorEnv env;
  auto reply = ChatReply::stream("alpha beta gamma delta");
  std::size_t total = 0;
  for (const auto& p : reply.pieces) total += p.size();
  // The cloud sends the pieces before index 2 and holds the rest until the gate opens. The agent
  // can leave on the first piece while part of the stream, with the usage at its end, is still to
  // come. The test keeps its own pointer to the gate because the reply is moved away.
  reply.gate = std::make_shared<ChatGate>();
  reply.hold_before = 2;
  auto gate = reply.gate;
  env.cloud.script({std::move(reply)});
  auto client = platform::HttpClient::create({});
  ASSERT_OK(client);
  platform::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(env.port()) + "/v1/chat/completions";
  req.headers = {{"authorization", "Bearer " + kLoopbackToken},
                 {"x-linvo-execution-id", env.t.execution_id},
                 {"x-linvo-run-attempt-id", env.t.run_attempt_id}};
  req.body = chat_body("q", true);
  platform::HttpStreamHandlers h;
  h.on_body = [](std::string_view) { return false; };  // the agent leaves after its first piece
  auto got = (*client)->stream(req, h);
  // Stopping from the body handler counts as a normal end for the client, not as an error.
  EXPECT_TRUE(got.ok());
  gate->open();
  std::string states;
  // With the agent gone there is no reply to wait for, so the ledger is polled for up to 3000 x 10
  // ms, or 30 seconds, and left as soon as the state is reached.
  for (int i = 0; i < 3000 && states != "SETTLED|SETTLED"; ++i) {
    states = env.call_states();
    if (states != "SETTLED|SETTLED") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(states, "SETTLED|SETTLED");
  // The byte count is that of the whole stream, though the agent took one piece: the connector has
  // to read on to the end to find the usage and settle.
  EXPECT_THAT(env.attempts(), ElementsAre("1:SETTLED:RESPONSE_COMPLETE:-:" + std::to_string(total) + ":1:1"));
}

TEST(ModelConnectorForwarding, RefusedConnectionIsSentOnceMoreThenGivesUp) {
  // A port nothing listens on: bind one, note it, close it.
  std::uint16_t dead_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  // The port was released when the block above closed its acceptor, so connecting to it is refused
  // at once.
  ConnectorEnv env({}, "http://127.0.0.1:" + std::to_string(dead_port));
  const std::string body = chat_body("q");
  auto r = env.call(body);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(error_of(r)["code"], "connector_transport_error");
  EXPECT_EQ(error_of(r)["message"], "cloud transport failed");
  // A refused connection proves that nothing reached the cloud, so sending again cannot charge
  // twice. That is why a single call from the agent leaves two rows here, and why the hold is
  // released after the second failure.
  EXPECT_THAT(env.attempts(), ElementsAre("1:FAILED_NOT_SENT:DEFINITELY_NOT_SENT:connect:0:0:0",
                                          "2:FAILED_NOT_SENT:DEFINITELY_NOT_SENT:connect:0:0:0"));
  EXPECT_EQ(env.call_states(), "RETRYABLE|RELEASED");
  // Both attempts belong to the one logical call (one request id, the Idempotency-Key).
  EXPECT_EQ(env.ledger.count("SELECT COUNT(DISTINCT request_id) FROM model_call_attempt"), 1);
  // A third try of the same call is past the attempt limit.
  auto third = env.call(body);
  // The refusal comes from opening the attempt and not from the allocation: the same body finds
  // its RETRYABLE call again, and that call already has its two attempts.
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(error_of(third)["code"], "model_attempt_begin_failed");
  EXPECT_THAT(error_of(third)["message"].get<std::string>(), StartsWith("MODEL_CALL_RETRY_EXHAUSTED:"));
}

TEST(ModelConnectorForwarding, RetryableCallIsReusedAsItsSecondAttempt) {
  ConnectorEnv env;
  env.cloud.script({ChatReply::error(429, "slow"), ChatReply::completion("ok")});
  const std::string body = chat_body("q");
  // The uncharged 429 leaves the call RETRYABLE. The same body then finds that call again and
  // opens attempt 2 on it, so the cloud sees the same idempotency key twice. A new logical call
  // would have brought a new key and attempt 1.
  EXPECT_EQ(env.call(body).status, 429);
  EXPECT_EQ(env.call(body).status, 200);
  EXPECT_THAT(env.attempts(), ElementsAre("1:FAILED_NOT_SENT:DEFINITELY_NOT_SENT:http_429_not_charged:0:0:0",
                                          ::testing::StartsWith("2:SETTLED:RESPONSE_COMPLETE:-:")));
  auto sent = env.cloud.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
  EXPECT_EQ(sent[1].header("x-linvo-attempt-no"), "2");
}

// Two calls of one run at once. The same call sent twice reaches the cloud once: whichever comes
// second is refused before the cloud (already charged, or its attempt not opened) and bills
// nothing; another call of the run beside them is its own logical call. Each is settled once.
TEST(ModelConnectorForwarding, TwoCallsOfOneRunAtOnceAreBilledOnceEach) {
  ConnectorEnv env;
  auto gate = std::make_shared<ChatGate>();
  // The replies are chosen by the text of the request, as the order of arrival is not fixed. They
  // share one gate and are held from their first piece, so no call can finish before the test lets
  // it.
  env.cloud.set_handler([gate](const ChatRequest& q) {
    auto reply = ChatReply::completion(q.body.find("other") != std::string::npos ? "other" : "same");
    reply.gate = gate;
    reply.hold_before = 0;
    return reply;
  });
  const std::string same = chat_body("same"), other = chat_body("other");
  RawReply r1, r2, r3;
  std::atomic<int> answered{0};
  std::thread a([&] { r1 = env.call(same); ++answered; });
  std::thread b([&] { r2 = env.call(same); ++answered; });
  // The first refusal comes back while the cloud still holds the call that went out.
  for (int i = 0; i < 4000 && (env.cloud.request_count() < 1 || answered.load() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Starts after one of the twins has been refused, while the other is still held by the cloud.
  // Waiting for the second cloud request before the gate opens makes sure that both calls are in
  // flight together.
  std::thread c([&] { r3 = env.call(other); });
  for (int i = 0; i < 4000 && env.cloud.request_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate->open();
  a.join();
  b.join();
  c.join();
  // Which twin wins is a matter of timing, so the replies are sorted by status. The loser's code
  // depends on timing as well: it may fail at the allocation or at opening the attempt.
  const RawReply& sent = r1.status == 200 ? r1 : r2;
  const RawReply& refused = r1.status == 200 ? r2 : r1;
  EXPECT_EQ(sent.status, 200) << r1.body << " / " << r2.body;
  EXPECT_THAT(std::string(error_of(refused)["code"]), ::testing::AnyOf("already_charged", "model_attempt_begin_failed"))
      << refused.body;
  EXPECT_EQ(r3.status, 200) << r3.body;
  EXPECT_EQ(env.cloud.request_count(), 2u);
  // Two rows for three requests: the refused twin shares the winner's logical call and adds
  // neither a call nor an attempt.
  EXPECT_EQ(env.ledger.rows("SELECT state || '|' || hold_state FROM logical_model_call ORDER BY call_ordinal"),
            (std::vector<std::string>{"SETTLED|SETTLED", "SETTLED|SETTLED"}));
  EXPECT_THAT(env.attempts(), ElementsAre(::testing::StartsWith("1:SETTLED:RESPONSE_COMPLETE:-:"),
                                          ::testing::StartsWith("1:SETTLED:RESPONSE_COMPLETE:-:")));
}

TEST(ModelConnectorForwarding, LedgerRefusalsAnswerBeforeTheCloud) {
  {
    SCOPED_TRACE("allocation still pending");
    ConnectorEnv env;
    // A run attempt set back to CREATED gives 409 with a pending message, while the interrupted
    // execution below gives 403 as a mismatch. The status thus tells an agent that may come again
    // from one whose binding no longer holds.
    env.ledger.exec("UPDATE acl_run_attempt SET state = 'CREATED'");
    auto r = env.call(chat_body("q"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(error_of(r)["code"], "model_call_allocation_failed");
    EXPECT_EQ(error_of(r)["message"], "MODEL_CALL_ALLOCATION_PENDING");
  }
  {
    SCOPED_TRACE("binding mismatch");
    ConnectorEnv env;
    env.ledger.exec("UPDATE acl_execution SET state = 'INTERRUPTED'");
    auto r = env.call(chat_body("q"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error_of(r)["message"], "MODEL_CALL_BINDING_MISMATCH");
    EXPECT_EQ(env.cloud.request_count(), 0u);
  }
}

// ---- access refresh -----------------------------------------------------------------------------

TEST(ModelConnectorAccess, ExpiredTokenIsRefreshedOnceAndTheSameAttemptResent) {
  ConnectorEnv env;
  // The callback answers the expiry event from within. The event carries generation 1, the one
  // that was refused, and the fresh token comes with 2, since a token is taken only with a higher
  // generation than the present one.
  env.on_expired = [&](std::uint64_t) { env.server->update_access("cloud-b", 2); };
  env.cloud.script({ChatReply::error(401, "unauthorized"), ChatReply::completion("ok")});
  auto r = env.call(chat_body("q"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(env.events, ElementsAre(1u));
  auto sent = env.cloud.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer cloud-a");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer cloud-b");
  EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
  // The resend stays within attempt 1, so the ledger has one row although the cloud saw two
  // requests. The refused first request leaves its mark in the diagnostic line, not in the rows.
  EXPECT_EQ(sent[1].header("x-linvo-attempt-no"), "1");
  EXPECT_THAT(env.attempts(), ElementsAre(StartsWith("1:SETTLED:RESPONSE_COMPLETE:")));
  EXPECT_THAT(env.diag.lines(),
              ElementsAre("MODEL_CONNECTOR_ACCESS_EXPIRED_RETRY:" + env.t.execution_id + ":model:1:attempt=1"));
}

TEST(ModelConnectorAccess, UnansweredOrOtherUnauthorizedRepliesAreRelayed) {
  struct Case {
    std::string name;
    std::vector<ChatReply> replies;
    bool answer;  // the desktop sends a fresh token
    std::size_t events;
    std::size_t requests;
  };
  std::vector<Case> cases;
  // Without an answer to the event the connector stops waiting and relays the 401. The next case
  // shows that a 401 with another body raises no event at all, and the last that a call asks for a
  // fresh token once: two 401 replies, one event.
  cases.push_back({"no answer", {ChatReply::error(401, "unauthorized")}, false, 1, 1});
  cases.push_back({"other 401 body", {ChatReply::error(401, "forbidden")}, true, 0, 1});
  cases.push_back(
      {"second 401 after the resend", {ChatReply::error(401, "unauthorized"), ChatReply::error(401, "unauthorized")},
       true, 1, 2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorEnv env;
    if (c.answer) env.on_expired = [&](std::uint64_t) { env.server->update_access("cloud-b", 2); };
    // The agent must get the last reply as it came. Its body is copied here because the replies
    // are moved into the script on the next line.
    const std::string cloud_body = c.replies.back().pieces[0];
    env.cloud.script(std::move(c.replies));
    auto r = env.call(chat_body("q"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, cloud_body);
    EXPECT_EQ(env.event_count(), c.events);
    EXPECT_EQ(env.cloud.request_count(), c.requests);
    EXPECT_THAT(env.attempts(), ElementsAre("1:FAILED_NOT_SENT:DEFINITELY_NOT_SENT:http_401_not_charged:0:0:0"));
  }
  {
    SCOPED_TRACE("charged 401 is still relayed");
    ConnectorEnv env;
    // A charged 403 is turned into already_charged, but this 401 reaches the agent as it is. The
    // flag still counts in the ledger: the hold stays ACTIVE instead of being released as for the
    // uncharged 401 replies above.
    env.cloud.script({std::move(ChatReply::error(401, "unauthorized")).with_header("x-linvo-charged", "1")});
    auto r = env.call(chat_body("q"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(env.call_states(), "USAGE_UNKNOWN|ACTIVE");
  }
}

TEST(ModelConnectorAccess, ConcurrentExpiriesShareOneRefresh) {
  ConnectorEnv env;
  env.on_expired = [&](std::uint64_t) { env.server->update_access("cloud-b", 2); };
  // The old token is refused whatever the order in which the two calls arrive.
  env.cloud.set_handler([](const ChatRequest& q) {
    return q.header("authorization") == "Bearer cloud-a" ? ChatReply::error(401, "unauthorized")
                                                         : ChatReply::completion("ok");
  });
  RawReply r1, r2;
  // Both calls may be refused with the old token, or one may start late enough to use the new one.
  // In either case there must be one event, and a call refused after the refresh has to pick up
  // the token that is already there.
  std::thread a([&] { r1 = env.call(chat_body("first")); });
  std::thread b([&] { r2 = env.call(chat_body("second")); });
  a.join();
  b.join();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(env.event_count(), 1u);
  EXPECT_EQ(env.server->access_generation(), 2u);
  // A stale or equal generation never replaces the token.
  EXPECT_FALSE(env.server->update_access("old", 2));
  EXPECT_FALSE(env.server->update_access("older", 1));
}

// ---- usage --------------------------------------------------------------------------------------

TEST(ModelConnectorUsage, ParseRules) {
  // The prompt count includes the cached tokens, so 10 prompt tokens with 6 cached give 4
  // uncached, 6 cached and 4 output. A cached count that is missing, null or not a number is read
  // as 0 and the rest still counts.
  struct Case {
    const char* usage;
    // No value when the numbers contradict each other: 10 + 4 is not 15, and 11 cached tokens do
    // not fit into 10. In the case with 18446744073709551615 the sum with 1 wraps to 0 in 64 bits
    // and would match the total, so the overflow has to be noticed.
    std::optional<agent::records::ModelUsage> want;
  } cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":4,"total_tokens":14})", agent::records::ModelUsage{10, 0, 4}},
      {R"({"prompt_tokens":10,"completion_tokens":4,"total_tokens":14,"prompt_tokens_details":{"cached_tokens":6}})",
       agent::records::ModelUsage{4, 6, 4}},
      {R"({"prompt_tokens":10,"completion_tokens":4,"total_tokens":14,"prompt_tokens_details":{"cached_tokens":"6"}})",
       agent::records::ModelUsage{10, 0, 4}},
      {R"({"prompt_tokens":10,"completion_tokens":4,"total_tokens":14,"prompt_tokens_details":null})",
       agent::records::ModelUsage{10, 0, 4}},
      {R"({"prompt_tokens":10,"completion_tokens":4,"total_tokens":15})", std::nullopt},
      {R"({"prompt_tokens":10,"completion_tokens":4,"total_tokens":14,"prompt_tokens_details":{"cached_tokens":11}})",
       std::nullopt},
      {R"({"prompt_tokens":-1,"completion_tokens":4,"total_tokens":3})", std::nullopt},
      {R"({"prompt_tokens":18446744073709551615,"completion_tokens":1,"total_tokens":0})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(mc::connector_usage_parse(nlohmann::json::parse(c.usage)), c.want);
  }
}

TEST(ModelConnectorUsage, ObserverFindsUsageAcrossEveryByteBoundary) {
  const std::string usage = R"({"prompt_tokens":9,"completion_tokens":2,"total_tokens":11})";
  // Mixes the forms an event stream may take: both line endings, an event name, a null usage that
  // must not count as a reading, and one event spread over two data lines. Joined by a line break,
  // those two lines make a single JSON object.
  const std::string stream = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\r\n\r\n"
                             "event: x\ndata: {\"usage\":null}\n\n"
                             "data: {\"choices\":[],\n"
                             "data: \"usage\":" + usage + "}\n\n"
                             "data:  [DONE] ";  // the last event has no blank line after it
  // Runs from 0 to the full length, so the first or the second piece can be empty, and the other
  // cuts fall inside line endings, field names and numbers.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    mc::UsageObserver o;
    o.feed(stream.substr(0, cut));
    o.feed(stream.substr(cut));
    // The last event has no blank line after it, so it is not complete until finish() is called.
    // Without this call [DONE] would go unseen.
    o.finish();
    EXPECT_FALSE(o.invalid());
    EXPECT_TRUE(o.saw_done());
    EXPECT_EQ(o.usage(), (agent::records::ModelUsage{9, 0, 2}));
  }
  struct Case {
    const char* name;
    std::string events;
  } invalid[] = {
      {"two usages that differ",
       "data: {\"usage\":" + usage + "}\n\ndata: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,"
                                      "\"total_tokens\":2}}\n\n"},
      {"unreadable usage", "data: {\"usage\":{\"prompt_tokens\":1}}\n\n"},
      {"not json", "data: {oops\n\n"},
      {"not utf-8", "data: \"\xff\"\n\n"},
  };
  // A reading that cannot be relied on makes the observer invalid as a whole. In the first case
  // the two usages are both well formed, but they differ and nothing says which one holds.
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    mc::UsageObserver o;
    o.feed(c.events);
    o.finish();
    EXPECT_TRUE(o.invalid());
  }
  mc::UsageObserver same;
  // The same usage sent twice is no contradiction and stays valid.
  same.feed("data: {\"usage\":" + usage + "}\n\ndata: {\"usage\":" + usage + "}\n\n");
  EXPECT_FALSE(same.invalid());
}

// A peer that never ends its event cannot grow the worker's memory: past the cap the observer
// lets go and the call settles as of unknown usage; a reply read whole has its own cap.
TEST(ModelConnectorUsage, PeerFedBuffersAreCapped) {
  mc::UsageObserver o(64);
  // 106 bytes without the end of an event pass the cap of 64.
  o.feed("data: " + std::string(100, 'x'));
  EXPECT_TRUE(o.overflowed());
  EXPECT_TRUE(o.invalid());
  // This would end the event and add a proper [DONE], but after the overflow the observer takes
  // nothing more in. The result stays invalid whatever follows.
  o.feed("\n\ndata: [DONE]\n\n");
  EXPECT_FALSE(o.saw_done());

  {
    SCOPED_TRACE("streamed event over the cap");
    ConnectorEnv env([](mc::ConnectorOptions& o) { o.max_event_bytes = 256; });
    auto reply = ChatReply::stream("x");
    // An event that never ends, after the rest of the reply.
    reply.pieces.push_back("data: {\"pad\":\"" + std::string(1000, 'p'));
    std::string joined;
    for (const auto& p : reply.pieces) joined += p;
    // The usage and [DONE] come before the event that does not end, and the call is still not
    // settled: the overflow overrides what was read earlier. The cap of 256 bytes limits what is
    // kept for the usage, not what is passed on to the agent.
    env.cloud.script({std::move(reply)});
    auto r = env.call(chat_body("q", true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, joined);  // the agent still gets every byte
    EXPECT_EQ(env.call_states(), "USAGE_UNKNOWN|ACTIVE");
    EXPECT_THAT(env.attempts(), ElementsAre(StartsWith("1:USAGE_UNKNOWN:RESPONSE_COMPLETE:usage_event_too_large:")));
  }
  {
    SCOPED_TRACE("whole reply over the cap");
    ConnectorEnv env([](mc::ConnectorOptions& o) { o.max_whole_reply_bytes = 1024; });
    auto reply = ChatReply::completion(std::string(4000, 'z'));
    // A chunked reply announces no length, so the cap of 1024 has to be noticed while reading. The
    // first piece of 600 bytes fits and the second goes past it. The reply has not been passed on
    // by then, so the agent can get a 502.
    reply.chunked = true;
    reply.pieces = {reply.pieces[0].substr(0, 600), reply.pieces[0].substr(600)};
    env.cloud.script({std::move(reply)});
    auto r = env.call(chat_body("q"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_of(r)["code"], "connector_response_too_large");
    EXPECT_EQ(env.call_states(), "USAGE_UNKNOWN|ACTIVE");
    EXPECT_THAT(env.attempts(), ElementsAre(StartsWith("1:USAGE_UNKNOWN:STREAM_DROPPED:response_too_large:")));
  }
}

// ---- settlement that must not be lost --------------------------------------------------------------

// A cloud on 127.0.0.1 that takes one request and then says nothing more (after an optional
// reply head), and reports when the other end gives the connection up.
class SilentCloud {
 public:
  explicit SilentCloud(std::string head) : head_(std::move(head)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port is left at 0, so the system picks a free one, and getsockname reads back which it
    // was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    // Started in the body of the constructor, when all members exist. The mutex, the condition
    // variable and the flags are declared after serving_, so a thread started in the initialiser
    // list could use them too early.
    serving_ = std::thread([this] { serve(); });
  }
  ~SilentCloud() {
    // The thread uses the listener, so it must end before the listener is closed. It ends when the
    // connector hangs up or when one of its own waits runs out.
    if (serving_.joinable()) serving_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_for_request() { return wait([&] { return got_request_; }); }
  bool wait_for_hang_up() { return wait([&] { return hung_up_; }); }

 private:
  // Bounded only so that a broken connector fails the test instead of hanging it.
  static constexpr int kGiveUpMs = 30000;
  template <class P>
  bool wait(P done) {
    // The flag is read under the same lock that sets it, so a mark made before the wait begins is
    // not missed. The result is false when the time runs out.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(kGiveUpMs), done);
  }
  void mark(bool& flag) {
    std::lock_guard lk(mu_);
    flag = true;
    cv_.notify_all();
  }
  void serve() {
    // Waits with a limit before accepting, as accept alone would block for good if the connector
    // did not connect, and the destructor's join with it.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kGiveUpMs) != 1) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buf[4096];
    bool answered = false;
    for (;;) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, kGiveUpMs) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset. Either way the
      // other end is taken to have given the connection up.
      if (n <= 0) {
        mark(hung_up_);
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
      // The head and the body can come in separate reads, so the bytes are gathered and searched
      // as a whole. The test's bodies contain "messages", which shows that the body has begun to
      // arrive; the blank line alone would only show the end of the head.
      if (!answered && got.find("\r\n\r\n") != std::string::npos && got.find("\"messages\"") != std::string::npos) {
        answered = true;
        // The head is sent before the request is marked, so it is already on its way when the test
        // wakes up. MSG_NOSIGNAL turns a closed connection into an error result instead of a
        // signal that would end the test process.
        if (!head_.empty()) (void)::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL);
        mark(got_request_);
      }
    }
    ::close(fd);
  }
  std::string head_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are written by the serving thread and read by the test's thread, each time under
  // mu_. They go from false to true once and are not reset, so an object serves for one exchange.
  bool got_request_ = false;
  bool hung_up_ = false;
};

TEST(ModelConnectorSettlement, AgentHangingUpOnASilentCloudEndsTheExchangeAndSettlesTheCall) {
  struct Case {
    const char* name;
    std::string head;  // what the cloud sends before it falls silent
    bool stream;
    // The attempt rows a hang-up may leave. The cloud's head can still be on its way to the
    // connector when the agent hangs up, and nothing the test can see tells it apart: a head in
    // flight is settled as a transport failure, one the connector read as a dropped stream.
    std::vector<std::string> attempts;
  };
  const std::vector<Case> cases = {
      {"no reply at all", "", false, {"1:USAGE_UNKNOWN:TRANSPORT_ERROR:transport:0:0:0"}},
      {"no reply at all to a stream", "", true, {"1:USAGE_UNKNOWN:TRANSPORT_ERROR:transport:0:0:0"}},
      {"a head and no body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n",
       false, {"1:USAGE_UNKNOWN:STREAM_DROPPED:stream_drop:0:1:0", "1:USAGE_UNKNOWN:TRANSPORT_ERROR:transport:0:0:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the environment, so it is destroyed after it. The connector is gone by the
    // time the destructor waits for the serving thread.
    SilentCloud cloud(c.head);
    ConnectorEnv env({}, cloud.base_url());
    namespace asio = boost::asio;
    asio::io_context io;
    // A bare socket lets the test choose the moment at which the agent hangs up. The request is
    // therefore written by hand and its Content-Length must match the body.
    asio::ip::tcp::socket agent(io);
    boost::system::error_code ec;
    agent.connect({asio::ip::make_address("127.0.0.1"), env.port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string body = chat_body("q", c.stream);
    std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& l : bound_headers(env.t)) req += l + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(agent, asio::buffer(req), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(cloud.wait_for_request());
    // The call and its attempt are in the ledger before the request goes out, so this state can be
    // read as soon as the cloud has the request. The money is reserved and not yet charged.
    EXPECT_EQ(env.call_states(), "DISPATCHING|RESERVED");
    agent.close();
    // The connector gives the cloud's connection up although the cloud never spoke again ...
    EXPECT_TRUE(cloud.wait_for_hang_up());
    // ... and settles the call while the worker keeps serving: the request had gone out, so the
    // call stays held for the reconcile instead of being released or left in flight.
    std::string states;
    // The cloud sees the hang-up before the ledger is written, so the state is polled for, up to
    // 30 seconds in all.
    for (int i = 0; i < 3000 && states != "USAGE_UNKNOWN|ACTIVE"; ++i) {
      states = env.call_states();
      if (states != "USAGE_UNKNOWN|ACTIVE") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(states, "USAGE_UNKNOWN|ACTIVE");
    EXPECT_THAT(env.attempts(), ElementsAre(::testing::AnyOfArray(c.attempts)));
    // The worker still answers the next call.
    EXPECT_EQ(env.post("", {}).status, 401);
  }
}

TEST(ModelConnectorSettlement, BusyDatabaseDoesNotLoseTheSettlement) {
  ConnectorEnv env;
  auto reply = ChatReply::completion("ok");
  reply.gate = std::make_shared<ChatGate>();
  // Holds the reply from its first piece, so the connector cannot begin to settle before the
  // database has been locked.
  reply.hold_before = 0;
  auto gate = reply.gate;
  env.cloud.script({std::move(reply)});
  RawReply r;
  std::thread agent([&] { r = env.call(chat_body("q")); });
  // Once the call is out (both ledger rows committed), another writer holds the database past
  // the busy time-out of the first settlement.
  for (int i = 0; i < 2000 && env.cloud.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(env.cloud.request_count(), 1u);
  auto blocker = env.ledger.db.open();
  // Takes SQLite's write lock at once, although nothing is written. Other connections can no
  // longer commit, so a settlement has to wait and fail as busy.
  exec_ok(blocker.sql(), "BEGIN IMMEDIATE");
  // The order matters: with the gate opened first, the settlement could be committed before the
  // lock is taken, and the retry would not be tested.
  gate->open();
  // The line shows that a settlement has failed and is to be tried again. Giving the lock back
  // before that would let the first try succeed.
  EXPECT_TRUE(env.diag.wait_for_prefix("MODEL_CONNECTOR_SETTLE_RETRY:"));
  exec_ok(blocker.sql(), "COMMIT");
  agent.join();
  EXPECT_EQ(r.status, 200);
  // The agent got its 200 and the later try settled the call with its usage, so the busy time left
  // neither an error for the agent nor a call in flight.
  EXPECT_EQ(env.call_states(), "SETTLED|SETTLED");
}

TEST(ModelConnectorSettlement, AttemptsLeftDispatchingGoToTheReconcile) {
  // Uses the ledger without a connector: beginning and dispatching a call and then doing nothing
  // leaves the rows as a worker that stopped in the middle would.
  LedgerEnv env;
  auto t = env.running_turn();
  auto body = nlohmann::json::parse(R"({"model":"linvo-agent-v1"})");
  auto call = agent::ledger_model_call_begin(env.store, t.execution_id, t.run_attempt_id, body);
  ASSERT_OK(call);
  ASSERT_OK(agent::ledger_model_call_dispatch(env.store, call->logical_call_id, body));
  // The sweep returns how many calls it moved. The request may have gone out before the stop, so
  // the hold stays ACTIVE and the usage is unknown; releasing it could give away a call that the
  // cloud has charged.
  auto moved = agent::ledger_release_orphaned_model_calls(env.store);
  ASSERT_OK(moved);
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(env.one("SELECT state || '|' || hold_state FROM logical_model_call"), "USAGE_UNKNOWN|ACTIVE");
  EXPECT_EQ(env.one("SELECT state || ':' || error_code FROM model_call_attempt"), "USAGE_UNKNOWN:connector_stopped");
  auto unknown = agent::ledger_usage_unknown_calls(env.store, 10);
  ASSERT_OK(unknown);
  ASSERT_EQ(unknown->size(), 1u);
  // The late settlement finds the call by its request id, the value the cloud knows as the
  // idempotency key, and takes it from USAGE_UNKNOWN to SETTLED with the usage it is given.
  ASSERT_OK(agent::ledger_late_settlement(env.store, call->request_id, agent::records::ModelUsage{1, 0, 1}, std::nullopt));
  EXPECT_EQ(env.one("SELECT state FROM logical_model_call"), "SETTLED");
  // Nothing left to move: a second sweep changes nothing.
  EXPECT_EQ(*agent::ledger_release_orphaned_model_calls(env.store), 0u);
}

}  // namespace
}  // namespace linvo::app::testing
