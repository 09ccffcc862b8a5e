/*
 * Turns a tool name and its JSON arguments into a run of the matching command and reports failures
 * as a code and a message. Control starts in domain_dispatch, which settles the tool, the policy
 * and the caller before the arguments are read. The run_ helpers then keep one order: read the
 * arguments, refuse bad values where there is such a check, check the caller against the handle,
 * and call the operation. For artifacts and drafts, the conversation id given to the operation is
 * the owner found by that check, not something the arguments claim. Ingest has an intake path
 * instead of a stored handle and checks its grant.
 */
#include "desktop/src/agent/domain_commands/dispatch.hpp"

#include <nlohmann/json.hpp>

#include "desktop/src/agent/dataset_ingest/ingest.hpp"
#include "desktop/src/agent/domain_commands/args.hpp"
#include "desktop/src/agent/domain_commands/catalog.hpp"
#include "desktop/src/agent/domain_commands/snapshot.hpp"
#include "desktop/src/agent/draft_ops/create.hpp"
#include "desktop/src/agent/draft_ops/proposals.hpp"
#include "desktop/src/agent/draft_ops/review.hpp"
#include "desktop/src/agent/records/patch.hpp"
#include "desktop/src/agent/tools/candidates_mine.hpp"
#include "desktop/src/agent/tools/dataset_profile.hpp"
#include "desktop/src/agent/tools/dataset_sample.hpp"

namespace linvo::app::agent::domain_commands {

using json = nlohmann::json;

namespace {

// Adapts a parser's result so that LINVO_DOMAIN_TRY can leave the calling helper early: no value
// means the parser's error is returned as it stands.
template <class T>
DomainOutcome<T> read_args(ArgsRead<T> r) {
  if (!r.value) return std::move(r.error);
  return std::move(*r.value);
}

// Operations report failure as plain text, so the code is recovered from the text's prefix here. A
// success value may still hold "ok": false, which domain_dispatch handles later.
DomainOutcome<json> from_result(base::Result<json> r) {
  if (!r.ok()) return domain_error_from_text(r.error());
  return std::move(r).value();
}

tools::ToolContext tool_context(const McpServerState& state, const std::string& conversation_id) {
  return tools::ToolContext{state.agent_db_path, conversation_id, std::nullopt};
}

// The argument checks come first, so a malformed call is refused before the grant lookup opens the
// database. The grant check must precede the ingest, because it is what refuses a token that
// belongs to another conversation or execution.
DomainOutcome<json> run_ingest(const McpServerState& state, const json& arguments, const Caller& caller) {
  LINVO_DOMAIN_TRY(auto args, read_args(parse_dataset_ingest_args(arguments)));
  if (auto refusal = records::dataset_ingest_args_refusal(args)) return domain_error_new("PARAM_INVALID", *refusal);
  LINVO_DOMAIN_TRY([[maybe_unused]] auto scope, domain_intake_grant(state.agent_db_path, caller, args.intake_path));
  return from_result(dataset_ingest::domain_dataset_ingest(state.agent_db_path, state.runtime_state_dir, args,
                                                           dataset_ingest::ingest_extra_from_args(args)));
}

// Besides finding the conversation id, domain_artifact_input loads the artifact and its content
// and reads the rules, so a failure in any of these stops the call before the tool starts.
DomainOutcome<json> run_profile(const McpServerState& state, const json& arguments, const Caller& caller) {
  LINVO_DOMAIN_TRY(auto args, read_args(parse_artifact_args(arguments)));
  LINVO_DOMAIN_TRY(auto input, domain_artifact_input(state, caller, args.artifact_id));
  return from_result(tools::tool_dataset_profile(tool_context(state, input.conversation_id), args.artifact_id));
}

DomainOutcome<json> run_sample(const McpServerState& state, const json& arguments, const Caller& caller) {
  LINVO_DOMAIN_TRY(auto args, read_args(parse_dataset_sample_args(arguments)));
  if (auto refusal = records::dataset_sample_args_refusal(args)) return domain_error_new("PARAM_INVALID", *refusal);
  LINVO_DOMAIN_TRY(auto input, domain_artifact_input(state, caller, args.artifact_id));
  // Stays empty when the call gave no selector, so the tool can tell a missing selector from a
  // given one.
  std::optional<json> selector;
  if (args.selector) selector = records::selector_args_to_value(*args.selector);
  return from_result(
      tools::tool_dataset_sample(tool_context(state, input.conversation_id), args.artifact_id, selector));
}

DomainOutcome<json> run_mine(const McpServerState& state, const json& arguments, const Caller& caller) {
  LINVO_DOMAIN_TRY(auto args, read_args(parse_artifact_args(arguments)));
  LINVO_DOMAIN_TRY(auto input, domain_artifact_input(state, caller, args.artifact_id));
  return from_result(tools::tool_candidates_mine(tool_context(state, input.conversation_id), args.artifact_id));
}

// Passes no expected revision, so validation applies to whatever revision the draft has now and
// cannot end in REVISION_CONFLICT at this check.
DomainOutcome<json> run_validate(const McpServerState& state, const json& arguments, const Caller& caller) {
  LINVO_DOMAIN_TRY(auto args, read_args(parse_draft_validate_args(arguments)));
  LINVO_DOMAIN_TRY(auto owner, domain_draft_revision(state, caller, args.draft_id, std::nullopt));
  return domain_draft_validate(state.agent_db_path, owner, args.draft_id);
}

DomainOutcome<json> run_create(const McpServerState& state, const json& arguments, const Caller& caller) {
  LINVO_DOMAIN_TRY(auto args, read_args(parse_draft_create_args(arguments)));
  if (auto refusal = records::draft_create_args_refusal(args)) return domain_error_new("PARAM_INVALID", *refusal);
  LINVO_DOMAIN_TRY(auto input, domain_artifact_input(state, caller, args.source_artifact_id));
  return domain_draft_create(state.agent_db_path, input.conversation_id, args.kind, args.source_artifact_id);
}

// The expected revision is used twice: first to refuse a stale call before the patch is
// serialised, then again as an argument of the proposal itself. Keep both, since the draft may
// change between the two steps.
DomainOutcome<json> run_propose(const McpServerState& state, const json& arguments, const Caller& caller) {
  LINVO_DOMAIN_TRY(auto args, read_args(parse_draft_propose_args(arguments)));
  if (auto refusal = records::draft_propose_args_refusal(args)) return domain_error_new("PARAM_INVALID", *refusal);
  LINVO_DOMAIN_TRY(auto owner, domain_draft_revision(state, caller, args.draft_id, args.expected_revision));
  const std::string patch = records::patch_to_json(args.patch);
  return from_result(
      draft::draft_propose_patch(state.agent_db_path, owner, args.draft_id, args.expected_revision, patch));
}

}  // namespace

DomainOutcome<json> domain_result_test(json value) {
  // Only the top level of an object is inspected. A missing "ok", or one that is not a boolean,
  // counts as success.
  if (!value.is_object()) return value;
  auto ok = value.find("ok");
  if (ok == value.end() || !ok->is_boolean() || ok->get<bool>()) return value;
  std::string code = "DOMAIN_COMMAND_FAILED";
  if (auto e = value.find("error"); e != value.end() && e->is_string()) code = e->get<std::string>();
  // The message falls back to the code. For example {"ok": false, "error": "X"} gives code X and
  // message X, while {"ok": false} gives DOMAIN_COMMAND_FAILED for both.
  std::string message = code;
  if (auto m = value.find("message"); m != value.end() && m->is_string()) message = m->get<std::string>();
  return domain_error_new(code, message);
}

DomainOutcome<json> domain_draft_create(const std::filesystem::path& db_path, std::string_view conversation_id,
                                        std::string_view kind, std::string_view source_artifact_id) {
  // Starts as the error for an unknown kind, so a kind other than "terms" or "rules" falls through
  // both branches and is refused without touching the store.
  base::Result<draft::DraftCreateResult> created = base::Error{"PARAM_INVALID: 未知草稿 kind " + std::string(kind)};
  if (kind == "terms")
    created = draft::draft_create(db_path, conversation_id, "", "terms", source_artifact_id);
  else if (kind == "rules")
    created = draft::draft_rules_source_check(db_path, conversation_id, "", source_artifact_id);
  if (!created.ok()) return domain_error_from_text(created.error());
  return json{{"ok", true},
              {"draftId", created->id},
              {"kind", created->kind},
              {"revision", created->revision},
              {"items", created->items}};
}

DomainOutcome<json> domain_draft_validate(const std::filesystem::path& db_path, std::string_view conversation_id,
                                          std::string_view draft_id) {
  auto v = draft::draft_validate(db_path, conversation_id, draft_id);
  if (!v.ok()) return domain_error_from_text(v.error());
  // The top-level "ok" says that the validation ran. Its findings sit under "validation", where
  // domain_result_test does not look, so they are not turned into a command error.
  return json{{"ok", true}, {"validation", std::move(v).value()}};
}

DomainOutcome<json> domain_dispatch(const McpServerState& state, std::string_view tool_name, json arguments,
                                    const Caller& caller) {
  auto tool = domain_tool_find(tool_name);
  if (!tool) return domain_error_new("UNKNOWN_TOOL", tool_name);
  // Policy is looked up by the dotted command, not by tool_name. The catalog accepts either name,
  // and both must meet the same policy.
  const auto policy = domain_command_policy(tool->command, CallerKind::Mcp);
  using K = CommandPolicyOutcome::Kind;
  // The refusals are written as "CODE: text" and split again by domain_error_from_text, so the
  // agent gets code TOOL_FORBIDDEN with the command as its message.
  if (policy.kind == K::Forbidden) return domain_error_from_text("TOOL_FORBIDDEN: " + policy.command);
  if (policy.kind == K::Unknown) return domain_error_from_text("UNKNOWN_TOOL: " + policy.command);
  if (policy.kind == K::CallerDenied)
    return domain_error_from_text("CALLER_DENIED: " + policy.command + " by " + std::string(policy.caller));
  if (!caller)
    return domain_error_new("CALLER_SCOPE_DENIED", "调用没有出示本次执行的凭证(x-linvo-execution-token)");

  const std::string_view command = tool->command;
  // The snapshot returns directly, so its result does not pass through domain_result_test as the
  // other commands' results do.
  if (command == "draft.snapshot") {
    LINVO_DOMAIN_TRY(auto args, read_args(parse_draft_snapshot_args(arguments)));
    return domain_draft_snapshot(state, caller, args);
  }
  // Remains the answer if a command is in the catalog and allowed by policy but has no branch
  // below. A new catalog entry therefore needs a branch here too.
  DomainOutcome<json> out = domain_error_new("UNKNOWN_TOOL", tool_name);
  if (command == "dataset.ingest")
    out = run_ingest(state, arguments, caller);
  else if (command == "dataset.profile")
    out = run_profile(state, arguments, caller);
  else if (command == "dataset.sample")
    out = run_sample(state, arguments, caller);
  else if (command == "candidates.mine")
    out = run_mine(state, arguments, caller);
  else if (command == "draft.validate")
    out = run_validate(state, arguments, caller);
  else if (command == "draft.create")
    out = run_create(state, arguments, caller);
  else if (command == "draft.propose_patch")
    out = run_propose(state, arguments, caller);
  // Errors leave unchanged. The value may be taken only after this check, and it is then tested
  // for an "ok": false reported by the tool itself.
  if (!out.ok()) return out;
  return domain_result_test(std::move(out).value());
}

}  // namespace linvo::app::agent::domain_commands
