#pragma once
// State channels of our agent-graph runtime. A state is a JSON object of channels; a schema names
// each channel and, where several writers may meet in one step, its reducer. Updates are folded
// into the state key by key: a channel with a reducer takes every write through it, in order; a
// channel without one takes the last write, and more than one write to it in one step is refused
// (two writers of one step would otherwise race for the value).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::graph {

using Json = nlohmann::json;

// current: null when the channel was never written. Returns the new value or an error text.
using Reducer = std::function<linvo::base::Result<Json>(const Json& current, const Json& written)>;

// The reserved id of a removal marker that clears the whole message list.
inline constexpr const char* REMOVE_ALL_MESSAGES = "__remove_all__";

// A removal marker in dump form: {"type": "remove", "id", "content": ""}.
Json remove_message(const std::string& id);

// The message list rule: a message with a known id replaces it in place, a removal marker deletes
// the message it names (an unknown id is an error), a leading remove-all marker clears the list
// first, anything else is appended. Messages without an id get a fresh one.
linvo::base::Result<Json> add_messages(const Json& current, const Json& written);

// The road of a reducer that spares the copy of the channel's value: the write is folded into the
// value where it stands. Only a write that cannot fail takes it (`accepts`), since a failed step
// leaves the state as it was; `fold` then leaves the value the reducer would have returned.
struct InPlaceReducer {
  std::function<bool(const Json& written)> accepts;
  std::function<void(Json& value, const Json& written)> fold;
  // Optional: how many leading items of `value` (a list) the fold of `written` leaves written in
  // the same bytes, asked before the fold; a caller that keeps the items' texts writes only the
  // rest anew.
  std::function<std::size_t(const Json& value, const Json& written)> kept_items;
};

// Whether two values are written in the same bytes: the same kinds and, for floats, the same bits
// (1 and 1.0, 0.0 and -0.0, are not the same here).
bool same_json_text(const Json& a, const Json& b);

// The message list rule on that road: a null write, or one whose entries are all mappings and none
// a removal marker, is folded in place.
const InPlaceReducer& add_messages_in_place();

// The kept text of one channel's value: of each item where the value is a list, else of the
// whole value. A state's text is assembled from these, so that a step writes only what it changed.
struct KeptValueText {
  bool listed = false;  // items (a list) or text (any other value)
  std::optional<std::string> text;
  std::vector<std::string> items;
};

// Appends the text of `value` to `out`: from `kept` as far as it still holds the value's text
// (the whole, or the leading items of a list), the rest written by `write` and kept. List items
// are joined by `item_separator`. The caller drops from `kept` whatever is no longer the value's.
void append_kept_value_text(const Json& value, KeptValueText& kept, std::string& out,
                            std::string (*write)(const Json&), const char* item_separator);

struct StateSchema {
  std::vector<std::string> channels;    // declaration order
  std::map<std::string, Reducer> reducers;  // channels without an entry: last write wins
  // Channels whose reducer also has the in-place road (each also has an entry in `reducers`).
  std::map<std::string, InPlaceReducer> in_place;

  bool has(const std::string& channel) const;
};

// One step's writes, in order; each is (channel, value).
using Writes = std::vector<std::pair<std::string, Json>>;

// The writes an update mapping makes: its keys that name channels (others are ignored, such as
// "jump_to", which the loop reads itself).
Writes writes_of(const StateSchema& schema, const Json& update);

// What a step left of the lists it wrote: for each channel written on the in-place road only, the
// leading items of its list that are as they were (0 where its reducer does not tell). A written
// channel without an entry may have changed whole.
using KeptItems = std::map<std::string, std::size_t>;

// Applies one step's writes to `state`. Fails with "INVALID_UPDATE:..." when a channel without a
// reducer is written twice, or with a reducer's error; `state` is unchanged on failure. `kept`,
// when given, receives what the step left of the lists it wrote.
linvo::base::Result<void> apply_writes(const StateSchema& schema, Json& state, const Writes& writes,
                                       KeptItems* kept = nullptr);

// apply_writes of writes_of(schema, update), reading the values where they stand in the update.
// Returns the channels written, in schema order.
linvo::base::Result<std::vector<std::string>> apply_update(const StateSchema& schema, Json& state, const Json& update,
                                                           KeptItems* kept = nullptr);

}  // namespace kestrum::graph
