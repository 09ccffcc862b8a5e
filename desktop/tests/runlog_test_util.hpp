#pragma once
// Sample entries and a private folder for the run-log tests.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/src/runlog/entry.hpp"
#include "desktop/src/runlog/kept_entry.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

inline runlog::RunLogEntry llm_entry(std::string id, std::string user = "translate this", std::string run = "batch-1") {
  runlog::RunLogEntry e;
  e.id = std::move(id);
  e.runId = std::move(run);
  e.kind = "translate";
  e.label = "batch 1";
  e.ts = 1700000000123;
  e.durationMs = 42;
  e.ok = true;
  runlog::LlmPayload p;
  p.engine = runlog::EngineInfo{"anthropic", "m1", 16000};
  p.prompt = runlog::PromptPart{runlog::capped_text("system text"), runlog::capped_text(user)};
  p.response = runlog::ResponsePart{runlog::capped_text("reply"), runlog::capped_text("reasoning"), llm::MetaJson{"end_turn", "", 200}};
  e.payload = std::move(p);
  return e;
}

inline runlog::RunLogEntry mechanical_entry(std::string id, std::vector<std::string> mids = {"m1", "m2"}) {
  runlog::RunLogEntry e;
  e.id = std::move(id);
  e.runId = "mechanical-9";
  e.kind = "mechanical";
  e.label = "机械校验 2 段";
  e.ts = 5;
  e.ok = false;
  runlog::MechanicalPayload p;
  p.seg_count = 2;
  p.enabled_rules = {"术语 1"};
  p.report = nlohmann::json{{"passed", false}, {"errors", 1}};
  for (auto& m : mids) p.finding_segs.push_back(runlog::SegSnap{m, runlog::capped_text("源"), runlog::capped_text("tgt")});
  e.payload = std::move(p);
  return e;
}

inline runlog::RunLogEntry agent_entry(std::string id, std::optional<std::string> tool = std::nullopt) {
  runlog::RunLogEntry e;
  e.id = std::move(id);
  e.runId = "exec-1";
  e.kind = "agent";
  e.label = "terminal #1";
  e.ok = true;
  runlog::AgentPayload p;
  p.provenance.eventId = "ev";
  p.provenance.attemptNo = 1;
  p.event = runlog::AgentRunEvent{"terminal", 3, std::nullopt, std::move(tool)};
  e.payload = std::move(p);
  return e;
}

// A mechanical entry without findings and with an empty report, and its pretty form: the one
// entry whose whole text the pretty writer's and the export's tests spell out.
inline runlog::RunLogEntry bare_mechanical_entry() {
  runlog::RunLogEntry e = mechanical_entry("3", {});
  std::get<runlog::MechanicalPayload>(e.payload).report = nlohmann::json::object();
  return e;
}

inline constexpr const char* kBareMechanicalPretty =
    "{\n"
    "  \"id\": \"3\",\n"
    "  \"runId\": \"mechanical-9\",\n"
    "  \"kind\": \"mechanical\",\n"
    "  \"label\": \"机械校验 2 段\",\n"
    "  \"ts\": 5,\n"
    "  \"durationMs\": 0,\n"
    "  \"ok\": false,\n"
    "  \"error\": null,\n"
    "  \"payload\": {\n"
    "    \"type\": \"mechanical\",\n"
    "    \"seg_count\": 2,\n"
    "    \"enabled_rules\": [\n"
    "      \"术语 1\"\n"
    "    ],\n"
    "    \"report\": {},\n"
    "    \"finding_segs\": []\n"
    "  }\n"
    "}";

// `text` with every line indented by `by` more spaces.
inline std::string indented(std::string_view text, std::size_t by) {
  const std::string pad(by, ' ');
  std::string out = pad;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

// The records of kept entries, each read back as a detail or an export reads it.
inline std::vector<runlog::RunLogEntry> records_of(const std::vector<runlog::KeptEntry>& kept) {
  std::vector<runlog::RunLogEntry> out;
  for (const auto& k : kept) out.push_back(k.entry().value());
  return out;
}

// A private folder for one test's run log.
struct RunLogDir : TempDir {
  RunLogDir() : TempDir("runlog") {}
  std::filesystem::path log() const { return path() / "run-logs.jsonl"; }
};

}  // namespace linvo::app::testing
