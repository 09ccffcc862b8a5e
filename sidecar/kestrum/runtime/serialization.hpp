#pragma once
// Conversion of graph state, message chunks and interrupts to the JSON that stream events and
// state answers carry. Values in our graph runtime are already JSON, so the conversions only
// drop internal channels, strip hidden image payloads and shape message-mode items. Pure: the
// input is never changed.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/graph/state.hpp"

namespace kestrum::runtime {

using Json = nlohmann::json;

Json serialize_lc_object(const Json& value);
// Drops channels whose names begin with "__pregel_"; "__interrupt__" stays.
Json serialize_channel_values(const Json& channel_values);
// Removes "data:" image blocks from hidden messages (hide_from_ui true) with list content.
Json strip_data_url_image_blocks(const Json& messages);
Json serialize_channel_values_for_api(const Json& channel_values);
// A [chunk, metadata] pair keeps its chunk; metadata that is not an object becomes {}.
Json serialize_messages_tuple(const Json& item);
Json serialize(const Json& chunk, const std::string& mode = "");

// The wire text (stream_data_text) of a run's successive "values" events, from the states the
// graph lends its sink. A step that changed nothing streams the state it streamed before; its
// event shares that text instead of writing the state again (and a retained stream keeps one
// copy of it). A state counts as the same only when it would be written in the same bytes: 1 and
// 1.0, 0.0 and -0.0, are not the same here.
//
// `generation`, when not 0, is the graph's mark of the state (see graph::RunScope's
// values_generation): a state of the generation the text was last written for is that state
// unchanged, and shares its text without a comparison. A marked state's text is assembled from
// the kept texts of its channels and of a list channel's items; where `previous` is the
// generation of the state written last, `changed` tells what was written since (see
// graph::RunScope::values_changed), and only that is written anew. A marked state written in the
// bytes of the text before shares it.
class ValuesText {
 public:
  std::shared_ptr<const std::string> text_of(const Json& chunk, std::uint64_t generation = 0,
                                             std::uint64_t previous = 0,
                                             const std::map<std::string, std::size_t>* changed = nullptr);

 private:
  std::shared_ptr<const std::string> assembled(const Json& state, bool follows,
                                               const std::map<std::string, std::size_t>* changed);

  Json last_;  // the serialized state of text_, where last_kept_
  bool last_kept_ = false;
  std::shared_ptr<const std::string> text_;
  std::uint64_t generation_ = 0;  // of the state text_ was last given for; 0: unknown
  std::map<std::string, graph::KeptValueText> pieces_;  // of the state text_ was assembled for, if it was
};

}  // namespace kestrum::runtime
