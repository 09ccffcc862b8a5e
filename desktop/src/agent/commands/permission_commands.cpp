#include "desktop/src/agent/commands/permission_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/permission/decision.hpp"
#include "desktop/src/agent/records/permission.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"

namespace linvo::app::agent::commands {
namespace {

using Hooks = std::shared_ptr<const PermissionCommandHooks>;

std::string batch_list_json(const std::vector<permission::PermissionBatchEvent>& batches) {
  std::string out = "[";
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (i > 0) out += ',';
    out += permission::batch_event_to_json(batches[i]);
  }
  out += ']';
  return out;
}

base::Result<std::string> list_batches(const Hooks& hooks, shell::Args& a) {
  LINVO_ASSIGN_OR_RETURN(auto db_path, hooks->acquire(a.app()));
  LINVO_ASSIGN_OR_RETURN(auto store, runtime_store_open(db_path));
  LINVO_ASSIGN_OR_RETURN(auto batches, permission::batches_for_conversation(store, a.text("conversationId")));
  return batch_list_json(batches);
}

base::Result<std::string> decide_batch(const Hooks& hooks, const shell::Args& a) {
  shell::App& app = a.app();
  // 1 to 3: the gate, the ledger, a running runtime (the owner epoch is checked in the decision).
  LINVO_ASSIGN_OR_RETURN(auto db_path, hooks->acquire(app));
  LINVO_ASSIGN_OR_RETURN(auto store, runtime_store_open(db_path));
  LINVO_TRY(hooks->ensure_started(app));
  const std::string& conversation_id = a.text("conversationId");
  const std::string& batch_id = a.text("batchId");
  // 4.
  LINVO_ASSIGN_OR_RETURN(auto batch, permission::batch_decide(
                                         store, conversation_id, batch_id, a.i64("expectedRevision"),
                                         a.i64("expectedOwnerEpoch"),
                                         a.record<std::vector<records::PermissionBatchDecisionInput>>("decisions")));
  std::string reply = permission::batch_event_to_json(batch);
  // 5. A failed announcement stops here: the decision stays recorded and queued, and the next
  // listing shows it.
  LINVO_TRY(permission::emit_permission_batch_event(app, std::move(batch)));
  // 6. The resume runs on its own; an error here still leaves it queued in the outbox.
  LINVO_TRY(hooks->spawn_resume(app, store, conversation_id, batch_id));
  // 7.
  return reply;
}

}  // namespace

void register_permission_commands(shell::CommandTable& table, PermissionCommandHooks hooks) {
  auto shared = std::make_shared<const PermissionCommandHooks>(std::move(hooks));
  (void)table.add(shell::CommandDefinition::sync_text_command(
      "pet_list_permission_batches", {shell::app_param(), shell::arg("conversationId", shell::ArgKind::text())},
      [shared](shell::Args& a) { return list_batches(shared, a); }));
  (void)table.add(shell::CommandDefinition::async_command(
      "pet_decide_permission_batch",
      {shell::app_param(), shell::arg("conversationId", shell::ArgKind::text()), shell::arg("batchId", shell::ArgKind::text()),
       shell::arg("expectedRevision", shell::ArgKind::i64()), shell::arg("expectedOwnerEpoch", shell::ArgKind::i64()),
       shell::arg("decisions", shell::record_arg(&records::permission_batch_decisions_from_value))},
      [shared](shell::Args a, shell::Reply reply) {
        // Database work and the runtime start block: they run on the blocking pool.
        shell::App& app = a.app();
        app.runtime().spawn_blocking([shared, a = std::move(a), reply = std::move(reply)]() mutable {
          auto r = decide_batch(shared, a);
          if (!r) return reply(std::move(r).take_error());
          // An async reply is a value: the batch's text read back (the members as the reply
          // writer orders them).
          reply(shell::Json::parse(*r));
        });
      }));
}

}  // namespace linvo::app::agent::commands
