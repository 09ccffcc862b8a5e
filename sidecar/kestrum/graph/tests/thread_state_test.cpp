/*
 * Runs the thread state's reducers on small hand-built states and compares what each channel then
 * holds. Most cases go through apply_writes with the shared schema, so they cover both the merge
 * rule and its binding to a channel; the ledger and message tests call their functions directly.
 * The largest test runs a table of steps over a table of starting states, once through
 * apply_writes and once through a simple reference that works on a copy, and requires equal states
 * and equal errors.
 */
#include "sidecar/kestrum/graph/thread_state.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::graph {
namespace {

// Applies each update as a step of its own, so two updates to one channel meet in its reducer as
// held value and written value. A refused step is recorded as a test failure, but the loop goes on
// with the state as it then stands.
Json apply_all(const Json& start, const std::vector<Json>& updates) {
  Json state = start;
  for (const auto& u : updates) {
    auto r = apply_writes(thread_state_schema(), state, writes_of(thread_state_schema(), u));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  }
  return state;
}

// Each case folds its updates into the start and compares a single channel, so effects on other
// channels go unseen here. A case whose expected value equals its start shows that the write was
// ignored.
TEST(ThreadStateReducers, FoldWritesByTheirRules) {
  struct Case {
    const char* name;
    Json start;
    std::vector<Json> updates;
    const char* channel;
    Json expected;
  };
  // The defaults put an empty created_at and a null run_id in the entry instead of leaving the
  // keys out, so the delegation cases show that such blanks count as not given.
  auto deleg = [](const char* id, const char* status, Json created = "", Json run = nullptr) {
    return Json{{"id", id}, {"status", status}, {"created_at", created}, {"run_id", run}};
  };
  // In the last case the held entry has t0 and r0 while the failed update brings t9 and a null
  // run_id: the status changes to failed, but t0 and r0 stay.
  std::vector<Case> cases = {
      {"artifacts keep first positions", Json{{"artifacts", {"y", "z"}}}, {Json{{"artifacts", {"x", "y"}}}},
       "artifacts", Json{"y", "z", "x"}},
      {"an empty artifacts write changes nothing", Json{{"artifacts", {"y"}}}, {Json{{"artifacts", Json::array()}}},
       "artifacts", Json{"y"}},
      {"an empty image map clears", Json{{"viewed_images", {{"p", 1}}}}, {Json{{"viewed_images", Json::object()}}},
       "viewed_images", Json::object()},
      {"a written image wins", Json{{"viewed_images", {{"p", "r1"}, {"q", "s"}}}},
       {Json{{"viewed_images", {{"p", "r2"}}}}}, "viewed_images", Json{{"p", "r2"}, {"q", "s"}}},
      {"an empty todo list clears", Json{{"todos", {1}}}, {Json{{"todos", Json::array()}}}, "todos", Json::array()},
      {"an update without todos keeps them", Json{{"todos", {1}}}, {Json{{"title", "t"}}}, "todos", Json{1}},
      {"promoted names join under one hash", Json::object(),
       {Json{{"promoted", {{"catalog_hash", "h1"}, {"names", {"a", "b"}}}}},
        Json{{"promoted", {{"catalog_hash", "h1"}, {"names", {"b", "c"}}}}}},
       "promoted", Json{{"catalog_hash", "h1"}, {"names", {"a", "b", "c"}}}},
      {"a new hash drops older names", Json{{"promoted", {{"catalog_hash", "h1"}, {"names", {"a"}}}}},
       {Json{{"promoted", {{"catalog_hash", "h2"}, {"names", {"d"}}}}}}, "promoted",
       Json{{"catalog_hash", "h2"}, {"names", {"d"}}}},
      {"a finished delegation never runs again", Json{{"delegations", {deleg("d", "completed", "t0")}}},
       {Json{{"delegations", {deleg("d", "in_progress")}}}}, "delegations", Json::array({deleg("d", "completed", "t0")})},
      {"a terminal update keeps created_at and run_id", Json{{"delegations", {deleg("d", "in_progress", "t0", "r0")}}},
       {Json{{"delegations", {deleg("d", "failed", "t9")}}}}, "delegations", Json::array({deleg("d", "failed", "t0", "r0")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_all(c.start, c.updates)[c.channel], c.expected);
  }
}

TEST(ThreadStateReducers, LedgersKeepTheirNewestEntries) {
  Json many = Json::array();
  // One entry more than the 50 that are kept, with distinct ids, so exactly one has to go: d0, the
  // oldest.
  for (int i = 0; i < 51; ++i) many.push_back(Json{{"id", "d" + std::to_string(i)}, {"status", "in_progress"}});
  // The null first argument stands for a channel that has never been written.
  Json d = merge_delegations(Json(), many);
  ASSERT_EQ(d.size(), 50u);
  EXPECT_EQ(d[0]["id"], "d1");

  Json skills = Json::array();
  // Nine distinct paths against a limit of eight push out /s0.
  for (int i = 0; i < 9; ++i) skills.push_back(Json{{"path", "/s" + std::to_string(i)}, {"name", "s"}});
  Json s = merge_skill_context(Json(), skills);
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0]["path"], "/s1");
  // Writing a held path again adds no entry but moves it to the end, so /s2 becomes the oldest and
  // the next to be dropped.
  s = merge_skill_context(s, Json::array({Json{{"path", "/s1"}}}));
  EXPECT_EQ(s.back()["path"], "/s1");
  EXPECT_EQ(s[0]["path"], "/s2");

  std::string long_text;
  // Sixty passes of ten ASCII characters give 600, enough to stay above the 500 limit once the
  // whitespace is collapsed. With ASCII text, size() in bytes equals the character count.
  for (int i = 0; i < 60; ++i) long_text += "line\nline ";
  Json one = normalize_skill_entry(Json{{"path", "/p"}, {"description", long_text}, {"body", "x"}});
  EXPECT_EQ(one["description"].get<std::string>().size(), 500u);
  EXPECT_EQ(one["description"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_FALSE(one.contains("body"));
}

// A channel with a reducer may be written twice in one step: the first write of "a" fills the
// empty channel and the second, having the same id, changes nothing. A different id in a later
// step is refused, and the held sandbox must survive that.
TEST(ThreadStateReducers, SandboxConflictsFailTheStep) {
  Json state = Json::object();
  const auto& schema = thread_state_schema();
  Writes same = {{"sandbox", {{"sandbox_id", "a"}}}, {"sandbox", {{"sandbox_id", "a"}}}};
  ASSERT_TRUE(apply_writes(schema, state, same).ok());
  Writes clash = {{"sandbox", {{"sandbox_id", "b"}}}};
  auto r = apply_writes(schema, state, clash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Conflicting sandbox state updates: 'a' != 'b'");
  EXPECT_EQ(state["sandbox"]["sandbox_id"], "a");
}

// The step's writes as they were applied before the new values were gathered beside the state:
// on a copy of the whole state, which replaced the state when every write had been taken.
linvo::base::Result<void> apply_on_a_copy(const StateSchema& schema, Json& state, const Writes& writes) {
  // A start that is no object is replaced by an empty one, so even a step without writes turns
  // null into {}. After an error the caller still has its null.
  Json next = state.is_object() ? state : Json::object();
  std::set<std::string> plain_written;
  for (const auto& [channel, value] : writes) {
    auto r = schema.reducers.find(channel);
    if (r == schema.reducers.end()) {
      // insert reports false when this step has already written the channel. Returning here
      // abandons next, including whatever earlier writes put in it.
      if (!plain_written.insert(channel).second)
        return linvo::base::Error("INVALID_UPDATE", "At key '" + channel +
                                                        "': Can receive only one value per step. Use an Annotated key to handle multiple values.");
      next[channel] = value;
      continue;
    }
    // Read from next and not from state, so a second write of the channel builds on the first. An
    // absent channel reaches the reducer as null.
    const Json current = next.contains(channel) ? next[channel] : Json();
    auto merged = r->second(current, value);
    if (!merged.ok()) return linvo::base::Error(merged.error());
    next[channel] = std::move(*merged);
  }
  // The sole assignment to state, reached once no write can fail any more; this is what makes a
  // step take effect whole or not at all.
  state = std::move(next);
  return linvo::base::ok_result();
}

// Every step leaves the state (and the error) that applying it on a copy of the state left, over
// starts that are no object (or whose message channel is no list), channels written twice through
// their reducer, a plain channel written twice (refused, the state untouched) and a reducer refusing
// a later write of the step.
TEST(ThreadStateReducers, WritesGatheredBesideTheStateLeaveWhatACopyLeft) {
  const auto& schema = thread_state_schema();
  const Json human = {{"type", "human"}, {"content", "hi"}, {"id", "h1"}};
  const Json ai = {{"type", "ai"}, {"content", "yes"}, {"id", "a1"}};
  const std::vector<Json> starts = {Json::object(), Json(nullptr), Json::array({1}),
                                    {{"messages", Json::array({human})}, {"title", "t"}, {"sandbox", {{"sandbox_id", "a"}}}},
                                    {{"messages", "no list"}}};
  // Sandbox "b" conflicts just with the start that holds "a"; for the others it is a first write.
  // The same step thus covers a late refusal as well as an accepted write.
  const std::vector<Writes> steps = {
      {},
      {{"messages", human}},
      {{"messages", Json::array({ai})}, {"messages", Json::array({{{"type", "ai"}, {"content", "again"}, {"id", "a1"}}})}},
      {{"messages", remove_message("h1")}, {"title", "new"}},
      {{"title", "a"}, {"messages", ai}, {"title", "b"}},
      {{"messages", ai}, {"sandbox", {{"sandbox_id", "b"}}}},
      {{"messages", remove_message("nobody")}},
      {{"todos", Json::array({{{"content", "x"}, {"status", "pending"}}})}, {"messages", Json(nullptr)}},
      // Message writes folded where the list stands, then a write of another channel that fails.
      {{"messages", Json::array({ai, human})}, {"sandbox", {{"sandbox_id", "b"}}}},
      // A refused entry after an accepted write of the same channel: the whole channel takes the
      // reducer's road.
      {{"messages", ai}, {"messages", Json::array({1})}},
      {{"messages", ai}, {"messages", remove_message("h1")}, {"messages", Json::array({human})}},
      {{"messages", Json::array({remove_message(REMOVE_ALL_MESSAGES), ai})}, {"title", "c"}, {"messages", human}},
  };
  // Five starts by twelve steps give 60 pairs; the trace "3/5" names the start and the step by
  // index.
  for (std::size_t a = 0; a < starts.size(); ++a)
    for (std::size_t b = 0; b < steps.size(); ++b) {
      SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(b));
      // Both functions change the state they are given, so each gets its own copy of the start.
      Json gathered = starts[a], copied = starts[a];
      auto g = apply_writes(schema, gathered, steps[b]);
      auto c = apply_on_a_copy(schema, copied, steps[b]);
      // Must hold before the errors are compared, since error() is read from both results.
      ASSERT_EQ(g.ok(), c.ok());
      if (!g.ok()) {
        EXPECT_EQ(g.error(), c.error());
      }
      // Compared after refused steps too, so a write left behind by a failed step would show up
      // here.
      EXPECT_EQ(gathered, copied);
    }
}

// title has no reducer, so there is no rule for combining "a" and "b" and the step is refused. The
// first value must not remain either.
TEST(ThreadStateReducers, PlainChannelsTakeOneWritePerStep) {
  Json state = Json::object();
  Writes twice = {{"title", "a"}, {"title", "b"}};
  EXPECT_TRUE(apply_writes(thread_state_schema(), state, twice).is("INVALID_UPDATE"));
  EXPECT_FALSE(state.contains("title"));
}

TEST(MessageReducer, AppendsReplacesRemovesAndClears) {
  Json cur = Json::array({make_message("human", "a", "1"), make_message("ai", "b", "2")});
  // Id 2 is already held, so its message is replaced at index 1; id 3 is new and goes to the end,
  // giving three messages.
  auto r = add_messages(cur, Json::array({make_message("ai", "B", "2"), make_message("human", "c", "3")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[1]["content"], "B");
  EXPECT_EQ(r->size(), 3u);
  r = add_messages(*r, Json::array({remove_message("1")}));
  EXPECT_EQ(r->size(), 2u);
  // Removing an id that is not held is an error and not a silent no-op. The result is not stored
  // in r, so the next call still starts from the two messages.
  EXPECT_FALSE(add_messages(*r, Json::array({remove_message("nope")})).ok());
  // The clearing marker drops what was held, while the message after it in the same write is kept.
  r = add_messages(*r, Json::array({remove_message(REMOVE_ALL_MESSAGES), make_message("human", "s", "9")}));
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["id"], "9");
}

}  // namespace
}  // namespace kestrum::graph
