/*
 * Translates between JSON and the run types: it reads a run request's members into a
 * RunCreateRequest and writes a RunRecord out as the response object. Reading does not stop at a
 * bad member; problems are added to the reader's issues under the member's path, so one pass can
 * report several. Nothing is returned to signal failure, so a caller has to look at those issues
 * before using the request.
 */
#include "sidecar/gateway/services/run_models.hpp"

namespace kestrum::gateway::services {

using linvo::base::FieldPath;
using linvo::base::ObjectReader;
using linvo::base::VJson;

namespace {

// Converts between the two JSON types by writing the value as text and parsing it again.
Json plain(const VJson& v) { return Json::parse(v.dump()); }

// Takes the path by value, so the caller's path is not extended.
FieldPath at(FieldPath p, std::size_t i) {
  p.emplace_back(i);
  return p;
}

// A member that must be a mapping or null.
void object_or_null(ObjectReader& r, const char* key, Json& out) {
  // An absent, null or wrong member leaves out as it was, which keeps the default the caller put
  // there.
  const VJson* v = r.get(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) {
    r.issues().add(r.at(key), "Input should be a valid dictionary", "dict_type");
    return;
  }
  out = plain(*v);
}

// A list of texts, or (when `star` is set) the one text "*"; null leaves it null.
void names(ObjectReader& r, const char* key, Json& out, bool any_text) {
  const VJson* v = r.get(key);
  if (!v || v->is_null()) return;
  if (v->is_string()) {
    if (any_text || v->get<std::string>() == "*") {
      out = v->get<std::string>();
    } else {
      r.issues().add(r.at(key), "Input should be '*'", "literal_error");
    }
    return;
  }
  if (!v->is_array()) {
    r.issues().add(r.at(key), "Input should be a valid list", "list_type");
    return;
  }
  Json list = Json::array();
  // A bad element does not end the loop, so ["a", 1, "b", 2] reports positions 1 and 3. The list
  // is stored only if all elements are texts, never in part.
  bool ok = true;
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_string()) {
      r.issues().add(at(r.at(key), i), "Input should be a valid string", "string_type");
      ok = false;
      continue;
    }
    list.push_back((*v)[i].get<std::string>());
  }
  if (ok) out = std::move(list);
}

}  // namespace

void read_run_create_request(ObjectReader& r, RunCreateRequest& out) {
  r.string("assistant_id", out.assistant_id);
  object_or_null(r, "input", out.input);
  object_or_null(r, "command", out.command);
  object_or_null(r, "metadata", out.metadata);
  object_or_null(r, "config", out.config);
  object_or_null(r, "context", out.context);
  r.string("webhook", out.webhook);
  r.string("checkpoint_id", out.checkpoint_id);
  object_or_null(r, "checkpoint", out.checkpoint);
  names(r, "interrupt_before", out.interrupt_before, false);
  names(r, "interrupt_after", out.interrupt_after, false);
  // Unlike the two interrupt lists, this one accepts any single text, not just "*".
  names(r, "stream_mode", out.stream_mode, true);
  r.boolean("stream_subgraphs", out.stream_subgraphs);
  r.boolean("stream_resumable", out.stream_resumable);
  r.choice("on_disconnect", out.on_disconnect, {"cancel", "continue"});
  r.choice("on_completion", out.on_completion, {"delete", "keep"});
  r.choice("multitask_strategy", out.multitask_strategy, {"reject", "rollback", "interrupt", "enqueue"});
  r.number("after_seconds", out.after_seconds);
  r.choice("if_not_exists", out.if_not_exists, {"reject", "create"});
  r.string_list("feedback_keys", out.feedback_keys);
}

// Fills gaps so that clients see a steady shape: missing optional texts become null, metadata or
// kwargs that are not mappings become {}, and an empty strategy is shown as "reject".
Json record_to_response(const runtime::RunRecord& rec) {
  Json out = Json::object();
  out["run_id"] = rec.run_id;
  out["thread_id"] = rec.thread_id;
  out["assistant_id"] = rec.assistant_id ? Json(*rec.assistant_id) : Json(nullptr);
  out["status"] = runtime::to_text(rec.status);
  out["metadata"] = rec.metadata.is_object() ? rec.metadata : Json::object();
  out["kwargs"] = rec.kwargs.is_object() ? rec.kwargs : Json::object();
  out["multitask_strategy"] = rec.multitask_strategy.empty() ? "reject" : rec.multitask_strategy;
  out["created_at"] = rec.created_at;
  out["updated_at"] = rec.updated_at;
  out["total_input_tokens"] = rec.total_input_tokens;
  out["total_output_tokens"] = rec.total_output_tokens;
  out["total_tokens"] = rec.total_tokens;
  out["llm_call_count"] = rec.llm_call_count;
  out["lead_agent_tokens"] = rec.lead_agent_tokens;
  out["subagent_tokens"] = rec.subagent_tokens;
  out["middleware_tokens"] = rec.middleware_tokens;
  out["message_count"] = rec.message_count;
  out["stop_reason"] = rec.stop_reason ? Json(*rec.stop_reason) : Json(nullptr);
  return out;
}

}  // namespace kestrum::gateway::services
