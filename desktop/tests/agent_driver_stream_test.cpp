// The run stream reader: frames cut the same way whatever the chunking, the frame rules, what
// gets journalled, forwarded as deltas and emitted as shell state, and the caps on what the
// sidecar can make it hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desktop/src/agent/driver/stream.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/tests/agent_driver_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::driver::parse_sse_frame;
using agent::driver::RunStreamReader;
using agent::driver::SseFrameCutter;
using ::testing::StartsWith;

// A recorded run stream: heartbeat, metadata, a reasoning+content chunk (CR LF framing), a values
// event, a content chunk without an id, a journal event with a two-line data, and "end".
const std::string kRecorded =
    ": heartbeat\n\n"
    "event: metadata\nid: 1700000000000-0\ndata: {\"run_id\":\"r1\"}\n\n"
    "event: messages\r\nid: 1700000000000-1\r\ndata: [{\"type\":\"AIMessageChunk\",\"id\":\"m1\",\"content\":\"你好\","
    "\"additional_kwargs\":{\"reasoning_content\":\"想\"}},{\"tags\":[]}]\r\n\r\n"
    "event: values\nid: 1700000000000-2\ndata: {\"title\":\"标题\",\"todos\":[{\"content\":\"a\"},{\"status\":\"x\"}],"
    "\"artifacts\":[\"x\",1]}\n\n"
    "event: messages\ndata: [{\"type\":\"ai\",\"content\":\"more\"}]\n\n"
    "event: updates\nid: 1700000000000-3\ndata: [1,\ndata: 2]\n\n"
    "event: end\ndata: null\r\n\r\n";

// Appends the pieces one at a time and drains the cutter after each, as the reader of a live
// stream must: one piece may complete several frames, or none.
std::vector<std::string> cut_all(const std::vector<std::string>& pieces, SseFrameCutter& c) {
  std::vector<std::string> frames;
  for (const auto& p : pieces) {
    EXPECT_TRUE(c.append(p).ok());
    for (;;) {
      auto f = c.next();
      EXPECT_TRUE(f.ok()) << f.error();
      // An empty optional means that more bytes are needed. Leaving on an error as well keeps a
      // failing cutter from looping here forever.
      if (!f.ok() || !*f) break;
      frames.push_back(**f);
    }
  }
  return frames;
}

// Splits at each byte offset put the cut inside UTF-8 characters and between a CR and its LF, the
// places where a cutter that looks at one piece at a time would go wrong.
TEST(AgentDriverStream, FramesAreTheSameAtEverySplitPoint) {
  SseFrameCutter whole_cutter;
  const auto whole = cut_all({kRecorded}, whole_cutter);
  // Seven, because the heartbeat comment counts: the cutter finds the blank lines between frames,
  // and it is parse_sse_frame that discards comments.
  ASSERT_EQ(whole.size(), 7u);
  EXPECT_TRUE(whole_cutter.rest_is_blank());
  // Both ends are included, so an empty piece before or after the whole text must change nothing.
  for (std::size_t k = 0; k <= kRecorded.size(); ++k) {
    SCOPED_TRACE(k);
    SseFrameCutter c;
    EXPECT_EQ(cut_all({kRecorded.substr(0, k), kRecorded.substr(k)}, c), whole);
    EXPECT_TRUE(c.rest_is_blank());
  }
  // One byte per piece is the hardest case, as no line ending or character of several bytes
  // arrives whole.
  std::vector<std::string> bytes;
  for (char ch : kRecorded) bytes.emplace_back(1, ch);
  SseFrameCutter one_by_one;
  EXPECT_EQ(cut_all(bytes, one_by_one), whole);
}

// A frame gives one of three results: an error, success with nothing in it for blank or comment
// frames, or an event with data and perhaps an id.
TEST(AgentDriverStream, FrameRules) {
  struct Case {
    const char* name;
    std::string frame;
    const char* error;  // empty: parses
    const char* event;  // nullptr: nothing (blank or comment)
    const char* id;     // nullptr: no id
    const char* data;
  };
  // The data lines are joined before the JSON is read, since "2]" would not parse alone. "id:" has
  // exactly three characters, so it is not passed over and sets an empty id, which differs from
  // having none.
  const Case cases[] = {
      {"values with id", "event: values\nid: 5-1\ndata: {\"a\":1}", "", "values", "5-1", "{\"a\":1}"},
      {"crlf lines", "event: values\r\nid: 5-1\r\r\ndata: {\"a\":1}\r", "", "values", "5-1", "{\"a\":1}"},
      {"two data lines join", "event: e\ndata: [1,\ndata:2]", "", "e", nullptr, "[1,2]"},
      {"later event wins", "event: a\nevent: b\ndata: 1", "", "b", nullptr, "1"},
      {"empty id counts", "event: a\nid:\ndata: 1", "", "a", "", "1"},
      {"other fields ignored", "retry: 10\nevent: a\n: note\ndata: 1", "", "a", nullptr, "1"},
      {"heartbeat", ": heartbeat", "", nullptr, nullptr, ""},
      {"blank", " \n\t", "", nullptr, nullptr, ""},
      {"no event", "data: 1", "DRIVER_SSE_EVENT_MISSING", nullptr, nullptr, ""},
      {"no data", "event: a\nid: 1-1", "DRIVER_SSE_DATA_MISSING", nullptr, nullptr, ""},
      {"bad json", "event: a\ndata: {", "DRIVER_SSE_DATA_INVALID:", nullptr, nullptr, ""},
      {"bad utf8", "event: a\ndata: \"\xff\"", "DRIVER_SSE_UTF8:", nullptr, nullptr, ""},
      // Lines of fewer than three characters are passed over, however many bytes they take.
      {"two characters of eight bytes", "event: a\n\xF0\x9F\x98\x80\xF0\x9F\x98\x80\ndata: 1", "", "a", nullptr, "1"},
      {"three characters of nine bytes", "event: a\nid:\xE5\xAD\x97\ndata: 1", "", "a", "\xE5\xAD\x97", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_sse_frame(c.frame);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // A null event in the table stands for a frame that parses to nothing, so there are no
      // fields to compare.
      if (!c.event) {
        EXPECT_FALSE(r->has_value());
        continue;
      }
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->event, c.event);
      EXPECT_EQ((*r)->id.has_value(), c.id != nullptr);
      if (c.id) {
        EXPECT_EQ(*(*r)->id, c.id);
      }
      EXPECT_EQ((*r)->data, nlohmann::json::parse(c.data));
    } else {
      ASSERT_FALSE(r.ok());
      // Some expected errors end in a colon because a detail follows that is not fixed here, hence
      // the prefix match.
      EXPECT_THAT(r.error(), StartsWith(c.error));
    }
  }
}

// A frame's data is journalled in canonical form written from the value read, as the round trip
// through text writes it: floats of every layout, negative zero, integers at the kinds' edges,
// escapes and characters, repeated keys, deep nesting.
TEST(AgentDriverStream, ReadFramesJournalAsTheRoundTripWritesThem) {
  std::string deep;
  // 126 arrays around one object make 127 levels of nesting.
  for (int i = 0; i < 126; ++i) deep += '[';
  deep += "{\"k\":1}";
  for (int i = 0; i < 126; ++i) deep += ']';
  // The integers sit at the limits: 9223372036854775807 is the largest signed 64-bit value, one
  // more needs the unsigned kind, and 18446744073709551615 is the largest of that. The 23-digit
  // number fits neither.
  const std::string texts[] = {
      R"({"b":1,"a":[0.1,1e300,5e-324,-0,-0.0,1E2,1.0,16000.0,1e16,1e-7,2.5e-5,123456789.125]})",
      R"([9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808,0,-1])",
      R"({"s":"\u00e9\ud83d\ude00\n\t\"\\\/\u0001\u001f\u007f","z":"中文 ☃","":null,"t":true,"f":false})",
      R"({"k":1,"k":2,"a":{"x":[],"y":{}}})",
      R"("just a string")",
      R"(12345678901234567890123)",
      deep,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto value = base::parse_json(text);
    ASSERT_TRUE(value.ok()) << value.error();
    // The slower path through text is the reference. It can fail and returns a result to check,
    // while the direct form takes a value already parsed and returns the payload itself.
    auto round_trip = agent::ledger_journal_payload(*value);
    ASSERT_TRUE(round_trip.ok()) << round_trip.error();
    const auto direct = agent::ledger_journal_payload_of_parsed(*value);
    EXPECT_EQ(direct.canonical, round_trip->canonical);
    // The hash is compared as well as the text because it is stored with the event, so the two
    // paths must be interchangeable for rows already journalled.
    EXPECT_EQ(direct.hash, round_trip->hash);
  }
}

TEST(AgentDriverStream, CapsOnPendingBytesAndOneFrame) {
  SseFrameCutter c(/*frame_cap=*/16, /*pending_cap=*/64);
  // This text is exactly 16 bytes long, 8 for the event line, 1 for the line feed and 7 for the
  // data line. A frame at the cap is still accepted, and next() just waits for its end.
  ASSERT_TRUE(c.append("event: a\ndata: 1").ok());
  auto f = c.next();
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(*f);
  // Nine more bytes make 25, over the frame cap of 16 but under the pending cap of 64. So append()
  // succeeds and next() is the call that reports the error, before the frame has ended.
  ASSERT_TRUE(c.append("234567890").ok());
  f = c.next();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "DRIVER_STREAM_FRAME_TOO_LARGE:16");

  SseFrameCutter p(16, 64);
  // 65 bytes in one piece exceed the pending cap of 64, so append() itself refuses them without
  // waiting for a cut.
  auto big = p.append(std::string(65, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "DRIVER_STREAM_PENDING_TOO_LARGE:64");
}

// What one reading of a stream leaves behind, gathered so that readings with different chunk sizes
// can be compared field by field.
struct ReaderRun {
  std::vector<std::string> journal;  // event id|type|source
  std::vector<agent::driver::StreamDelta> deltas;
  std::vector<agent::driver::ShellState> shells;
  std::optional<std::string> last_id;
  bool end = false;
};

ReaderRun read_in_chunks(DriverEnv& env, const std::string& body, std::size_t chunk) {
  // A fresh run id per call, since the journal rows are read back by run id and several readings
  // share one database.
  const std::string run = "run-" + std::to_string(env.messages + 1);
  auto t = env.bound_turn(run);
  ReaderRun out;
  {
    // Cleared once the turn is bound and before the reader starts, so that what is collected comes
    // from this stream. The lock is needed because the driver's callbacks fill the same lists.
    std::lock_guard lk(env.mu);
    env.deltas.clear();
    env.shells.clear();
  }
  // The reader advances last_id through the variable it is given, so out.last_id holds the
  // position reached once the stream has been read.
  RunStreamReader reader(*env.driver, env.store, t.execution_id, t.run_attempt_id, run, out.last_id);
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    auto f = reader.feed(body.substr(i, chunk));
    EXPECT_TRUE(f.ok()) << f.error();
  }
  auto fin = reader.finish();
  EXPECT_TRUE(fin.ok()) << (fin.ok() ? "" : fin.error());
  // finish() tells whether "end" was seen; a failed finish counts as no end.
  out.end = fin.ok() && *fin;
  out.journal = env.rows("SELECT driver_event_id || '|' || event_type || '|' || source FROM acl_event WHERE "
                         "driver_run_id = '" + run + "' ORDER BY driver_event_id, subindex");
  std::lock_guard lk(env.mu);
  out.deltas = env.deltas;
  for (auto& d : out.deltas) d.execution_id.clear();  // differs per turn
  out.shells = env.shells;
  return out;
}

TEST(AgentDriverStream, RecordedStreamGivesTheSameRowsDeltasAndShellStatesInAnyChunking) {
  DriverEnv env;
  const auto whole = read_in_chunks(env, kRecorded, kRecorded.size());
  EXPECT_TRUE(whole.end);
  // The id of the updates frame. The "end" frame carries no id and leaves the position where it
  // was.
  EXPECT_EQ(whole.last_id, "1700000000000-3");
  // The two messages frames are absent: they are passed on as deltas and not journalled. The
  // heartbeat and "end" leave no row either.
  EXPECT_EQ(whole.journal, (std::vector<std::string>{"1700000000000-0|metadata|SSE", "1700000000000-2|values|SSE",
                                                     "1700000000000-3|updates|SSE"}));
  // The first messages frame gives two deltas, reasoning before content, with sequence numbers 0
  // and 1. The second frame has no message id, so its delta goes under the key "stream".
  ASSERT_EQ(whole.deltas.size(), 3u);
  EXPECT_EQ(whole.deltas[0].channel, "reasoning");
  EXPECT_EQ(whole.deltas[0].delta, "想");
  EXPECT_EQ(whole.deltas[0].seq, 0u);
  EXPECT_EQ(whole.deltas[0].message_key, "m1");
  EXPECT_EQ(whole.deltas[0].conversation_id, "c1");
  EXPECT_EQ(whole.deltas[1].channel, "content");
  EXPECT_EQ(whole.deltas[1].seq, 1u);
  EXPECT_EQ(whole.deltas[2].message_key, "stream");
  EXPECT_EQ(whole.deltas[2].delta, "more");
  ASSERT_EQ(whole.shells.size(), 1u);
  EXPECT_EQ(whole.shells[0].title, "标题");
  ASSERT_TRUE(whole.shells[0].todos);
  EXPECT_EQ(*whole.shells[0].todos, (std::vector<agent::driver::TodoItem>{{"a", "pending"}}));
  EXPECT_EQ(whole.shells[0].artifacts, (std::vector<std::string>{"x"}));
  for (std::size_t chunk : {1u, 2u, 3u, 5u, 64u}) {
    SCOPED_TRACE(chunk);
    auto r = read_in_chunks(env, kRecorded, chunk);
    EXPECT_EQ(r.journal, whole.journal);
    EXPECT_EQ(r.deltas.size(), whole.deltas.size());
    // Bounded by both sizes, because the size check above does not stop the test and a mismatch
    // must not read past the end.
    for (std::size_t i = 0; i < r.deltas.size() && i < whole.deltas.size(); ++i) {
      EXPECT_EQ(r.deltas[i].delta, whole.deltas[i].delta);
      EXPECT_EQ(r.deltas[i].seq, whole.deltas[i].seq);
    }
    EXPECT_EQ(r.shells, whole.shells);
    EXPECT_EQ(r.last_id, whole.last_id);
  }
}

// Most steps of a run publish the state they were handed unchanged: a frame whose data repeats
// the last journalled frame's text takes the journal form made for that one. The journal rows,
// their stored payloads, the shell states and the last id are what reading and journalling every
// frame alone gives: repeats in a row, after a streamed fragment, the same text under another
// event, and a repeat of an older state after a newer one.
TEST(AgentDriverStream, RepeatedSnapshotsJournalAsEveryFrameReadAlone) {
  DriverEnv env;
  const std::string a = R"({"messages":[{"type":"human","content":"hi"}],"title":"甲"})";
  const std::string b = R"({"messages":[{"type":"human","content":"hi"},{"type":"ai","content":"yo"}],"title":"乙"})";
  // State a comes twice, again after a fragment, again under "updates", and twice more after b. A
  // cached journal form must therefore be keyed on the text and still take the event name and id
  // from the frame at hand.
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"values", a}, {"values", a}, {"messages", R"([{"type":"AIMessageChunk","id":"m1","content":"y"}])"},
      {"values", a}, {"updates", a}, {"values", b}, {"values", a}, {"values", a}};
  std::string body;
  for (std::size_t i = 0; i < frames.size(); ++i)
    body += "event: " + frames[i].first + "\nid: 1700000000000-" + std::to_string(i) + "\ndata: " + frames[i].second + "\n\n";
  body += "event: end\ndata: null\n\n";

  // Reads the stored payload and its hash besides the ids and types, so a wrong payload reused for
  // a frame would show. The order is that of ingestion, which must match too.
  const auto rows = [&](const std::string& run) {
    return env.rows("SELECT e.driver_event_id || '|' || e.subindex || '|' || e.event_type || '|' || e.payload_hash || '|' || "
                    "hex(b.content) FROM acl_event e JOIN sensitive_blob b ON b.blob_ref = e.payload_ref "
                    "WHERE e.driver_run_id = '" + run + "' ORDER BY e.ingest_order");
  };
  auto t = env.bound_turn("run-stream");
  {
    std::lock_guard lk(env.mu);
    env.shells.clear();
  }
  std::optional<std::string> last;
  RunStreamReader reader(*env.driver, env.store, t.execution_id, t.run_attempt_id, "run-stream", last);
  // Pieces of seven bytes make frames arrive in parts, so a repeat has to be recognised from the
  // assembled frame and not from a piece.
  for (std::size_t i = 0; i < body.size(); i += 7) ASSERT_TRUE(reader.feed(body.substr(i, 7)).ok());
  auto fin = reader.finish();
  ASSERT_TRUE(fin.ok() && *fin);
  EXPECT_EQ(last, "1700000000000-7");

  // The reference run: each journalled frame is parsed and appended by itself, with nothing reused
  // from the one before.
  auto alone = env.bound_turn("run-alone");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Skipped here because the reader does not journal messages frames. The ids use the frame's
    // index, so both runs lack the id ending in 2.
    if (frames[i].first == "messages") continue;
    auto data = base::parse_json(frames[i].second);
    ASSERT_TRUE(data.ok());
    auto r = agent::ledger_append_driver_event(env.store, alone.execution_id, alone.run_attempt_id, "run-alone",
                                               {"1700000000000-" + std::to_string(i), frames[i].first, {*data}, 0}, "SSE");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  const auto streamed = rows("run-stream");
  // Eight frames less the one messages frame.
  EXPECT_EQ(streamed.size(), 7u);
  EXPECT_EQ(streamed, rows("run-alone"));
  std::vector<std::string> titles;
  {
    std::lock_guard lk(env.mu);
    for (const auto& sh : env.shells) titles.push_back(sh.title.value_or("-"));
  }
  // One entry per values frame, repeats included: frames 0, 1 and 3 carry a, frame 5 carries b,
  // and 6 and 7 carry a again. The updates frame has the same text as a but publishes no shell
  // state.
  EXPECT_EQ(titles, (std::vector<std::string>{"甲", "甲", "甲", "乙", "甲", "甲"}));
}

TEST(AgentDriverStream, ReplayedFramesForwardAndEmitNothingTwice) {
  DriverEnv env;
  auto t = env.bound_turn("run-r");
  std::optional<std::string> last;
  // The second pass uses a new reader on the same attempt, as after a reconnect, so the record of
  // what was already passed on cannot live in the first reader.
  for (int pass = 0; pass < 2; ++pass) {
    RunStreamReader reader(*env.driver, env.store, t.execution_id, t.run_attempt_id, "run-r", last);
    ASSERT_TRUE(reader.feed(kRecorded).ok());
    ASSERT_TRUE(reader.finish().ok());
  }
  std::lock_guard lk(env.mu);
  // The counts are those of a single pass. They include the fragment without an id, which has to
  // be held back by its message key instead.
  EXPECT_EQ(env.deltas.size(), 3u);
  EXPECT_EQ(env.shells.size(), 1u);
}

TEST(AgentDriverStream, EndsAndBreaks) {
  DriverEnv env;
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // empty: finishes
    bool end;
  };
  // A stream that stops between frames finishes without an error but reports no end. One that
  // stops inside a frame is an error, while blank bytes after "end" are not taken for a cut frame.
  const Case cases[] = {
      {"end then crlf", "event: end\ndata: null\n\n\r\n", "", true},
      {"no end", "event: values\nid: 1-1\ndata: {}\n\n", "", false},
      {"cut inside a frame", "event: values\nid: 1-2\ndata: {}\n\nevent: val", "DRIVER_STREAM_TRUNCATED_FRAME", false},
      {"values without id", "event: values\ndata: {}\n\n", "DRIVER_EVENT_ID_MISSING", false},
      {"frame without event", "data: {}\n\n", "DRIVER_SSE_EVENT_MISSING", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = std::string("run-") + std::to_string(env.messages + 1);
    auto t = env.bound_turn(run);
    std::optional<std::string> last;
    RunStreamReader reader(*env.driver, env.store, t.execution_id, t.run_attempt_id, run, last);
    auto fed = reader.feed(c.body);
    // Called even when feed() has failed: finish() must return the same error, so a caller that
    // checks it alone does not miss a failure met earlier.
    auto fin = reader.finish();
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(fed.ok()) << fed.error();
      ASSERT_TRUE(fin.ok()) << fin.error();
      EXPECT_EQ(*fin, c.end);
    } else {
      ASSERT_FALSE(fin.ok());
      EXPECT_EQ(fin.error(), c.error);
    }
  }
}

TEST(AgentDriverStream, DeltaFilters) {
  DriverEnv env;
  auto t = env.bound_turn("run-d");
  struct Case {
    const char* name;
    nlohmann::json data;
    std::optional<std::string> id;
    std::size_t deltas;
  };
  // The cases share one attempt and depend on their order. "1-3" passes the first time and is
  // dropped when it returns with other content, so the id decides and not the text. Without an id,
  // the key "m" is let through once and then held back.
  const Case cases[] = {
      {"middleware tag", nlohmann::json::parse(R"([{"type":"ai","content":"x"},{"tags":["middleware:summarize"]}])"),
       "1-1", 0},
      {"nostream tag", nlohmann::json::parse(R"([{"type":"ai","content":"x"},{"tags":["nostream"]}])"), "1-2", 0},
      {"short middleware-like tag passes",
       nlohmann::json::parse(R"([{"type":"ai","content":"x"},{"tags":["middleware"]}])"), "1-3", 1},
      {"title agent", nlohmann::json::parse(R"([{"type":"ai","content":"x"},{"run_name":"title_agent"}])"), "1-4", 0},
      {"human chunk", nlohmann::json::parse(R"([{"type":"human","content":"x"}])"), "1-5", 0},
      {"list content", nlohmann::json::parse(R"([{"type":"ai","content":[{"text":"x"}]}])"), "1-6", 0},
      {"empty texts", nlohmann::json::parse(R"([{"type":"ai","content":"","additional_kwargs":{"reasoning_content":""}}])"),
       "1-7", 0},
      {"not an array", nlohmann::json::parse(R"({"type":"ai","content":"x"})"), "1-8", 0},
      {"same id again", nlohmann::json::parse(R"([{"type":"ai","content":"y"}])"), "1-3", 0},
      {"no id: first of a message", nlohmann::json::parse(R"([{"type":"ai","id":"m","content":"a"}])"), std::nullopt, 1},
      {"no id: same key after", nlohmann::json::parse(R"([{"type":"ai","id":"m","content":"b"}])"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per case because the list of deltas keeps growing over the whole table.
    std::size_t before;
    {
      std::lock_guard lk(env.mu);
      before = env.deltas.size();
    }
    agent::driver::forward_message_delta(*env.driver, "c1", t.execution_id, 1, t.run_attempt_id,
                                                {"messages", c.data, c.id});
    std::lock_guard lk(env.mu);
    EXPECT_EQ(env.deltas.size() - before, c.deltas);
  }
  // However many deltas were offered, the driver keeps one state for the attempt. It stays until
  // it is removed by attempt id.
  EXPECT_EQ(agent::driver::delta_state_count(*env.driver), 1u);
  agent::driver::delta_state_remove(*env.driver, t.run_attempt_id);
  EXPECT_EQ(agent::driver::delta_state_count(*env.driver), 0u);
}

TEST(AgentDriverStream, ShellStateFromValues) {
  using agent::driver::shell_state_from_values;
  // An empty title counts as no title, so it cannot overwrite one that is already shown.
  auto none = shell_state_from_values(nlohmann::json::parse(R"({"title":""})"));
  EXPECT_FALSE(none.title || none.todos || none.artifacts);
  auto empty_todos = shell_state_from_values(nlohmann::json::parse(R"({"todos":[]})"));
  ASSERT_TRUE(empty_todos.todos);
  EXPECT_TRUE(empty_todos.todos->empty());
  auto items = shell_state_from_values(
      nlohmann::json::parse(R"({"todos":[{"content":"","status":""},{"content":1},{"content":"b","status":3}]})"));
  ASSERT_TRUE(items.todos);
  // Empty strings are valid and kept as they are. Content that is not a string drops the item,
  // while a status that is not a string falls back to "pending".
  EXPECT_EQ(*items.todos, (std::vector<agent::driver::TodoItem>{{"", ""}, {"b", "pending"}}));
}

}  // namespace
}  // namespace linvo::app::testing
