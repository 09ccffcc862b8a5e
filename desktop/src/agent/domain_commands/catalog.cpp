/*
 * Describes the domain tools offered to callers and decides which kind of caller may run which
 * command. The catalogue joins each tool's input schema with its risk, handle type, preconditions
 * and error codes, and is built anew on each call. Tool descriptions and caller policy are
 * separate tables keyed by the dotted command name, so a new tool needs an entry in all three. The
 * policy also covers commands that are not in the catalogue, such as approve_commit.
 */
#include "desktop/src/agent/domain_commands/catalog.hpp"

#include <array>

namespace linvo::app::agent::domain_commands {

using json = nlohmann::json;

// A value outside the enum reads as R0, which is also the text of a real level.
std::string_view risk_text(Risk r) {
  switch (r) {
    case Risk::R0: return "R0";
    case Risk::R1: return "R1";
    case Risk::R2: return "R2";
  }
  return "R0";
}

std::string_view handle_type_text(HandleType h) {
  switch (h) {
    case HandleType::Artifact: return "artifact";
    case HandleType::Draft: return "draft";
    case HandleType::Intake: return "intake";
  }
  return "artifact";
}

// Returns an empty text for a value outside the enum, so unlike risk_text the result cannot be
// mistaken for a real name.
std::string_view revision_precondition_text(RevisionPrecondition p) {
  switch (p) {
    case RevisionPrecondition::ArtifactContentHash: return "ArtifactContentHash";
    case RevisionPrecondition::CurrentDraftRevision: return "CurrentDraftRevision";
    case RevisionPrecondition::ExpectedDraftRevision: return "ExpectedDraftRevision";
    case RevisionPrecondition::IntakeFileHash: return "IntakeFileHash";
  }
  return "";
}

std::string_view fingerprint_precondition_text(FingerprintPrecondition p) {
  switch (p) {
    case FingerprintPrecondition::CurrentArtifactAndRules: return "CurrentArtifactAndRules";
    case FingerprintPrecondition::CurrentDraftAndRules: return "CurrentDraftAndRules";
    case FingerprintPrecondition::CurrentIntakeAndRules: return "CurrentIntakeAndRules";
  }
  return "";
}

std::string_view caller_kind_text(CallerKind c) {
  switch (c) {
    case CallerKind::Model: return "model";
    case CallerKind::Ui: return "ui";
    case CallerKind::Mcp: return "mcp";
    case CallerKind::Reconciler: return "reconciler";
  }
  return "";
}

namespace {

// These stand in front of each tool's own codes. The size is written out, so removing an entry
// without lowering it would leave an empty code at the end.
constexpr std::array<std::string_view, 7> kCommonCodes = {
    "PARAM_INVALID", "CAPABILITY_DENIED",   "RULES_UNREADABLE",     "STORE_ERROR",
    "CALLER_DENIED", "CALLER_SCOPE_DENIED", "DOMAIN_COMMAND_FAILED"};

// Closes the object to members not listed, matching the record tables that deny unknown fields. A
// member added to an argument record must therefore be added to its schema as well, or a caller
// following the schema cannot send it.
json object_schema(json properties, json required) {
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// Something besides white space (Unicode White_Space, as the readers trim it): a text of blanks
// alone is as empty to them as "".
constexpr const char* kNotBlank =
    "[^\\t\\n\\u000B\\f\\r \\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000]";

// A minimum of 1 or more also adds the pattern. JSON Schema patterns are not anchored, so one
// non-blank character anywhere is enough: " a " passes, while three spaces fail although they
// satisfy a minLength of 3. A null description is left out of the schema.
json text(std::optional<int> min_len, std::optional<int> max_len, const char* description = nullptr) {
  json s{{"type", "string"}};
  if (min_len) s["minLength"] = *min_len;
  if (min_len && *min_len >= 1) s["pattern"] = kNotBlank;
  if (max_len) s["maxLength"] = *max_len;
  if (description) s["description"] = description;
  return s;
}

// Only three members are required, whatever the kind. The conditions that depend on kind, such as
// source_file_handles for rule_source_doc, stand in the descriptions for the caller to follow and
// are not enforced by the schema.
json ingest_schema() {
  json p;
  p["kind"] = json{{"type", "string"},
                   {"enum", json::array({"bilingual_units", "term_candidates", "rule_candidates", "rule_source_doc"})}};
  p["intake_path"] = text(3, 200, "能力路径 <intake_token>/<名字>.ready.jsonl(token 来自本回合系统注入)");
  p["source_label"] = text(1, 200, "用户可读来源(原文件名等)");
  p["supersedes_artifact_id"] =
      text(1, std::nullopt, "纠正/补充后重新入境时,被替代的旧 artifact(线性替代:仅当前叶子可被替代)");
  // No properties are listed and the object is not closed, so the schema accepts any members here;
  // the names in the description are guidance.
  p["verification_summary"] = json{
      {"type", "object"},
      {"description",
       "核验 summary(supported|located_canonical/partial/unsupported/candidateContentHash/corpusArtifactIds/"
       "method/status);灵沃核对不解释语义"}};
  // The double braces matter: a list of key and value pairs becomes an object, whereas {"type",
  // "string"} alone would become a two-element array.
  p["source_file_handles"] = json{{"type", "array"},
                                  {"items", {{"type", "string"}}},
                                  {"description", "原始上传文件 handle(持久 pin,支撑查证 L1;rule_source_doc 必填)"}};
  // For the language and domain members the schema checks only length and a non-blank character;
  // the narrower forms are given in the descriptions.
  p["src_lang"] = text(2, 40, "源语言 BCP-47 受限形(仅 rule_candidates;从任务上下文得知时必传,不知则省略=und)");
  p["tgt_lang"] = text(2, 40, "目标语言,同 src_lang");
  p["domain"] = text(1, 32, "客户/项目域 [a-z0-9-]{1,32}(仅 rule_candidates;如客户代号 google,不知则省略=und)");
  p["source_role"] = json{{"type", "string"},
                          {"enum", json::array({"style_guide", "client_feedback"})},
                          {"description", "rule_source_doc 文档角色(该 kind 必填)"}};
  return object_schema(std::move(p), json::array({"kind", "intake_path", "source_label"}));
}

// Shared by dataset_profile and candidates_mine, which take the same single argument and differ
// only in its description; a null pointer gives none.
json artifact_schema(const char* description) {
  return object_schema(json{{"artifact_id", text(1, std::nullopt, description)}}, json::array({"artifact_id"}));
}

// The selector may be left out, and so may both of its members; nothing in the schema rules out
// giving both. Pages count from 1, and at most 200 source ids fit in one call.
json sample_schema() {
  json selector{{"type", "object"},
                {"properties",
                 {{"page", {{"type", "integer"}, {"minimum", 1}}},
                  {"sourceIds", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 200}}}}},
                {"additionalProperties", false}};
  return object_schema(json{{"artifact_id", text(1, std::nullopt)}, {"selector", std::move(selector)}},
                       json::array({"artifact_id"}));
}

json snapshot_schema() {
  json s = object_schema(
      json{{"draft_id", text(1, std::nullopt)},
           {"cursor", text(1, std::nullopt, "上一页 nextCursor(固定 snapshot 修订翻页;禁自动升级)")},
           {"page_size", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}},
      json::array({"draft_id"}));
  // Set on the schema itself and not on a member, because it tells the caller what the returned
  // rows contain, not how to fill in an argument.
  s["description"] =
      "只读分页快照。每行恒有 index/itemKey/source/target/decision/lifecycle/evidenceBadge;corrections/rules v2 "
      "行额外有 item_type 与类型专属字段(operation·old·new / term / "
      "rule_label·rule_text·rule_scope·execution_status·suggested_mechanism)、group{name,kind}、"
      "evidence_summary·quotes_summary(count+首条定位)、scope_key、effective_target(生效目标投影;未分配=null)";
  return s;
}

json create_schema() {
  return object_schema(json{{"kind", {{"type", "string"}, {"enum", json::array({"terms", "rules"})}}},
                            {"source_artifact_id", text(1, std::nullopt)}},
                       json::array({"kind", "source_artifact_id"}));
}

// The patch is closed around a non-empty ops list, but each op is only required to be an object,
// so its members are not checked at this level. The expected revision is required and starts at 1,
// so the schema rejects 0.
json propose_schema() {
  json patch{{"type", "object"},
             {"properties", {{"ops", {{"type", "array"}, {"minItems", 1}, {"items", {{"type", "object"}}}}}}},
             {"required", json::array({"ops"})},
             {"additionalProperties", false}};
  return object_schema(json{{"draft_id", text(1, std::nullopt)},
                            {"expected_revision", {{"type", "integer"}, {"minimum", 1}}},
                            {"patch", std::move(patch)}},
                       json::array({"draft_id", "expected_revision", "patch"}));
}

// Wraps the single handle type in a list and completes the tool's own codes with the common ones,
// so the catalogue rows below name only what is special to each tool.
DomainToolDefinition entry(std::string_view mcp_name, std::string_view command, json schema, Risk risk, HandleType handle,
                     RevisionPrecondition rev, FingerprintPrecondition fp, std::vector<std::string_view> own) {
  return DomainToolDefinition{mcp_name, command, std::move(schema), risk, {handle}, rev, fp,
                        domain_tool_error_codes(own)};
}

}  // namespace

// Common codes come first, then the tool's own in the order given. Each code is checked against
// the growing result, so repeats within own are dropped too: STORE_ERROR, EMPTY_DRAFT, EMPTY_DRAFT
// adds just one code to the seven common ones.
std::vector<std::string_view> domain_tool_error_codes(const std::vector<std::string_view>& own) {
  std::vector<std::string_view> codes(kCommonCodes.begin(), kCommonCodes.end());
  for (auto code : own) {
    bool seen = false;
    for (auto c : codes) seen = seen || c == code;
    if (!seen) codes.push_back(code);
  }
  return codes;
}

// Both names are written out because neither follows from replacing all separators:
// draft_propose_patch pairs with draft.propose_patch, not draft.propose.patch. The three tools
// that ingest, create or propose are R1 and the reading ones are R0; no tool here is R2. Each call
// returns a fresh copy, so a caller may change or move from it.
std::vector<DomainToolDefinition> domain_tool_catalog() {
  using R = RevisionPrecondition;
  using F = FingerprintPrecondition;
  std::vector<DomainToolDefinition> c;
  c.push_back(entry("dataset_ingest", "dataset.ingest", ingest_schema(), Risk::R1, HandleType::Intake,
                    R::IntakeFileHash, F::CurrentIntakeAndRules,
                    {"INTAKE_TOKEN_INVALID", "INTAKE_TOKEN_UNKNOWN", "INTAKE_TOKEN_EXPIRED", "INTAKE_TOKEN_STALE_EPOCH",
                     "INTAKE_TOKEN_INACTIVE", "INGEST_PATH_INVALID", "INGEST_FILE_LOST", "INGEST_NOT_UTF8",
                     "INGEST_ROW_INVALID", "INGEST_LIMIT_EXCEEDED", "INGEST_EMPTY", "INGEST_KIND_INVALID",
                     "INGEST_SUPERSEDES_INVALID", "INGEST_EVIDENCE_CORPUS_INVALID", "INGEST_STAGED_HANDLE_INVALID",
                     "EXECUTION_STATUS_FORBIDDEN", "FORBIDDEN_TERM_NOT_LITERAL", "CONTROL_CHAR_REJECTED",
                     "SCOPE_KEY_INVALID", "SUPERSEDES_MISMATCH", "SUPERSEDES_NOT_LEAF"}));
  c.push_back(entry("dataset_profile", "dataset.profile", artifact_schema(nullptr), Risk::R0, HandleType::Artifact,
                    R::ArtifactContentHash, F::CurrentArtifactAndRules,
                    {"ARTIFACT_LOST", "ARTIFACT_HASH_MISMATCH", "ARTIFACT_INVALID"}));
  c.push_back(entry("dataset_sample", "dataset.sample", sample_schema(), Risk::R0, HandleType::Artifact,
                    R::ArtifactContentHash, F::CurrentArtifactAndRules,
                    {"ARTIFACT_LOST", "ARTIFACT_HASH_MISMATCH", "ARTIFACT_INVALID"}));
  c.push_back(entry("candidates_mine", "candidates.mine",
                    artifact_schema("可选召回器:仅括注/标题/标签类语料;结果须与自主挖掘合并并同过核验,不得当通用主路"),
                    Risk::R0, HandleType::Artifact, R::ArtifactContentHash, F::CurrentArtifactAndRules,
                    {"ARTIFACT_LOST", "ARTIFACT_HASH_MISMATCH", "WRONG_ARTIFACT_KIND"}));
  c.push_back(entry("draft_validate", "draft.validate",
                    object_schema(json{{"draft_id", text(1, std::nullopt)}}, json::array({"draft_id"})), Risk::R0,
                    HandleType::Draft, R::CurrentDraftRevision, F::CurrentDraftAndRules,
                    {"DRAFT_BODY_PURGED", "DRAFT_INVALID"}));
  // The only tool here that takes a cursor, hence CURSOR_INVALID among its codes.
  c.push_back(entry("draft_snapshot", "draft.snapshot", snapshot_schema(), Risk::R0, HandleType::Draft,
                    R::CurrentDraftRevision, F::CurrentDraftAndRules,
                    {"DRAFT_BODY_PURGED", "DRAFT_INVALID", "CURSOR_INVALID"}));
  c.push_back(entry("draft_create", "draft.create", create_schema(), Risk::R1, HandleType::Artifact,
                    R::ArtifactContentHash, F::CurrentArtifactAndRules,
                    {"ARTIFACT_HASH_MISMATCH", "WRONG_ARTIFACT_KIND", "EMPTY_DRAFT"}));
  // The other draft tools name the current revision as their precondition; this one names the
  // expected revision, which the caller must send as expected_revision.
  c.push_back(entry("draft_propose_patch", "draft.propose_patch", propose_schema(), Risk::R1, HandleType::Draft,
                    R::ExpectedDraftRevision, F::CurrentDraftAndRules,
                    {"REVISION_CONFLICT", "PATCH_INVALID", "DRAFT_BODY_PURGED"}));
  return c;
}

// Looks up the dotted command only: "dataset.ingest" finds its text, while "dataset_ingest" gets
// the general sentence at the end.
std::string_view mcp_tool_descriptions(std::string_view command) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDescriptions = {{
      {"dataset.ingest",
       "Seal one agent-normalized *.ready.jsonl (under the turn intake token) into a content-addressed artifact "
       "with provenance. Returns counters only; no data rows."},
      {"dataset.profile", "Build a deterministic profile from an owned artifact."},
      {"dataset.sample", "Read a deterministic bounded sample from an owned artifact."},
      {"candidates.mine", "Mine terminology candidates from an owned bilingual artifact."},
      {"draft.validate", "Validate the current immutable revision of an owned draft."},
      {"draft.snapshot",
       "Read a paginated, read-only snapshot of an owned draft at a fixed revision (opaque cursor; reports "
       "currentRevision and stale; never auto-advances)."},
      {"draft.create", "Create a review draft from an owned source artifact."},
      {"draft.propose_patch", "Create an immutable patch proposal against an exact draft revision."},
  }};
  for (const auto& [c, d] : kDescriptions)
    if (c == command) return d;
  return "Linvo CAT domain command.";
}

// Accepts either name, matched exactly. The loop keeps the temporary catalogue alive until it
// ends, so the match can be moved out instead of copied. Each lookup builds all the schemas, which
// matters if it is called often.
std::optional<DomainToolDefinition> domain_tool_find(std::string_view name) {
  for (auto& tool : domain_tool_catalog())
    if (tool.mcp_name == name || tool.command == name) return std::move(tool);
  return std::nullopt;
}

// Access has to be granted by a row. A command without one is Unknown, and a caller missing from
// its row is CallerDenied: draft.apply_patch from the model is denied with caller "model", while
// "draft_create" with an underscore is Unknown. No row lists the reconciler, so it is never
// allowed through here.
CommandPolicyOutcome domain_command_policy(std::string_view command, CallerKind caller) {
  using C = CallerKind;
  static const std::vector<CommandPolicy> kPolicy = {
      {"dataset.ingest", {C::Model, C::Mcp}},
      {"dataset.profile", {C::Model, C::Ui, C::Mcp}},
      {"dataset.sample", {C::Model, C::Mcp}},
      {"candidates.mine", {C::Model, C::Ui, C::Mcp}},
      {"draft.create", {C::Model, C::Ui, C::Mcp}},
      {"draft.snapshot", {C::Model, C::Ui, C::Mcp}},
      {"draft.validate", {C::Model, C::Ui, C::Mcp}},
      {"draft.propose_patch", {C::Model, C::Mcp}},
      {"draft.apply_patch", {C::Ui}},
      {"approve_commit", {C::Ui}},
      {"egress.extend_quota", {C::Ui}},
      {"assets.commit", {}},
  };
  CommandPolicyOutcome out;
  out.command = std::string(command);
  // Tested before the table, where its empty caller list would give CallerDenied; Forbidden tells
  // that no kind of caller can run it.
  if (command == "assets.commit") {
    out.kind = CommandPolicyOutcome::Kind::Forbidden;
    return out;
  }
  for (const auto& row : kPolicy) {
    if (row.command != command) continue;
    for (auto c : row.allowed_callers) {
      if (c == caller) {
        out.kind = CommandPolicyOutcome::Kind::Allowed;
        // The row is handed back only when the call is allowed; the other outcomes leave it at its
        // default.
        out.row = row;
        return out;
      }
    }
    // The first row with the command settles the answer, so a command must not be split over two
    // rows: callers listed only in the second would be denied.
    out.kind = CommandPolicyOutcome::Kind::CallerDenied;
    out.caller = caller_kind_text(caller);
    return out;
  }
  out.kind = CommandPolicyOutcome::Kind::Unknown;
  return out;
}

}  // namespace linvo::app::agent::domain_commands
