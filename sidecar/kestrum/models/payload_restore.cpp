#include "sidecar/kestrum/models/payload_restore.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace kestrum::models {

namespace {

bool is_assistant_message(const Json& m) {
  if (!m.is_object()) return false;
  const Json type = m.value("type", Json());
  return type == "ai" || type == "AIMessageChunk";
}

bool is_assistant_entry(const Json& e) { return e.is_object() && e.value("role", Json()) == "assistant"; }

std::string stable_text(const Json& v) {
  // nlohmann keeps object keys sorted and writes UTF-8 as it is.
  return linvo::base::dump_replacing_invalid(v);
}

std::vector<std::string> ids_of(const Json& calls) {
  std::vector<std::string> ids;
  if (!calls.is_array()) return ids;
  for (const auto& c : calls)
    if (c.is_object() && c.contains("id") && c["id"].is_string() && !c["id"].get<std::string>().empty())
      ids.push_back(c["id"].get<std::string>());
  return ids;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "|" : "") + ids[i];
  return out;
}

using Signature = std::optional<std::pair<std::string, std::string>>;

Signature signature(const Json& content, const std::vector<std::string>& ids) {
  const bool no_content = content.is_null() || (content.is_string() && content.get<std::string>().empty());
  if (no_content && ids.empty()) return std::nullopt;
  return std::make_pair(stable_text(content), joined(ids));
}

Signature entry_signature(const Json& e) {
  return signature(e.contains("content") ? e["content"] : Json(), ids_of(e.value("tool_calls", Json())));
}

Signature message_signature(const Json& m) {
  std::vector<std::string> ids = ids_of(m.value("tool_calls", Json()));
  if (ids.empty() && m.contains("additional_kwargs") && m["additional_kwargs"].is_object())
    ids = ids_of(m["additional_kwargs"].value("tool_calls", Json()));
  return signature(m.contains("content") ? m["content"] : Json(), ids);
}

}  // namespace

void restore_assistant_payloads(Json& serialized, const std::vector<const Json*>& conversation,
                                const PayloadRestorer& restorer) {
  if (!serialized.is_array()) return;
  if (serialized.size() == conversation.size()) {
    for (std::size_t i = 0; i < serialized.size(); ++i)
      if (is_assistant_entry(serialized[i]) && is_assistant_message(*conversation[i])) restorer(serialized[i], *conversation[i]);
    return;
  }
  std::vector<const Json*> messages;
  for (const Json* m : conversation)
    if (is_assistant_message(*m)) messages.push_back(m);
  std::vector<Signature> signatures;
  for (const Json* m : messages) signatures.push_back(message_signature(*m));
  std::set<std::size_t> taken;
  std::size_t k = 0;
  for (auto& entry : serialized) {
    if (!is_assistant_entry(entry)) continue;
    std::optional<std::size_t> pick;
    if (const Signature sig = entry_signature(entry)) {
      std::vector<std::size_t> matches;
      for (std::size_t i = 0; i < messages.size(); ++i)
        if (!taken.count(i) && signatures[i] == sig) matches.push_back(i);
      if (matches.size() == 1) pick = matches.front();
    }
    if (!pick)
      for (std::size_t i = k; i < messages.size(); ++i)
        if (!taken.count(i)) {
          pick = i;
          break;
        }
    if (pick) {
      taken.insert(*pick);
      restorer(entry, *messages[*pick]);
    }
    ++k;
  }
}

void restore_additional_kwargs_field(Json& entry, const Json& message, const std::string& field) {
  if (!message.is_object() || !message.contains("additional_kwargs") || !message["additional_kwargs"].is_object()) return;
  const Json& extra = message["additional_kwargs"];
  auto it = extra.find(field);
  if (it == extra.end() || it->is_null()) return;
  entry[field] = *it;
}

void restore_reasoning_content(Json& entry, const Json& message) {
  restore_additional_kwargs_field(entry, message, "reasoning_content");
}

void restore_thought_signatures(Json& entry, const Json& message) {
  if (!message.is_object() || !message.contains("additional_kwargs") || !message["additional_kwargs"].is_object()) return;
  const Json raw = message["additional_kwargs"].value("tool_calls", Json());
  if (!raw.is_array() || raw.empty() || !entry.contains("tool_calls") || !entry["tool_calls"].is_array() ||
      entry["tool_calls"].empty())
    return;
  Json& calls = entry["tool_calls"];
  auto id_of = [](const Json& c) -> std::string {
    return c.is_object() && c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : std::string();
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = id_of(calls[i]);
    const Json* match = nullptr;
    for (const auto& r : raw)
      if (!id_of(r).empty() && id_of(r) == id) {
        match = &r;
        break;
      }
    if (!match && i < raw.size()) match = &raw[i];
    if (!match || !match->is_object()) continue;
    Json sig = match->value("thought_signature", Json());
    if (!sig.is_string() || sig.get<std::string>().empty()) sig = match->value("thoughtSignature", Json());
    if (sig.is_string() && !sig.get<std::string>().empty() && calls[i].is_object()) calls[i]["thought_signature"] = sig;
  }
}

}  // namespace kestrum::models
