/*
 * Compacts one thread by reading its latest checkpoint, passing the messages and any earlier
 * summary to the compactor, and putting an edited copy back under a new id. The checkpoint that
 * was read is not modified, and its id goes into the put as the parent. Early returns all come
 * before the put, so they leave the stored thread as it was.
 */
#include "sidecar/kestrum/runtime/compaction.hpp"

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::Error;
using linvo::base::Result;

boost::asio::awaitable<Result<ThreadCompactionResult>> compact_thread_context(graph::Checkpointer& checkpointer,
                                                                             const std::string& thread_id,
                                                                             const StateCompactor& compactor,
                                                                             std::optional<std::string> user_id,
                                                                             std::optional<std::string> agent_name) {
  if (!compactor)
    co_return Error::with_code("CONTEXT_COMPACTION_DISABLED", "ContextCompactionDisabled:Context compaction is disabled.");
  LINVO_CO_ASSIGN_OR_RETURN(const auto latest, checkpointer.get_tuple(graph::checkpoint_config(thread_id)));
  if (!latest) co_return Error("LookupError", "Thread " + thread_id + " checkpoint not found");
  const graph::CheckpointTuple& tuple = *latest;
  ThreadCompactionResult out;
  out.thread_id = thread_id;
  Json checkpoint = tuple.checkpoint;
  Json metadata = tuple.metadata.is_object() ? tuple.metadata : Json::object();
  Json values = checkpoint.value("channel_values", Json::object());
  const Json messages = values.value("messages", Json());
  // Too little to compact is a normal result with compacted left false and a reason set, not an
  // error. Callers have to look at both.
  if (!messages.is_array() || messages.empty()) {
    out.reason = "not_enough_messages";
    co_return out;
  }
  Json state = {{"messages", messages}};
  // The earlier summary is passed on so that the compactor can take it into account; a null one is
  // left out, as if the channel were missing.
  if (values.contains("summary_text") && !values["summary_text"].is_null()) state["summary_text"] = values["summary_text"];
  Json context = {{"thread_id", thread_id}, {"user_id", user_id ? Json(*user_id) : Json()}};
  if (agent_name) context["agent_name"] = *agent_name;
  LINVO_CO_ASSIGN_OR_RETURN(const auto compacted, co_await compactor(std::move(state), std::move(context)));
  // The compactor may decline without an error. An empty optional gets the same reason as an empty
  // message list.
  if (!compacted) {
    out.reason = "not_enough_messages";
    co_return out;
  }
  const StateCompaction& c = *compacted;
  values["messages"] = c.preserved_messages;
  values["summary_text"] = c.summary_text;
  checkpoint["channel_values"] = values;
  Json versions = checkpoint.value("channel_versions", Json::object());
  if (!versions.is_object()) versions = Json::object();
  Json new_versions = Json::object();
  // Only the two rewritten channels get new versions. With versions for "messages" and some
  // channel "x", the checkpoint keeps the entry of "x" unchanged, while new_versions, handed to
  // put, holds just "messages" and "summary_text". A channel without a version passes null to
  // get_next_version.
  for (const char* ch : {"messages", "summary_text"}) {
    const Json next = checkpointer.get_next_version(versions.value(ch, Json()));
    versions[ch] = next;
    new_versions[ch] = next;
  }
  checkpoint["channel_versions"] = versions;
  checkpoint["id"] = graph::uuid6();
  checkpoint["ts"] = now_iso();
  const Json step = metadata.value("step", Json());
  metadata["source"] = "update";
  metadata["updated_at"] = now_iso();
  // A step of 7 becomes 8; a missing or non-integer step starts at 1.
  metadata["step"] = step.is_number_integer() ? step.get<long long>() + 1 : 1;
  // Records counts, a digest and a length, so the metadata describes the change without repeating
  // the message or summary text.
  metadata["writes"] = {{"manual_compaction",
                         {{"messages", {{"removed", c.removed_count}, {"preserved", c.preserved_messages.size()}}},
                          {"summary_text",
                           {{"sha256", linvo::base::sha256_hex(c.summary_text)},
                            {"chars", linvo::base::utf8_count(c.summary_text)}}}}}};
  const Json read_conf = tuple.config.value("configurable", Json::object());
  // A missing or non-string namespace becomes the empty one, and a missing id means no parent.
  const std::string ns = read_conf.value("checkpoint_ns", Json()).is_string() ? read_conf["checkpoint_ns"].get<std::string>() : "";
  const std::optional<std::string> parent =
      read_conf.value("checkpoint_id", Json()).is_string() ? std::optional<std::string>(read_conf["checkpoint_id"].get<std::string>())
                                                           : std::nullopt;
  LINVO_CO_ASSIGN_OR_RETURN(const auto put,
                            checkpointer.put(graph::checkpoint_config(thread_id, ns, parent), checkpoint, metadata, new_versions));
  out.checkpoint_id = checkpoint["id"].get<std::string>();
  // The id that the checkpointer reports wins over the one generated here; without a string id in
  // its answer, the generated one stands.
  if (put.is_object())
    if (auto id = put.value("configurable", Json::object()).value("checkpoint_id", Json()); id.is_string()) out.checkpoint_id = id;
  out.compacted = true;
  out.removed_message_count = c.removed_count;
  out.preserved_message_count = static_cast<long long>(c.preserved_messages.size());
  out.summary_updated = true;
  out.total_tokens = c.total_tokens;
  co_return out;
}

}  // namespace kestrum::runtime
