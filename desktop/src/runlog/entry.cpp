/*
 * Turns run-log entries into JSON text and generic values, reads them back, and derives the short
 * summary of an entry. Each record has a member table that drives reading, generic values and
 * string rewriting. The payload and the report have hand-written codecs instead, because one is a
 * tagged choice of three records and the other may be a live record of a check. On reading, the
 * payload codec first finds the type word, then hands the remaining members to the table of that
 * variant. The payload codec writes its keys by hand, so they have to stay in step with the
 * tables.
 */
#include "desktop/src/runlog/entry.hpp"

#include <chrono>

#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/records/tagged.hpp"
#include "engine/src/parallel_read.hpp"

namespace linvo::base {

// Read as any JSON value; written from the check's record when it has one.
template <>
struct Codec<app::runlog::ReportValue> {
  static std::string expected() { return Codec<json>::expected(); }
  // Any JSON value is accepted, so this cannot refuse its input. The result holds a plain value
  // and no source record, even if the entry was first written from one.
  static JsonStatus from_value(const json& v, app::runlog::ReportValue& out) {
    out = app::runlog::ReportValue(v);
    return {};
  }
  // The value is read into a local first, so a failed read returns before `out` is touched.
  static JsonStatus from_text(JsonTextReader& r, app::runlog::ReportValue& out) {
    json v;
    LINVO_JSON_TRY(Codec<json>::from_text(r, v));
    out = app::runlog::ReportValue(std::move(v));
    return {};
  }
  // Both branches have to give the same text for the same report: an entry written from the
  // check's record is later read back as a plain value and must compare equal to it.
  static void write(JsonWriter& w, const app::runlog::ReportValue& v) {
    if (const auto* source = v.source()) {
      source->write(w);
    } else {
      Codec<json>::write(w, v.value());
    }
  }
  static json to_value(const app::runlog::ReportValue& v) { return v.to_value(); }
  // The record writes its value's text, as a value is written.
  static void write_value(JsonWriter& w, const app::runlog::ReportValue& v) { write(w, v); }
  // A source record rewrites its own strings and is not given `key`. A plain value goes to the
  // rewriter together with the key it stands under, because the value alone does not tell its
  // member name.
  static void rewrite_strings(app::runlog::ReportValue& v, std::string_view key, const StringRewrite& r) {
    if (auto* source = v.source()) {
      source->rewrite_strings(r);
    } else {
      r.value(key, v.value());
    }
  }
};

}  // namespace linvo::base

namespace linvo::app::runlog {
using base::Emit;
using base::RecordMembers;

// The pointer argument is never read; its type alone picks the overload. The table is built on the
// first call, which the language makes safe across threads, and lives until the program ends, so
// callers may keep the reference. The other tables here work the same way.
const RecordMembers<Capped>& record_members(const Capped*) {
  static const auto members =
      RecordMembers<Capped>("Capped").required("text", &Capped::text).required("truncated", &Capped::truncated).build();
  return members;
}

// The order of the rows matters: a record may also arrive as a bare array, whose values are
// matched to the rows by position. Swapping "src" and "tgt" here would silently swap the two texts
// of such a record.
const RecordMembers<SegSnap>& record_members(const SegSnap*) {
  static const auto members = RecordMembers<SegSnap>("SegSnap")
                                  .required("mid", &SegSnap::mid)
                                  .required("src", &SegSnap::src)
                                  .required("tgt", &SegSnap::tgt)
                                  .build();
  return members;
}

const RecordMembers<EngineInfo>& record_members(const EngineInfo*) {
  static const auto members = RecordMembers<EngineInfo>("EngineInfo")
                                  .required("provider", &EngineInfo::provider)
                                  .required("model", &EngineInfo::model)
                                  .required("maxTokens", &EngineInfo::maxTokens)
                                  .build();
  return members;
}

const RecordMembers<PromptPart>& record_members(const PromptPart*) {
  static const auto members = RecordMembers<PromptPart>("PromptPart")
                                  .required("system", &PromptPart::system)
                                  .required("user", &PromptPart::user)
                                  .build();
  return members;
}

const RecordMembers<ResponsePart>& record_members(const ResponsePart*) {
  static const auto members = RecordMembers<ResponsePart>("ResponsePart")
                                  .required("text", &ResponsePart::text)
                                  .required("thinking", &ResponsePart::thinking)
                                  .required("meta", &ResponsePart::meta)
                                  .build();
  return members;
}

const RecordMembers<AgentPermissionDecision>& record_members(const AgentPermissionDecision*) {
  static const auto members = RecordMembers<AgentPermissionDecision>("AgentPermissionDecision")
                                  .required("batchId", &AgentPermissionDecision::batchId)
                                  .required("itemIndex", &AgentPermissionDecision::itemIndex)
                                  .required("toolName", &AgentPermissionDecision::toolName)
                                  .required("decision", &AgentPermissionDecision::decision)
                                  .build();
  return members;
}

// The three optional members may be missing when an object is read, but are written as null when
// absent, so a written record shows the same twelve keys whatever it holds.
const RecordMembers<AgentProvenance>& record_members(const AgentProvenance*) {
  static const auto members = RecordMembers<AgentProvenance>("AgentProvenance")
                                  .every_member_in_array()
                                  .required("eventId", &AgentProvenance::eventId)
                                  .required("chainId", &AgentProvenance::chainId)
                                  .required("executionId", &AgentProvenance::executionId)
                                  .required("attemptNo", &AgentProvenance::attemptNo)
                                  .required("driverVersion", &AgentProvenance::driverVersion)
                                  .required("driverDigest", &AgentProvenance::driverDigest)
                                  .required("logicalModelCallIds", &AgentProvenance::logicalModelCallIds)
                                  .required("permissionDecisions", &AgentProvenance::permissionDecisions)
                                  .optional("toolCallId", &AgentProvenance::toolCallId, Emit::always)
                                  .optional("operationId", &AgentProvenance::operationId, Emit::always)
                                  .required("mcpToolResultHandles", &AgentProvenance::mcpToolResultHandles)
                                  .optional("recoverySource", &AgentProvenance::recoverySource, Emit::always)
                                  .build();
  return members;
}

const RecordMembers<AgentRunEvent>& record_members(const AgentRunEvent*) {
  static const auto members = RecordMembers<AgentRunEvent>("AgentRunEvent")
                                  .every_member_in_array()
                                  .required("eventType", &AgentRunEvent::eventType)
                                  .required("revision", &AgentRunEvent::revision)
                                  .optional("state", &AgentRunEvent::state, Emit::always)
                                  .optional("toolName", &AgentRunEvent::toolName, Emit::always)
                                  .build();
  return members;
}

// There is no "type" row in the three variant tables: the payload codec reads and writes that word
// itself. A row added here also needs a line in that codec's `write`, or the log would hold
// entries that lack a required key and can no longer be read.
const RecordMembers<LlmPayload>& record_members(const LlmPayload*) {
  static const auto members = RecordMembers<LlmPayload>("Llm")
                                  .variant_of("Payload")
                                  .required("engine", &LlmPayload::engine)
                                  .required("prompt", &LlmPayload::prompt)
                                  .required("response", &LlmPayload::response)
                                  .build();
  return members;
}

// The "report" row goes through the report codec above, which is why that specialization stands
// before this table.
const RecordMembers<MechanicalPayload>& record_members(const MechanicalPayload*) {
  static const auto members = RecordMembers<MechanicalPayload>("Mechanical")
                                  .variant_of("Payload")
                                  .required("seg_count", &MechanicalPayload::seg_count)
                                  .required("enabled_rules", &MechanicalPayload::enabled_rules)
                                  .required("report", &MechanicalPayload::report)
                                  .required("finding_segs", &MechanicalPayload::finding_segs)
                                  .build();
  return members;
}

// With this row order the array form of the payload is the type word, then the provenance, then
// the event.
const RecordMembers<AgentPayload>& record_members(const AgentPayload*) {
  static const auto members = RecordMembers<AgentPayload>("Agent")
                                  .variant_of("Payload")
                                  .required("provenance", &AgentPayload::provenance)
                                  .required("event", &AgentPayload::event)
                                  .build();
  return members;
}

// The variant's index is used directly as the index into the names, so both must list the variants
// in the same order. A MechanicalPayload has index 1 and so takes the second name. The `switch`
// statements in the codec below rely on the same numbering.
std::string_view payload_type_word(const RunLogPayload& p) { return records::kPayloadNames[p.index()]; }

}  // namespace linvo::app::runlog

namespace linvo::base {

// The internally tagged payload: "type" names the variant and may stand anywhere among the
// members; the remaining members (or, in the array form, the values after the type word) are the
// variant's.
template <>
struct Codec<app::runlog::RunLogPayload> {
  static std::string expected() { return std::string(app::records::kPayloadTag.expected); }

  // A generic value can be looked up in any order, so the type word is found first and the parts
  // are used as they are; the text reader below needs a rebuilt text for the same job.
  static JsonStatus from_value(const json& v, app::runlog::RunLogPayload& out) {
    TaggedParts parts;
    LINVO_JSON_TRY(read_tagged(v, app::records::kPayloadTag, parts));
    // The numbers are positions in RunLogPayload. A fourth variant would need its own case in both
    // switches, otherwise `default` would read it as an agent payload.
    switch (parts.tag) {
      case 0: return variant_from_parts<app::runlog::LlmPayload>(parts, out);
      case 1: return variant_from_parts<app::runlog::MechanicalPayload>(parts, out);
      default: return variant_from_parts<app::runlog::AgentPayload>(parts, out);
    }
  }

  // The variant is known only once "type" has been met, so the other members are first skipped
  // and kept as their raw text; the variant then reads them with its own text reader, which keeps
  // the text rules (a key repeated inside a nested record is refused, number kinds stay exact).
  static JsonStatus from_text(JsonTextReader& r, app::runlog::RunLogPayload& out) {
    // This zero never selects the first variant by accident: both callbacks below fail unless a
    // type word was read.
    std::size_t tag = 0;
    std::string members;  // the variant's part, as JSON text
    // The lookup works on a JSON value and knows nothing of the text, so its failure is passed
    // through the reader's `fix_position`.
    auto read_tag = [&]() -> JsonStatus {
      std::string word;
      LINVO_JSON_TRY(r.read_string(word, "variant identifier"));
      return r.fix_position(read_tag_name(json(word), app::records::kPayloadTag, tag));
    };
    // White space is skipped before the start is noted, so the slice begins at the first character
    // of the value. `raw` is a view into the reader's source, not a copy, and is appended to
    // `members` right after.
    auto raw_value = [&](std::string_view& raw) -> JsonStatus {
      r.skip_ws();
      std::size_t begin = r.index();
      LINVO_JSON_TRY(r.ignore_value());
      raw = r.source().substr(begin, r.index() - begin);
      return {};
    };
    JsonStatus st = r.read_struct(
        expected(),
        [&](JsonTextReader::Seq& seq) -> JsonStatus {
          // Array form: the type word must come first, since nothing else tells which variant the
          // positions belong to. An empty array is reported as a missing type. For example
          // `["agent", P, E]` leaves `[P,E]` in `members`.
          bool has = false;
          LINVO_JSON_TRY(r.next_element(seq, has));
          if (!has) return JsonStatus::fail(json_missing_field(app::records::kPayloadTag.key));
          LINVO_JSON_TRY(read_tag());
          members = "[";
          bool first = true;
          for (;;) {
            LINVO_JSON_TRY(r.next_element(seq, has));
            if (!has) break;
            std::string_view raw;
            LINVO_JSON_TRY(raw_value(raw));
            // The separators of the source lie outside the raw slices, so they are put back here.
            if (!first) members += ',';
            first = false;
            members.append(raw);
          }
          members += ']';
          return {};
        },
        [&](JsonTextReader::Map& map) -> JsonStatus {
          // Object form: the type word may come last, so nothing can be interpreted during the
          // loop. `{"event":E,"type":"agent","provenance":P}` ends with tag 2 and
          // `{"event":E,"provenance":P}` in `members`.
          bool have_tag = false;
          std::vector<std::string> seen;
          std::string key;
          members = "{";
          for (;;) {
            bool has = false;
            LINVO_JSON_TRY(r.next_key(map, key, has));
            if (!has) break;
            // The type word is taken out and not copied, so the variant's table does not meet a
            // key it has no row for.
            if (key == app::records::kPayloadTag.key) {
              if (have_tag) return JsonStatus::fail(json_duplicate_field(key));
              LINVO_JSON_TRY(r.value_colon());
              LINVO_JSON_TRY(read_tag());
              have_tag = true;
              continue;
            }
            // Keys unknown to the variants are remembered too, so repeating one of them is refused
            // as well. The list is searched from the start for each key, which suits the handful
            // of members a payload has.
            for (const auto& k : seen)
              if (k == key) return JsonStatus::fail(json_duplicate_field(key));
            seen.push_back(key);
            LINVO_JSON_TRY(r.value_colon());
            std::string_view raw;
            LINVO_JSON_TRY(raw_value(raw));
            // A length of 1 means only the opening brace is there, so the first member gets no
            // comma before it.
            if (members.size() > 1) members += ',';
            // The reader gives the key in decoded form; it has to be quoted and escaped again to
            // be valid JSON text.
            append_json_string(members, key);
            members += ':';
            members.append(raw);
          }
          members += '}';
          // Only the end of the object proves the type word missing, because it may stand after
          // the other members.
          if (!have_tag) return JsonStatus::fail(json_missing_field(app::records::kPayloadTag.key));
          return {};
        });
    // The status must be checked before `tag` and `members` are used: after a failure `members`
    // may be half built.
    LINVO_JSON_TRY(std::move(st));
    switch (tag) {
      case 0: return variant_from_text<app::runlog::LlmPayload>(members, out);
      case 1: return variant_from_text<app::runlog::MechanicalPayload>(members, out);
      default: return variant_from_text<app::runlog::AgentPayload>(members, out);
    }
  }

  // The type word goes first, then the members in the order of the variant's table. They are
  // written by hand rather than through the table so that the segment list can take its own path.
  static void write(JsonWriter& w, const app::runlog::RunLogPayload& p) {
    w.begin_object();
    w.key(app::records::kPayloadTag.key);
    w.string(app::runlog::payload_type_word(p));
    if (const auto* llm = std::get_if<app::runlog::LlmPayload>(&p)) {
      member(w, "engine", llm->engine);
      member(w, "prompt", llm->prompt);
      member(w, "response", llm->response);
    } else if (const auto* mech = std::get_if<app::runlog::MechanicalPayload>(&p)) {
      member(w, "seg_count", mech->seg_count);
      member(w, "enabled_rules", mech->enabled_rules);
      member(w, "report", mech->report);
      segs_member(w, mech->finding_segs);
    } else if (const auto* agent = std::get_if<app::runlog::AgentPayload>(&p)) {
      member(w, "provenance", agent->provenance);
      member(w, "event", agent->event);
    }
    w.end_object();
  }

  // Only the members of the held variant are offered to the rewriter. The type word is not a
  // member, so a rewrite cannot turn a payload into one that no longer reads.
  static void rewrite_strings(app::runlog::RunLogPayload& p, std::string_view, const StringRewrite& r) {
    std::visit([&r](auto& v) { members_of<std::decay_t<decltype(v)>>().rewrite_strings(v, r); }, p);
  }

  // The table yields an object without the type word, which is added afterwards. Its place does
  // not matter, because the generic object orders its keys by name.
  static json to_value(const app::runlog::RunLogPayload& p) {
    json o = std::visit([](const auto& v) { return members_of<std::decay_t<decltype(v)>>().to_value(v); }, p);
    o[std::string(app::records::kPayloadTag.key)] = std::string(app::runlog::payload_type_word(p));
    return o;
  }

 private:
  template <class V>
  static void member(JsonWriter& w, std::string_view key, const V& v) {
    w.key(key);
    Codec<V>::write(w, v);
  }

  // Segment copies per piece of a compact list's text, at least.
  static constexpr std::size_t kPieceSegments = 512;

  // A whole document's check keeps thousands of segment copies, megabytes of text: in a compact
  // text their list is made in pieces on the piece threads, each copy written as the list writes it.
  static void segs_member(JsonWriter& w, const std::vector<app::runlog::SegSnap>& segs) {
    // Pieces are made as compact text, so an indented text has to take the ordinary path. So does
    // a short list: 1000 copies are too few for two pieces of at least 512, which need 1024.
    const std::size_t pieces =
        w.style() == JsonStyle::compact ? engine::pieces_of_at_least(segs.size(), kPieceSegments) : 1;
    if (pieces == 1) {
      member(w, "finding_segs", segs);
      return;
    }
    std::string list;
    // The callback may run on several threads at once. It only reads `segs`, and each call writes
    // to the writer it is given, so no lock is needed; keep it free of shared changes.
    engine::append_compact_list_in_pieces(list, segs.size(), pieces, [&](JsonWriter& piece, std::size_t i) {
      Codec<app::runlog::SegSnap>::write(piece, segs[i]);
    });
    w.key("finding_segs");
    // The finished list is valid compact JSON, so it is inserted as it stands rather than written
    // as a string.
    w.raw(list);
  }

  template <class V>
  static JsonStatus variant_from_parts(const TaggedParts& parts, app::runlog::RunLogPayload& out) {
    // The variant is filled in a local and moved to `out` only on success, so a failed read leaves
    // the caller's payload as it was. The assignment also switches `out` to the alternative V.
    V rec{};
    const auto& members = members_of<V>();
    LINVO_JSON_TRY(parts.positional ? members.read_elements(parts.elements, rec) : members.read_members(parts.members, rec));
    out = std::move(rec);
    return {};
  }

  template <class V>
  static JsonStatus variant_from_text(std::string_view text, app::runlog::RunLogPayload& out) {
    V rec{};
    JsonTextReader sub(text);
    JsonStatus st = members_of<V>().read_text(sub, rec);
    // The record must use up the whole rebuilt text; anything after it counts as a failure.
    if (st.ok()) st = sub.end();
    // Positions inside the rebuilt text mean nothing to the caller; the outer reader adds its own.
    if (!st.ok()) return JsonStatus::fail(std::move(st.error().message));
    out = std::move(rec);
    return {};
  }
};

}  // namespace linvo::base

namespace linvo::app::runlog {

// This table stands after the payload codec because a template specialization has to be declared
// before the first use that would instantiate it.
const RecordMembers<RunLogEntry>& record_members(const RunLogEntry*) {
  static const auto members = RecordMembers<RunLogEntry>("RunLogEntry")
                                  .required("id", &RunLogEntry::id)
                                  .required("runId", &RunLogEntry::runId)
                                  .required("kind", &RunLogEntry::kind)
                                  .required("label", &RunLogEntry::label)
                                  .required("ts", &RunLogEntry::ts)
                                  .required("durationMs", &RunLogEntry::durationMs)
                                  .required("ok", &RunLogEntry::ok)
                                  .optional("error", &RunLogEntry::error, Emit::always)
                                  .required("payload", &RunLogEntry::payload)
                                  .build();
  return members;
}

// "type" and "searchText" take the place of the payload, so a list of summaries does not carry
// prompts, replies or reports in full.
const RecordMembers<RunLogSummary>& record_members(const RunLogSummary*) {
  static const auto members = RecordMembers<RunLogSummary>("RunLogSummary")
                                  .required("id", &RunLogSummary::id)
                                  .required("runId", &RunLogSummary::runId)
                                  .required("kind", &RunLogSummary::kind)
                                  .required("label", &RunLogSummary::label)
                                  .required("ts", &RunLogSummary::ts)
                                  .required("durationMs", &RunLogSummary::durationMs)
                                  .required("ok", &RunLogSummary::ok)
                                  .optional("error", &RunLogSummary::error, Emit::always)
                                  .required("type", &RunLogSummary::type)
                                  .required("searchText", &RunLogSummary::searchText)
                                  .build();
  return members;
}

Capped capped_text(std::string_view text, std::size_t limit) {
  // The cut is counted in characters but detected in bytes: the head is shorter than the text only
  // if something was left out. "héllo" has 6 bytes; a limit of 2 gives "hé" with 3 bytes and sets
  // the flag, while a limit of 5 gives all 6 and leaves it unset.
  std::string_view head = base::utf8_first_chars(text, limit);
  return Capped{std::string(head), head.size() < text.size()};
}

namespace {

std::string search_text(const RunLogPayload& payload) {
  if (const auto* llm = std::get_if<LlmPayload>(&payload))
    return std::string(base::utf8_first_chars(llm->prompt.user.text, kSummarySearchChars));
  // The ids of the examined segments are joined with single spaces, so "a" and "b" give "a b" and
  // an empty list gives an empty text. Unlike the prompt, this text has no limit and grows with
  // the number of segments that have findings.
  if (const auto* mech = std::get_if<MechanicalPayload>(&payload)) {
    std::string out;
    for (std::size_t i = 0; i < mech->finding_segs.size(); ++i) {
      if (i > 0) out += ' ';
      out += mech->finding_segs[i].mid;
    }
    return out;
  }
  // The other two variants have returned by now, so `std::get` finds the agent payload.
  const auto& event = std::get<AgentPayload>(payload).event;
  // Without a tool name the joined text ends in a space, which the trim removes.
  std::string joined = event.eventType + " " + event.toolName.value_or("");
  return std::string(base::unicode_trim(joined));
}

}  // namespace

RunLogSummary runlog_summarize(const RunLogEntry& e) {
  // The values are matched to RunLogSummary by position alone. Several neighbours are strings, so
  // reordering the struct's members could still compile and put values under the wrong names.
  return RunLogSummary{e.id,    e.runId, e.kind,
                       e.label, e.ts,    e.durationMs,
                       e.ok,    e.error, std::string(payload_type_word(e.payload)),
                       search_text(e.payload)};
}

// This is the text of a log line, and the log file counts its size from it. Long segment lists are
// made in pieces on this path only.
std::string runlog_entry_compact(const RunLogEntry& entry) { return base::to_compact(entry); }
std::string runlog_entry_pretty(const RunLogEntry& entry) { return base::to_pretty(entry); }
nlohmann::json runlog_entry_to_value(const RunLogEntry& entry) { return base::to_value(entry); }

// A failure comes back as a result, which lets the log reader skip one damaged line and go on with
// the next.
base::Result<RunLogEntry> runlog_entry_from_text(std::string_view text) {
  return base::read_record_text<RunLogEntry>(text);
}

// Takes the generic-value readers instead of the text readers, so the payload goes through
// `from_value` and no text is rebuilt.
base::Result<RunLogEntry> runlog_entry_from_value(const nlohmann::json& value) {
  return base::read_record<RunLogEntry>(value);
}

std::string runlog_summary_compact(const RunLogSummary& summary) { return base::to_compact(summary); }
nlohmann::json runlog_summary_to_value(const RunLogSummary& summary) { return base::to_value(summary); }

// The wall clock can be set back while the program runs, so a later call may give a smaller
// number; do not rely on it for order or for measuring durations. Fractions of a millisecond are
// dropped.
std::int64_t runlog_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace linvo::app::runlog
