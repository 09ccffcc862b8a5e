#include "desktop/src/agent/commands/commands.hpp"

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
#include "desktop/src/shell/command.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::commands {

namespace {

Param pet_state() { return state_param<PetAgentState>("state"); }
Param conv() { return arg("conversationId", ArgKind::text()); }
Param draft_param() { return arg("draftId", ArgKind::text()); }
PetAgentState& st(Args& a) { return a.state<PetAgentState>("state"); }

base::Result<std::string> null_text(const base::Result<void>& r) {
  if (!r) return base::Error{r.error()};
  return std::string("null");
}

std::optional<bool> opt_bool(const Args& a, std::string_view key) {
  const Json* v = a.get(key);
  if (!v) return std::nullopt;
  return v->get<bool>();
}

base::Result<std::string> int_text(const base::Result<std::int64_t>& r) {
  if (!r) return base::Error{r.error()};
  return std::to_string(*r);
}

ArgKind clarification_arg() {
  return record_arg<ClarificationAnswer>(&clarification_answer_from_value);
}

}  // namespace

void register_agent_commands(CommandTable& t) {
  auto sync_text = [&t](std::string name, std::vector<Param> params, SyncTextBody body) {
    (void)t.add(CommandDefinition::sync_text_command(std::move(name), std::move(params), std::move(body)));
  };
  auto async_text = [&t](std::string name, std::vector<Param> params, std::function<base::Result<std::string>(Args&)> body) {
    // Every body here blocks (database, session, runtime, cloud): it runs on the blocking pool.
    (void)t.add(CommandDefinition::async_text_command(std::move(name), std::move(params), [body](Args a, TextReply reply) {
      App& app = a.app();
      app.runtime().spawn_blocking([body, a = std::move(a), reply = std::move(reply)]() mutable {
        try {
          reply(body(a));
        } catch (const std::exception& e) {
          reply(base::Error{e.what()});
        }
      });
    }));
  };

  // ---- conversations ----
  sync_text("pet_list_conversations", {app_param(), pet_state()},
            [](Args& a) { return pet_list_conversations(a.app(), st(a)); });
  sync_text("pet_create_conversation", {app_param(), pet_state(), opt_arg("title", ArgKind::text())},
            [](Args& a) { return pet_create_conversation(a.app(), st(a), a.opt_text("title")); });
  sync_text("pet_rename_conversation", {app_param(), pet_state(), conv(), arg("newTitle", ArgKind::text())},
            [](Args& a) { return pet_rename_conversation(a.app(), st(a), a.text("conversationId"), a.text("newTitle")); });
  sync_text("pet_set_conversation_full_access",
            {app_param(), pet_state(), conv(), arg("enabled", ArgKind::boolean())}, [](Args& a) {
              return pet_set_conversation_full_access(a.app(), st(a), a.text("conversationId"), a.boolean("enabled"));
            });
  sync_text("pet_archive_conversation", {app_param(), pet_state(), conv()},
            [](Args& a) { return null_text(pet_archive_conversation(a.app(), st(a), a.text("conversationId"))); });
  sync_text("pet_clear_conversation", {app_param(), pet_state(), conv()}, [](Args& a) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto n, pet_clear_conversation(a.app(), st(a), a.text("conversationId")));
    return std::to_string(n);
  });
  sync_text("pet_conversation_busy", {app_param(), pet_state(), conv()}, [](Args& a) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto busy, pet_conversation_busy(a.app(), st(a), a.text("conversationId")));
    return std::string(busy ? "true" : "false");
  });
  sync_text("pet_list_messages",
            {app_param(), pet_state(), conv(), opt_arg("beforeSeq", ArgKind::i64()), opt_arg("limit", ArgKind::u32())},
            [](Args& a) {
              std::optional<std::int64_t> before;
              if (a.has("beforeSeq")) before = a.i64("beforeSeq");
              std::optional<std::uint64_t> limit;
              if (a.has("limit")) limit = a.u64("limit");
              return pet_list_messages(a.app(), st(a), a.text("conversationId"), before, limit);
            });
  sync_text("pet_open_clarification", {app_param(), pet_state(), conv()},
            [](Args& a) { return pet_open_clarification(a.app(), st(a), a.text("conversationId")); });
  async_text("pet_list_timeline", {app_param(), state_param<RunLogStore>("store"), conv()}, [](Args& a) {
    return pet_list_timeline(a.app(), a.state<RunLogStore>("store"), a.text("conversationId"));
  });

  // ---- turns ----
  async_text("pet_send_message",
             {app_param(), pet_state(), state_param<RuntimeService>("runtime"), state_param<SessionState>("session"),
              conv(), arg("text", ArgKind::text()), opt_arg("skill", ArgKind::text()),
              opt_arg("thinkingEnabled", ArgKind::boolean())},
             [](Args& a) {
               return null_text(pet_send_message(a.app(), st(a), a.state<RuntimeService>("runtime"),
                                                 a.state<SessionState>("session"), a.text("conversationId"),
                                                 a.text("text"), a.opt_text("skill"), opt_bool(a, "thinkingEnabled")));
             });
  async_text("pet_submit_clarification",
             {app_param(), pet_state(), state_param<RuntimeService>("runtime"), state_param<SessionState>("session"),
              conv(), arg("answer", clarification_arg()), opt_arg("thinkingEnabled", ArgKind::boolean())},
             [](Args& a) {
               return null_text(pet_submit_clarification(
                   a.app(), st(a), a.state<RuntimeService>("runtime"), a.state<SessionState>("session"),
                   a.text("conversationId"), a.record<ClarificationAnswer>("answer"), opt_bool(a, "thinkingEnabled")));
             });
  async_text("pet_status", {app_param(), state_param<RuntimeService>("runtime")}, [](Args& a) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto s, pet_status(a.app(), a.state<RuntimeService>("runtime")));
    return serialize_pet_status(s);
  });
  async_text("pet_cancel", {app_param(), pet_state(), state_param<RuntimeService>("runtime"), conv()},
             [](Args& a) -> base::Result<std::string> {
               LINVO_ASSIGN_OR_RETURN(auto r, pet_cancel(a.app(), st(a), a.state<RuntimeService>("runtime"),
                                                         a.text("conversationId")));
               return cancel_reply_json(r);
             });

  // ---- staging, intake, egress, quota ----
  sync_text("pet_stage_file", {app_param(), pet_state(), conv(), arg("path", ArgKind::text())},
            [](Args& a) { return pet_stage_file(a.app(), st(a), a.text("conversationId"), a.text("path")); });
  sync_text("pet_list_intake_cards", {app_param(), pet_state(), conv()},
            [](Args& a) { return pet_list_intake_cards(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_egress_log", {app_param(), pet_state(), conv()},
            [](Args& a) { return pet_egress_log(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_extend_quota",
            {app_param(), pet_state(), conv(), arg("addCalls", ArgKind::i64()), arg("addChars", ArgKind::i64())},
            [](Args& a) {
              return null_text(pet_extend_quota(a.app(), st(a), a.text("conversationId"), a.i64("addCalls"),
                                                a.i64("addChars")));
            });

  // ---- drafts ----
  sync_text("pet_list_drafts", {app_param(), pet_state(), conv()},
            [](Args& a) { return pet_list_drafts(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_get_draft", {app_param(), pet_state(), conv(), draft_param()},
            [](Args& a) { return pet_get_draft(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  sync_text("pet_apply_patch",
            {app_param(), pet_state(), conv(), draft_param(), arg("expectedRevision", ArgKind::u64()),
             arg("patch", ArgKind::any())},
            [](Args& a) {
              const std::string patch =
                  a.json("patch").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
              return int_text(pet_apply_patch(a.app(), st(a), a.text("conversationId"), a.text("draftId"),
                                              a.u64("expectedRevision"), patch));
            });
  sync_text("pet_apply_proposal", {app_param(), pet_state(), conv(), arg("proposalId", ArgKind::text())},
            [](Args& a) {
              return int_text(pet_apply_proposal(a.app(), st(a), a.text("conversationId"), a.text("proposalId")));
            });
  sync_text("pet_reject_proposal", {app_param(), pet_state(), conv(), arg("proposalId", ArgKind::text())},
            [](Args& a) {
              return null_text(pet_reject_proposal(a.app(), st(a), a.text("conversationId"), a.text("proposalId")));
            });
  sync_text("pet_validate_draft", {app_param(), pet_state(), conv(), draft_param()},
            [](Args& a) { return pet_validate_draft(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  sync_text("pet_verify_item",
            {app_param(), pet_state(), conv(), draft_param(), arg("revision", ArgKind::u64()),
             arg("itemKey", ArgKind::text())},
            [](Args& a) {
              return pet_verify_item(a.app(), st(a), a.text("conversationId"), a.text("draftId"), a.u64("revision"),
                                     a.text("itemKey"));
            });
  sync_text("pet_draft_retry_cohort", {app_param(), pet_state(), conv(), draft_param()}, [](Args& a) {
    return pet_draft_retry_cohort(a.app(), st(a), a.text("conversationId"), a.text("draftId"));
  });
  sync_text("pet_draft_cancel_cohort", {app_param(), pet_state(), conv(), draft_param()}, [](Args& a) {
    return pet_draft_cancel_cohort(a.app(), st(a), a.text("conversationId"), a.text("draftId"));
  });
  sync_text("pet_draft_abandon_cohort", {app_param(), pet_state(), conv(), draft_param()}, [](Args& a) {
    return pet_draft_abandon_cohort(a.app(), st(a), a.text("conversationId"), a.text("draftId"));
  });

  // ---- commit ----
  sync_text("pet_precheck_commit", {app_param(), pet_state(), conv(), draft_param()},
            [](Args& a) { return pet_precheck_commit(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  sync_text("pet_prepare_commit", {app_param(), pet_state(), conv(), draft_param()},
            [](Args& a) { return pet_prepare_commit(a.app(), st(a), a.text("conversationId"), a.text("draftId")); });
  sync_text("pet_request_approval", {app_param(), pet_state(), conv(), arg("planId", ArgKind::text())},
            [](Args& a) { return pet_request_approval(a.app(), st(a), a.text("conversationId"), a.text("planId")); });
  sync_text("pet_approve_commit",
            {app_param(), pet_state(), conv(), arg("attemptId", ArgKind::text()), arg("challenge", ArgKind::text()),
             arg("planHash", ArgKind::text())},
            [](Args& a) {
              return pet_approve_commit(a.app(), st(a), a.text("conversationId"), a.text("attemptId"),
                                        a.text("challenge"), a.text("planHash"));
            });
  sync_text("pet_reconcile_now", {app_param(), pet_state()},
            [](Args& a) { return pet_reconcile_now(a.app(), st(a)); });
  sync_text("pet_receipts", {app_param(), pet_state(), conv()},
            [](Args& a) { return pet_receipts(a.app(), st(a), a.text("conversationId")); });
  sync_text("pet_list_receipts", {app_param(), pet_state(), conv()},
            [](Args& a) { return pet_list_receipts(a.app(), st(a), a.text("conversationId")); });

  // ---- artifacts ----
  sync_text("pet_artifact_preview",
            {app_param(), pet_state(), conv(), arg("artifactId", ArgKind::text()), opt_arg("limit", ArgKind::u32())},
            [](Args& a) {
              std::optional<std::uint32_t> limit;
              if (a.has("limit")) limit = static_cast<std::uint32_t>(a.u64("limit"));
              return pet_artifact_preview(a.app(), st(a), a.text("conversationId"), a.text("artifactId"), limit);
            });
  sync_text("pet_preview_artifact", {app_param(), pet_state(), conv(), arg("path", ArgKind::text())},
            [](Args& a) { return pet_preview_artifact(a.app(), st(a), a.text("conversationId"), a.text("path")); });
  async_text("pet_prepare_artifact_save", {app_param(), pet_state(), conv(), arg("path", ArgKind::text())},
             [](Args& a) {
               return pet_prepare_artifact_save(a.app(), st(a), a.text("conversationId"), a.text("path"),
                                                shell_save_dialog(), agent_now_unix_ms());
             });
  sync_text("pet_save_artifact",
            {app_param(), pet_state(), conv(), arg("path", ArgKind::text()), opt_arg("token", ArgKind::text())},
            [](Args& a) {
              return null_text(pet_save_artifact(a.app(), st(a), a.text("conversationId"), a.text("path"),
                                                 a.opt_text("token"), agent_now_unix_ms()));
            });
}

}  // namespace linvo::app::agent::commands
