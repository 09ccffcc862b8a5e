#include "sidecar/kestrum/graph/state.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "base/random.hpp"
#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::graph {

using linvo::base::Error;
using linvo::base::Result;

Json remove_message(const std::string& id) {
  return Json{{"type", "remove"}, {"id", id}, {"content", ""}};
}

namespace {

bool is_removal(const Json& m) { return m.is_object() && m.value("type", "") == "remove"; }

// The message's non-empty text id where it stands (message_id without the copy); null for none.
const std::string* id_in(const Json& m) {
  if (!m.is_object()) return nullptr;
  auto it = m.find("id");
  if (it == m.end() || !it->is_string()) return nullptr;
  const std::string& id = it->get_ref<const std::string&>();
  return id.empty() ? nullptr : &id;
}

// Whether the message carries this id (or, for a null id, none).
bool has_id(const Json& m, const std::string* id) {
  const std::string* own = id_in(m);
  return own && id ? *own == *id : own == id;
}

// The message list rule applied to `out` (a list). On failure `out` may hold part of the write.
Result<void> fold_messages(Json& out, const Json& written) {
  if (written.is_null()) return linvo::base::ok_result();
  const bool listed = written.is_array();
  const std::size_t count = listed ? written.size() : 1;
  auto given = [&](std::size_t i) -> const Json& { return listed ? written[i] : written; };
  std::size_t start = 0;
  if (count > 0 && is_removal(given(0))) {
    const std::string* id = id_in(given(0));
    if (id && *id == REMOVE_ALL_MESSAGES) {
      out = Json::array();
      start = 1;
    }
  }
  // A write of several messages and no removal finds each id in an index of the list's ids (each
  // id's first place) instead of walking the list once per message: a hook may write back the
  // whole list.
  bool indexed = count - start > 1;
  for (std::size_t i = start; indexed && i < count; ++i) indexed = !is_removal(given(i));
  std::unordered_map<std::string, std::size_t> places;
  if (indexed)
    for (std::size_t k = 0; k < out.size(); ++k)
      if (const std::string* id = id_in(out[k])) places.emplace(*id, k);
  for (std::size_t i = start; i < count; ++i) {
    const Json& entry = given(i);
    if (!entry.is_object()) return Error("INVALID_UPDATE", "a message update holds a value that is no message");
    if (is_removal(entry)) {
      const std::string* id = id_in(entry);
      if (id && *id == REMOVE_ALL_MESSAGES) {
        out = Json::array();
        continue;
      }
      auto it = std::find_if(out.begin(), out.end(), [&](const Json& x) { return has_id(x, id); });
      if (!id || it == out.end())
        return Error("INVALID_UPDATE", "Attempting to delete a message with an ID that doesn't exist ('" +
                                           (id ? *id : std::string()) + "')");
      out.erase(it);
      continue;
    }
    Json m = entry;
    if (!id_in(m)) m["id"] = linvo::base::random_hex(16);
    const std::string* id = id_in(m);
    if (indexed) {
      if (auto at = places.find(*id); at != places.end()) {
        out[at->second] = std::move(m);
      } else {
        places.emplace(*id, out.size());
        out.push_back(std::move(m));
      }
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const Json& x) { return has_id(x, id); });
    if (it != out.end()) *it = std::move(m);
    else out.push_back(std::move(m));
  }
  return linvo::base::ok_result();
}

}  // namespace

Result<Json> add_messages(const Json& current, const Json& written) {
  Json out = current.is_array() ? current : Json::array();
  LINVO_TRY(fold_messages(out, written));
  return out;
}

bool same_json_text(const Json& a, const Json& b) {
  using T = Json::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      // From the back: a step that changes a list (the messages) most often changes its newest
      // items, and a state that differs is told apart without a walk through the whole history.
      for (std::size_t i = a.size(); i-- > 0;)
        if (!same_json_text(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same_json_text(x.value(), y.value())) return false;
      return true;
    }
    default: return a == b;
  }
}

namespace {

// The leading messages of `list` a fold of `written` (a write the in-place road takes: mappings,
// no removal marker) leaves in the same bytes: a message is changed only where a written one
// carries its id (the first place of that id) and is not written the same. Messages without an
// id are appended, as are those whose id is new.
std::size_t messages_kept(const Json& list, const Json& written) {
  if (!list.is_array()) return 0;
  std::size_t kept = list.size();
  if (written.is_null()) return kept;
  const bool listed = written.is_array();
  const std::size_t count = listed ? written.size() : 1;
  auto given = [&](std::size_t i) -> const Json& { return listed ? written[i] : written; };
  std::unordered_map<std::string, std::size_t> places;
  if (count > 1)
    for (std::size_t k = list.size(); k-- > 0;)
      if (const std::string* id = id_in(list[k])) places[*id] = k;  // from the back: the first place wins
  for (std::size_t i = 0; i < count; ++i) {
    const std::string* id = id_in(given(i));
    if (!id) continue;
    std::size_t at = list.size();
    if (count > 1) {
      if (auto p = places.find(*id); p != places.end()) at = p->second;
    } else {
      auto it = std::find_if(list.begin(), list.end(), [&](const Json& x) { return has_id(x, id); });
      at = static_cast<std::size_t>(it - list.begin());
    }
    if (at < kept && !same_json_text(given(i), list[at])) kept = at;
  }
  return kept;
}

}  // namespace

// Without a removal marker nothing can be missing, and with objects only nothing can be refused:
// such a write cannot fail.
const InPlaceReducer& add_messages_in_place() {
  static const InPlaceReducer reducer{
      [](const Json& written) {
        auto takes = [](const Json& m) { return m.is_object() && !is_removal(m); };
        if (written.is_null()) return true;
        if (!written.is_array()) return takes(written);
        return std::all_of(written.begin(), written.end(), takes);
      },
      [](Json& value, const Json& written) {
        if (!value.is_array()) value = Json::array();
        (void)fold_messages(value, written);
      },
      messages_kept};
  return reducer;
}

bool StateSchema::has(const std::string& channel) const {
  return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

Writes writes_of(const StateSchema& schema, const Json& update) {
  Writes w;
  if (!update.is_object()) return w;
  for (const auto& c : schema.channels)
    if (auto it = update.find(c); it != update.end()) w.emplace_back(c, *it);
  return w;
}

// The new channel values are gathered beside the state and moved into it once every write has
// been taken, so a failed step leaves the state as it was without a copy of the whole state. The
// writes of a channel that all take the in-place road (they cannot fail) are folded into the state
// after the others have been taken; the order of writes matters within a channel only.
namespace {

// One write as the step holds it: a channel and the value written, both where they stand.
using WriteView = std::pair<const std::string*, const Json*>;

Result<void> apply_write_views(const StateSchema& schema, Json& state, const std::vector<WriteView>& writes,
                               KeptItems* kept) {
  static const Json never_written;
  std::set<std::string> copied;  // channels with the in-place road and a write that cannot take it
  for (const auto& [channel, value] : writes)
    if (auto ip = schema.in_place.find(*channel); ip != schema.in_place.end() && !ip->second.accepts(*value))
      copied.insert(*channel);
  auto in_place = [&](const std::string& channel) -> const InPlaceReducer* {
    auto ip = schema.in_place.find(channel);
    if (ip == schema.in_place.end() || copied.count(channel) || !schema.reducers.count(channel)) return nullptr;
    return &ip->second;
  };
  std::vector<std::pair<const InPlaceReducer*, const WriteView*>> folds;  // in write order
  std::vector<std::pair<std::string, Json>> staged;  // channel -> its new value, in first-write order
  std::set<std::string> plain_written;
  for (const auto& write : writes) {
    // Named, not a structured binding: a lambda may capture only a variable (clang 14 refuses
    // a binding, as C++17 did).
    const std::string& channel = *write.first;
    const Json& value = *write.second;
    if (const InPlaceReducer* ip = in_place(channel)) {
      folds.emplace_back(ip, &write);
      continue;
    }
    auto at = std::find_if(staged.begin(), staged.end(), [&](const auto& s) { return s.first == channel; });
    auto r = schema.reducers.find(channel);
    if (r == schema.reducers.end()) {
      if (!plain_written.insert(channel).second)
        return Error("INVALID_UPDATE", "At key '" + channel +
                                           "': Can receive only one value per step. Use an Annotated key to handle multiple values.");
      staged.emplace_back(channel, value);  // a plain channel's first and only write
      continue;
    }
    const Json* current = &never_written;
    if (at != staged.end()) {
      current = &at->second;
    } else if (state.is_object()) {
      if (auto it = state.find(channel); it != state.end()) current = &*it;
    }
    auto merged = r->second(*current, value);
    if (!merged.ok()) return Error(merged.error());
    if (at == staged.end()) staged.emplace_back(channel, std::move(*merged));
    else at->second = std::move(*merged);
  }
  if (!state.is_object()) state = Json::object();
  for (const auto& [reducer, write] : folds) {
    Json& value = state[*write->first];
    if (kept) {
      const std::size_t k = reducer->kept_items && value.is_array() ? reducer->kept_items(value, *write->second) : 0;
      auto [at, first] = kept->emplace(*write->first, k);
      if (!first) at->second = std::min(at->second, k);
    }
    reducer->fold(value, *write->second);
  }
  for (auto& [channel, value] : staged) state[channel] = std::move(value);
  return linvo::base::ok_result();
}

}  // namespace

Result<void> apply_writes(const StateSchema& schema, Json& state, const Writes& writes, KeptItems* kept) {
  std::vector<WriteView> views;
  views.reserve(writes.size());
  for (const auto& [channel, value] : writes) views.emplace_back(&channel, &value);
  return apply_write_views(schema, state, views, kept);
}

Result<std::vector<std::string>> apply_update(const StateSchema& schema, Json& state, const Json& update,
                                              KeptItems* kept) {
  std::vector<WriteView> views;
  std::vector<std::string> written;
  if (update.is_object())
    for (const auto& c : schema.channels)
      if (auto it = update.find(c); it != update.end()) {
        views.emplace_back(&c, &*it);
        written.push_back(c);
      }
  LINVO_TRY(apply_write_views(schema, state, views, kept));
  return written;
}

void append_kept_value_text(const Json& value, KeptValueText& kept, std::string& out,
                            std::string (*write)(const Json&), const char* item_separator) {
  if (!value.is_array()) {
    if (kept.listed) kept = KeptValueText{};
    if (!kept.text) kept.text = write(value);
    out += *kept.text;
    return;
  }
  if (!kept.listed || kept.items.size() > value.size()) kept = KeptValueText{true, std::nullopt, {}};
  for (std::size_t i = kept.items.size(); i < value.size(); ++i) kept.items.push_back(write(value[i]));
  out += '[';
  for (std::size_t i = 0; i < kept.items.size(); ++i) {
    if (i) out += item_separator;
    out += kept.items[i];
  }
  out += ']';
}

}  // namespace kestrum::graph
