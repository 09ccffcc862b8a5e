/*
 * Checks that assistant details kept on stored messages return to the serialised entries they
 * belong to. Small builders make both shapes: messages as the conversation stores them and entries
 * as they go over the wire. One test runs a table through the pairing of entries with messages and
 * compares only the reasoning that lands on each entry. The other works one level lower, on the
 * tool calls of a single entry and a single message.
 */
#include "sidecar/kestrum/models/payload_restore.hpp"

#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::models {
namespace {

// A null `reasoning` leaves the key out, while an empty string stores it as empty. The cases for
// missing and for empty reasoning rest on that difference.
Json ai(const Json& content, const Json& reasoning, const Json& tool_calls = Json::array()) {
  Json extra = Json::object();
  if (!reasoning.is_null()) extra["reasoning_content"] = reasoning;
  Json m = graph::make_message("ai", content, "", extra);
  m["tool_calls"] = tool_calls;
  return m;
}
Json human(const std::string& t) { return graph::make_message("human", t); }
Json entry(const std::string& role, const Json& content, const Json& calls = Json()) {
  Json e = {{"role", role}, {"content", content}};
  if (!calls.is_null()) e["tool_calls"] = calls;
  return e;
}
// This stored form holds `args` as an object. The wire form below nests the name and carries the
// arguments as JSON text, so the two share the id but not their layout.
Json call(const std::string& id) { return {{"id", id}, {"name", "f"}, {"args", Json::object()}}; }
Json wire_call(const std::string& id) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
}

// The reasoning each serialised entry ends with ("-" for none).
std::vector<std::string> reasoning_of(const Json& serialized) {
  std::vector<std::string> out;
  // "-" stands apart from "", so an entry restored with empty reasoning cannot pass for one that
  // got none.
  for (const auto& e : serialized) out.push_back(e.contains("reasoning_content") ? e["reasoning_content"].get<std::string>() : "-");
  return out;
}

TEST(RestoreAssistantPayloads, PairingTable) {
  struct Case {
    const char* name;
    Json conversation;
    Json serialized;
    std::vector<std::string> expect;
  };
  // Only the first case has as many entries as messages (three each). The others have fewer
  // entries, so a plain index would pair them wrongly: in the second case the entry with "c1" sits
  // at index 1, where the conversation holds "first".
  const std::vector<Case> cases = {
      {"same length is positional; an assistant entry facing a human message gets nothing",
       Json::array({human("q"), ai("a", "r1"), human("q2")}),
       Json::array({entry("user", "q"), entry("assistant", "a"), entry("assistant", "x")}), {"-", "r1", "-"}},
      {"a dropped message: each entry finds its own turn by content and ids",
       Json::array({human("q"), ai("first", "r1"), human("q2"), ai("", "r2", Json::array({call("c1")})), human("q3")}),
       Json::array({entry("user", "q"), entry("assistant", "", Json::array({wire_call("c1")})), entry("user", "q3")}),
       {"-", "r2", "-"}},
      {"identical texts are ambiguous: the first untaken at or after the ordinal",
       Json::array({human("q"), ai("same", "r1"), ai("same", "r2"), human("q3")}),
       Json::array({entry("assistant", "same"), entry("assistant", "same")}), {"r1", "r2"}},
      {"empty stored reasoning is restored as empty", Json::array({human("q"), ai("a", "")}),
       Json::array({entry("assistant", "a")}), {""}},
      {"flattened block content pairs positionally",
       Json::array({human("q"), ai(Json::array({{{"type", "text"}, {"text", "ab"}}}), "r1"), human("q2")}),
       Json::array({entry("assistant", "ab"), entry("user", "q2")}), {"r1", "-"}},
      {"a missing reasoning stays missing", Json::array({human("q"), ai("a", Json())}),
       Json::array({entry("assistant", "a")}), {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The restore writes into the entries, and the case is const, so it works on a copy.
    Json serialized = c.serialized;
    // These pointers refer into the case's own array, which outlives the call.
    std::vector<const Json*> conversation;
    for (const auto& m : c.conversation) conversation.push_back(&m);
    restore_assistant_payloads(serialized, conversation, restore_reasoning_content);
    EXPECT_EQ(reasoning_of(serialized), c.expect);
  }
}

TEST(RestoreThoughtSignatures, ByIdElseByPosition) {
  Json message = ai("", Json());
  // The two raw calls spell the signature key differently, so both spellings have to be read.
  message["additional_kwargs"]["tool_calls"] = Json::array({{{"id", "a"}, {"thought_signature", "SA"}},
                                                            {{"id", "zz"}, {"thoughtSignature", "SB"}}});
  Json e = entry("assistant", nullptr, Json::array({wire_call("q"), wire_call("a")}));
  restore_thought_signatures(e, message);
  // "q" is unknown: it takes the raw call at its own position (index 0, "SA"); "a" matches by id.
  EXPECT_EQ(e["tool_calls"][0]["thought_signature"], "SA");
  EXPECT_EQ(e["tool_calls"][1]["thought_signature"], "SA");
  // Neither id is stored, so both calls fall back to position. "y" at index 1 takes the raw call
  // "zz", and its signature comes out under the snake case key.
  Json second = entry("assistant", nullptr, Json::array({wire_call("x"), wire_call("y")}));
  restore_thought_signatures(second, message);
  EXPECT_EQ(second["tool_calls"][1]["thought_signature"], "SB");  // only thoughtSignature was stored
}

}  // namespace
}  // namespace kestrum::models
