// A reply reaches the page whole, whether it is settled by a script or fetched by the page (a
// large one); the page's close asks for the exit. Needs a display: skipped without one (run under
// xvfb-run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <any>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "platform/shell.hpp"

namespace {

using linvo::platform::BridgeCall;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const out = { fetched: 0 };
  // The large replies come by fetch, not by script.
  const plain = window.fetch;
  window.fetch = (url, ...rest) => {
    if (String(url).includes('/.linvo-reply/')) out.fetched++;
    return plain(url, ...rest);
  };
  // Each call once as a value and once as a stream of its JSON text: the same reply either way,
  // and the same failure.
  const read = async (stream) => {
    const reader = stream.getReader();
    const pieces = [];
    for (;;) {
      const x = await reader.read();
      if (x.done) break;
      pieces.push(x.value);
    }
    return JSON.parse(new TextDecoder().decode(await new Blob(pieces).arrayBuffer()));
  };
  out.streams = {};
  for (const name of ['small', 'large', 'large_rejected']) {
    let value = null;
    try {
      value = await window.__LINVO__.invoke(name, {});
      out[name] = { ok: true, count: value.items.length, last: value.items[value.items.length - 1] };
    } catch (e) {
      out[name] = { ok: false, text: typeof e === 'string' ? e.slice(0, 20) : String(e) };
    }
    try {
      const stream = await window.__LINVO__.invoke(name, {}, { stream: true });
      out.streams[name] = { ok: stream instanceof ReadableStream, same: JSON.stringify(await read(stream)) === JSON.stringify(value) };
    } catch (e) {
      out.streams[name] = { ok: false, text: typeof e === 'string' ? e.slice(0, 20) : String(e) };
    }
  }
  window.__LINVO__.invoke('result', out);
})();
</script></body></html>)";

// {"items": [...]} with `n` items, the last one holding characters a script literal must escape.
std::string items_json(std::size_t n) {
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i + 1 < n; ++i) items.push_back("segment " + std::to_string(i) + " 段落");
  items.push_back("end \"quoted\" \u2028 line \\ ");
  return nlohmann::json{{"items", items}}.dump();
}

// Given the shell's configuration and events before the shell is made, and the shell as it will be.
using ShellSetUp = std::function<void(linvo::platform::ShellConfig&, linvo::platform::ShellEvents&,
                                      linvo::platform::Shell* const& shell)>;

// Serves `page` as linvo://localhost/index.html and runs the loop until the page calls "result"
// (whose arguments are answered), the loop ends otherwise, or two minutes pass; `handle` answers
// every other call. Empty when there is no display.
std::optional<std::string> run_page(const char* page, std::function<void(BridgeCall&)> handle,
                                    std::function<std::any(std::string_view)> prepare = {},
                                    const ShellSetUp& set_up = {}) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  linvo::platform::ShellConfig config;
  config.schemes.push_back({"linvo", [page](std::string_view) {
                              linvo::platform::SchemeResponse r;
                              r.content_type = "text/html";
                              r.body = page;
                              return r;
                            }});
  config.start_url = "linvo://localhost/index.html";
  std::string result;
  linvo::platform::Shell* shell_ptr = nullptr;
  linvo::platform::ShellEvents events;
  events.prepare = std::move(prepare);
  events.invoke = [&](BridgeCall call) {
    if (call.name == "result") {
      result = call.payload;
      call.answer(true, "null");
      shell_ptr->request_exit(0);
      return;
    }
    handle(call);
  };
  if (set_up) set_up(config, events, shell_ptr);
  auto shell = linvo::platform::create_gtk_shell(std::move(config), std::move(events));
  if (!shell) return std::nullopt;
  shell_ptr = shell->get();
  // A page that never answers ends the loop instead of hanging the test.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) shell_ptr->request_exit(1);
  });
  (*shell)->run();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return result;
}

TEST(ShellReplies, LargeAndSmallRepliesReachThePageWhole) {
  auto result = run_page(kPage, [](BridgeCall& call) {
    if (call.name == "small") call.answer(true, items_json(3));
    else if (call.name == "large") call.answer(true, items_json(200000));  // about 4 MB
    else if (call.name == "large_rejected") call.answer(false, nlohmann::json(std::string(2 << 20, 'x')).dump());
  });
  if (!result) GTEST_SKIP() << "no display";
  auto got = nlohmann::json::parse(*result, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *result;
  const std::string last = "end \"quoted\" \u2028 line \\ ";
  EXPECT_EQ(got["small"], (nlohmann::json{{"ok", true}, {"count", 3}, {"last", last}}));
  EXPECT_EQ(got["large"], (nlohmann::json{{"ok", true}, {"count", 200000}, {"last", last}}));
  EXPECT_EQ(got["fetched"], 4);
  EXPECT_EQ(got["large_rejected"], (nlohmann::json{{"ok", false}, {"text", std::string(20, 'x')}}));
  EXPECT_EQ(got["streams"]["small"], (nlohmann::json{{"ok", true}, {"same", true}}));
  EXPECT_EQ(got["streams"]["large"], (nlohmann::json{{"ok", true}, {"same", true}}));
  EXPECT_EQ(got["streams"]["large_rejected"], got["large_rejected"]);
}

// Large arguments and small ones fired together: each reaches the program whole and in the
// page's order, the large ones as request bodies (prepared off the loop thread), and each answer
// returns to its own call.
constexpr const char* kRequestPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const out = { posted: 0 };
  const plain = window.fetch;
  window.fetch = (url, ...rest) => {
    if (String(url).includes('/.linvo-call/')) out.posted++;
    return plain(url, ...rest);
  };
  // About 5 MB of arguments holding what a JSON writer must escape or keep as it is.
  const texts = [];
  for (let i = 0; i < 100000; i++) texts.push(`段落 ${i} "q" \\ \u2028 \u0001 😀 é`);
  const big = { texts, n: 1.5, flag: true, none: null, nested: { a: [1, -2, 300000] } };
  const bytes = new Uint8Array(300000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
  const L = window.__LINVO__;
  // The engine drops the window's script context after ten seconds without a message, which the
  // sanitized build reports as a bad call inside the engine: a slow run keeps it busy.
  const ticks = setInterval(() => L.invoke('tick', {}), 1000);
  const [echoed, first, counted, second, small] = await Promise.all([
    L.invoke('echo', big), L.invoke('order', { n: 1 }), L.invoke('bytes', bytes), L.invoke('order', { n: 2 }),
    L.invoke('echo', { small: '段' }),
  ]);
  let sum = 0;
  for (const b of bytes) sum = (sum + b) % 65521;
  out.same = JSON.stringify(echoed) === JSON.stringify(big);
  out.small = small;
  out.bytes = { got: counted, want: [bytes.length, sum] };
  out.order = [first, second];
  clearInterval(ticks);
  L.invoke('result', out);
})().catch((e) => window.__LINVO__.invoke('result', { error: String(e) }));
</script></body></html>)";

// The calls of the request pages as the program sees them: "echo" answers its arguments,
// "order" how many calls were delivered up to it, "bytes" the size and sum of its bytes; each
// call's name in the order delivered, and where the arguments were prepared, and whether as
// their text parses.
struct RequestCalls {
  std::thread::id loop = std::this_thread::get_id();
  std::vector<std::string> delivered;
  std::atomic<int> prepared_off_loop{0};
  std::atomic<int> prepared_on_loop{0};
  int prepared_same = 0;

  void handle(BridgeCall& call) {
    if (call.name == "tick") return call.answer(true, "null");
    delivered.push_back(call.name);
    if (call.name == "echo") {
      if (const auto* v = std::any_cast<nlohmann::json>(&call.prepared))
        prepared_same += *v == nlohmann::json::parse(call.payload) ? 1 : 0;
      call.answer(true, call.payload);
    } else if (call.name == "order") {
      call.answer(true, std::to_string(delivered.size()));
    } else if (call.name == "bytes") {
      std::uint32_t sum = 0;
      for (unsigned char b : call.payload) sum = (sum + b) % 65521;
      call.answer(call.payload_is_bytes, "[" + std::to_string(call.payload.size()) + "," + std::to_string(sum) + "]");
    }
  }

  std::any prepare(std::string_view json) {
    (std::this_thread::get_id() == loop ? prepared_on_loop : prepared_off_loop)++;
    return nlohmann::json::parse(json);
  }

  std::optional<std::string> run(const char* page) {
    return run_page(page, [this](BridgeCall& call) { handle(call); },
                    [this](std::string_view json) { return prepare(json); });
  }
};

TEST(ShellRequests, LargeArgumentsArriveWholeInThePagesOrder) {
  RequestCalls calls;
  auto result = calls.run(kRequestPage);
  if (!result) GTEST_SKIP() << "no display";
  auto got = nlohmann::json::parse(*result, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *result;
  EXPECT_EQ(got["same"], true) << got.dump().substr(0, 200);
  EXPECT_EQ(got["small"], (nlohmann::json{{"small", "段"}}));
  EXPECT_EQ(got["bytes"]["got"], got["bytes"]["want"]);
  EXPECT_EQ(got["order"], (nlohmann::json{2, 4}));
  EXPECT_EQ(got["posted"], 2);
  EXPECT_EQ(calls.delivered, (std::vector<std::string>{"echo", "order", "bytes", "order", "echo"}));
  EXPECT_EQ(calls.prepared_off_loop.load(), 1);
  EXPECT_EQ(calls.prepared_on_loop.load(), 0);
  EXPECT_EQ(calls.prepared_same, 1);
}

// The page's own slicing of a large argument: the UTF-8 bytes of its JSON text in pieces (cut
// inside characters too), handed over one at a time with the page's pause between them.
constexpr const char* kPiecesPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const out = { posted: 0, paused: 0 };
  const plain = window.fetch;
  window.fetch = (url, ...rest) => {
    if (String(url).includes('/.linvo-call/')) out.posted++;
    return plain(url, ...rest);
  };
  const texts = [];
  for (let i = 0; i < 50000; i++) texts.push(`段落 ${i} "q" \\ 😀`);
  const big = { texts, n: 1 };
  const bytes = new TextEncoder().encode(JSON.stringify(big));
  const pieces = [];
  for (let at = 0; at < bytes.length; at += 300001) pieces.push(bytes.subarray(at, Math.min(bytes.length, at + 300001)));
  const small = new TextEncoder().encode(JSON.stringify({ small: '段' }));
  const L = window.__LINVO__;
  const ticks = setInterval(() => L.invoke('tick', {}), 1000);
  const pause = () => {
    out.paused++;
    return new Promise((r) => setTimeout(r, 0));
  };
  const [echoed, first, smallEcho] = await Promise.all([
    L.invoke('echo', pieces, { json: true, pause }), L.invoke('order', { n: 1 }),
    L.invoke('echo', [small.subarray(0, 11), small.subarray(11)], { json: true }),
  ]);
  out.same = JSON.stringify(echoed) === JSON.stringify(big);
  out.pieces = pieces.length;
  out.small = smallEcho;
  out.order = first;
  clearInterval(ticks);
  L.invoke('result', out);
})().catch((e) => window.__LINVO__.invoke('result', { error: String(e) }));
</script></body></html>)";

TEST(ShellRequests, ArgumentsInPiecesArriveJoinedInThePagesOrder) {
  RequestCalls calls;
  auto result = calls.run(kPiecesPage);
  if (!result) GTEST_SKIP() << "no display";
  auto got = nlohmann::json::parse(*result, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *result;
  EXPECT_EQ(got["same"], true) << got.dump().substr(0, 200);
  ASSERT_TRUE(got["pieces"].is_number_integer());
  const int pieces = got["pieces"].get<int>();
  EXPECT_GT(pieces, 2);
  EXPECT_EQ(got["posted"], pieces);
  EXPECT_EQ(got["paused"], pieces - 1);
  EXPECT_EQ(got["small"], (nlohmann::json{{"small", "段"}}));
  EXPECT_EQ(got["order"], 2);
  EXPECT_EQ(calls.delivered, (std::vector<std::string>{"echo", "order", "echo"}));
  EXPECT_EQ(calls.prepared_off_loop.load(), 1);
  EXPECT_EQ(calls.prepared_on_loop.load(), 0);
  EXPECT_EQ(calls.prepared_same, 1);
}

// The calls of a page whose pieced arguments the program cannot keep, or gets pieces for that
// belong to no call waiting for them. Every call is still answered with its arguments, and a call
// goes inline only when the program refused one of its pieces. The page's script before a case's:
// `held()` starts a call whose second piece waits until `open()`; `post()` sends a piece of its own.
constexpr const char* kPiecesPrelude = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const L = window.__LINVO__;
const plain = window.fetch;
const seen = [];
window.fetch = (url, ...rest) => {
  const answer = plain(url, ...rest);
  if (String(url).includes('/.linvo-call/')) seen.push({ url: String(url), status: answer.then((r) => r.status, () => 0) });
  return answer;
};
const post = (path, method = 'POST') => plain(path, { method, body: method === 'POST' ? 'x' : undefined, cache: 'no-store' }).then((r) => r.status);
const texts = [];
for (let i = 0; i < 20000; i++) texts.push(`段落 ${i} "q" 😀`);
const big = { texts };
const bytes = new TextEncoder().encode(JSON.stringify(big));
const half = bytes.length >> 1;
const pieces = [bytes.subarray(0, half), bytes.subarray(half)];
// A call of `big` in two pieces, the second sent once `open()` is called; `first` settles when
// the program answered the first, `path` is its calls' path, `statuses()` what its pieces got.
async function held() {
  let open;
  const gate = new Promise((r) => { open = r; });
  const from = seen.length;
  const done = L.invoke('echo', pieces, { json: true, pause: () => gate });
  const first = seen[from];
  await first.status;
  const path = first.url.replace(/\/0\/2$/, '');
  const statuses = () => Promise.all(seen.filter((x) => x.url.startsWith(path + '/')).map((x) => x.status));
  return { open, path, id: Number(path.split('/').pop()), statuses,
           same: done.then((v) => JSON.stringify(v) === JSON.stringify(big)) };
}
const ticks = setInterval(() => L.invoke('tick', {}), 1000);
const out = {};
const finish = () => { clearInterval(ticks); L.invoke('result', out); };
(async () => {
)";

constexpr const char* kPiecesEnd = R"(
  out.after = await L.invoke('echo', { after: 1 });
  finish();
})().catch((e) => { out.error = String(e); finish(); });
</script></body></html>)";

struct PiecesCase {
  const char* name;
  const char* script;
  nlohmann::json want;  // the members of the page's result
};

TEST(ShellRequests, EveryCallWhosePiecesGoAstrayIsStillAnswered) {
  const std::vector<PiecesCase> cases = {
      {"a call whose gathered body gives way past the cap of bodies goes inline; pieces of calls whose message "
       "never came are kept meanwhile",
       R"(
  const a = await held();
  const root = a.path.slice(0, a.path.lastIndexOf('/'));
  out.unknown = [];
  for (let i = 1; i <= 8; i++) out.unknown.push(await post(`${root}/${a.id + 1000 + i}/0/2`));
  a.open();
  out.same = await a.same;
  out.statuses = await a.statuses();
)",
       {{"unknown", {204, 204, 204, 204, 204, 204, 204, 204}}, {"same", true}, {"statuses", {204, 500}}}},
      {"a piece that disagrees on the number of pieces sends the call inline; a piece after that opens nothing",
       R"(
  const a = await held();
  out.changed = await post(`${a.path}/1/3`);
  a.open();
  out.same = await a.same;
  out.statuses = await a.statuses();
  out.late = await post(`${a.path}/1/2`);
)",
       {{"changed", 500}, {"same", true}, {"statuses", {204, 500}}, {"late", 204}}},
      {"late pieces of calls that have their arguments (a second copy after the join, a piece of a call sent inline) "
       "open no body that would push a live one out",
       R"(
  const joined = [];
  for (let i = 0; i < 4; i++) {
    const from = seen.length;
    const same = L.invoke('echo', pieces, { json: true }).then((v) => JSON.stringify(v) === JSON.stringify(big));
    joined.push({ url: seen[from].url, same: await same });
  }
  for (let i = 0; i < 4; i++) await L.invoke('tick', {});
  const a = await held();
  const root = a.path.slice(0, a.path.lastIndexOf('/'));
  out.joined = joined.map((j) => j.same);
  out.late = [];
  for (const j of joined) out.late.push(await post(j.url));
  for (let i = 1; i <= 4; i++) out.late.push(await post(`${root}/${a.id - i}/0/2`));
  a.open();
  out.same = await a.same;
  out.statuses = await a.statuses();
)",
       {{"joined", {true, true, true, true}},
        {"late", {204, 204, 204, 204, 204, 204, 204, 204}},
        {"same", true},
        {"statuses", {204, 204}}}},
      {"a path past the count, with no pieces or too many, or not a POST, is refused; the call beside it goes on",
       R"(
  const a = await held();
  out.refused = [await post(`${a.path}/2/2`), await post(`${a.path}/0/0`), await post(`${a.path}/0/65537`),
                 await post(`${a.path}/1/2`, 'PUT')];
  a.open();
  out.same = await a.same;
  out.statuses = await a.statuses();
)",
       {{"refused", {405, 405, 405, 405}}, {"same", true}, {"statuses", {204, 204}}}},
  };
  for (const PiecesCase& c : cases) {
    RequestCalls calls;
    const std::string page = std::string(kPiecesPrelude) + c.script + kPiecesEnd;
    auto result = calls.run(page.c_str());
    if (!result) GTEST_SKIP() << "no display";
    auto got = nlohmann::json::parse(*result, nullptr, false);
    if (!got.is_object()) {
      ADD_FAILURE() << c.name << ": no result (a call never answered?) " << *result;
      continue;
    }
    for (const auto& [member, value] : c.want.items()) EXPECT_EQ(got[member], value) << c.name << ": " << member;
    EXPECT_EQ(got["after"], (nlohmann::json{{"after", 1}})) << c.name;
    EXPECT_FALSE(got.contains("error")) << c.name << ": " << got["error"];
  }
}

// Arguments handed over while they are still being written: each piece goes as it comes, before
// the count of pieces is known, and the last one tells it. The page's script before a case's:
// `stream(pieces, how)` makes a call whose arguments come through a source the page fills a piece
// at a time, each once the one before was sent and answered (as a page that takes its time to
// write them); it answers how the call ended and what its requests were and got. With `losing`
// set, the requests of pieces are lost on their way.
constexpr const char* kStreamPrelude = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const L = window.__LINVO__;
const plain = window.fetch;
const seen = [];
let writing = null;  // the source of the call being written
let losing = false;
let sentWaiters = [];
window.fetch = (url, ...rest) => {
  if (!String(url).includes('/.linvo-call/')) return plain(url, ...rest);
  const answer = losing ? Promise.reject(new Error('lost')) : plain(url, ...rest);
  seen.push({ url: String(url), pushed: writing ? writing.pushed : -1, status: answer.then((r) => r.status, () => 0) });
  const waiters = sentWaiters;
  sentWaiters = [];
  waiters.forEach((w) => w());
  return answer;
};
// Once `n` requests of pieces were sent.
const sent = (n) => new Promise((resolve) => {
  const check = () => (seen.length >= n ? resolve() : sentWaiters.push(check));
  check();
});
const post = (path, body = 'x') => plain(path, { method: 'POST', body, cache: 'no-store' }).then((r) => r.status);
class Source {
  constructor() { this.queue = []; this.ended = false; this.error = null; this.wanting = null; this.pushed = 0; this.stopped = false; }
  push(piece) { this.queue.push(piece); this.pushed++; this.wake(); }
  end(last = []) { this.queue.push(...last); this.pushed += last.length; this.ended = true; this.wake(); }
  fail(e) { this.error = e; this.wake(); }
  wake() { const w = this.wanting; if (!w) return; this.wanting = null; this.next().then(w.resolve, w.reject); }
  next() {
    if (this.queue.length) {
      const value = this.queue.shift();
      return Promise.resolve({ value, done: false, last: this.ended && !this.queue.length });
    }
    if (this.error) return Promise.reject(this.error);
    if (this.ended) return Promise.resolve({ done: true });
    return new Promise((resolve, reject) => { this.wanting = { resolve, reject }; });
  }
  return() { this.stopped = true; return Promise.resolve({ done: true }); }
}
const texts = [];
for (let i = 0; i < 20000; i++) texts.push(`段落 ${i} "q" 😀`);
const big = { texts };
const bytes = new TextEncoder().encode(JSON.stringify(big));
// `big`'s bytes in `n` pieces, cut inside characters too.
const cut = (n) => {
  const out = [];
  const size = Math.ceil(bytes.length / n);
  for (let at = 0; at < bytes.length; at += size) out.push(bytes.subarray(at, Math.min(bytes.length, at + size)));
  return out;
};
// how.lastWithEnd: the last piece comes with the end (else the end comes a task after it);
// how.failAt: the writing fails before that piece; how.after(path, k): run once piece k went.
async function stream(pieces, how = {}) {
  const source = new Source();
  writing = source;
  const from = seen.length;
  const done = L.invoke('echo', source, { json: true });
  let sending = true;  // until a piece is answered other than 204: the page then sends no more
  for (let k = 0; k < pieces.length; k++) {
    if (k === how.failAt) { source.fail(new Error('unwritable')); break; }
    if (k === pieces.length - 1 && how.lastWithEnd) { source.end([pieces[k]]); break; }
    source.push(pieces[k]);
    if (sending) {
      await sent(from + k + 1);
      sending = (await seen[from + k].status) === 204;
    }
    if (how.after) await how.after(seen[from].url.replace(/\/\d+\/more$/, ''), k);
    if (k === pieces.length - 1) source.end();
  }
  const outcome = await done.then((v) => ({ ok: true, same: JSON.stringify(v) === JSON.stringify(big) }),
                                  (e) => ({ ok: false, text: String(e).split(':')[0] }));
  writing = null;
  const mine = seen.slice(from);
  return { outcome, stopped: source.stopped, tails: mine.map((x) => x.url.split('/').slice(-2).join('/')),
           pushed: mine.map((x) => x.pushed), statuses: await Promise.all(mine.map((x) => x.status)) };
}
const ticks = setInterval(() => L.invoke('tick', {}), 1000);
const out = {};
const finish = () => { clearInterval(ticks); L.invoke('result', out); };
(async () => {
)";

struct StreamCase {
  const char* name;
  const char* script;  // sets out.got
  nlohmann::json want;
  std::vector<std::size_t> delivered;  // the sizes of the echoes the program got, before "after"
  // How each of them was prepared: "pieces" as its pieces came, "whole" once joined, "none" (it
  // came inline), "wrong" (not as its text).
  std::vector<std::string> prepared;
};

// A `prepare` and a `prepare_pieces` that tell which of them made the text of a call's arguments,
// and how many of the reads of pieces begun have ended (all, once the shell is gone: each body
// whose pieces were read is read to its end, or given up).
struct PreparedTexts {
  std::mutex m;
  std::condition_variable cv;
  int begun = 0;
  int ended = 0;
  // A body whose text has this is left to `prepare`, once joined.
  std::string leave_to_whole = "\"leave to the whole\"";

  void set_up(linvo::platform::ShellEvents& events) {
    events.prepare = [](std::string_view json) -> std::any { return "whole:" + std::string(json); };
    events.prepare_pieces = [this](const std::function<std::optional<std::string_view>()>& next) -> std::any {
      {
        std::lock_guard lock(m);
        ++begun;
      }
      std::string text;
      while (const auto piece = next()) text.append(*piece);
      {
        std::lock_guard lock(m);
        ++ended;
      }
      cv.notify_all();
      if (text.find(leave_to_whole) != std::string::npos) return {};
      return "pieces:" + text;
    };
  }

  static std::string kind(const BridgeCall& call) {
    if (!call.prepared.has_value()) return "none";
    const auto* text = std::any_cast<std::string>(&call.prepared);
    if (text && *text == "pieces:" + call.payload) return "pieces";
    if (text && *text == "whole:" + call.payload) return "whole";
    return "wrong";
  }

  bool all_ended() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended == begun; });
  }
};

TEST(ShellRequests, ArgumentsHandedOverWhileWrittenArriveJoinedOrFallBackAsBefore) {
  const std::size_t whole = [] {
    // The size of the page's `big` as JSON text, as the page writes it.
    nlohmann::json texts = nlohmann::json::array();
    for (int i = 0; i < 20000; ++i) texts.push_back("段落 " + std::to_string(i) + " \"q\" 😀");
    return nlohmann::json{{"texts", texts}}.dump().size();
  }();
  const std::vector<StreamCase> cases = {
      {"each piece goes as it is written, the last with the count; a call made meanwhile goes before it",
       R"(out.got = await stream(cut(3), { lastWithEnd: true, after: async (path, k) => {
    if (k === 0) out.between = await L.invoke('echo', { between: 1 });
  } });)",
       {{"outcome", {{"ok", true}, {"same", true}}}, {"stopped", false}, {"tails", {"0/more", "1/more", "2/3"}},
        {"pushed", {1, 2, 3}}, {"statuses", {204, 204, 204}}, {"between", {{"between", 1}}}},
       {std::string(R"({"between":1})").size(), whole},
       {"none", "pieces"}},
      {"a body that ends after its last piece went is told whole by an empty last piece",
       "out.got = await stream(cut(2));",
       {{"outcome", {{"ok", true}, {"same", true}}}, {"stopped", false}, {"tails", {"0/more", "1/more", "2/3"}},
        {"pushed", {1, 2, 2}}, {"statuses", {204, 204, 204}}},
       {whole},
       {"pieces"}},
      {"late pieces of bodies whose calls took them open no body that would push a live one out",
       R"(const taken = [];
  for (let i = 0; i < 8; i++) {
    const from = seen.length;
    await stream(cut(2));
    taken.push(seen[from].url.replace(/\/\d+\/more$/, ''));
  }
  out.got = await stream(cut(3), { after: async (path, k) => {
    if (k > 0) return;
    out.late = [];
    for (const p of taken) out.late.push(await post(p + '/0/more'));
  } });)",
       {{"outcome", {{"ok", true}, {"same", true}}}, {"late", {204, 204, 204, 204, 204, 204, 204, 204}},
        {"statuses", {204, 204, 204, 204}}},
       {whole, whole, whole, whole, whole, whole, whole, whole, whole},
       {"pieces", "pieces", "pieces", "pieces", "pieces", "pieces", "pieces", "pieces", "pieces"}},
      {"a piece the program refuses mid-way (its body gave way to others) sends the arguments inline once all are "
       "written",
       R"(out.got = await stream(cut(4), { after: async (path, k) => {
    if (k > 0) return;
    const root = path.slice(0, path.lastIndexOf('/'));
    for (let i = 1; i <= 8; i++) await post(`${root}/${5000 + i}/0/2`);
  } });)",
       {{"outcome", {{"ok", true}, {"same", true}}}, {"stopped", false},
        {"tails", {"0/more", "1/more"}}, {"statuses", {204, 500}}},
       {whole},
       {"none"}},
      {"a piece lost mid-way sends the arguments inline once all are written",
       R"(out.got = await stream(cut(4), { after: async (path, k) => { if (k === 0) losing = true; } });
  losing = false;)",
       {{"outcome", {{"ok", true}, {"same", true}}}, {"stopped", false}, {"tails", {"0/more", "1/more"}},
        {"statuses", {204, 0}}},
       {whole},
       {"none"}},
      {"a bound passed mid-stream refuses the call, stops its writing and sends nothing inline",
       R"(const spaces = new Uint8Array(400000).fill(32);
  const got = await stream([spaces, spaces, spaces, spaces, spaces]);
  out.got = { outcome: got.outcome, stopped: got.stopped, statuses: [...new Set(got.statuses)].sort() };)",
       {{"outcome", {{"ok", false}, {"text", "CALL_ARGUMENTS_TOO_LARGE"}}}, {"stopped", true}, {"statuses", {204, 413}}},
       {},
       {}},
      {"a body whose writing fails is answered with its error, and the calls after it go on",
       "out.got = await stream(cut(3), { failAt: 1 });",
       {{"outcome", {{"ok", false}, {"text", "unwritable"}}}, {"stopped", false}, {"tails", {"0/more"}},
        {"statuses", {204}}},
       {},
       {}},
  };
  for (const StreamCase& c : cases) {
    std::vector<std::size_t> delivered;
    std::vector<std::string> prepared;
    PreparedTexts texts;
    const std::string page = std::string(kStreamPrelude) + c.script + kPiecesEnd;
    auto result = run_page(
        page.c_str(),
        [&](BridgeCall& call) {
          if (call.name == "tick") return call.answer(true, "null");
          delivered.push_back(call.payload.size());
          prepared.push_back(PreparedTexts::kind(call));
          call.answer(true, call.payload);
        },
        {},
        [&](linvo::platform::ShellConfig& config, linvo::platform::ShellEvents& events, linvo::platform::Shell* const&) {
          config.call_body_limits = {.bodies = 8, .body_bytes = std::size_t{1} << 20, .all_bytes = std::size_t{3} << 19};
          texts.set_up(events);
        });
    if (!result) GTEST_SKIP() << "no display";
    EXPECT_TRUE(texts.all_ended()) << c.name << ": a read of pieces still waits for more";
    auto got = nlohmann::json::parse(*result, nullptr, false);
    if (!got.is_object()) {
      ADD_FAILURE() << c.name << ": no result (a call never answered?) " << *result;
      continue;
    }
    EXPECT_FALSE(got.contains("error")) << c.name << ": " << got["error"];
    for (const auto& [member, value] : c.want.items()) {
      const nlohmann::json& had = got["got"].contains(member) ? got["got"][member] : got[member];
      EXPECT_EQ(had, value) << c.name << ": " << member;
    }
    EXPECT_EQ(got["after"], (nlohmann::json{{"after", 1}})) << c.name;
    std::vector<std::size_t> want = c.delivered;
    want.push_back(std::string(R"({"after":1})").size());
    EXPECT_EQ(delivered, want) << c.name;
    std::vector<std::string> want_prepared = c.prepared;
    want_prepared.push_back("none");
    EXPECT_EQ(prepared, want_prepared) << c.name;
  }
}

// The page's own writing of large arguments (the bridge module and its slicing, as the program
// serves them from desktop/frontend/) against the shell's script and store: the pieces go as they
// are cut, the count told by the last, and the call gets the arguments' text, read as its pieces
// came; one whose read of pieces left it to the whole parse is prepared once joined.
constexpr const char* kRealBridgePage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script type="module">
import { invokeSliced } from './bridge.js';
const L = window.__LINVO__;
const out = { urls: [] };
const plain = window.fetch;
window.fetch = (url, ...rest) => {
  if (String(url).includes('/.linvo-call/')) out.urls.push(String(url).split('/').slice(-2).join('/'));
  return plain(url, ...rest);
};
const finish = () => L.invoke('result', out);
(async () => {
  const texts = [];
  for (let i = 0; i < 60000; i++) texts.push({ mid: String(i), src: `第${i}项 <g id="${i}">紧固</g> "q" \\ 😀`, tgt: '' });
  const big = { segs: texts, terms: [], consistency: null };
  const pause = () => new Promise((r) => setTimeout(r, 0));
  const echoed = await invokeSliced('echo', big, pause);
  out.same = JSON.stringify(echoed) === JSON.stringify(big);
  out.more = out.urls.filter((u) => u.endsWith('/more')).length;
  out.all = out.urls.length;
  const whole = await invokeSliced('echo', { ...big, note: 'leave to the whole' }, pause);
  out.wholeSame = whole.note === 'leave to the whole' && whole.segs.length === texts.length;
  finish();
})().catch((e) => { out.error = String(e); finish(); });
</script></body></html>)";

TEST(ShellRequests, ThePagesOwnBridgeHandsArgumentsOverAsTheShellReadsThem) {
  const std::string frontend = std::string(LINVO_SOURCE_DIR) + "/desktop/frontend/";
  std::vector<std::string> prepared;
  PreparedTexts texts;
  auto result = run_page(
      kRealBridgePage,
      [&](BridgeCall& call) {
        prepared.push_back(PreparedTexts::kind(call));
        call.answer(true, call.payload);
      },
      {},
      [&](linvo::platform::ShellConfig& config, linvo::platform::ShellEvents& events, linvo::platform::Shell* const&) {
        // The page's modules as the files they are; the page itself as above.
        config.schemes[0].second = [frontend](std::string_view path) {
          linvo::platform::SchemeResponse r;
          const std::size_t slash = path.rfind('/');
          const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
          if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0) {
            std::ifstream in(frontend + name, std::ios::binary);
            if (!in) {
              r.status = 404;
              return r;
            }
            r.content_type = "text/javascript";
            r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return r;
          }
          r.content_type = "text/html";
          r.body = kRealBridgePage;
          return r;
        };
        texts.set_up(events);
      });
  if (!result) GTEST_SKIP() << "no display";
  EXPECT_TRUE(texts.all_ended());
  auto got = nlohmann::json::parse(*result, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *result;
  EXPECT_FALSE(got.contains("error")) << got["error"];
  EXPECT_EQ(got["same"], true);
  EXPECT_EQ(got["wholeSame"], true);
  // A body of a few megabytes: its pieces but the last went before their count was known.
  ASSERT_TRUE(got["all"].is_number_integer()) << got.dump();
  EXPECT_GT(got["all"].get<int>(), 2);
  EXPECT_EQ(got["more"], got["all"].get<int>() - 1);
  EXPECT_EQ(prepared, (std::vector<std::string>{"pieces", "whole"}));
}

// Arguments past their bounds (here 1 MiB a call, 1.5 MiB for all that come in pieces): the call
// is answered as too large, its page sends it no other way (no 500, which would send it inline),
// and the calls beside it go on; arguments just at the bound arrive whole.
constexpr const char* kBoundsPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const L = window.__LINVO__;
const plain = window.fetch;
const seen = [];
window.fetch = (url, ...rest) => {
  const answer = plain(url, ...rest);
  if (String(url).includes('/.linvo-call/')) seen.push(answer.then((r) => r.status, () => 0));
  return answer;
};
const ticks = setInterval(() => L.invoke('tick', {}), 1000);
const out = {};
const outcome = (p) => p.then((v) => ({ ok: true, size: v }), (e) => ({ ok: false, text: String(e).split(':')[0] }));
// The statuses the requests from `from` on got, each once.
const statuses = async (from) => [...new Set(await Promise.all(seen.slice(from)))].sort();
const spaces = (n) => new Uint8Array(n).fill(32);
(async () => {
  let from = seen.length;
  out.past = await outcome(L.invoke('size', spaces((1 << 20) + 1)));
  out.pastStatuses = await statuses(from);
  out.at = await outcome(L.invoke('size', spaces(1 << 20)));
  from = seen.length;
  out.piecesPast = await outcome(L.invoke('size', [spaces(300000), spaces(300000), spaces(300000), spaces(300000)], { json: true }));
  out.piecesPastStatuses = await statuses(from);
  // A call in pieces holds 900,000 bytes while a second one comes: the second passes the bound of
  // all, the first is whole once its last piece comes. (Calls are answered in their order: the
  // second's answer waits for the first.)
  let open;
  const gate = new Promise((r) => { open = r; });
  from = seen.length;
  const first = outcome(L.invoke('size', [spaces(900000), spaces(100000)], { json: true, pause: () => gate }));
  out.firstKept = await seen[from];
  from = seen.length;
  const second = outcome(L.invoke('size', [spaces(400000), spaces(400000)], { json: true }));
  out.secondStatuses = await statuses(from);
  open();
  out.first = await first;
  out.second = await second;
  out.after = await L.invoke('size', { after: 1 });
  clearInterval(ticks);
  L.invoke('result', out);
})().catch((e) => { clearInterval(ticks); L.invoke('result', { error: String(e) }); });
</script></body></html>)";

TEST(ShellRequests, ArgumentsPastTheirBoundsAreRefusedAndNeverSentInline) {
  std::vector<std::size_t> delivered;
  auto result = run_page(
      kBoundsPage,
      [&](BridgeCall& call) {
        if (call.name == "tick") return call.answer(true, "null");
        delivered.push_back(call.payload.size());
        call.answer(true, std::to_string(call.payload.size()));
      },
      {},
      [](linvo::platform::ShellConfig& config, linvo::platform::ShellEvents&, linvo::platform::Shell* const&) {
        config.call_body_limits = {.bodies = 8, .body_bytes = std::size_t{1} << 20, .all_bytes = std::size_t{3} << 19};
      });
  if (!result) GTEST_SKIP() << "no display";
  auto got = nlohmann::json::parse(*result, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *result;
  EXPECT_FALSE(got.contains("error")) << got["error"];
  const nlohmann::json refused = {{"ok", false}, {"text", "CALL_ARGUMENTS_TOO_LARGE"}};
  EXPECT_EQ(got["past"], refused);
  EXPECT_EQ(got["pastStatuses"], (nlohmann::json{413}));
  EXPECT_EQ(got["at"], (nlohmann::json{{"ok", true}, {"size", 1 << 20}}));
  EXPECT_EQ(got["piecesPast"], refused);
  // The pieces before the bound was passed were kept (204); none was refused to go inline (500).
  EXPECT_EQ(got["piecesPastStatuses"], (nlohmann::json{204, 413}));
  EXPECT_EQ(got["firstKept"], 204);
  EXPECT_EQ(got["second"], refused);
  EXPECT_EQ(got["secondStatuses"], (nlohmann::json{204, 413}));
  EXPECT_EQ(got["first"], (nlohmann::json{{"ok", true}, {"size", 1000000}}));
  // Only the calls within the bounds reached the program: the refused ones never came inline.
  EXPECT_EQ(delivered, (std::vector<std::size_t>{std::size_t{1} << 20, 1000000, std::string(R"({"after":1})").size()}));
}

// Arguments written into the message itself are bound as a body is: past the bound (here 1000
// bytes, below the size at which the page would send a body) the call is refused in its turn and
// the command never sees it; arguments at the bound, and the calls after, arrive.
constexpr const char* kInlineBoundsPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const L = window.__LINVO__;
const outcome = (p) => p.then((v) => ({ ok: true, size: v }), (e) => ({ ok: false, text: String(e) }));
(async () => {
  const calls = [L.invoke('size', { s: 'x'.repeat(2000) }), L.invoke('size', new Uint8Array(1001)),
                 L.invoke('size', { s: 'x'.repeat(992) })];
  const [past, pastBytes, at] = await Promise.all(calls.map(outcome));
  L.invoke('result', { past, pastBytes, at });
})().catch((e) => L.invoke('result', { error: String(e) }));
</script></body></html>)";

TEST(ShellRequests, InlineArgumentsPastTheBoundAreRefused) {
  std::vector<std::size_t> delivered;
  auto result = run_page(
      kInlineBoundsPage,
      [&](BridgeCall& call) {
        delivered.push_back(call.payload.size());
        call.answer(true, std::to_string(call.payload.size()));
      },
      {},
      [](linvo::platform::ShellConfig& config, linvo::platform::ShellEvents&, linvo::platform::Shell* const&) {
        config.call_body_limits.body_bytes = 1000;
      });
  if (!result) GTEST_SKIP() << "no display";
  auto got = nlohmann::json::parse(*result, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *result;
  EXPECT_FALSE(got.contains("error")) << got["error"];
  const nlohmann::json refused = {{"ok", false}, {"text", "CALL_ARGUMENTS_TOO_LARGE:the arguments pass 1000 bytes"}};
  EXPECT_EQ(got["past"], refused);
  EXPECT_EQ(got["pastBytes"], refused);
  EXPECT_EQ(got["at"], (nlohmann::json{{"ok", true}, {"size", 1000}}));
  EXPECT_EQ(delivered, (std::vector<std::size_t>{1000}));
}

constexpr const char* kClosingPage = R"(<!doctype html><html><body><script>
setTimeout(() => window.close(), 0);
</script></body></html>)";

// The page's window.close(), as a WebDriver session that ends makes it, asks for the exit as the
// window's close button does, under automation too: the exit may be held back (the program waits
// there for a document write under way) and then asked for again.
TEST(ShellExit, ThePagesCloseAsksForTheExitUnderAutomationToo) {
  std::vector<std::optional<int>> asked;
  auto result = run_page(kClosingPage, [](BridgeCall& call) { call.answer(false, "\"unexpected\""); }, {},
                         [&](linvo::platform::ShellConfig& config, linvo::platform::ShellEvents& events,
                             linvo::platform::Shell* const& shell) {
                           config.automation = true;
                           events.exit_requested = [&asked, &shell](std::optional<int> code,
                                                                    const std::function<void()>& prevent) {
                             asked.push_back(code);
                             if (code) return;
                             // Held back, then asked for again once the work under way is done.
                             prevent();
                             shell->request_exit(0);
                           };
                         });
  if (!result) GTEST_SKIP() << "no display";
  EXPECT_EQ(asked, (std::vector<std::optional<int>>{std::nullopt, 0}));
}

// A page that registers `hook` as what the program asks of it before an exit, and then closes its
// window as the close button would.
std::string closing_page_with(const std::string& hook) {
  return "<!doctype html><html><body><script>\n" + (hook.empty() ? std::string() : "window.linvoBeforeClose = " + hook + ";\n") +
         "setTimeout(() => window.close(), 0);\n</script></body></html>";
}

// The close asks the page to write what it holds, and goes on once the page has answered: the
// writes its hook made have reached the program by then, a large one that travels as a request
// body too. A page without a hook, with one that throws, or one that never settles does not hold
// the close beyond its bound; a second request made while the page is asked joins the first.
TEST(ShellExit, TheCloseWaitsForWhatThePageWritesAndNoLonger) {
  struct Case {
    const char* name;
    std::string hook;
    std::vector<std::size_t> written;  // the sizes of the draft calls the program had at the exit
    bool ask_again = false;            // a quit asked for while the page is being asked
  };
  const std::string large(200000, 'x');
  const std::vector<Case> cases = {
      {"no hook", "", {}},
      {"a small write", "() => window.__LINVO__.invoke('draft', { text: 'typed' })", {16}},
      {"a write large enough for a body", "() => window.__LINVO__.invoke('draft', { text: 'x'.repeat(200000) })", {200000 + 11}},
      {"a hook that throws", "() => { throw new Error('broken'); }", {}},
      {"a hook that never settles", "() => new Promise(() => {})", {}},
      {"a quit while asked", "() => window.__LINVO__.invoke('draft', { text: 'typed' })", {16}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = closing_page_with(c.hook);
    std::vector<std::size_t> written;
    std::vector<std::pair<std::optional<int>, std::vector<std::size_t>>> asked;
    linvo::platform::Shell* const* shell = nullptr;
    auto result = run_page(
        page.c_str(),
        [&](BridgeCall& call) {
          if (call.name != "draft") {
            call.answer(false, "\"unexpected\"");
            return;
          }
          written.push_back(call.payload.size());
          if (c.ask_again) (*shell)->request_exit(7);
          call.answer(true, "null");
        },
        {},
        [&](linvo::platform::ShellConfig&, linvo::platform::ShellEvents& events, linvo::platform::Shell* const& s) {
          shell = &s;
          events.exit_requested = [&asked, &written](std::optional<int> code, const std::function<void()>&) {
            asked.emplace_back(code, written);
          };
        });
    if (!result) GTEST_SKIP() << "no display";
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, c.ask_again ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(asked[0].second, c.written);
    EXPECT_EQ(written, c.written);
  }
}

// A termination signal (the session ending, Ctrl+C in a terminal, the terminal closed) ends the
// program as the close button does: the page is asked to write what it holds, and the exit is
// asked for once it has. Without a watch the signal would end the test's process at once.
TEST(ShellExit, ATerminationSignalClosesAsTheCloseButtonDoes) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string page =
        "<!doctype html><html><body><script>\n"
        "window.linvoBeforeClose = () => window.__LINVO__.invoke('draft', { text: 'typed' });\n"
        "setTimeout(() => window.__LINVO__.invoke('signal', {}), 0);\n</script></body></html>";
    std::vector<std::string> calls;
    std::vector<std::optional<int>> asked;
    auto result = run_page(
        page.c_str(),
        [&](BridgeCall& call) {
          calls.push_back(call.name);
          call.answer(true, "null");
          if (call.name == "signal") ::kill(::getpid(), sig);
        },
        {},
        [&](linvo::platform::ShellConfig&, linvo::platform::ShellEvents& events, linvo::platform::Shell* const&) {
          events.exit_requested = [&](std::optional<int> code, const std::function<void()>&) {
            asked.push_back(code);
            calls.push_back("exit");
          };
        });
    if (!result) GTEST_SKIP() << "no display";
    EXPECT_EQ(calls, (std::vector<std::string>{"signal", "draft", "exit"}));
    EXPECT_EQ(asked, (std::vector<std::optional<int>>{std::nullopt}));
  }
}

// A loop that never gets to the first termination signal (held in a call here) does not keep the
// program alive: a second signal ends it by the signal's default action, as before the shell took
// the signals over.
TEST(ShellExitDeathTest, ASecondTerminationSignalEndsAProgramWhoseLoopIsHeld) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* page =
            "<!doctype html><html><body><script>\n"
            "setTimeout(() => window.__LINVO__.invoke('signal', {}), 0);\n</script></body></html>";
        (void)run_page(page, [](BridgeCall& call) {
          ::kill(::getpid(), SIGTERM);
          ::kill(::getpid(), SIGTERM);
          // The loop held: without the second signal's default action the program goes on.
          std::this_thread::sleep_for(std::chrono::seconds(5));
          call.answer(true, "null");
        });
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
