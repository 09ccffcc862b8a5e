/*
 * Folds deltas and snapshots of a reply into one list of segments. A delta goes to the current
 * message; a snapshot is first matched to a message id, may rename the message streamed so far,
 * and then adds only the text not yet known. Each entry's full_text spans all its segments and is
 * the basis of that comparison, so every path that adds text must update it too. Closing an entry
 * is what makes later text start a new segment.
 */
#include "desktop/src/agent/timeline/assistant_text.hpp"

#include <algorithm>

namespace linvo::app::agent::timeline {
namespace {

// An empty text is related to everything, so callers rule out empty texts first.
bool prefix_related(std::string_view a, std::string_view b) { return a.starts_with(b) || b.starts_with(a); }

AssistantMessageEntry* entry_of(AssistantTextAccumulator& acc, const std::string& id) {
  const auto it = acc.entries.find(id);
  return it == acc.entries.end() ? nullptr : &it->second;
}

// The id under which a snapshot's text belongs (placeholder ids are matched by their text).
std::string resolve_message_id(AssistantTextAccumulator& acc, std::string_view id, std::string_view content) {
  if (id.size() <= 2 || !id.starts_with("ai:")) return std::string(id);
  // The current message is tried before the older ones, so when two replies both begin with "OK",
  // the snapshot goes to the one now being written.
  if (acc.current && !content.empty()) {
    if (const auto* e = entry_of(acc, *acc.current); e && !e->full_text.empty() && prefix_related(e->full_text, content))
      return *acc.current;
  }
  if (!content.empty()) {
    for (const auto& known : acc.message_order) {
      const auto* e = entry_of(acc, known);
      if (e && !e->full_text.empty() && prefix_related(e->full_text, content)) return known;
    }
  }
  // No known text matches, so the message gets a new id from the number of messages so far: "ai#2"
  // when two are known.
  return "ai#" + std::to_string(acc.message_order.size());
}

// A streamed or placeholder message that turns out to be message `m` takes its id.
void adopt_real_id(AssistantTextAccumulator& acc, const std::string& m, std::string_view content) {
  if (acc.entries.count(m) || !acc.current || *acc.current == m) return;
  // A copy, because acc.current is overwritten below while the old id is still needed for the
  // replacement in message_order.
  const std::string cur = *acc.current;
  if (!(cur.starts_with("stream") || cur.starts_with("ai#") || cur.starts_with("ai:"))) return;
  auto it = acc.entries.find(cur);
  if (it == acc.entries.end() || it->second.closed || content.empty() || it->second.full_text.empty() ||
      !prefix_related(it->second.full_text, content))
    return;
  // Renames the entry with everything that refers to it, keeping its place in message_order. For
  // example, deltas built "Hel" under "stream" and a snapshot "Hello" arrives as "m1": the entry
  // becomes "m1", and the merge then appends just "lo".
  AssistantMessageEntry moved = std::move(it->second);
  acc.entries.erase(it);
  for (std::size_t i : moved.segments) acc.segments[i].message_id = m;
  std::replace(acc.message_order.begin(), acc.message_order.end(), cur, m);
  acc.entries.emplace(m, std::move(moved));
  acc.current = m;
}

void extend_open_or_push(AssistantTextAccumulator& acc, const std::string& m, std::string_view rest,
                         std::int64_t ingest, std::int64_t occurred) {
  if (AssistantSegment* open = assistant_open_segment(acc, m)) {
    open->text.append(rest);
    open->last_ingest = ingest;
  } else {
    assistant_segment_push(acc, m, std::string(rest), ingest, occurred);
  }
}

}  // namespace

// Also reopens the message and makes it current. It does not touch full_text; the callers do that.
void assistant_segment_push(AssistantTextAccumulator& acc, const std::string& message_id, std::string text,
                            std::int64_t ingest, std::int64_t occurred) {
  auto [it, fresh] = acc.entries.try_emplace(message_id);
  if (fresh) acc.message_order.push_back(message_id);
  AssistantMessageEntry& e = it->second;
  acc.segments.push_back(AssistantSegment{message_id, std::move(text), std::nullopt, e.segments.size(), ingest,
                                          occurred, ingest});
  // Entries store indexes, not pointers, since acc.segments may reallocate as it grows.
  e.segments.push_back(acc.segments.size() - 1);
  e.closed = false;
  acc.current = message_id;
}

// The pointer leads into acc.segments and is valid only until the next segment is pushed.
AssistantSegment* assistant_open_segment(AssistantTextAccumulator& acc, const std::string& message_id) {
  AssistantMessageEntry* e = entry_of(acc, message_id);
  if (!e || e->closed || e->segments.empty()) return nullptr;
  return &acc.segments[e->segments.back()];
}

void assistant_delta_append(AssistantTextAccumulator& acc, std::string_view text, std::int64_t ingest,
                            std::int64_t occurred) {
  const std::string m = acc.current.value_or("stream");
  if (const auto* e = entry_of(acc, m); e && e->closed) {
    // A delta carries no id, so text after a closed message opens a new one named after the
    // segment count, such as "stream:3" after three segments. A later snapshot can give it its
    // real id.
    const std::string m2 = "stream:" + std::to_string(acc.segments.size());
    assistant_segment_push(acc, m2, std::string(text), ingest, occurred);
    acc.entries[m2].full_text = std::string(text);
    return;
  }
  extend_open_or_push(acc, m, text, ingest, occurred);
  if (auto* e = entry_of(acc, m)) e->full_text.append(text);
}

void assistant_message_merge(AssistantTextAccumulator& acc, std::string_view id, std::string_view content,
                             bool has_tool_calls, const std::optional<std::string>& error_detail,
                             std::int64_t ingest, std::int64_t occurred) {
  const std::string m = resolve_message_id(acc, id, content);
  adopt_real_id(acc, m, content);
  // A snapshot of another message ends the current one. After a rename the two ids are equal, so
  // the streamed message stays open.
  if (acc.current && *acc.current != m)
    if (auto* e = entry_of(acc, *acc.current)) e->closed = true;

  if (AssistantMessageEntry* e = entry_of(acc, m)) {
    const std::string& t = e->full_text;
    if (content.size() <= t.size() && std::string_view(t).starts_with(content)) {
      // Nothing new: the snapshot repeats (part of) what is known.
    } else if (content.starts_with(t)) {
      // With "Hello" known and "Hello world" arriving, only " world" is added: to the open
      // segment, or as a new one if a tool call closed the message.
      const std::string rest(content.substr(t.size()));
      if (e->closed)
        assistant_segment_push(acc, m, rest, ingest, occurred);
      else
        extend_open_or_push(acc, m, rest, ingest, occurred);
      entry_of(acc, m)->full_text = std::string(content);
    } else {
      // The snapshot neither repeats nor extends the known text, as with "Hello" followed by "Hi",
      // so the open segment's text is replaced, not appended to.
      if (AssistantSegment* open = assistant_open_segment(acc, m)) {
        open->text = std::string(content);
        open->last_ingest = ingest;
      } else if (!content.empty()) {
        assistant_segment_push(acc, m, std::string(content), ingest, occurred);
      }
      entry_of(acc, m)->full_text = std::string(content);
    }
  } else {
    if (!content.empty()) assistant_segment_push(acc, m, std::string(content), ingest, occurred);
    // An empty snapshot pushes no segment but still needs an entry, so that following deltas land
    // under its id. If a segment was pushed, the entry exists already and the id is not listed
    // twice.
    auto [it, fresh] = acc.entries.try_emplace(m);
    if (fresh) acc.message_order.push_back(m);
    it->second.full_text = std::string(content);
  }

  acc.current = m;
  AssistantMessageEntry& e = acc.entries[m];
  // Set anew by each snapshot: one without tool calls reopens a message that was closed before.
  e.closed = has_tool_calls;
  // The error is attached to the message's last segment; a message without segments has nowhere to
  // show it.
  if (error_detail && !error_detail->empty() && !e.segments.empty())
    acc.segments[e.segments.back()].error_detail = *error_detail;
}

void assistant_close_current(AssistantTextAccumulator& acc) {
  if (!acc.current) return;
  if (auto* e = entry_of(acc, *acc.current)) e->closed = true;
}

}  // namespace linvo::app::agent::timeline
