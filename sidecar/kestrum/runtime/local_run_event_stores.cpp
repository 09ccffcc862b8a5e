// The memory and JSON-lines run-event stores, which share one set of listing rules over a
// thread's records in ascending seq, and the store factory.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/json.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::Result;
namespace fs = std::filesystem;

namespace {

// A record without a category is no message. local_record files such events under "trace", so they
// stay out of the message lists and counts.
bool is_message(const Json& r) { return r.value("category", "") == "message"; }

// The record as these stores keep it: the writer's content and metadata unchanged.
Json local_record(const Json& e, const std::string& thread_id, std::int64_t seq) {
  // Metadata that is not an object becomes an empty one, so that readers can look up keys in it.
  Json md = e.contains("metadata") && e["metadata"].is_object() ? e["metadata"] : Json::object();
  // A created_at string is taken over as it stands, without being parsed; a missing value or
  // another type, null included, is replaced by the current time.
  std::string created = e.contains("created_at") && e["created_at"].is_string() ? e["created_at"].get<std::string>()
                                                                                 : now_iso();
  // Only these keys survive: a user_id in the event is dropped, and so is a seq, since the store
  // hands out its own.
  return Json{{"thread_id", thread_id},
              {"run_id", e.value("run_id", std::string())},
              {"event_type", e.value("event_type", std::string())},
              {"category", e.value("category", std::string("trace"))},
              {"content", e.contains("content") ? e["content"] : Json("")},
              {"metadata", md},
              {"seq", seq},
              {"created_at", created}};
}

// A record without a seq counts as 0, which is below the first number handed out, and so sorts to
// the front.
std::int64_t seq_of(const Json& r) { return r.value("seq", std::int64_t{0}); }

// Records strictly between the bounds; the first `limit` with `after`, else the last `limit`.
std::vector<Json> window(const std::vector<Json>& sorted, int limit, std::optional<std::int64_t> before,
                         std::optional<std::int64_t> after) {
  // The range from lo to hi starts as the whole list and is narrowed by binary search, which needs
  // `sorted` in ascending seq. With seqs 1 to 10, after=3, before=9 and limit=2, the bounds leave
  // 4 to 8 and the result is 4, 5. Without `after` they leave 1 to 8 and the result is 7, 8.
  auto lo = sorted.begin();
  auto hi = sorted.end();
  if (after)
    lo = std::upper_bound(sorted.begin(), sorted.end(), *after,
                          [](std::int64_t v, const Json& r) { return v < seq_of(r); });
  // The search starts at lo, so hi cannot fall before it: after=8 with before=3 gives an empty
  // range instead of a reversed one.
  if (before)
    hi = std::lower_bound(lo, sorted.end(), *before, [](const Json& r, std::int64_t v) { return seq_of(r) < v; });
  // A negative limit counts as 0 and yields an empty list.
  const auto n = static_cast<std::ptrdiff_t>(std::max(limit, 0));
  if (hi - lo > n) {
    if (after) hi = lo + n;
    else lo = hi - n;
  }
  return {lo, hi};
}

// The copies keep the order of `records`, so a filtered list can go straight into window.
std::vector<Json> only(const std::vector<Json>& records, const std::function<bool(const Json&)>& keep) {
  std::vector<Json> out;
  for (const auto& r : records)
    if (keep(r)) out.push_back(r);
  return out;
}

// Renders a task id as text so that a numeric id can match the string filter: 7 and "7" both give
// "7". A missing id gives an empty text.
std::string task_id_text(const Json& md) {
  if (!md.is_object() || !md.contains("task_id")) return {};
  const auto& v = md["task_id"];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Walks the records once in ascending seq and stops when `limit` matches are found. The result is
// therefore the oldest matches even without `after`, where window would return the newest.
std::vector<Json> events_of_run(const std::vector<Json>& sorted, const std::string& run_id,
                                const std::vector<std::string>& types, const std::optional<std::string>& task_id,
                                int limit, std::optional<std::int64_t> after) {
  std::vector<Json> out;
  for (const auto& r : sorted) {
    // Tested before the record is looked at, so a limit of 0 or less returns nothing.
    if (out.size() >= static_cast<std::size_t>(std::max(limit, 0))) break;
    if (r.value("run_id", "") != run_id) continue;
    if (after && seq_of(r) <= *after) continue;
    // An empty type list means no filter, not that nothing matches.
    if (!types.empty() && std::find(types.begin(), types.end(), r.value("event_type", "")) == types.end()) continue;
    if (task_id && task_id_text(r.value("metadata", Json::object())) != *task_id) continue;
    out.push_back(r);
  }
  return out;
}

// Maps a requested run to the seq of its last AI message that did not come from middleware. A run
// without such a message is absent from the map.
std::map<std::string, std::int64_t> last_visible_ai(const std::vector<Json>& sorted, const std::set<std::string>& runs) {
  std::map<std::string, std::int64_t> out;
  if (runs.empty()) return out;
  for (const auto& r : sorted) {
    if (!is_message(r) || !runs.count(r.value("run_id", ""))) continue;
    const auto type = r.value("event_type", "");
    if (type != "llm.ai.response" && type != "ai_message") continue;
    const auto md = r.value("metadata", Json::object());
    const std::string caller = md.is_object() && md.contains("caller") && md["caller"].is_string()
                                   ? md["caller"].get<std::string>()
                                   : std::string();
    // Searching backwards from position 0 makes this a prefix test: the caller "middleware:x" is
    // skipped, while "my middleware:x" counts.
    if (caller.rfind("middleware:", 0) == 0) continue;
    // Later records overwrite earlier ones, so the result depends on the ascending order: AI
    // messages of one run at 3 and 8 leave 8.
    out[r.value("run_id", "")] = seq_of(r);
  }
  return out;
}

}  // namespace

// ---- memory ------------------------------------------------------------------------------------

Result<Json> MemoryRunEventStore::put(const Json& event) {
  // A successful batch of one holds one row, so front is valid; the error of a failed batch is
  // passed on.
  LINVO_ASSIGN_OR_RETURN(auto rows, put_batch({event}));
  return rows.front();
}

Result<std::vector<Json>> MemoryRunEventStore::put_batch(const std::vector<Json>& events) {
  std::vector<Json> out;
  if (events.empty()) return out;
  // The lock spans the whole batch, so a thread's events get consecutive numbers and a reader sees
  // either none or all of them.
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& e : events) {
    const std::string thread_id = e.value("thread_id", "");
    // A batch may mix threads here: each has its own entry and counter, created by its first
    // event.
    auto& t = threads_[thread_id];
    // The number comes from the counter and not from the length of the list, so it is not reused
    // after delete_by_run has shortened the list. The stored record is also the returned one,
    // which tells the caller its seq.
    out.push_back(local_record(e, thread_id, ++t.seq));
    t.all.push_back(out.back());
  }
  return out;
}

Result<std::vector<Json>> MemoryRunEventStore::list_messages(const std::string& thread_id, int limit,
                                                             std::optional<std::int64_t> before,
                                                             std::optional<std::int64_t> after, const UserArg&) {
  std::lock_guard<std::mutex> g(mu_);
  // The lookup uses find, so asking for an unknown thread gives an empty list and does not create
  // an entry.
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return std::vector<Json>{};
  // Filtering comes before the window, so the limit counts messages and not the traces between
  // them.
  return window(only(it->second.all, is_message), limit, before, after);
}

Result<std::vector<Json>> MemoryRunEventStore::list_events(const std::string& thread_id, const std::string& run_id,
                                                           const std::vector<std::string>& types,
                                                           std::optional<std::string> task_id, int limit,
                                                           std::optional<std::int64_t> after, const UserArg&) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return std::vector<Json>{};
  // Records of every category can match. The list needs no sort, because put_batch appends with a
  // rising counter.
  return events_of_run(it->second.all, run_id, types, task_id, limit, after);
}

Result<std::vector<Json>> MemoryRunEventStore::list_messages_by_run(const std::string& thread_id,
                                                                    const std::string& run_id, int limit,
                                                                    std::optional<std::int64_t> before,
                                                                    std::optional<std::int64_t> after, const UserArg&) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return std::vector<Json>{};
  // One list holds all runs of the thread, so the run is tested together with the category, before
  // the limit applies.
  return window(only(it->second.all, [&](const Json& r) { return is_message(r) && r.value("run_id", "") == run_id; }),
                limit, before, after);
}

Result<std::map<std::string, std::int64_t>> MemoryRunEventStore::get_last_visible_ai_seq_by_run(
    const std::string& thread_id, const std::set<std::string>& runs, const UserArg&) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return std::map<std::string, std::int64_t>{};
  return last_visible_ai(it->second.all, runs);
}

Result<std::int64_t> MemoryRunEventStore::count_messages(const std::string& thread_id, const UserArg&) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return std::int64_t{0};
  return static_cast<std::int64_t>(std::count_if(it->second.all.begin(), it->second.all.end(), is_message));
}

Result<std::int64_t> MemoryRunEventStore::delete_by_thread(const std::string& thread_id, const UserArg&) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return std::int64_t{0};
  // Counted first, because the erase destroys the list. The counter goes with it, so a later write
  // to the same id starts from a new entry.
  const auto n = static_cast<std::int64_t>(it->second.all.size());
  threads_.erase(it);
  return n;
}

Result<std::int64_t> MemoryRunEventStore::delete_by_run(const std::string& thread_id, const std::string& run_id,
                                                        const UserArg&) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return std::int64_t{0};
  auto& all = it->second.all;
  const auto before = all.size();
  // The entry and its counter stay even when no record is left, so later events are numbered above
  // the deleted ones.
  std::erase_if(all, [&](const Json& r) { return r.value("run_id", "") == run_id; });
  return static_cast<std::int64_t>(before - all.size());
}

// ---- JSON lines --------------------------------------------------------------------------------

namespace {

// Ids become folder and file names: only letters, digits, '_' and '-' may pass.
Result<void> check_id(const std::string& label, const std::string& value) {
  // An empty id is refused too, as it would name no folder, and "a/b" and ".." fail on their '/'
  // and '.'.
  const bool ok = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
  // isalnum follows the C locale and may accept bytes from 0x80 up, so this second pass limits the
  // id to ASCII.
  if (ok && std::all_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x80; })) return {};
  return make_error("VALUE_ERROR", "Invalid " + label + ": must be alphanumeric/dash/underscore, got '" + value + "'");
}

// Reads what it can: a file that does not open gives no records, and empty lines, invalid JSON and
// values other than objects are skipped, so one damaged line does not hide the rest.
std::vector<Json> parse_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The last argument turns exceptions off, so bad text comes back as a discarded value that the
    // next line tests.
    auto j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    out.push_back(std::move(j));
  }
  return out;
}

// The sort is stable: records with equal seq keep the order in which they were read.
void sort_by_seq(std::vector<Json>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) { return seq_of(a) < seq_of(b); });
}

}  // namespace

// Joins the run files of a thread into one list. Directory order says nothing about age, so the
// final sort is what restores the thread's order: files holding 1, 4 and 2, 3 give 1, 2, 3, 4.
Result<std::vector<Json>> JsonlRunEventStore::read_thread(const std::string& thread_id) {
  LINVO_TRY(check_id("thread_id", thread_id));
  std::vector<Json> out;
  const fs::path runs = fs::path(base_) / "threads" / thread_id / "runs";
  std::error_code ec;
  // A missing folder sets ec, which ends the loop at once, so a thread that was never written
  // reads as empty.
  for (fs::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl" || !it->is_regular_file()) continue;
    auto lines = parse_lines(it->path());
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  sort_by_seq(out);
  return out;
}

// Opens only the file named after the run, so the cost does not grow with the thread's other runs.
// A missing file gives an empty list.
Result<std::vector<Json>> JsonlRunEventStore::read_run(const std::string& thread_id, const std::string& run_id) {
  LINVO_TRY(check_id("thread_id", thread_id));
  LINVO_TRY(check_id("run_id", run_id));
  auto out = parse_lines(fs::path(base_) / "threads" / thread_id / "runs" / (run_id + ".jsonl"));
  sort_by_seq(out);
  return out;
}

// The caller must hold mu_, since seq_ is changed here without locking. The first write to a
// thread takes the counter from the highest seq on disk and later writes use the cached value: if
// 7 is the top record, the next calls return 8 and 9. A thread without records starts at 1.
Result<std::int64_t> JsonlRunEventStore::next_seq_locked(const std::string& thread_id) {
  auto it = seq_.find(thread_id);
  if (it == seq_.end()) {
    // read_thread does not take mu_ itself, so this call cannot deadlock. On an error nothing is
    // cached, and the next call reads again.
    LINVO_ASSIGN_OR_RETURN(auto all, read_thread(thread_id));
    std::int64_t top = 0;
    for (const auto& r : all) top = std::max(top, seq_of(r));
    it = seq_.emplace(thread_id, top).first;
  }
  return ++it->second;
}

Result<Json> JsonlRunEventStore::put(const Json& event) {
  LINVO_ASSIGN_OR_RETURN(auto rows, put_batch({event}));
  return rows.front();
}

Result<std::vector<Json>> JsonlRunEventStore::put_batch(const std::vector<Json>& events) {
  std::vector<Json> out;
  if (events.empty()) return out;
  // Groups by thread in order of first appearance; each group goes into the file of its first
  // run in one write, so a failure never leaves part of a group on disk.
  std::vector<std::string> order;
  // The groups point into `events` instead of copying; the pointers stay valid because that vector
  // is not changed during the call.
  std::map<std::string, std::vector<const Json*>> groups;
  for (const auto& e : events) {
    const std::string t = e.value("thread_id", "");
    // Every id is checked before the first write, so a bad id in the last event rejects the batch
    // with nothing on disk.
    LINVO_TRY(check_id("thread_id", t));
    LINVO_TRY(check_id("run_id", e.value("run_id", std::string())));
    if (!groups.count(t)) order.push_back(t);
    groups[t].push_back(&e);
  }
  // Held from the numbering to the append, so that two writers using this store cannot take the
  // same numbers.
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& t : order) {
    const auto& group = groups[t];
    const std::string run = group.front()->value("run_id", "");
    std::int64_t first = 0;
    std::string text;
    std::vector<Json> rows;
    for (const auto* e : group) {
      LINVO_ASSIGN_OR_RETURN(auto seq, next_seq_locked(t));
      // Numbers start at 1, so 0 can mean that the group has none yet. The first one is kept for
      // resetting the counter after a failed write.
      if (!first) first = seq;
      rows.push_back(local_record(*e, t, seq));
      // One record per line is the form parse_lines splits on.
      text += linvo::base::dump_replacing_invalid(rows.back()) + "\n";
    }
    const fs::path dir = fs::path(base_) / "threads" / t / "runs";
    std::error_code ec;
    // A failure is not tested here; without the folder the open below fails and reports it.
    fs::create_directories(dir, ec);
    const fs::path file = dir / (run + ".jsonl");
    // Measured before the append, as the length to cut back to. A file that does not exist yet
    // counts as 0.
    const auto size_before = fs::exists(file, ec) ? fs::file_size(file, ec) : 0;
    std::ofstream f(file, std::ios::binary | std::ios::app);
    if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The flush brings a write error into the stream state while it can still be reported; the
    // destructor would swallow it.
    if (f) f.flush();
    if (!f) {
      // Cut a partly written group off again, so that no half batch stays on disk, and hand
      // its numbers out again.
      f.close();
      if (fs::exists(file, ec)) fs::resize_file(file, size_before, ec);
      // If the group began at 8, the counter returns to 7 and the next event gets 8 again. Groups
      // of other threads written earlier in this batch stay on disk.
      seq_[t] = first - 1;
      return make_error("OS_ERROR", "cannot append run events to " + file.string());
    }
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

Result<std::vector<Json>> JsonlRunEventStore::list_messages(const std::string& thread_id, int limit,
                                                            std::optional<std::int64_t> before,
                                                            std::optional<std::int64_t> after, const UserArg&) {
  // Messages are ordered across the whole thread, so every run file has to be read and sorted even
  // for a small limit.
  LINVO_ASSIGN_OR_RETURN(auto all, read_thread(thread_id));
  return window(only(all, is_message), limit, before, after);
}

Result<std::vector<Json>> JsonlRunEventStore::list_events(const std::string& thread_id, const std::string& run_id,
                                                          const std::vector<std::string>& types,
                                                          std::optional<std::string> task_id, int limit,
                                                          std::optional<std::int64_t> after, const UserArg&) {
  LINVO_ASSIGN_OR_RETURN(auto all, read_run(thread_id, run_id));
  return events_of_run(all, run_id, types, task_id, limit, after);
}

Result<std::vector<Json>> JsonlRunEventStore::list_messages_by_run(const std::string& thread_id,
                                                                   const std::string& run_id, int limit,
                                                                   std::optional<std::int64_t> before,
                                                                   std::optional<std::int64_t> after, const UserArg&) {
  LINVO_ASSIGN_OR_RETURN(auto all, read_run(thread_id, run_id));
  return window(only(all, is_message), limit, before, after);
}

Result<std::map<std::string, std::int64_t>> JsonlRunEventStore::get_last_visible_ai_seq_by_run(
    const std::string& thread_id, const std::set<std::string>& runs, const UserArg&) {
  LINVO_ASSIGN_OR_RETURN(auto all, read_thread(thread_id));
  return last_visible_ai(all, runs);
}

Result<std::int64_t> JsonlRunEventStore::count_messages(const std::string& thread_id, const UserArg&) {
  LINVO_ASSIGN_OR_RETURN(auto all, read_thread(thread_id));
  return static_cast<std::int64_t>(std::count_if(all.begin(), all.end(), is_message));
}

Result<std::int64_t> JsonlRunEventStore::delete_by_thread(const std::string& thread_id, const UserArg&) {
  // Read before deleting to get the count to return. This also checks the id before it becomes
  // part of the path below.
  LINVO_ASSIGN_OR_RETURN(auto all, read_thread(thread_id));
  std::lock_guard<std::mutex> g(mu_);
  std::error_code ec;
  const fs::path runs = fs::path(base_) / "threads" / thread_id / "runs";
  // Only .jsonl files are removed; the folder and other files in it stay.
  for (fs::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") fs::remove(it->path(), ec);
  // Without the cached counter the next write looks at the folder again, and with no records left
  // it numbers from 1.
  seq_.erase(thread_id);
  return static_cast<std::int64_t>(all.size());
}

Result<std::int64_t> JsonlRunEventStore::delete_by_run(const std::string& thread_id, const std::string& run_id,
                                                       const UserArg&) {
  // Supplies the count and checks both ids. An unknown run has no file, so it deletes nothing and
  // returns 0.
  LINVO_ASSIGN_OR_RETURN(auto all, read_run(thread_id, run_id));
  std::lock_guard<std::mutex> g(mu_);
  std::error_code ec;
  // A counter already cached in seq_ is kept, so numbering goes on above the deleted records.
  fs::remove(fs::path(base_) / "threads" / thread_id / "runs" / (run_id + ".jsonl"), ec);
  return static_cast<std::int64_t>(all.size());
}

// Returns the one thread that the whole batch belongs to. A missing thread_id counts as the empty
// id, so mixing such an event with one of "t1" is refused. The batch must not be empty, as no ids
// also lead to the error.
Result<std::string> batch_thread_id(const std::vector<Json>& events) {
  std::set<std::string> threads;
  for (const auto& e : events) threads.insert(e.value("thread_id", ""));
  if (threads.size() == 1) return *threads.begin();
  std::string ids;
  // The set is sorted, so the text does not depend on the order of the events: threads b and a are
  // listed as 'a', 'b'.
  for (const auto& t : threads) ids += (ids.empty() ? "'" : ", '") + t + "'";
  return make_error("VALUE_ERROR", "put_batch requires all events to belong to the same thread; got {" + ids + "}");
}

// ---- factory -----------------------------------------------------------------------------------

Result<std::shared_ptr<RunEventStore>> make_run_event_store(const std::optional<RunEventsSettings>& s,
                                                            std::shared_ptr<const Database> db) {
  using R = Result<std::shared_ptr<RunEventStore>>;
  // Without a settings section the events are kept in memory, the same as when "memory" is chosen.
  if (!s || s->backend == "memory") return R(std::make_shared<MemoryRunEventStore>());
  if (s->backend == "db") {
    // Choosing "db" without a database gives the memory store and no error, so the events then
    // last only as long as that store object.
    if (!db) return R(std::make_shared<MemoryRunEventStore>());
    return R(std::make_shared<DbRunEventStore>(std::move(db), s->max_trace_content));
  }
  if (s->backend == "jsonl") return R(std::make_shared<JsonlRunEventStore>());
  return make_error("RUN_EVENTS_CONFIG", "Unknown run_events backend: '" + s->backend + "'");
}

}  // namespace kestrum::runtime
