// The model-call ledger: reservation, dispatch, finish, late settlement, expiry and the billing
// of calls in flight at a cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <random>
#include <thread>

#include "base/canonical_json.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "desktop/src/agent/db/request_id.hpp"
#include "desktop/src/agent/ledger/billing.hpp"
#include "desktop/src/agent/ledger/cancel.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/read_connection.hpp"
#include "desktop/src/agent/ledger/wal_checkpointer.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::ModelAttemptOutcome;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Each instance builds its own ledger and one running turn, so tests share no rows. The order of
// the two members matters: members initialise in declaration order, and `t` is made by calling
// into `env`.
struct Calls {
  LedgerEnv env;
  agent::OpenedTurn t = env.running_turn();

  // Hands back the raw result instead of asserting on it, so a test can check a refusal's error
  // text as easily as a call.
  base::Result<agent::LogicalModelCall> begin(const std::string& body) {
    return agent::ledger_model_call_begin(env.store, t.execution_id, t.run_attempt_id, parse(body));
  }
  // Begin, dispatch and finish one call with `finish`.
  agent::LogicalModelCall through(const std::string& body, const agent::ModelAttemptFinish& finish) {
    // Begin may answer with an existing call rather than a new one. After a finish that was never
    // sent, a second pass with the same body therefore makes attempt 2 of the same call, which is
    // why the attempt number is taken from the dispatch and not assumed to be 1.
    auto c = begin(body);
    EXPECT_OK(c);
    auto a = agent::ledger_model_call_dispatch(env.store, c->logical_call_id, parse(body));
    EXPECT_OK(a);
    auto f = agent::ledger_model_call_finish(env.store, c->request_id, a->attempt_no, finish);
    EXPECT_OK(f);
    // On a failed finish the caller gets an empty call, so its later comparisons fail instead of
    // reading a value that is not there.
    return f.ok() ? *f : agent::LogicalModelCall{};
  }
};

// The initialiser is positional, so its order must follow the struct's fields. The one response
// byte is needed: a complete response with zero bytes ends as USAGE_UNKNOWN even when it has
// usage. Passing nullopt gives the same state with the hold left ACTIVE, which the billing tests
// start from.
agent::ModelAttemptFinish complete(std::optional<agent::records::ModelUsage> usage = agent::records::ModelUsage{10, 2, 5}) {
  return {usage, "up-1", std::nullopt, 1, true, true, ModelAttemptOutcome::ResponseComplete};
}
// Zero bytes and no headers are both part of the claim that nothing was sent. If either is
// present, the ledger treats the call as one that may have cost something and does not make it
// retryable.
agent::ModelAttemptFinish not_sent() {
  return {std::nullopt, std::nullopt, "CONNECT_REFUSED", 0, false, true, ModelAttemptOutcome::DefinitelyNotSent};
}

// A random JSON text of numbers, strings and nesting of every kind the readers tell apart.
std::string random_json(std::mt19937& rng, int depth) {
  // Gives 0 to n - 1, so n must be positive. The engine's output sequence is fixed by the C++
  // standard, while the mapping done by the library's distributions is left to each
  // implementation.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Spellings of equal values (1 and 1.0, 0 and -0) sit beside the edges where a reader may change
  // type: the largest signed 64-bit integer and the one after it, the largest unsigned one, the
  // smallest and largest doubles, and integers too long for any of these.
  static const char* const kNumbers[] = {"0", "-0", "1", "-1", "0.1", "1.0", "-0.0", "1e-7", "1e16", "1E+2", "2.5e-3",
                                         "5e-324", "1.7976931348623157e308", "9223372036854775807",
                                         "9223372036854775808", "-9223372036854775808", "18446744073709551615",
                                         "123456789012345678901234567890", "3.141592653589793", "100000000000000000000.5"};
  // Includes one character written raw and escaped, both cases of hex digits, and a surrogate
  // pair. The last string holds an unescaped tab, which JSON forbids inside a string; the test
  // needs no verdict on it, just the same one from both roads.
  static const char* const kStrings[] = {R"("")", R"("a")", R"("\u0061")", R"("\u00e9t\u00E9")", R"("\ud83d\ude00")",
                                         R"("\u0001\u001f")", R"("\/\\\"\b\f\n\r\t")", R"("正极材料")", R"("emoji 😀")",
                                         R"("\u2028\u2029")", R"("tab	raw")"};
  // Kinds 0 to 3 are scalars, 4 and 5 are containers. From depth 6 on no container can be drawn,
  // so the recursion ends: a value started at depth 0 nests at most six containers.
  const int kind = depth >= 6 ? pick(4) : pick(6);
  switch (kind) {
    case 0: return kNumbers[pick(std::size(kNumbers))];
    case 1: return kStrings[pick(std::size(kStrings))];
    // True comes up half of the time, false and null a quarter each.
    case 2: return pick(2) ? "true" : (pick(2) ? "false" : "null");
    // A second number case doubles their share: two kinds of six, or two of four at the deepest
    // level.
    case 3: return kNumbers[pick(std::size(kNumbers))];
    case 4: {
      std::string out = "[";
      // The length is drawn once, in the initialiser, and runs from 0 to 3, so empty arrays occur
      // too.
      for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + random_json(rng, depth + 1);
      return out + "]";
    }
    default: {
      std::string out = "{";
      // Each key is a random letter followed by its index, such as "q0" then "c1". The index keeps
      // keys distinct within an object, while the letters leave them in no particular order, which
      // gives the canonical ordering something to do.
      for (int i = 0, n = pick(4); i < n; ++i)
        out += std::string(i ? "," : "") + "\"" + char('a' + pick(26)) + std::to_string(i) + "\":" + random_json(rng, depth + 1);
      return out + "}";
    }
  }
}

// The connector reads a request body once, canonically, and hashes that value's own writing. The
// road before read it canonically, wrote it out, parsed that text, and hashed the value by writing
// it out and canonicalising it again: every body either road accepts must hash, and go to the
// cloud, the same.
TEST(AgentLedgerModelCalls, ABodyReadCanonicallyHashesAndSendsAsTheRoundTripDid) {
  // Hand-picked cases the generator cannot make: a repeated key, a number beyond the range of a
  // double, a lone surrogate, an invalid escape, a top-level array, and 120 against 130 nested
  // arrays. The table does not say which are accepted, because the loop checks agreement and not a
  // fixed verdict.
  std::vector<std::string> bodies = {
      R"({"model":"linvo-agent-v1","messages":[{"role":"user","content":"hi"}],"max_tokens":256})",
      R"({"b":1,"a":{"z":[1,2.50,-0.0,1e400],"y":null}})",
      R"({"a":1,"a":2})",
      R"({"s":"\ud800"})",
      R"({"s":"bad \x"})",
      R"([1,2,3])",
      R"({"deep":)" + std::string(120, '[') + std::string(120, ']') + "}",
      R"({"deep":)" + std::string(130, '[') + std::string(130, ']') + "}",
  };
  // The fixed seed makes a failing run repeatable, and the trace in the loop shows the start of
  // the body that failed.
  std::mt19937 rng(20261221);
  for (int i = 0; i < 3000; ++i) bodies.push_back("{\"m\":" + random_json(rng, 0) + ",\"n\":" + random_json(rng, 0) + "}");
  int accepted = 0;
  for (const auto& raw : bodies) {
    SCOPED_TRACE(raw.substr(0, 200));
    auto canonical = base::canonical_json_text(raw);
    auto read = base::canonical_json_read(raw);
    // This has to stop the test, not just record a failure: the code below tests `read` alone and
    // then dereferences `canonical` as well.
    ASSERT_EQ(canonical.ok(), read.ok());
    if (!read.ok()) {
      // A refusal must match in its reason too. The text road reports the reader's own message
      // behind a fixed prefix.
      EXPECT_EQ(canonical.error(), "canonicalize: " + read.error());
      continue;
    }
    // Without this count the loop would also pass if both roads refused every body.
    ++accepted;
    auto before = base::parse_json(*canonical);
    ASSERT_OK(before);
    auto hash_before = agent::ledger_model_call_body_hash(*before);
    ASSERT_OK(hash_before);
    // The new road: the value just read is written out once and that text is hashed directly, with
    // no second parse.
    EXPECT_EQ(agent::ledger_model_call_body_hash_of_canonical_text(base::canonical_json_string(*read)).hex, hash_before->hex);
    // Equal hashes do not by themselves cover the text that is sent, so the ordinary writing of
    // both values is compared as well.
    EXPECT_EQ(base::to_json_text(*read), base::to_json_text(*before));
  }
  EXPECT_GT(accepted, 1000);  // the random bodies are mostly well-formed
}

TEST(AgentLedgerModelCalls, BeginNumbersCallsAndRecognisesTheSameBody) {
  Calls k;
  auto first = k.begin(R"({"a":1,"b":[1]})");
  ASSERT_OK(first);
  // The id is the execution id, ":model:" and the ordinal. The request id is computed from that id
  // alone, so it can be derived again at any time and stays the same through repeats and retries.
  EXPECT_EQ(first->logical_call_id, k.t.execution_id + ":model:1");
  EXPECT_EQ(first->call_ordinal, 1);
  EXPECT_EQ(first->request_id, agent::model_call_request_uuid(first->logical_call_id));
  EXPECT_EQ(first->state + "|" + first->hold_state, "NEW|RESERVED");
  EXPECT_EQ(k.env.one("SELECT next_call_ordinal FROM execution_model_cursor"), "2");
  // Other key order and spacing, same canonical form: begin returns the first call and uses no
  // ordinal, as the 2 given to the next body confirms.
  auto same = k.begin(R"({"b":[1], "a":1})");
  ASSERT_OK(same);
  EXPECT_EQ(same->request_id, first->request_id);
  auto second = k.begin(R"({"a":2})");
  ASSERT_OK(second);
  EXPECT_EQ(second->call_ordinal, 2);
  // Once dispatched, the call may have cost something. Begin then refuses the same body and names
  // the state the call is in, rather than handing the call out again.
  ASSERT_OK(agent::ledger_model_call_dispatch(k.env.store, first->logical_call_id, parse(R"({"a":1,"b":[1]})")));
  EXPECT_EQ(k.begin(R"({"a":1,"b":[1]})").error(), "MODEL_CALL_ALREADY_CHARGED:" + first->logical_call_id + ":DISPATCHING");
}

// The answer depends on the pair of states and not on either alone. A CREATED attempt is pending
// under a QUEUED or INTERRUPTED execution but a mismatch under an UNKNOWN one, and an INTERRUPTED
// execution is pending with a CREATED attempt but a mismatch with an INTERRUPTED one.
TEST(AgentLedgerModelCalls, BeginChecksTheBinding) {
  struct Case {
    const char* execution;
    const char* attempt;
    const char* error;
  } cases[] = {
      {"QUEUED", "CREATED", "MODEL_CALL_ALLOCATION_PENDING"},
      {"RUNNING", "UNKNOWN", "MODEL_CALL_ALLOCATION_PENDING"},
      // A resume attempt not yet bound to its run.
      {"INTERRUPTED", "CREATED", "MODEL_CALL_ALLOCATION_PENDING"},
      {"QUEUED", "RUNNING", "MODEL_CALL_BINDING_MISMATCH"},
      {"INTERRUPTED", "INTERRUPTED", "MODEL_CALL_BINDING_MISMATCH"},
      {"UNKNOWN", "CREATED", "MODEL_CALL_BINDING_MISMATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + std::string(" ") + c.execution + "/" + c.attempt);
    Calls k;
    // The states are written straight into the tables to reach pairs directly. No WHERE is needed,
    // since the ledger is fresh for each case.
    k.env.exec(std::string("UPDATE acl_execution SET state = '") + c.execution + "'");
    k.env.exec(std::string("UPDATE acl_run_attempt SET state = '") + c.attempt + "'");
    EXPECT_EQ(k.begin("{}").error(), c.error);
    // A refused begin must not leave a reserved call behind.
    EXPECT_EQ(k.env.count("SELECT COUNT(*) FROM logical_model_call"), 0);
  }
  // An attempt id that does not exist gets the mismatch answer, not an error about a missing row.
  Calls k;
  EXPECT_EQ(agent::ledger_model_call_begin(k.env.store, k.t.execution_id, "nope", parse("{}")).error(),
            "MODEL_CALL_BINDING_MISMATCH");
}

// The connector runs every step on a thread that keeps its connection (the check before the
// allocation included): the calls it leaves and the refusals it gives are those of steps that
// each open their own.
TEST(AgentLedgerModelCalls, StepsOnAKeptConnectionLeaveWhatStepsOnTheirOwnLeave) {
  // Goes through a settled call, a refused repeat, a call never sent and a begin before
  // allocation, then appends the stored rows, so both the answers and what was written are
  // compared.
  auto run = [](Calls& k) {
    std::vector<std::string> seen;
    k.through(R"({"a":1})", complete());
    auto again = k.begin(R"({"a":1})");
    // Keeps the text before the first colon; what follows names the call, whose id differs between
    // the two ledgers.
    seen.push_back(again.ok() ? "ok" : again.error().substr(0, again.error().find(':')));
    k.through(R"({"a":2})", not_sent());
    // Setting the attempt back to CREATED makes the next begin stop at the check that comes before
    // the allocation.
    k.env.exec("UPDATE acl_run_attempt SET state = 'CREATED'");
    auto pending = k.begin(R"({"a":3})");
    seen.push_back(pending.ok() ? "ok" : pending.error());
    for (const char* q : {"SELECT logical_call_id || '|' || call_ordinal || '|' || state || '|' || hold_state || '|' || "
                          "COALESCE(usage_json, '-') FROM logical_model_call ORDER BY call_ordinal",
                          "SELECT attempt_no || '|' || state || '|' || COALESCE(outcome, '-') FROM model_call_attempt "
                          "ORDER BY logical_call_id, attempt_no"})
      for (auto& row : k.env.rows(q)) seen.push_back(row);
    return seen;
  };
  Calls plain;
  const auto own = run(plain);
  Calls kept;
  std::vector<std::string> on_kept;
  {
    // Connections are kept for as long as this object lives. The block ends it before the
    // comparison and before `kept`, whose store the connections belong to.
    agent::LedgerThreadConnections keep;
    on_kept = run(kept);
  }
  // The execution ids differ between the two ledgers; the rows are compared without them.
  auto strip = [](std::vector<std::string> rows, const std::string& id) {
    // Erasing one occurrence is enough, as each row holds the execution id at most once.
    for (auto& r : rows)
      if (auto at = r.find(id); at != std::string::npos) r.erase(at, id.size());
    return rows;
  };
  EXPECT_EQ(strip(on_kept, kept.t.execution_id), strip(own, plain.t.execution_id));
  // Equality alone would pass if both runs missed the refusals, so the two expected ones are
  // looked for by name.
  EXPECT_THAT(own, ::testing::Contains("MODEL_CALL_ALLOCATION_PENDING"));
  EXPECT_THAT(own, ::testing::Contains("MODEL_CALL_ALREADY_CHARGED"));
}

// A begin on a kept connection remembers the execution's calls it has read and reads only those
// made since: after calls made, dispatched and finished meanwhile by other connections, after a
// begin that was rolled back, and in a second execution, it answers what the full lookup answers.
TEST(AgentLedgerModelCalls, BeginOnAKeptConnectionAnswersAsTheFullLookup) {
  struct Step {
    bool other;  // on another thread, whose connection is its own
    int execution;
    const char* op;
    const char* body;
  };
  // In execution 1, body a becomes call 1, b call 2 (made on another thread) and c call 3. After
  // the other thread's dispatch, a is refused; after its not_sent, a is handed out again as
  // RETRYABLE. Execution 2 starts its own numbering with the same bodies, so a memory not kept
  // apart by execution would give wrong answers there.
  const Step steps[] = {
      {false, 1, "begin", R"({"a":1})"},   {false, 1, "begin", R"({"a":1})"},
      {true, 1, "begin", R"({"b":1})"},    {false, 1, "begin", R"({"b":1})"},
      {true, 1, "dispatch", R"({"a":1})"}, {false, 1, "begin", R"({"a":1})"},
      {false, 2, "begin", R"({"a":1})"},   {false, 2, "begin", R"({"b":1})"},
      {true, 1, "not_sent", R"({"a":1})"}, {false, 1, "begin", R"({"a":1})"},
      {true, 1, "begin", R"({"c":1})"},    {true, 1, "dispatch", R"({"c":1})"},
      {false, 1, "refused", R"({"d":1})"}, {false, 1, "begin", R"({"d":1})"},
      {false, 1, "begin", R"({"c":1})"},   {false, 2, "begin", R"({"a":1})"},
  };
  auto run = [&](bool keep) {
    Calls k;
    const agent::OpenedTurn second = k.env.running_turn("c2");
    // The steps number executions from 1, so slot 0 is a placeholder that no step uses.
    const agent::OpenedTurn* turns[] = {nullptr, &k.t, &second};
    // Keyed by execution and body, because the same body is a separate call in each execution. A
    // dispatch or not_sent step needs an earlier begin or dispatch with the same key; otherwise
    // the lookup would insert an empty entry and use that.
    std::map<std::pair<int, std::string>, agent::LogicalModelCall> calls;
    std::map<std::pair<int, std::string>, agent::ModelCallAttempt> attempts;
    // Both execution ids become "E" wherever they occur, so results from two separate ledgers can
    // be compared as text.
    auto strip = [&](std::string text) {
      for (const std::string& id : {k.t.execution_id, second.execution_id})
        for (auto at = text.find(id); at != std::string::npos; at = text.find(id)) text.replace(at, id.size(), "E");
      return text;
    };
    auto apply = [&](const Step& s) -> std::string {
      const auto& t = *turns[s.execution];
      const std::pair<int, std::string> key{s.execution, s.body};
      const std::string op = s.op;
      if (op == "begin" || op == "refused") {
        // The trigger aborts the insert, so the begin fails part way and is rolled back. What the
        // kept connection remembers must not include that call.
        if (op == "refused")
          k.env.exec("CREATE TRIGGER refuse_call BEFORE INSERT ON logical_model_call BEGIN SELECT RAISE(ABORT, 'refused'); END");
        auto c = agent::ledger_model_call_begin(k.env.store, t.execution_id, t.run_attempt_id, parse(s.body));
        // Dropped before the early return for errors, or the later begins would be refused as
        // well.
        if (op == "refused") k.env.exec("DROP TRIGGER refuse_call");
        if (!c) return strip(c.error());
        calls[key] = *c;
        return strip(c->logical_call_id + "|" + c->state);
      }
      if (op == "dispatch") {
        auto a = agent::ledger_model_call_dispatch(k.env.store, calls[key].logical_call_id, parse(s.body));
        if (!a) return strip(a.error());
        attempts[key] = *a;
        return strip(a->request_id == calls[key].request_id ? "dispatched" : "other request");
      }
      auto f = agent::ledger_model_call_finish(k.env.store, attempts[key].request_id, attempts[key].attempt_no, not_sent());
      return f ? f->state : f.error();
    };
    std::vector<std::string> seen;
    // The optional lets one body of code run with and without kept connections. It is declared
    // after `k`, so it is destroyed first, while the store still exists.
    std::optional<agent::LedgerThreadConnections> kept;
    if (keep) kept.emplace();
    for (const auto& s : steps) {
      // A new thread has no kept connection from this one, so its writes arrive from outside.
      // Joining at once keeps the steps in table order and lets both threads append to `seen`
      // without a lock.
      if (s.other)
        std::thread([&] { seen.push_back(apply(s)); }).join();
      else
        seen.push_back(apply(s));
    }
    // Puts the first execution's rows first by comparing with its id. Sorting by the ids
    // themselves could order the two runs differently.
    for (auto& row : k.env.rows("SELECT logical_call_id || '|' || state || '|' || request_body_hash FROM logical_model_call "
                                "ORDER BY execution_id = '" + k.t.execution_id + "' DESC, call_ordinal"))
      seen.push_back(strip(row));
    return seen;
  };
  const auto full = run(false);
  EXPECT_EQ(run(true), full);
  EXPECT_THAT(full, ::testing::Contains(StartsWith("MODEL_CALL_ALREADY_CHARGED:E:model:1:DISPATCHING")));
  EXPECT_THAT(full, ::testing::Contains("E:model:1|RETRYABLE"));
  EXPECT_THAT(full, ::testing::Contains("refused"));
  EXPECT_THAT(full, ::testing::Contains("E:model:4|NEW"));  // the refused begin took no ordinal
}

// The statements a kept connection compiles ahead are all that a call's steps run on it: calls
// that go through every road of begin, dispatch and finish after it compile none of their own.
TEST(AgentLedgerModelCalls, PreparedStatementsAreAllThatTheStepsRun) {
  // Passing null to sqlite3_next_stmt yields the connection's first statement, and each later call
  // the next one. The count covers statements the connection still holds, so one that a step
  // compiles and keeps would raise it.
  auto statements = [](sqlite3* db) {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st)) ++n;
    return n;
  };
  Calls k;
  agent::LedgerThreadConnections keep;
  sqlite3* db = nullptr;
  int prepared = 0;
  {
    auto read = agent::LedgerReadConnection::open(k.env.store);
    ASSERT_OK(read);
    // Must come before the first step, or the count taken here would miss what that step compiles
    // for itself.
    ASSERT_OK(agent::ledger_model_call_prepare(read->sql()));
    // The raw handle is used after this block has released the read connection. It stays valid
    // because `keep` holds the connection open.
    db = read->sql().handle();
    prepared = statements(db);
    EXPECT_GT(prepared, 0);
  }
  k.through(R"({"a":1})", complete());
  EXPECT_FALSE(k.begin(R"({"a":1})").ok());
  k.through(R"({"a":2})", not_sent());
  // Same body as the call never sent just above, so this takes the retry road: begin finds the
  // call and dispatch makes attempt 2.
  k.through(R"({"a":2})", complete(std::nullopt));
  auto c = k.begin(R"({"a":3})");
  ASSERT_OK(c);
  EXPECT_OK(k.begin(R"({"a":3})"));
  auto a = agent::ledger_model_call_dispatch(k.env.store, c->logical_call_id, parse(R"({"a":3})"));
  ASSERT_OK(a);
  ASSERT_OK(agent::ledger_model_call_finish(k.env.store, c->request_id, a->attempt_no, not_sent()));
  // A repeated identical finish and, next, a dispatch with another body cover the roads that
  // answer without changing a row.
  EXPECT_OK(agent::ledger_model_call_finish(k.env.store, c->request_id, a->attempt_no, not_sent()));
  EXPECT_FALSE(agent::ledger_model_call_dispatch(k.env.store, c->logical_call_id, parse(R"({"b":3})")).ok());
  auto read = agent::LedgerReadConnection::open(k.env.store);
  ASSERT_OK(read);
  // The two counts can be compared only if they come from the same connection.
  ASSERT_EQ(read->sql().handle(), db);
  EXPECT_EQ(statements(db), prepared);
}

// A process killed right after one of a call's three steps, on the kept connections of a
// connector with a checkpointer, leaves that step's commit behind: the ledger opened anew reads the
// call as the step left it. (What reaches the disk itself is the synchronous setting's part, which
// the store's tests check.)
TEST(AgentLedgerModelCalls, EachStepSurvivesAKillOfItsProcess) {
  struct Case {
    int steps;
    const char* call;     // state | hold state
    const char* attempt;  // state
  } cases[] = {
      {1, "NEW|RESERVED", "<none>"},
      {2, "DISPATCHING|RESERVED", "DISPATCHING"},
      {3, "SETTLED|SETTLED", "SETTLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Calls k;
    // An SQLite connection must not be carried across a fork, so it is closed before the child
    // exists. The queries after the wait open the ledger again.
    k.env.close_conn();
    const std::string body = R"({"model":"m","messages":[]})";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      agent::LedgerCheckpointer checkpointer(k.env.store);
      checkpointer.TEST_hold(true);
      agent::LedgerThreadConnections keep(&checkpointer);
      auto call = k.begin(body);
      // _exit skips the exit handlers and buffered output the child copied from the test process.
      // Codes 2 to 4 tell which step failed, and 5 that the kill did not take effect.
      if (!call) ::_exit(2);
      if (c.steps >= 2) {
        auto attempt = agent::ledger_model_call_dispatch(k.env.store, call->logical_call_id, parse(body));
        if (!attempt) ::_exit(3);
        if (c.steps >= 3 && !agent::ledger_model_call_finish(k.env.store, call->request_id, attempt->attempt_no, complete()))
          ::_exit(4);
      }
      ::kill(::getpid(), SIGKILL);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the signal. An ordinary exit means a step failed, and the row
    // checks below would then say nothing about surviving a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "exit status " << status;
    EXPECT_EQ(k.env.one("SELECT state || '|' || hold_state FROM logical_model_call"), c.call);
    // After step 1 there is no attempt row yet, so the expected text is the helper's marker for an
    // empty result.
    EXPECT_EQ(k.env.one("SELECT state FROM model_call_attempt"), c.attempt);
    // The same in all three cases: the ordinal is taken in begin's own commit, and the later steps
    // leave the cursor alone.
    EXPECT_EQ(k.env.one("SELECT next_call_ordinal FROM execution_model_cursor"), "2");
  }
}

// In these cases a call settles when the response is complete, has usage and brought at least one
// byte. It becomes retryable, with its hold released, when it was not sent and neither bytes nor
// headers came. The rest end as USAGE_UNKNOWN with the hold still ACTIVE, even where the report
// carries usage.
TEST(AgentLedgerModelCalls, FinishOutcomes) {
  struct Case {
    const char* name;
    agent::ModelAttemptFinish finish;
    const char* states;  // attempt | call | hold | settled_at set
  } cases[] = {
      {"complete with usage", complete(), "SETTLED|SETTLED|SETTLED|1"},
      {"complete without usage", complete(std::nullopt), "USAGE_UNKNOWN|USAGE_UNKNOWN|ACTIVE|0"},
      {"not sent", not_sent(), "FAILED_NOT_SENT|RETRYABLE|RELEASED|0"},
      {"not sent but a byte came",
       {std::nullopt, std::nullopt, std::nullopt, 1, false, false, ModelAttemptOutcome::DefinitelyNotSent},
       "USAGE_UNKNOWN|USAGE_UNKNOWN|ACTIVE|0"},
      {"not sent but headers came",
       {std::nullopt, std::nullopt, std::nullopt, 0, true, false, ModelAttemptOutcome::DefinitelyNotSent},
       "USAGE_UNKNOWN|USAGE_UNKNOWN|ACTIVE|0"},
      {"dropped stream with usage",
       {agent::records::ModelUsage{1, 1, 1}, std::nullopt, std::nullopt, 9, true, false, ModelAttemptOutcome::StreamDropped},
       "USAGE_UNKNOWN|USAGE_UNKNOWN|ACTIVE|0"},
      {"complete but empty", {agent::records::ModelUsage{1, 1, 1}, std::nullopt, std::nullopt, 0, true, true,
                              ModelAttemptOutcome::ResponseComplete}, "USAGE_UNKNOWN|USAGE_UNKNOWN|ACTIVE|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls k;
    auto call = k.through("{}", c.finish);
    EXPECT_EQ(k.env.one("SELECT a.state, l.state, l.hold_state, l.settled_at IS NOT NULL FROM model_call_attempt a "
                        "JOIN logical_model_call l ON l.logical_call_id = a.logical_call_id"),
              c.states);
    // An identical repeat answers as the first did; another report is refused.
    auto again = agent::ledger_model_call_finish(k.env.store, call.request_id, 1, c.finish);
    ASSERT_OK(again);
    EXPECT_EQ(again->state, call.state);
    // One differing field, here the byte count, is enough to make it another report. The refusal
    // names the call and attempt, and the stored result stays.
    auto changed = c.finish;
    changed.response_bytes += 7;
    EXPECT_THAT(agent::ledger_model_call_finish(k.env.store, call.request_id, 1, changed).error(),
                StartsWith("MODEL_ATTEMPT_ALREADY_TERMINAL:" + call.logical_call_id + ":1:"));
    EXPECT_THAT(ledger_invariant_violations(k.env.conn()), ElementsAre());
  }
}

TEST(AgentLedgerModelCalls, RetriesOnlyWhatNeverLeftAndAtMostTwice) {
  Calls k;
  auto call = k.through("{}", not_sent());
  EXPECT_EQ(call.state, "RETRYABLE");
  // Begin hands back the retryable call, so a retry adds an attempt and not a second call.
  auto again = k.begin("{}");
  ASSERT_OK(again);
  EXPECT_EQ(again->logical_call_id, call.logical_call_id);
  auto second = agent::ledger_model_call_dispatch(k.env.store, call.logical_call_id, parse("{}"));
  ASSERT_OK(second);
  EXPECT_EQ(second->attempt_no, 2);
  EXPECT_EQ(second->request_id, call.request_id);
  ASSERT_OK(agent::ledger_model_call_finish(k.env.store, call.request_id, 2, not_sent()));
  // Two attempts are the limit, even though neither was sent.
  EXPECT_EQ(agent::ledger_model_call_dispatch(k.env.store, call.logical_call_id, parse("{}")).error(),
            "MODEL_CALL_RETRY_EXHAUSTED:" + call.logical_call_id);
  // The canonical form of an empty object is the text {} itself, so the expected hash can be taken
  // from the literal.
  const std::string hash = base::sha256_hex("{}");
  // This call has also used up its retries, yet the answer is the body conflict: the body is
  // compared first.
  EXPECT_EQ(agent::ledger_model_call_dispatch(k.env.store, call.logical_call_id, parse("[]")).error(),
            "MODEL_CALL_BODY_CONFLICT:" + call.logical_call_id + ":expected=" + hash + ":actual=" +
                base::sha256_hex("[]"));
  auto settled = k.through(R"({"n":2})", complete());
  EXPECT_EQ(agent::ledger_model_call_dispatch(k.env.store, settled.logical_call_id, parse(R"({"n":2})")).error(),
            "MODEL_CALL_RETRY_BLOCKED:" + settled.logical_call_id + ":SETTLED");
  EXPECT_EQ(k.begin(R"({"n":2})").error(), "MODEL_CALL_ALREADY_CHARGED:" + settled.logical_call_id + ":SETTLED");
  agent::ModelAttemptFinish huge = complete();
  // 2 to the power 63 is one more than a signed 64-bit column can hold. The call is already
  // settled, so the overflow answer also shows that the size is checked before the terminal state.
  huge.response_bytes = std::uint64_t{1} << 63;
  EXPECT_EQ(agent::ledger_model_call_finish(k.env.store, settled.request_id, 1, huge).error(),
            "MODEL_RESPONSE_BYTES_OVERFLOW");
}

// Plain SQL goes round the ledger functions, so these refusals come from the database itself and
// hold for any code that writes to the tables.
TEST(AgentLedgerModelCalls, TriggersGuardTheRows) {
  Calls k;
  k.through("{}", complete());
  struct Case {
    std::string sql, error;
  } cases[] = {
      {"DELETE FROM logical_model_call", "logical_model_call rows are permanent"},
      {"UPDATE logical_model_call SET request_id = 'x'", "logical model call identity is immutable"},
      {"UPDATE model_call_attempt SET state = 'USAGE_UNKNOWN'", "model call attempt terminal transition rejected"},
      {"UPDATE execution_model_cursor SET next_call_ordinal = next_call_ordinal + 2",
       "execution model cursor must advance exactly once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(k.env.conn().exec(c.sql).error(), c.error);
  }
}

TEST(AgentLedgerBilling, LateSettlementAndExpiry) {
  Calls k;
  // Starts from the complete report without usage and so keeps "up-1" as upstream id, which the
  // settlement below must agree with if it names one.
  auto zero_bytes = complete(std::nullopt);
  zero_bytes.outcome = ModelAttemptOutcome::TransportError;
  zero_bytes.response_bytes = 0;
  zero_bytes.error_code = "TIMEOUT";
  auto a = k.through(R"({"n":1})", zero_bytes);
  auto late = agent::ledger_late_settlement(k.env.store, a.request_id, {3, 2, 1}, std::nullopt);
  ASSERT_OK(late);
  EXPECT_EQ(late->state, "SETTLED");
  // The settlement rewrites the attempt: the outcome changes, the byte count goes from 0 to 1 and
  // the TIMEOUT code is cleared. The upstream id stays, since none was passed.
  EXPECT_EQ(k.env.one("SELECT outcome, upstream_request_id, headers_received, saw_done, response_bytes, "
                      "IFNULL(error_code, 'NULL') FROM model_call_attempt WHERE request_id = '" + a.request_id + "'"),
            "LATE_SETTLEMENT|up-1|1|1|1|NULL");
  // The same usage again is accepted, this time with the matching upstream id; one differing
  // number in the usage is a conflict.
  ASSERT_OK(agent::ledger_late_settlement(k.env.store, a.request_id, {3, 2, 1}, std::string("up-1")));
  EXPECT_EQ(agent::ledger_late_settlement(k.env.store, a.request_id, {3, 2, 2}, std::nullopt).error(),
            "MODEL_CALL_USAGE_CONFLICT:" + a.request_id);
  // Expiry cannot replace a settlement. The error gives the states that blocked it.
  EXPECT_EQ(agent::ledger_converge_expired_call(k.env.store, a.request_id, "GONE").error(),
            "MODEL_CALL_CONVERGE_BLOCKED:" + a.request_id + ":SETTLED:SETTLED");

  auto b = k.through(R"({"n":2})", complete(std::nullopt));
  EXPECT_EQ(agent::ledger_late_settlement(k.env.store, b.request_id, {1, 1, 1}, std::string("other")).error(),
            "MODEL_CALL_UPSTREAM_ID_CONFLICT:" + b.request_id);
  // The refused settlement above left the call open, so it can still expire. The second expiry is
  // accepted but changes nothing: the first error code stays.
  ASSERT_OK(agent::ledger_converge_expired_call(k.env.store, b.request_id, "GONE:first_seen=1"));
  ASSERT_OK(agent::ledger_converge_expired_call(k.env.store, b.request_id, "GONE:again"));
  EXPECT_EQ(k.env.one("SELECT outcome, error_code, IFNULL(usage_json, 'NULL') FROM model_call_attempt "
                      "WHERE request_id = '" + b.request_id + "'"), "RESULT_EXPIRED|GONE:first_seen=1|NULL");
  // Expiry closes the call without usage, so usage arriving afterwards conflicts with it.
  EXPECT_EQ(agent::ledger_late_settlement(k.env.store, b.request_id, {1, 1, 1}, std::nullopt).error(),
            "MODEL_CALL_USAGE_CONFLICT:" + b.request_id);

  auto c = k.begin(R"({"n":3})");
  ASSERT_OK(agent::ledger_model_call_dispatch(k.env.store, c->logical_call_id, parse(R"({"n":3})")));
  // A call still in flight may yet get its finish, so it cannot be expired.
  EXPECT_EQ(agent::ledger_converge_expired_call(k.env.store, c->request_id, "X").error(),
            "MODEL_CALL_CONVERGE_BLOCKED:" + c->request_id + ":DISPATCHING:DISPATCHING");
  EXPECT_EQ(agent::ledger_late_settlement(k.env.store, "no-such", {1, 1, 1}, std::nullopt).error(),
            base::sql::kMissingRowText);
  EXPECT_THAT(ledger_invariant_violations(k.env.conn()), ElementsAre());
}

TEST(AgentLedgerBilling, UnknownUsageListIsOldestFirstAndSkipsGivenUpRequests) {
  Calls k;
  std::vector<std::string> ids;
  // Each body differs, which makes 40 separate calls; a repeated body would be refused as already
  // charged.
  for (int i = 0; i < 40; ++i) ids.push_back(k.through("{\"n\":" + std::to_string(i) + "}", complete(std::nullopt)).request_id);
  // Same creation time for the first two: the ordinal breaks the tie.
  k.env.exec("DROP TRIGGER logical_model_call_identity_guard");
  // Times become 10, 20, 30 and so on, then call 2 is moved to 10 to tie with call 1. Creation
  // times set by the clock would not give a known order.
  k.env.exec("UPDATE logical_model_call SET created_at = call_ordinal * 10");
  k.env.exec("UPDATE logical_model_call SET created_at = 10 WHERE call_ordinal = 2");
  auto page = agent::ledger_usage_unknown_calls(k.env.store, 32);
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 32u);
  EXPECT_EQ(page->front().request_id, ids[0]);
  EXPECT_EQ((*page)[1].request_id, ids[1]);
  EXPECT_EQ(page->back().request_id, ids[31]);
  // The 32 oldest keep failing: the page moves on to the newer ones instead of starving them.
  std::set<std::string> given_up(ids.begin(), ids.begin() + 32);
  // Given-up requests must be left out before the limit applies: 40 calls less 32 leaves 8.
  // Limiting first would give an empty page.
  auto next = agent::ledger_usage_unknown_calls(k.env.store, 32, given_up);
  ASSERT_OK(next);
  ASSERT_EQ(next->size(), 8u);
  EXPECT_EQ(next->front().request_id, ids[32]);
  EXPECT_EQ(next->front().execution_id, k.t.execution_id);
}

TEST(AgentLedgerBilling, CancelWritesOneReceiptPerCallInFlight) {
  Calls k;
  // With nothing in flight the count is zero and not an error.
  auto idle = agent::ledger_cancel_billed_model_calls(k.env.conn(), k.t.execution_id, 7, {});
  ASSERT_OK(idle);
  EXPECT_EQ(*idle, 0u);
  std::vector<agent::LogicalModelCall> calls;
  for (const char* body : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
    auto c = k.begin(body);
    ASSERT_OK(agent::ledger_model_call_dispatch(k.env.store, c->logical_call_id, parse(body)));
    calls.push_back(*c);
  }
  // Calls 1 and 3 get an outcome, one unreachable and one answered with a cost, and call 2 gets
  // none, so each form of the receipt detail appears once.
  agent::CloudCancelOutcomes outcomes;
  outcomes[calls[0].request_id] = agent::CloudCancelUnreachable{"connect refused"};
  outcomes[calls[2].request_id] = agent::CloudCancelAnswer{"cancelled", 12};
  auto n = agent::ledger_cancel_execution(k.env.store, k.t.execution_id, outcomes);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3u);
  // The end that all three details share. The expected text has its keys in alphabetical order, so
  // the cloud's fields come between callOrdinal and executionId.
  auto detail = [&](int i) {
    return std::string(R"("executionId":")") + k.t.execution_id + R"(","logicalCallId":")" + calls[i].logical_call_id +
           R"(","reason":"EXECUTION_CANCELLED","requestId":")" + calls[i].request_id + "\"}";
  };
  // Without an outcome the cloud fields are absent altogether, as in the second row; the cost
  // appears where the cloud gave one.
  EXPECT_THAT(k.env.rows("SELECT kind, ref_id, anchor_seq, detail FROM receipt_event ORDER BY id"),
              ElementsAre("MODEL_CALL_CANCELLED_BILLED|" + calls[0].logical_call_id + "|10|{\"callOrdinal\":1,"
                              R"("cloudCancel":"unreachable","cloudCancelDetail":"connect refused",)" + detail(0),
                          "MODEL_CALL_CANCELLED_BILLED|" + calls[1].logical_call_id + "|10|{\"callOrdinal\":2," +
                              detail(1),
                          "MODEL_CALL_CANCELLED_BILLED|" + calls[2].logical_call_id + "|10|{\"callOrdinal\":3,"
                              R"("cloudCancel":"cancelled","costPoints":12,)" + detail(2)));
  // The cancel writes receipts but leaves the calls DISPATCHING, which is what lets the later
  // finish go through.
  EXPECT_EQ(k.env.count("SELECT COUNT(*) FROM logical_model_call WHERE state = 'DISPATCHING'"), 3);
  // The finish that follows still settles the call.
  ASSERT_OK(agent::ledger_model_call_finish(k.env.store, calls[1].request_id, 1, complete()));
}

TEST(AgentLedgerBilling, CallTheCancelAskedAboutKeepsItsReceiptWhenSettledMeanwhile) {
  Calls k;
  std::vector<agent::LogicalModelCall> calls;
  for (const char* body : {R"({"n":1})", R"({"n":2})"}) {
    auto c = k.begin(body);
    ASSERT_OK(agent::ledger_model_call_dispatch(k.env.store, c->logical_call_id, parse(body)));
    calls.push_back(*c);
  }
  agent::CloudCancelOutcomes outcomes;
  // The cloud confirmed the cancel but gave no cost.
  outcomes[calls[0].request_id] = agent::CloudCancelAnswer{"cancelled", std::nullopt};
  // Between the cloud's answer and the cancel's own write the connector settled the first call
  // (its agent had hung up); the second, never asked about, completed before the cancel began.
  agent::ModelAttemptFinish gone;
  gone.outcome = agent::ModelAttemptOutcome::TransportError;
  gone.error_code = "transport";
  ASSERT_OK(agent::ledger_model_call_finish(k.env.store, calls[0].request_id, 1, gone));
  ASSERT_OK(agent::ledger_model_call_finish(k.env.store, calls[1].request_id, 1, complete()));
  // The first call is no longer in flight but has an outcome in the map, so it gets its receipt.
  // The second is settled and has no outcome, so it gets none, and the count is 1.
  auto n = agent::ledger_cancel_execution(k.env.store, k.t.execution_id, outcomes);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_THAT(k.env.rows("SELECT kind || '|' || ref_id FROM receipt_event ORDER BY id"),
              ElementsAre("MODEL_CALL_CANCELLED_BILLED|" + calls[0].logical_call_id));
}

}  // namespace
}  // namespace linvo::app::testing
