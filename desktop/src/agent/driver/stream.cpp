/*
 * Turns the bytes of a streamed run into journal entries, text deltas and shell states, and sorts
 * the way the exchange ended into one outcome. run_stream sends the request and, once the head is
 * accepted, passes each body piece to the reader's feed. There the cutter yields whole frames,
 * whose fields go through take and, unless they repeat the last journalled frame, through handle.
 * The reader keeps its first error and writes the last event id straight into the caller's
 * variable, which must therefore outlive it. Deduplication and numbering of deltas live in the
 * driver, per run attempt, and so outlast a single stream.
 */
#include "desktop/src/agent/driver/stream.hpp"

#include <vector>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"

namespace linvo::app::agent::driver {

namespace {

// Decoding advances j, and i follows only after white space, so the cut falls on a character
// boundary. The result points into the argument's memory.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!base::is_unicode_white_space(base::utf8_decode(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// substr clamps to the length of s, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

base::Result<std::optional<SseFields>> parse_sse_fields(std::string_view frame) {
  if (!base::utf8_valid(frame))
    return base::Error("DRIVER_SSE_UTF8", "invalid utf-8 sequence at byte " +
                                              std::to_string(base::utf8_first_invalid(frame)));
  // The trimmed view only decides whether there is anything to parse; the loop below walks the
  // untrimmed frame.
  const std::string_view trimmed = base::unicode_trim(frame);
  if (trimmed.empty() || trimmed.front() == ':') return std::optional<SseFields>();
  std::optional<std::string> event, id;
  std::vector<std::string_view> data;
  std::size_t pos = 0;
  while (pos <= frame.size()) {
    std::size_t nl = frame.find('\n', pos);
    std::string_view line = frame.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the size ends the loop after a last line without a line break. For "a\nb" pos goes
    // 0, 2, 4, and 4 is beyond the size of 3.
    pos = nl == std::string_view::npos ? frame.size() + 1 : nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Twelve bytes or more of valid UTF-8 hold three characters at least: a snapshot's data line
    // of some hundred KB is not counted through.
    if (line.size() < 12 && base::utf8_count(line) < 3) continue;
    if (line.size() > 5 && starts_with(line, "event:")) {
      event = std::string(base::unicode_trim(line.substr(6)));
    } else if (starts_with(line, "id:")) {
      // As with the event, a later line replaces an earlier one. A bare "id:" gives an empty id,
      // which still counts as present.
      id = std::string(base::unicode_trim(line.substr(3)));
    } else if (line.size() >= 5 && starts_with(line, "data:")) {
      // These views point into the frame and are copied only when joined below.
      data.push_back(trim_start(line.substr(5)));
    }
  }
  // An event name is required here; there is no falling back to a default event type.
  if (!event) return base::Error("DRIVER_SSE_EVENT_MISSING");
  if (data.empty()) return base::Error("DRIVER_SSE_DATA_MISSING");
  // Several data lines form one text with a line feed between them: "data: {" and "data: }" give
  // "{\n}".
  std::string joined;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(data[i]);
  }
  return std::optional<SseFields>(SseFields{std::move(*event), std::move(joined), std::move(id)});
}

base::Result<SseFrame> sse_frame_of(const SseFields& fields) {
  auto parsed = base::parse_json(fields.data);
  if (!parsed) return base::Error("DRIVER_SSE_DATA_INVALID", parsed.error());
  return SseFrame{fields.event, std::move(*parsed), fields.id};
}

base::Result<std::optional<SseFrame>> parse_sse_frame(std::string_view frame) {
  LINVO_ASSIGN_OR_RETURN(auto fields, parse_sse_fields(frame));
  if (!fields) return std::optional<SseFrame>();
  LINVO_ASSIGN_OR_RETURN(auto parsed, sse_frame_of(*fields));
  return std::optional<SseFrame>(std::move(parsed));
}

// ---- cutter ----

base::Result<void> SseFrameCutter::append(std::string_view piece) {
  // Checked before anything is copied, so a refused piece leaves the buffer as it was.
  if (pending() + piece.size() > pending_cap_)
    return base::Error("DRIVER_STREAM_PENDING_TOO_LARGE", std::to_string(pending_cap_));
  // The consumed prefix is dropped only once it is at least half the buffer, so no more bytes are
  // moved than are freed. With 600 of 1000 bytes consumed, 400 move; with 300 consumed, nothing
  // does. scanned_ counts from start_ and stays right.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(piece);
  return {};
}

base::Result<std::optional<std::string>> SseFrameCutter::next() {
  const std::string_view rest = std::string_view(buf_).substr(start_);
  if (rest.size() < 2) return std::optional<std::string>();
  // A separator may straddle the old end: look again from up to three bytes before it.
  const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  // With 10 bytes scanned the search starts at 7, so a "\r\n\r" at 7 to 9 is completed by a "\n"
  // arriving at 10.
  const std::size_t lf = rest.find("\n\n", from);
  const std::size_t crlf = rest.size() >= 4 ? rest.find("\r\n\r\n", from) : std::string_view::npos;
  if (lf == std::string_view::npos && crlf == std::string_view::npos) {
    scanned_ = rest.size();
    // Without a separator the waiting bytes themselves must stay within the cap, or an endless
    // frame would grow until the pending cap stopped it.
    if (rest.size() > frame_cap_) return base::Error("DRIVER_STREAM_FRAME_TOO_LARGE", std::to_string(frame_cap_));
    return std::optional<std::string>();
  }
  // The earlier separator wins, so a stream that mixes both kinds is cut in order. In
  // "a\n\nb\r\n\r\n" they stand at 1 and 4: "a" is cut and start_ moves on by 3.
  const bool use_lf = lf != std::string_view::npos && (crlf == std::string_view::npos || lf <= crlf);
  const std::size_t at = use_lf ? lf : crlf;
  if (at > frame_cap_) return base::Error("DRIVER_STREAM_FRAME_TOO_LARGE", std::to_string(frame_cap_));
  std::string frame(rest.substr(0, at));
  start_ += at + (use_lf ? 2 : 4);
  // scanned_ is relative to start_, which has just moved; the bytes behind the separator have not
  // been searched as a new frame.
  scanned_ = 0;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return std::optional<std::string>(std::move(frame));
}

// Lets stray line breaks after the last separator pass without being taken for an unfinished
// frame.
bool SseFrameCutter::rest_is_blank() const {
  for (std::size_t i = start_; i < buf_.size(); ++i)
    if (!ascii_space(buf_[i])) return false;
  return true;
}

// ---- shell state ----

std::optional<TodoItem> todo_item_from_value(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto c = element.find("content");
  // An item without text content is dropped, while a missing or non-string status only falls back:
  // {"content":"a","status":3} becomes "a", pending.
  if (c == element.end() || !c->is_string()) return std::nullopt;
  TodoItem item{c->get<std::string>(), "pending"};
  if (auto s = element.find("status"); s != element.end() && s->is_string()) item.status = s->get<std::string>();
  return item;
}

// An unset part means the event said nothing usable about it. An empty title counts as unset, but
// an empty list is set and empty, so a list that was cleared can be told from one not mentioned.
ShellStateParts shell_state_from_values(const nlohmann::json& data) {
  ShellStateParts out;
  if (!data.is_object()) return out;
  if (auto t = data.find("title"); t != data.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
    out.title = t->get<std::string>();
  if (auto t = data.find("todos"); t != data.end() && t->is_array()) {
    out.todos.emplace();
    for (const auto& e : *t)
      if (auto item = todo_item_from_value(e)) out.todos->push_back(std::move(*item));
  }
  if (auto a = data.find("artifacts"); a != data.end() && a->is_array()) {
    out.artifacts.emplace();
    for (const auto& e : *a)
      if (e.is_string()) out.artifacts->push_back(e.get<std::string>());
  }
  return out;
}

// ---- deltas ----

void forward_message_delta(KestrumDriver& d, std::string_view conversation_id, std::string_view execution_id,
                                  std::int64_t attempt_no, std::string_view run_attempt_id, const SseFrame& frame) {
  // The pointer is copied under the lock and used after it, so the sink can be replaced meanwhile
  // without being destroyed under this call.
  std::shared_ptr<const StreamDeltaSink> sink;
  {
    std::shared_lock lk(d.sink_mu_delta);
    sink = d.delta_sink;
  }
  if (!sink || !*sink) return;
  const auto& data = frame.data;
  if (!data.is_array() || data.empty()) return;
  // The data is an array with the message chunk first and, optionally, its metadata second. The
  // metadata can only veto forwarding.
  const auto& chunk = data[0];
  if (data.size() > 1 && data[1].is_object()) {
    const auto& meta = data[1];
    if (auto tags = meta.find("tags"); tags != meta.end() && tags->is_array()) {
      for (const auto& t : *tags) {
        if (!t.is_string()) continue;
        const auto& s = t.get_ref<const std::string&>();
        if (s == "langsmith:nostream" || s == "nostream" || (base::utf8_count(s) >= 11 && starts_with(s, "middleware:")))
          return;
      }
    }
    if (auto rn = meta.find("run_name"); rn != meta.end() && rn->is_string() && *rn == "title_agent") return;
  }
  if (!chunk.is_object()) return;
  auto type = chunk.find("type");
  // Only assistant text is forwarded; chunks of other message types end here.
  if (type == chunk.end() || !type->is_string() || (*type != "AIMessageChunk" && *type != "ai")) return;
  std::string message_key = "stream";
  if (auto id = chunk.find("id"); id != chunk.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
    message_key = id->get<std::string>();
  std::optional<std::string> reasoning, content;
  if (auto kw = chunk.find("additional_kwargs"); kw != chunk.end() && kw->is_object())
    if (auto r = kw->find("reasoning_content"); r != kw->end() && r->is_string()) reasoning = r->get<std::string>();
  if (auto c = chunk.find("content"); c != chunk.end() && c->is_string()) content = c->get<std::string>();
  if (!reasoning && !content) return;
  const std::string key = frame.id ? *frame.id : message_key + "#" + (reasoning ? "true" : "false");
  std::vector<std::pair<std::string, std::string>> channels;
  if (reasoning && !reasoning->empty()) channels.emplace_back("reasoning", *reasoning);
  if (content && !content->empty()) channels.emplace_back("content", *content);
  // Returning before the key is recorded keeps an empty chunk from using it up.
  if (channels.empty()) return;
  std::vector<StreamDelta> out;
  {
    std::lock_guard lk(d.delta_mu);
    // The state is created by the attempt's first delta. It is keyed by attempt, so numbering
    // continues when another reader picks up the same attempt.
    auto& st = d.delta_states[std::string(run_attempt_id)];
    // A frame already seen in this attempt, such as one replayed after a rejoin, stops here before
    // it takes a sequence number. Otherwise each channel takes its own: with next_seq at 5,
    // reasoning gets 5 and content 6.
    if (!st.seen_keys.insert(key).second) return;
    for (auto& [channel, text] : channels)
      out.push_back({std::string(conversation_id), std::string(execution_id), attempt_no, message_key, channel,
                     std::move(text), st.next_seq++});
  }
  // The sink is called with delta_mu released, so a slow sink does not block other attempts.
  for (auto& delta : out) (*sink)(std::move(delta));
}

// ---- reader ----

RunStreamReader::RunStreamReader(KestrumDriver& d, RuntimeStore store, std::string execution_id,
                                 std::string run_attempt_id, std::string run_id,
                                 std::optional<std::string>& last_event_id)
    : d_(d),
      store_(std::move(store)),
      execution_id_(std::move(execution_id)),
      run_attempt_id_(std::move(run_attempt_id)),
      run_id_(std::move(run_id)),
      last_event_id_(last_event_id) {
  // A failed lookup is not an error of the stream: conversation_ stays empty and events are still
  // journalled.
  auto conv = ledger_attempt_conversation(store_, run_attempt_id_);
  if (conv) conversation_ = std::move(*conv);
}

base::Result<void> RunStreamReader::feed(std::string_view piece) {
  if (failed_) return *failed_;
  // Stores the error as well as returning it, so later feeds and finish report the same one.
  auto fail = [&](base::Error e) -> base::Result<void> {
    failed_ = e;
    return e;
  };
  if (auto a = cutter_.append(piece); !a) return fail(std::move(a).take_error());
  // A piece may complete several frames or none; the loop runs until the cutter asks for more
  // bytes.
  for (;;) {
    auto frame = cutter_.next();
    if (!frame) return fail(std::move(frame).take_error());
    if (!*frame) return {};
    auto fields = parse_sse_fields(**frame);
    if (!fields) return fail(std::move(fields).take_error());
    if (!*fields) continue;
    if (auto h = take(std::move(**fields)); !h) return fail(std::move(h).take_error());
  }
}

// Comparing the text spares parsing a large repeated state. last_ is set only for journalled
// events, so "end" and "messages" frames never take this shortcut.
base::Result<void> RunStreamReader::take(SseFields fields) {
  // The repeat of the last journalled frame: its data read before as this very text, it is
  // journalled in the form made then. Its id is taken as any frame's is.
  if (last_ && last_->event == fields.event && last_->data == fields.data) {
    if (fields.id) last_event_id_ = *fields.id;
    if (!fields.id) return base::Error("DRIVER_EVENT_ID_MISSING");
    return journal(*fields.id, fields.event, last_->payloads, last_->shell);
  }
  // The frame is built while fields still owns its data; only then is the text moved on for later
  // comparison.
  LINVO_ASSIGN_OR_RETURN(auto frame, sse_frame_of(fields));
  return handle(frame, std::move(fields.data));
}

base::Result<void> RunStreamReader::handle(const SseFrame& frame, std::string data_text) {
  // Taken before any journalling, so the caller has the id even when a later step fails.
  if (frame.id) last_event_id_ = *frame.id;
  // "end" needs no id and is not journalled; it only sets the flag that finish reports.
  if (frame.event == "end") {
    end_seen_ = true;
    return {};
  }
  if (frame.event == "messages") {
    if (conversation_)
      forward_message_delta(d_, conversation_->first, execution_id_, conversation_->second, run_attempt_id_,
                                   frame);
    return {};
  }
  if (!frame.id) return base::Error("DRIVER_EVENT_ID_MISSING");
  std::optional<ShellState> shell;
  if (frame.event == "values" && conversation_) {
    auto parts = shell_state_from_values(frame.data);
    if (parts.title || parts.todos || parts.artifacts)
      shell = ShellState{conversation_->first, std::move(parts.title), std::move(parts.todos),
                         std::move(parts.artifacts)};
  }
  // The shell state is copied here and moved into journal below, as a repeat of this frame needs
  // it again.
  last_ = Journalled{frame.event, std::move(data_text), {}, shell};
  // The payload is kept as a result, so a failed conversion is also remembered and handed to the
  // ledger instead of being dropped here.
  last_->payloads.push_back(ledger_journal_payload_of_parsed(frame.data));
  return journal(*frame.id, frame.event, last_->payloads, std::move(shell));
}

base::Result<void> RunStreamReader::journal(const std::string& id, const std::string& event,
                                            const std::vector<base::Result<JournalPayload>>& payloads,
                                            std::optional<ShellState> shell) {
  LINVO_ASSIGN_OR_RETURN(std::uint64_t stored,
                         ledger_append_journal_event(store_, execution_id_, run_attempt_id_, run_id_,
                                                     {id, event, &payloads, agent_now_unix_ms()}, "SSE"));
  // The shell state goes out only when the ledger stored something for this event, and only after
  // the append succeeded.
  if (stored > 0 && shell) emit_shell_state(d_, std::move(*shell));
  return {};
}

base::Result<bool> RunStreamReader::finish() {
  // A kept failure comes before the check for leftovers, which would otherwise hide the real
  // cause. A result of false is no error: the body ended at a frame boundary without "end".
  if (failed_) return *failed_;
  if (!cutter_.rest_is_blank()) return base::Error("DRIVER_STREAM_TRUNCATED_FRAME");
  return end_seen_;
}

// ---- one streamed exchange ----

RunStreamOutcome run_stream(KestrumDriver& d, const platform::HttpRequest& request,
                                   std::string_view transport_code, std::string_view rejected_code,
                                   const std::function<base::Result<void>(const platform::HttpResponseHead&)>& on_accepted,
                                   RunStreamReader& reader) {
  using Kind = RunStreamOutcome::Kind;
  RunStreamOutcome out;
  bool have_head = false;
  bool accepted = false;  // 2xx and the caller's check passed: the body goes to the reader
  int status = 0;
  std::string refused_body;
  std::optional<base::Error> reader_error;
  platform::HttpStreamHandlers h;
  h.on_head = [&](const platform::HttpResponseHead& head) {
    have_head = true;
    status = head.status;
    // Identity is checked before the status, so a refusal from the wrong peer is reported as an
    // identity failure, not as a rejection.
    if (auto id = check_identity(d, head); !id) {
      out.kind = Kind::identity;
      out.error = std::move(id).take_error();
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      out.kind = Kind::rejected;
      return true;  // the refusal's body is read for its detail
    }
    if (on_accepted) {
      if (auto a = on_accepted(head); !a) {
        out.kind = Kind::accepted;
        out.error = std::move(a).take_error();
        return false;
      }
    }
    // Set last, so body bytes reach the reader only after the identity, the status and the
    // caller's check have all passed.
    accepted = true;
    return true;
  };
  h.on_body = [&](std::string_view piece) {
    if (!accepted) {
      // Only 512 characters of a refusal are kept; the rest is not worth holding.
      const std::size_t room = kReplyBodyCap > refused_body.size() ? kReplyBodyCap - refused_body.size() : 0;
      // With 100 bytes of room, a piece of 250 has its first 100 kept and the handler returns
      // false; a piece that just fits returns true.
      refused_body.append(piece.substr(0, room));
      return piece.size() <= room;
    }
    if (auto f = reader.feed(piece); !f) {
      reader_error = std::move(f).take_error();
      return false;
    }
    return true;
  };
  // The handlers capture locals by reference, so they must not run after this call returns.
  auto r = d.http().stream(request, h);
  // What the handlers noted is looked at before r: a handler that returned false knows the cause,
  // whatever the client reports for the stopped exchange.
  if (out.kind == Kind::identity || out.kind == Kind::accepted) return out;
  if (out.kind == Kind::rejected) {
    // A refusal body that cannot be read leaves the detail empty.
    out.error = error_body_detail(r.ok() ? std::string_view(refused_body) : std::string_view(refused_body),
                                         rejected_code, status);
    return out;
  }
  // Also covers a call that succeeds without ever delivering a head; its text is then "no
  // response".
  if (!have_head) {
    out.kind = Kind::transport;
    out.error = base::Error(transport_code, r.ok() ? std::string("no response") : r.failure().description);
    return out;
  }
  // Must precede the check of r, or the reader's own error could be reported as a failed read.
  if (reader_error) {
    out.kind = Kind::reader;
    out.error = std::move(*reader_error);
    return out;
  }
  if (!r.ok()) {
    out.kind = Kind::read;
    out.error = base::Error("DRIVER_STREAM_READ_FAILED", r.failure().description);
    return out;
  }
  // Asked only after a complete body: one that broke off would often leave a partial frame and be
  // reported as truncated instead of as a read failure.
  auto fin = reader.finish();
  if (!fin) {
    out.kind = Kind::reader;
    out.error = std::move(fin).take_error();
    return out;
  }
  out.end_seen = *fin;
  return out;
}

}  // namespace linvo::app::agent::driver
