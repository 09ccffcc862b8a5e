/*
 * Registers the agent's commands in the shell's command table, as a thin layer between named
 * arguments and the pet_* functions. An entry declares its parameters; its body reads them from
 * Args by the same keys, calls one function and returns the answer as text, or the error. Bodies
 * given to sync_text go into the table directly, while those given to async_text run on the
 * blocking pool. A parameter's key and kind and the accessor used in the body belong together and
 * must be changed together.
 */
#include "desktop/src/agent/commands/commands.hpp"

#include "base/json.hpp"
#include "desktop/src/agent/commands/artifacts.hpp"
#include "desktop/src/agent/commands/cancel.hpp"
#include "desktop/src/agent/commands/commit.hpp"
#include "desktop/src/agent/commands/conversations.hpp"
#include "desktop/src/agent/commands/drafts.hpp"
#include "desktop/src/agent/commands/intake.hpp"
#include "desktop/src/agent/commands/precheck.hpp"
#include "desktop/src/agent/commands/status.hpp"
#include "desktop/src/agent/commands/turns.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/blocking.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::commands {

namespace {

// Declares the agent state under the key that st() reads, so a command whose body calls st() needs
// this parameter in its list.
shell::Param pet_state() { return shell::state_param<shell::PetAgentState>("state"); }
// Shared by the commands that work on one conversation. Their bodies read the value by the literal
// key, so a rename has to touch both sides.
shell::Param conv() { return shell::arg("conversationId", shell::ArgKind::text()); }
shell::Param draft_param() { return shell::arg("draftId", shell::ArgKind::text()); }
shell::PetAgentState& st(shell::Args& a) { return a.state<shell::PetAgentState>("state"); }

// A command without a value of its own answers the JSON text null on success; the error text is
// carried over as it is.
base::Result<std::string> null_text(const base::Result<void>& r) {
  if (!r) return base::Error{r.error()};
  return std::string("null");
}

// Keeps an absent argument apart from an explicit false. get<bool> throws on a value that isn't a
// boolean, so the key must be declared with the boolean kind, as both uses do.
std::optional<bool> opt_bool(const shell::Args& a, std::string_view key) {
  const shell::Json* v = a.get(key);
  if (!v) return std::nullopt;
  return v->get<bool>();
}

// A bare decimal number is already valid JSON, so 12 is answered as 12, without quotes.
base::Result<std::string> int_text(const base::Result<std::int64_t>& r) {
  if (!r) return base::Error{r.error()};
  return std::to_string(*r);
}

// Ties the parser to the type that the body later asks for with record<ClarificationAnswer>; both
// must name the same type.
shell::ArgKind clarification_arg() {
  return shell::record_arg<ClarificationAnswer>(&clarification_answer_from_value);
}

}  // namespace

// The two helpers refer to the table only while this call runs. The registered bodies outlive it,
// so they capture nothing from here by reference.
void register_agent_commands(shell::CommandTable& t) {
  auto sync_text = [&t](std::string name, std::vector<shell::Param> params, shell::SyncTextBody body) {
    (void)t.add(shell::CommandDefinition::sync_text_command(std::move(name), std::move(params), std::move(body)));
  };
  // Adapts a plain blocking function to the asynchronous form. The inner closure keeps its own
  // copy of body, because it is called after registration has ended, and it moves the arguments
  // and the reply on to the pool.
  auto async_text = [&t](std::string name, std::vector<shell::Param> params, std::function<base::Result<std::string>(shell::Args&)> body) {
    // Every body here blocks (database, session, runtime, cloud): it runs on the blocking pool.
    (void)t.add(shell::CommandDefinition::async_text_command(std::move(name), std::move(params), [body](shell::Args a, shell::TextReply reply) {
      shell::answer_on_blocking_pool(std::move(a), std::move(reply), body);
    }));
  };

  // ---- conversations ----
  sync_text("pet_list_conversations", {shell::app_param(), pet_state()},
            [](shell::Args& a) { return pet_list_conversations(a.app(), st(a)); });
  // Optional arguments are read with opt_text, opt_bool or after has(); in this table text() is
  // used for required ones.
  sync_text("pet_create_conversation", {shell::app_param(), pet_state(), shell::opt_arg("title", shell::ArgKind::text())},
            [](shell::Args& a) { return pet_create_conversation(a.app(), st(a), a.opt_text("title")); });
  sync_text("pet_rename_conversation", {shell::app_param(), pet_state(), conv(), shell::arg("newTitle", shell::ArgKind::text())},
            [](shell::Args& a) { return pet_rename_conversation(a.app(), st(a), a.text("conversationId"), a.text("newTitle")); });
  sync_text("pet_set_conversation_full_access",
            {shell::app_param(), pet_state(), conv(), shell::arg("enabled", shell::ArgKind::boolean())}, [](shell::Args& a) {
              return pet_set_conversation_full_access(a.app(), st(a), a.text("conversationId"), a.boolean("enabled"));
            });
  sync_text("pet_archive_conversation", {shell::app_param(), pet_state(), conv()},
            [](shell::Args& a) { return null_text(pet_archive_conversation(a.app(), st(a), a.text("conversationId"))); });
  sync_text("pet_clear_conversation", {shell::app_param(), pet_state(), conv()}, [](shell::Args& a) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto n, pet_clear_conversation(a.app(), st(a), a.text("conversationId")));
    // The count is answered as a bare JSON number; an error has already returned on the line
    // before.
    return std::to_string(n);
  });
  sync_text("pet_conversation_busy", {shell::app_param(), pet_state(), conv()}, [](shell::Args& a) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto busy, pet_conversation_busy(a.app(), st(a), a.text("conversationId")));
    // Written without quotes, so the caller receives a JSON boolean and not a string.
    return std::string(busy ? "true" : "false");
  });
  sync_text("pet_list_messages",
            {shell::app_param(), pet_state(), conv(), shell::opt_arg("beforeSeq", shell::ArgKind::i64()), shell::opt_arg("limit", shell::ArgKind::u64())},
            [](shell::Args& a) {
              // has() is asked before each read, so a missing bound stays nullopt and isn't
              // confused with a number such as 0.
              std::optional<std::int64_t> before;
              if (a.has("beforeSeq")) before = a.i64("beforeSeq");
              std::optional<std::uint64_t> limit;
              if (a.has("limit")) limit = a.u64("limit");
              return pet_list_messages(a.app(), st(a), a.text("conversationId"), before, limit);
            });
  sync_text("pet_open_clarification", {shell::app_param(), pet_state(), conv()},
            [](shell::Args& a) { return pet_open_clarification(a.app(), st(a), a.text("conversationId")); });
  // Works from the run log store and not from the agent state, so pet_state() is missing from the
  // list and the body must not call st().
  async_text("pet_list_timeline", {shell::app_param(), shell::state_param<runlog::RunLogStore>("store"), conv()}, [](shell::Args& a) {
    return pet_list_timeline(a.app(), a.state<runlog::RunLogStore>("store"), a.text("conversationId"));
  });

  // ---- turns ----
  async_text("pet_send_message",
             {shell::app_param(), pet_state(), shell::state_param<shell::RuntimeService>("runtime"), shell::state_param<auth::SessionState>("session"),
              conv(), shell::arg("text", shell::ArgKind::text()), shell::opt_arg("skill", shell::ArgKind::text()),
              shell::opt_arg("thinkingEnabled", shell::ArgKind::boolean())},
             [](shell::Args& a) {
               // Needs the runtime and the session besides the agent state. Success is only null,
               // so nothing the turn produces travels in this reply.
               return null_text(pet_send_message(a.app(), st(a), a.state<shell::RuntimeService>("runtime"),
                                                 a.state<auth::SessionState>("session"), a.text("conversationId"),
                                                 a.text("text"), a.opt_text("skill"), opt_bool(a, "thinkingEnabled")));
             });
  async_text("pet_submit_clarification",
             {shell::app_param(), pet_state(), shell::state_param<shell::RuntimeService>("runtime"), shell::state_param<auth::SessionState>("session"),
              conv(), shell::arg("answer", clarification_arg()), shell::opt_arg("thinkingEnabled", shell::ArgKind::boolean())},
             [](shell::Args& a) {
               // The answer arrives as a typed ClarificationAnswer, built by the parser named in
               // clarification_arg(), so the body handles no JSON itself.
               return null_text(pet_submit_clarification(
                   a.app(), st(a), a.state<shell::RuntimeService>("runtime"), a.state<auth::SessionState>("session"),
                   a.text("conversationId"), a.record<ClarificationAnswer>("answer"), opt_bool(a, "thinkingEnabled")));
             });
  // Takes the runtime but no agent state. The result is a structure, which serialize_pet_status
  // turns into the reply text.
  async_text("pet_status", {shell::app_param(), shell::state_param<shell::RuntimeService>("runtime")}, [](shell::Args& a) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto s, pet_status(a.app(), a.state<shell::RuntimeService>("runtime")));
    return serialize_pet_status(s);
  });
  // Belongs on the blocking pool: the cancel may wait up to 3 s for the cloud receipts and then 5
  // s for the sidecar. The last parameter is left to its default, the real clock and network.
  async_text("pet_cancel", {shell::app_param(), pet_state(), shell::state_param<shell::RuntimeService>("runtime"), conv()},
             [](shell::Args& a) -> base::Result<std::string> {
               LINVO_ASSIGN_OR_RETURN(auto r, pet_cancel(a.app(), st(a), a.state<shell::RuntimeService>("runtime"),
                                                         a.text("conversationId")));
               return cancel_reply_json(r);
             });

  // ---- staging, intake, egress, quota ----
  sync_text("pet_stage_file", {shell::app_param(), pet_state(), conv(), shell::arg("path", shell::ArgKind::text())},
            [](shell::Args& a) { return pet_stage_file(a.app(), st(a), a.text("conversationId"), a.text("path")); });
  sync_text("pet_list_intake_cards", {shell::app_param(), pet_state(), conv()},
            [](shell::Args& a) { return pet_list_intake_cards(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_egress_log", {shell::app_param(), pet_state(), conv()},
            [](shell::Args& a) { return pet_egress_log(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_extend_quota",
            {shell::app_param(), pet_state(), conv(), shell::arg("addCalls", shell::ArgKind::i64()), shell::arg("addChars", shell::ArgKind::i64())},
            [](shell::Args& a) {
              // Both amounts are signed and handed on as sent; no range is applied in this layer.
              return null_text(pet_extend_quota(a.app(), st(a), a.text("conversationId"), a.i64("addCalls"),
                                                a.i64("addChars")));
            });

  // ---- drafts ----
  sync_text("pet_list_drafts", {shell::app_param(), pet_state(), conv()},
            [](shell::Args& a) { return pet_list_drafts(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_get_draft", {shell::app_param(), pet_state(), conv(), draft_param()},
            [](shell::Args& a) { return pet_get_draft(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  sync_text("pet_apply_patch",
            {shell::app_param(), pet_state(), conv(), draft_param(), shell::arg("expectedRevision", shell::ArgKind::i64()),
             shell::arg("patch", shell::ArgKind::any())},
            [](shell::Args& a) {
              // The patch is accepted as any JSON value and written back to text, the form
              // pet_apply_patch is given. Ill-formed UTF-8 is replaced on the way, so such bytes
              // can't make the writer throw.
              const std::string patch =
                  base::dump_replacing_invalid(a.json("patch"));
              return int_text(pet_apply_patch(a.app(), st(a), a.text("conversationId"), a.text("draftId"),
                                              a.i64("expectedRevision"), patch));
            });
  // Proposals are named by their own id, without a draft id. Applying one answers a number, while
  // rejecting one answers null.
  sync_text("pet_apply_proposal", {shell::app_param(), pet_state(), conv(), shell::arg("proposalId", shell::ArgKind::text())},
            [](shell::Args& a) {
              return int_text(pet_apply_proposal(a.app(), st(a), a.text("conversationId"), a.text("proposalId")));
            });
  sync_text("pet_reject_proposal", {shell::app_param(), pet_state(), conv(), shell::arg("proposalId", shell::ArgKind::text())},
            [](shell::Args& a) {
              return null_text(pet_reject_proposal(a.app(), st(a), a.text("conversationId"), a.text("proposalId")));
            });
  sync_text("pet_validate_draft", {shell::app_param(), pet_state(), conv(), draft_param()},
            [](shell::Args& a) { return pet_validate_draft(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  // The item is named by draft, revision and key together, which ties the request to the revision
  // the caller states.
  sync_text("pet_verify_item",
            {shell::app_param(), pet_state(), conv(), draft_param(), shell::arg("revision", shell::ArgKind::i64()),
             shell::arg("itemKey", shell::ArgKind::text())},
            [](shell::Args& a) {
              return pet_verify_item(a.app(), st(a), a.text("conversationId"), a.text("draftId"), a.i64("revision"),
                                     a.text("itemKey"));
            });
  // The three cohort commands take the draft id and no cohort id, so the cohort has to be found
  // from the draft.
  sync_text("pet_draft_retry_cohort", {shell::app_param(), pet_state(), conv(), draft_param()}, [](shell::Args& a) {
    return pet_draft_retry_cohort(a.app(), st(a), a.text("conversationId"), a.text("draftId"));
  });
  sync_text("pet_draft_cancel_cohort", {shell::app_param(), pet_state(), conv(), draft_param()}, [](shell::Args& a) {
    return pet_draft_cancel_cohort(a.app(), st(a), a.text("conversationId"), a.text("draftId"));
  });
  sync_text("pet_draft_abandon_cohort", {shell::app_param(), pet_state(), conv(), draft_param()}, [](shell::Args& a) {
    return pet_draft_abandon_cohort(a.app(), st(a), a.text("conversationId"), a.text("draftId"));
  });

  // ---- commit ----
  sync_text("pet_precheck_commit", {shell::app_param(), pet_state(), conv(), draft_param()},
            [](shell::Args& a) { return pet_precheck_commit(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  sync_text("pet_prepare_commit", {shell::app_param(), pet_state(), conv(), draft_param()},
            [](shell::Args& a) { return pet_prepare_commit(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  // From here the approval steps name a plan or an attempt instead of the draft, so the caller has
  // to keep the ids it got from earlier replies.
  sync_text("pet_request_approval", {shell::app_param(), pet_state(), conv(), shell::arg("planId", shell::ArgKind::text())},
            [](shell::Args& a) { return pet_request_approval(a.app(), st(a), a.text("conversationId"), a.text("planId")); });
  sync_text("pet_approve_commit",
            {shell::app_param(), pet_state(), conv(), shell::arg("attemptId", shell::ArgKind::text()), shell::arg("challenge", shell::ArgKind::text()),
             shell::arg("planHash", shell::ArgKind::text())},
            [](shell::Args& a) {
              // All three values are required and go on unchanged; this layer compares none of
              // them, so matching them is up to pet_approve_commit.
              return pet_approve_commit(a.app(), st(a), a.text("conversationId"), a.text("attemptId"),
                                        a.text("challenge"), a.text("planHash"));
            });
  // Takes no conversation id, unlike the other commit commands.
  sync_text("pet_reconcile_now", {shell::app_param(), pet_state()},
            [](shell::Args& a) { return pet_reconcile_now(a.app(), st(a)); });
  // This command and pet_list_receipts take the same arguments but call different functions, so
  // neither is an alias of the other.
  sync_text("pet_receipts", {shell::app_param(), pet_state(), conv()},
            [](shell::Args& a) { return pet_receipts(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_list_receipts", {shell::app_param(), pet_state(), conv()},
            [](shell::Args& a) { return pet_list_receipts(a.app(), st(a), a.text("conversationId")); });

  // ---- artifacts ----
  sync_text("pet_artifact_preview",
            {shell::app_param(), pet_state(), conv(), shell::arg("artifactId", shell::ArgKind::text()), shell::opt_arg("limit", shell::ArgKind::u32())},
            [](shell::Args& a) {
              std::optional<std::uint32_t> limit;
              // The value is declared u32 but read through the u64 accessor, hence the cast. The
              // declared kind must stay that narrow: 4294967296 would be cast to 0. Absent and 0
              // also differ later, giving 3 rows and 1 row.
              if (a.has("limit")) limit = static_cast<std::uint32_t>(a.u64("limit"));
              return pet_artifact_preview(a.app(), st(a), a.text("conversationId"), a.text("artifactId"), limit);
            });
  // Goes by path where pet_artifact_preview goes by artifact id, and answers one object with the
  // file's text instead of an array of rows.
  sync_text("pet_preview_artifact", {shell::app_param(), pet_state(), conv(), shell::arg("path", shell::ArgKind::text())},
            [](shell::Args& a) { return pet_preview_artifact(a.app(), st(a), a.text("conversationId"), a.text("path")); });
  // Has to be asynchronous: the body waits until the posted dialog is answered, which takes as
  // long as the user does.
  async_text("pet_prepare_artifact_save", {shell::app_param(), pet_state(), conv(), shell::arg("path", shell::ArgKind::text())},
             [](shell::Args& a) {
               // The real dialog and the current time are supplied here, so
               // pet_prepare_artifact_save itself depends on neither.
               return pet_prepare_artifact_save(a.app(), st(a), a.text("conversationId"), a.text("path"),
                                                shell_save_dialog(), agent_now_unix_ms());
             });
  // Second half of the save, with the token from the prepare reply. The token is declared
  // optional, so a call without one still reaches pet_save_artifact.
  sync_text("pet_save_artifact",
            {shell::app_param(), pet_state(), conv(), shell::arg("path", shell::ArgKind::text()), shell::opt_arg("token", shell::ArgKind::text())},
            [](shell::Args& a) {
              // The time is read anew for this call and not carried over from the prepare step, so
              // the store sees the moment of the save itself.
              return null_text(pet_save_artifact(a.app(), st(a), a.text("conversationId"), a.text("path"),
                                                 a.opt_text("token"), agent_now_unix_ms()));
            });
}

}  // namespace linvo::app::agent::commands
