#pragma once
// Putting provider fields back on the assistant entries of a request body. Some providers need
// what they returned on an earlier assistant turn (DeepSeek-style `reasoning_content`, the
// `thought_signature` of a Gemini tool call) on that same turn in every later request; the stored
// conversation keeps those fields among a message's `additional_kwargs`, and the body builder
// leaves them out. The pairing finds, for each serialised assistant entry, its conversation message.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrum::models {

using Json = nlohmann::json;

// Copies fields of `message` (a conversation message in dump form) onto `entry` (a serialised
// body message).
using PayloadRestorer = std::function<void(Json& entry, const Json& message)>;

// Pairs the assistant entries of `serialized` with the assistant messages of `conversation`:
// positionally when both lists have the same length; otherwise by the signature (content text and
// tool-call ids) when exactly one message not yet taken matches, else the first message not yet
// taken at or after the entry's own ordinal. Changes `serialized` in place; `conversation` lends
// the messages where they stand.
void restore_assistant_payloads(Json& serialized, const std::vector<const Json*>& conversation,
                                const PayloadRestorer& restorer);

// Sets entry[field] to message.additional_kwargs[field] unless that is missing or null (an empty
// text counts).
void restore_additional_kwargs_field(Json& entry, const Json& message, const std::string& field);
void restore_reasoning_content(Json& entry, const Json& message);
// Copies each raw tool call's `thought_signature` (or `thoughtSignature`) onto the serialised call
// of the same id, else the one at the same position.
void restore_thought_signatures(Json& entry, const Json& message);

}  // namespace kestrum::models
