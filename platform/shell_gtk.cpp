// GTK 3 + WebKitGTK 4.1 implementation of the desktop shell (see shell.hpp).
#include <cairo.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diagnostic.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "platform/call_chunks.hpp"
#include "platform/reply_deflate.hpp"
#include "platform/shell.hpp"

// The 4.1 API still hands script messages over as WebKitJavascriptResult.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace linvo::platform {

namespace {

// The termination signals the shell takes over while it runs (see watch_termination_signals): the
// handler only hands the first one to the loop through a pipe, and gives a second one its default
// action. Async-signal-safe: an atomic exchange, write, signal and raise.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signal_seen{false};
struct sigaction g_former_actions[std::size(kTerminationSignals)];

void on_termination_signal(int sig) {
  if (g_signal_seen.exchange(true)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const char one = 1;
  (void)!::write(g_signal_pipe[1], &one, 1);
  errno = saved;
}

constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__LINVO__) return;
  var seq = 0;
  var streams = 0;  // the bodies handed over while written, each under a name of its own
  var pending = new Map();
  var listeners = new Map();
  // The schemes that serve the program's own pages (filled in by the shell). Only a page of one
  // of them hands large arguments over as a request body; any other page never sends them out.
  var bodySchemes = __LINVO_BODY_SCHEMES__;
  var bodyRoad = bodySchemes.indexOf(location.protocol) >= 0 && typeof fetch === 'function';
  // Arguments this large go as the body of a request to the page's own origin: the window's thread
  // then neither unpacks nor parses them (a message is both, on that thread, before any work).
  var bodyBytes = 65536;
  // Calls of this page are told apart from those of the page before a reload.
  var page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  function post(msg) {
    window.webkit.messageHandlers.linvo.postMessage(JSON.stringify(msg));
  }
  function toBase64(view) {
    var bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  // The text of a list of UTF-8 pieces.
  function decodePieces(pieces) {
    var decoder = new TextDecoder();
    var text = '';
    for (var i = 0; i < pieces.length; i++) text += decoder.decode(pieces[i], { stream: true });
    return text + decoder.decode();
  }
  // The pieces of one body on their way at once: each request holds its piece in both processes
  // until it is answered, and the program reads each on a thread of its own.
  var piecesInFlight = 3;
  // The message keeps the call's place among the page's calls; its arguments follow as a body, or
  // as a list of pieces of one body that the program joins in their order: a request takes its
  // body's bytes in one go on the page's thread, so that a large one is handed over a piece at a
  // time, `pause()` (when given) awaited between the pieces, a few of them on their way at once.
  // With `more` (a function answering a promise of the next piece, as an async iterator's next,
  // `last: true` beside a piece known to be the last), the body is still being written: each
  // piece goes as it comes, its count not yet known (".../<k>/more"); a piece sent once the end is
  // known tells it, an empty last one when the body ended just after a piece had gone.
  // Should a piece not arrive (or the program refuse it), the arguments go inline after all, into
  // the place the message kept, once all are written; unless the program refused them as too large
  // (or the writing failed: the call is answered with its error, and the program told to drop it).
  function sendBody(msg, kind, body, inline, pause, more, stop) {
    msg.body = kind;
    // A body still being written goes under a name of its own, and its message once it is
    // written: the calls the page makes meanwhile go before it, as they would had it waited.
    var posted = false;
    function place() {
      if (posted) return;
      posted = true;
      post(msg);
    }
    if (more) msg.stream = 's' + (++streams);
    else place();
    var pieces = Array.isArray(body) ? body.slice() : [body];
    var ended = !more;
    var path = '/.linvo-call/' + kind + '/' + page + '/' + (more ? msg.stream : msg.id);
    var refilled = false;
    var refillWanted = false;  // a piece was lost while more were still being written
    var failed = false;  // the writing failed: the call is answered with its error
    // 413: the program refused the arguments as too large, and answers the call so itself.
    var tooLarge = false;
    function refill() {
      if (refilled || failed) return;
      if (!ended) {
        refillWanted = true;
        return;
      }
      refilled = true;
      place();
      var again = { id: msg.id, cmd: msg.cmd, page: page, refill: true };
      if (msg.stream) again.stream = msg.stream;
      try {
        if (kind === 'bytes') again.bytes = inline();
        else again.payload = typeof body === 'string' ? body : decodePieces(pieces);
        post(again);
      } catch (e) {
        settle(msg.id, false, String(e));
      }
    }
    var inFlight = 0;
    var waiting = null;  // the next step, once a piece on its way is answered
    var sent = 0;        // the pieces sent
    var told = false;    // a piece sent has told the count
    var busy = false;    // a step is due (after a pause, or once a piece is answered)
    function answered() {
      inFlight--;
      var go = waiting;
      waiting = null;
      if (go) go();
    }
    function url(k) {
      if (ended && pieces.length === 1) return path;
      return path + '/' + k + '/' + (ended ? pieces.length : 'more');
    }
    function step() {
      busy = false;
      if (ended) place();
      if (refilled || refillWanted || tooLarge || failed) return;
      if (sent === pieces.length) {
        if (!ended || told) return;  // the next piece, or the end, steps again
        pieces.push(new Uint8Array(0));
      }
      if (inFlight >= piecesInFlight) {
        busy = true;
        waiting = step;
        return;
      }
      var k = sent++;
      told = ended;
      inFlight++;
      fetch(url(k), { method: 'POST', body: pieces[k], cache: 'no-store' })
        .then(function (r) {
          if (r.status === 413) {
            // The program answers the call with the refusal once its message comes.
            tooLarge = true;
            place();
            if (stop) stop();
          } else if (!r.ok) throw new Error(String(r.status));
        })
        .catch(refill)
        .then(answered);
      if (sent < pieces.length || (ended && !told)) {
        busy = true;
        if (pause) Promise.resolve().then(pause).then(step, step);
        else step();
      }
    }
    function arrived() {
      if (!busy) step();
    }
    if (more) {
      (function read() {
        more().then(function (x) {
          if (x.done) {
            ended = true;
            place();
            if (refillWanted) refill();
            else arrived();
            return;
          }
          pieces.push(x.value);
          // The source may tell that this piece is its last: it goes with the count, then.
          if (x.last) ended = true;
          if (ended) place();
          if (ended && refillWanted) refill();
          else arrived();
          if (!ended) read();
        }, function (e) {
          failed = true;
          place();
          post({ id: msg.id, cmd: msg.cmd, page: page, stream: msg.stream, refill: true, abandoned: true });
          settle(msg.id, false, String(e && e.message ? e.message : e));
        });
      })();
    }
    step();
  }
  // With `options.stream`, a call that succeeds is answered with a ReadableStream of its reply's
  // JSON text as UTF-8 bytes, for the caller to read in steps of its own: a large reply as it is
  // inflated, a small one (which came as a literal) as its text again. With `options.json`, `args`
  // are the UTF-8 bytes of the arguments' JSON text (one array of bytes, or a list of them in
  // order), which the caller wrote in steps of its own: they go as they are (a text body would be
  // made UTF-8 at once, here), with `options.pause` between the pieces of a list; or an async
  // iterator of such pieces (an object with next(), whose results may say `last: true`) while they
  // are still being written, which go as they come (return(), when it has one, is called once the
  // program refused them as too large).
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = ++seq;
      var msg = { id: id, cmd: String(cmd), page: page };
      try {
        pending.set(id, { resolve: resolve, reject: reject, stream: !!(options && options.stream) });
        if (options && options.json && args && typeof args.next === 'function') {
          // Pieces still being written: they go as a body as they come, or inline once all came.
          var feed = args;
          if (bodyRoad) {
            sendBody(msg, 'json', [], null, options.pause, function () { return feed.next(); },
                     function () { if (typeof feed.return === 'function') feed.return(); });
            return;
          }
          var had = [];
          (function read() {
            feed.next().then(function (x) {
              if (!x.done) {
                had.push(x.value);
                return read();
              }
              msg.payload = decodePieces(had);
              post(msg);
            }).catch(function (e) {
              pending.delete(id);
              reject(String(e && e.message ? e.message : e));
            });
          })();
          return;
        }
        if (options && options.json) {
          var pieces = Array.isArray(args) ? args : [args];
          var size = 0;
          for (var i = 0; i < pieces.length; i++) size += pieces[i].byteLength;
          if (bodyRoad && size >= bodyBytes) {
            sendBody(msg, 'json', pieces.length === 1 ? pieces[0] : pieces, null, options.pause);
            return;
          }
          msg.payload = decodePieces(pieces);
        } else if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          if (bodyRoad && args.byteLength >= bodyBytes) {
            var copy = new Uint8Array(args.buffer || args, args.byteOffset || 0, args.byteLength).slice();
            sendBody(msg, 'bytes', copy, function () { return toBase64(copy); }, null);
            return;
          }
          msg.bytes = toBase64(args);
        } else {
          var text = JSON.stringify(args === undefined ? {} : args);
          if (bodyRoad && text.length >= bodyBytes) {
            sendBody(msg, 'json', text, null, null);
            return;
          }
          msg.payload = text;
        }
        post(msg);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function answer(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  function settle(id, ok, value) {
    var p = pending.get(id);
    if (p && ok && p.stream) {
      var bytes = new TextEncoder().encode(JSON.stringify(value));
      value = new ReadableStream({ start: function (c) { c.enqueue(bytes); c.close(); } });
    }
    answer(id, ok, value);
  }
  function joined(chunks, size) {
    if (chunks.length === 1) return chunks[0];
    var all = new Uint8Array(size);
    var at = 0;
    for (var i = 0; i < chunks.length; i++) {
      all.set(chunks[i], at);
      at += chunks[i].byteLength;
    }
    return all;
  }
  // A large reply is not written into a script: the page fetches it from the program once,
  // inflates it as it arrives (it comes as raw DEFLATE: the bytes, not the work, are what the
  // way between the two processes is slow at) and parses it once, as JSON. The inflated pieces
  // are kept as they come and made text in one pass: the text or JSON of a response over the
  // inflating stream took about twice as long for a document.
  var inflateStep = 16384;
  // The body of a held reply for a caller that reads it as a stream: inflated in small steps as
  // the caller reads. The body comes in a few large pieces, and one of them inflated at once kept
  // the page from answering input for a long moment; a step inflates to about 14 times its size,
  // which must fit in a slice of the caller's.
  function inflatedInSteps(body) {
    var steps = new TransformStream({
      transform: function (piece, out) {
        for (var i = 0; i < piece.byteLength; i += inflateStep) out.enqueue(piece.subarray(i, i + inflateStep));
      }
    });
    return body.pipeThrough(steps).pipeThrough(new DecompressionStream('deflate-raw'));
  }
  // The first large reply of a page (a document's open) ran the engine's stream, transform and
  // inflation code for the first time: that code's first run held the page's thread for a long
  // moment before its first rows. A small reply of the same shape goes the same road once, as the
  // page settles after its load.
  function warmUpReplies() {
    if (!bodyRoad || typeof CompressionStream !== 'function' || typeof DecompressionStream !== 'function') return;
    var items = [];
    for (var i = 0; i < 256; i++) items.push('{"mid":"' + i + '","src":"\u7b2c' + i + '<g id=\\"' + i + '\\">x</g>"}');
    var packed = new Response('{"segments":[' + items.join(',') + ']}').body.pipeThrough(new CompressionStream('deflate-raw'));
    var reader = inflatedInSteps(packed).getReader();
    (function more() {
      reader.read().then(function (x) { if (!x.done) more(); }, function () {});
    })();
  }
  if (bodyRoad) {
    window.addEventListener('load', function () { setTimeout(warmUpReplies, 0); }, { once: true });
  }
  function settleFetched(id, ok, url) {
    var p = pending.get(id);
    var streamed = !!(ok && p && p.stream);
    fetch(url).then(function (r) {
      if (!r.ok) throw new Error('reply not available (' + r.status + ')');
      if (streamed) return inflatedInSteps(r.body);
      var inflated = r.body.pipeThrough(new DecompressionStream('deflate-raw'));
      var reader = inflated.getReader();
      var chunks = [];
      var size = 0;
      function more() {
        return reader.read().then(function (x) {
          if (x.done) return;
          chunks.push(x.value);
          size += x.value.byteLength;
          return more();
        });
      }
      return more().then(function () {
        var all = joined(chunks, size);
        chunks = null;
        return JSON.parse(new TextDecoder().decode(all));
      });
    }).then(function (value) { answer(id, ok, value); },
            function (e) { answer(id, false, String(e && e.message ? e.message : e)); });
  }
  function listen(event, callback) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return function () { listeners.get(event).delete(callback); };
  }
  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    set.forEach(function (cb) { try { cb(payload); } catch (e) { console.error(e); } });
  }
  Object.defineProperty(window, '__LINVO__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __settle: settle, __settleFetched: settleFetched,
                          __event: deliver }),
    writable: false, configurable: false
  });
})();
)JS";

std::string json_string(std::string_view s) {
  return base::dump_replacing_invalid(nlohmann::json(std::string(s)));
}

// Runs `fn` on the loop's thread; callable from any thread, also when no shell object is at hand.
void post_to_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `work` on a thread of its own, or here when no thread can be had.
void run_off_loop(std::function<void()> work) {
  auto job = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([job] { (*job)(); }).detach();
  } catch (const std::system_error&) {
    (*job)();
  }
}

// The bytes of the bodies that come in pieces, for the readers off the loop thread to bound
// themselves by: those the chunks hold (set on the loop thread after each change of them) and
// those being read. A piece's bytes count as being read from its read until the chunks took it
// (or it failed), so that none is ever counted in neither.
struct PiecedBytes {
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> reading{0};
  std::size_t all = 0;  // the bound of both together
};

enum class BodyRead { whole, failed, too_large };

// The whole of a request body, of at most `limit` bytes, read a step at a time so that a body past
// the bound is refused before more than one step of it is held. `pieced`, for a piece, bounds it
// with the other pieces in memory as well; on `whole` the bytes read stay counted there, for the
// caller to take back.
BodyRead read_body(GInputStream* in, std::string& out, std::size_t limit, PiecedBytes* pieced) {
  if (!in) return BodyRead::whole;
  constexpr std::size_t kStep = 1 << 20;
  std::size_t counted = 0;
  auto end = [&](BodyRead how) {
    if (pieced && how != BodyRead::whole) pieced->reading -= counted;
    return how;
  };
  for (;;) {
    const std::size_t had = out.size();
    // One byte past the bound tells a body past it from one just at it.
    const std::size_t want = std::min(kStep, limit - std::min(limit, had) + 1);
    try {
      out.resize(had + want);
    } catch (const std::bad_alloc&) {
      return end(BodyRead::failed);
    }
    gsize got = 0;
    GError* err = nullptr;
    const gboolean ok = g_input_stream_read_all(in, out.data() + had, want, &got, nullptr, &err);
    out.resize(had + got);
    if (err) g_error_free(err);
    if (!ok) return end(BodyRead::failed);
    if (pieced && got > 0) {
      counted += got;
      if ((pieced->reading += got) + pieced->held.load() > pieced->all) return end(BodyRead::too_large);
    }
    if (out.size() > limit) return end(BodyRead::too_large);
    if (got < want) return end(BodyRead::whole);
  }
}

// The length a request declares for its body, when it declares one.
std::optional<std::uint64_t> declared_length(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (!h || soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
  return static_cast<std::uint64_t>(soup_message_headers_get_content_length(h));
}

// A call of the page, in its place among the others; whole once its arguments are in, or once
// it is refused (then answered with `refusal` in its place).
struct QueuedCall {
  BridgeCall call;
  bool whole = false;
  std::string refusal;
};

// The arguments of a call that came as a request body, read (and prepared) off the loop thread;
// or, with `refusal`, why the call is answered without them.
struct ArrivedBody {
  std::string key;  // "<page>/<id>"
  std::string payload;
  std::any prepared;
  bool too_large = false;  // the read passed a bound
  std::string refusal;
};

// The pieces of one JSON body on their way to ShellEvents::prepare_pieces, which reads them on a
// thread of its own as they come: the loop thread gives them in their order and tells the end (the
// body is whole, or given up), and the join of the whole waits for what was made of them.
class PiecesAsTheyCome {
 public:
  // Loop thread.
  void give(std::vector<CallChunks::Chunk> chunks) {
    if (chunks.empty()) return;
    given_ += chunks.size();
    {
      std::lock_guard lock(m_);
      for (auto& c : chunks) ready_.push_back(std::move(c));
    }
    cv_.notify_all();
  }
  std::size_t given() const { return given_; }
  // No more pieces come: the reader reads those given, then the end.
  void end() {
    {
      std::lock_guard lock(m_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  // The body is let go: the reader is told the end at once, and what it makes is dropped.
  void give_up() {
    {
      std::lock_guard lock(m_);
      ended_ = true;
      ready_.clear();
    }
    cv_.notify_all();
  }

  // The reader's thread: the next piece (valid until the next call), or none at the end.
  std::optional<std::string_view> next() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      current_.reset();
      return std::nullopt;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    return std::string_view(*current_);
  }
  void made(std::any value) {
    {
      std::lock_guard lock(m_);
      current_.reset();
      value_ = std::move(value);
      made_ = true;
    }
    cv_.notify_all();
  }

  // Off the loop thread, once end() was called: what the reader made (empty: nothing).
  std::any result() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return made_; });
    return std::move(value_);
  }

 private:
  std::size_t given_ = 0;  // loop thread
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<CallChunks::Chunk> ready_;
  CallChunks::Chunk current_;
  bool ended_ = false;
  bool made_ = false;
  std::any value_;
};

// Where a request body below "/.linvo-call/" belongs: "<kind>/<page>/<id>" names the call, and
// "<kind>/<page>/<id>/<k>/<n>" piece k (from 0) of the n pieces its body was cut into; n is
// "more" for a piece sent while the body was still being written (see kMorePieces).
struct CallBodyPath {
  std::string kind;  // "json" or "bytes"
  std::string key;   // "<page>/<id>"
  std::string page;
  std::optional<std::size_t> id;  // none when <id> is not a number
  std::size_t piece = 0;
  std::size_t pieces = 1;  // CallChunks::kMoreFollow for "more"
};

// The count of a piece sent before its body's count was known: the page writes a large body in
// slices and sends each piece as it is cut, so that the handing over goes on beside the writing;
// the last piece (an empty one when the body ended just at a cut) tells the count.
constexpr std::string_view kMorePieces = "more";

// A body is cut into at most this many pieces (a megabyte each, from the page).
constexpr std::size_t kCallBodyPiecesMax = 1 << 16;

std::optional<std::size_t> decimal(std::string_view s) {
  std::size_t v = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

std::optional<CallBodyPath> parse_call_body_path(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  CallBodyPath out;
  out.kind = std::string(rest.substr(0, slash));
  if (out.kind != "json" && out.kind != "bytes") return std::nullopt;
  std::string_view key = rest.substr(slash + 1);
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t next = key.find('/', from);
    parts.push_back(key.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from));
    if (next == std::string_view::npos) break;
    from = next + 1;
  }
  if (parts.size() == 4) {
    const auto k = decimal(parts[2]);
    if (!k) return std::nullopt;
    if (parts[3] == kMorePieces) {
      // A piece of a body still being written: one more at least comes after it, within the bound.
      if (*k + 1 >= kCallBodyPiecesMax) return std::nullopt;
      out.pieces = CallChunks::kMoreFollow;
    } else {
      const auto n = decimal(parts[3]);
      if (!n || *n == 0 || *n > kCallBodyPiecesMax || *k >= *n) return std::nullopt;
      out.pieces = *n;
    }
    out.piece = *k;
    key = key.substr(0, parts[0].size() + 1 + parts[1].size());
  }
  out.key = std::string(key);
  out.page = std::string(parts[0]);
  if (parts.size() > 1) out.id = decimal(parts[1]);
  return out;
}

class GtkShell;

struct SchemeEntry {
  GtkShell* shell;  // none once that shell has gone
  SchemeHandler handler;
};

// The schemes registered with the default web context, by name; loop thread.
std::map<std::string, SchemeEntry*>& registered_schemes() {
  static auto* schemes = new std::map<std::string, SchemeEntry*>();
  return *schemes;
}

class GtkShell final : public Shell {
 public:
  GtkShell(ShellConfig config, ShellEvents events)
      : cfg_(std::move(config)),
        ev_(std::move(events)),
        alive_(std::make_shared<std::atomic<bool>>(true)),
        call_chunks_(cfg_.call_body_limits),
        pieced_bytes_(std::make_shared<PiecedBytes>()) {
    pieced_bytes_->all = cfg_.call_body_limits.all_bytes;
  }

  ~GtkShell() override {
    alive_->store(false);
    for (auto& [key, feed] : piece_reads_) feed->give_up();
    if (page_ask_timer_) g_source_remove(page_ask_timer_);
    unwatch_termination_signals();
    for (auto& [name, entry] : registered_schemes())
      if (entry->shell == this) entry->shell = nullptr;
    if (window_) gtk_widget_destroy(window_);
  }

  void build() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // The default context outlives a shell and takes a scheme once per process: a later shell
    // (a test's second window) takes the registration over.
    for (auto& [name, handler] : cfg_.schemes) {
      SchemeEntry*& entry = registered_schemes()[name];
      if (entry) {
        entry->shell = this;
        entry->handler = handler;
        continue;
      }
      entry = new SchemeEntry{this, handler};
      webkit_web_context_register_uri_scheme(ctx, name.c_str(), &GtkShell::on_scheme_request, entry, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(sec, name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, name.c_str());
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::linvo", G_CALLBACK(&GtkShell::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "linvo");
    std::string bridge = page_bridge_script();
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    if (cfg_.automation) {
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }
    // A session may only drive a view created as controlled by automation.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                         "is-controlled-by-automation", cfg_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(&GtkShell::on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), cfg_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), cfg_.width, cfg_.height);
    gtk_widget_set_name(window_, cfg_.window_label.c_str());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  }

  int run() override {
    post([this] {
      if (ev_.ready) {
        auto r = ev_.ready();
        if (!r) {
          base::diagnostic_line("Failed to setup app: error encountered during setup hook: " + r.error());
          quit(101);
          return;
        }
      }
      ready_ = true;
      gtk_widget_show_all(window_);
      if (!cfg_.start_url.empty()) webkit_web_view_load_uri(view_, cfg_.start_url.c_str());
    });
    watch_termination_signals();
    running_.store(true);
    gtk_main();
    running_.store(false);
    ended_.store(true);
    if (ev_.exit) ev_.exit(exit_code_);
    return exit_code_;
  }

  void post(std::function<void()> fn) override { post_to_loop(std::move(fn)); }

  void emit(std::string name, std::string payload) override {
    std::string js = "window.__LINVO__ && window.__LINVO__.__event(" + json_string(name) + "," +
                     json_for_script(payload) + ");";
    run_script_on_loop(std::move(js));
  }

  bool request_exit(int code) override {
    if (ended_.load()) return false;
    post([this, code] { handle_exit_request(code); });
    return true;
  }

  bool navigate(std::string_view label, std::string_view url) override {
    if (label != cfg_.window_label || !view_) return false;
    std::string target = map_localhost_origin(url);
    webkit_web_view_load_uri(view_, target.c_str());
    return true;
  }

  std::optional<std::string> open_file_dialog(const DialogOptions& o) override {
    return run_dialog(o, GTK_FILE_CHOOSER_ACTION_OPEN);
  }
  std::optional<std::string> save_file_dialog(const DialogOptions& o) override {
    return run_dialog(o, GTK_FILE_CHOOSER_ACTION_SAVE);
  }

  bool open_url(std::string_view url) override {
    if (!cfg_.external_url_allowed || !cfg_.external_url_allowed(url)) return false;
    std::string u(url);
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err);
    if (err) g_error_free(err);
    return ok;
  }

  void snapshot_png(std::string path, std::function<void(bool)> done) override {
    struct Ctx {
      std::string path;
      std::function<void(bool)> done;
    };
    auto* c = new Ctx{std::move(path), std::move(done)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          bool ok = false;
          if (s) {
            ok = cairo_surface_write_to_png(s, c->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(s);
          }
          if (err) g_error_free(err);
          if (c->done) c->done(ok);
        },
        c);
  }

 private:
  // A registered scheme reached as http://<scheme>.localhost/... is served as <scheme>://localhost/...
  std::string map_localhost_origin(std::string_view url) const {
    for (const auto& [name, h] : cfg_.schemes) {
      std::string prefix = "http://" + name + ".localhost";
      if (url.substr(0, prefix.size()) == prefix &&
          (url.size() == prefix.size() || url[prefix.size()] == '/')) {
        return name + "://localhost" + std::string(url.substr(prefix.size()));
      }
    }
    return std::string(url);
  }

  bool own_scheme(std::string_view uri) const {
    if (uri == "about:blank") return true;
    for (const auto& [name, h] : cfg_.schemes) {
      if (uri.size() > name.size() && uri.substr(0, name.size()) == name && uri[name.size()] == ':') return true;
    }
    return false;
  }

  void quit(int code) {
    exit_code_ = code;
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }

  // Every road out of the program passes here (the close button, the page's own close, a quit, the
  // runtime's shutdown when it is done). The first one asks the page to write what it still holds:
  // the draft of plain typing is written only after a pause, and a close unloads nothing, so the
  // text typed just before it would be lost. The exit goes on once the page has answered, or after
  // a short bound (a page that hangs or never registered its hook holds nothing up); requests
  // made while it waits (they come through the loop it runs meanwhile) join that one.
  void handle_exit_request(std::optional<int> code) {
    if (quitting_) return;
    if (page_ask_ == PageAsk::waiting) {
      if (code) asked_code_ = code;
      return;
    }
    if (page_ask_ == PageAsk::not_yet) {
      asked_code_ = code;
      wait_for_page_before_exit();
      page_ask_ = PageAsk::answered;
      code = asked_code_;
    }
    go_on_with_exit(code);
  }

  // A termination signal (the session ending, a terminal's Ctrl+C, a closed terminal) ends the
  // program as its close button does, so what is queued or under way is written first; the exit
  // watchdog bounds how long that takes. The first signal reaches the loop through a pipe; a
  // second one ends the program at once by the signal's own default action, also when the loop
  // never gets to the first. The former handlers come back with the shell's end.
  void watch_termination_signals() {
    if (signal_watch_ || ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_signal_seen.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i)
      ::sigaction(kTerminationSignals[i], &sa, &g_former_actions[i]);
    signal_watch_ = g_unix_fd_add(
        g_signal_pipe[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          char drained[16];
          while (::read(fd, drained, sizeof drained) > 0) {
          }
          static_cast<GtkShell*>(data)->handle_exit_request(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  void unwatch_termination_signals() {
    if (!signal_watch_) return;
    for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i)
      ::sigaction(kTerminationSignals[i], &g_former_actions[i], nullptr);
    g_source_remove(signal_watch_);
    signal_watch_ = 0;
    for (int& fd : g_signal_pipe) {
      ::close(fd);
      fd = -1;
    }
  }

  void go_on_with_exit(std::optional<int> code) {
    if (quitting_) return;
    bool prevented = false;
    if (ev_.exit_requested) ev_.exit_requested(code, [&prevented] { prevented = true; });
    if (!prevented) quit(code.value_or(0));
  }

  // Runs the page's hook, when it has one, and waits for what it returns to settle, or for the
  // bound; returns at once when there is no page to ask (none loaded yet, or its process is gone).
  // The loop runs meanwhile, as under a dialog, and whoever asked for the exit hears back only
  // afterwards: a WebDriver session that ends kills the program the moment its close is answered.
  void wait_for_page_before_exit() {
    if (!view_ || !ready_ || web_process_gone_ || !webkit_web_view_get_uri(view_)) return;
    page_ask_ = PageAsk::waiting;
    // The hook's writes are calls through the bridge: their messages travel to this process on the
    // connection the script's answer comes back on, and the hook settles only once they are
    // answered, so every one of them has reached the program before the exit goes on.
    static constexpr std::string_view kAsk =
        "const hook = window.linvoBeforeClose;\n"
        "if (typeof hook === 'function') await hook();\n"
        "return true;";
    struct Asked {
      GtkShell* self;
      std::weak_ptr<std::atomic<bool>> alive;
    };
    webkit_web_view_call_async_javascript_function(
        view_, kAsk.data(), static_cast<gssize>(kAsk.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<Asked> asked(static_cast<Asked*>(p));
          GError* err = nullptr;
          // A hook that threw or a page that went answers too: the exit is not held for it.
          if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err))
            g_object_unref(v);
          if (err) g_error_free(err);
          auto a = asked->alive.lock();
          if (a && a->load()) asked->self->page_answered();
        },
        new Asked{this, alive_});
    page_ask_timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPageAskBoundMs,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<GtkShell*>(p);
          self->page_ask_timer_ = 0;
          self->page_answered();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    while (page_ask_ == PageAsk::waiting) g_main_context_iteration(nullptr, TRUE);
    if (page_ask_timer_) {
      g_source_remove(page_ask_timer_);
      page_ask_timer_ = 0;
    }
  }

  void page_answered() {
    if (page_ask_ == PageAsk::waiting) page_ask_ = PageAsk::answered;
  }

  void run_script_on_loop(std::string js) {
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    post([this, alive, js = std::move(js)] {
      auto a = alive.lock();
      if (!a || !a->load() || !view_) return;
      webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  std::function<void(bool, std::string)> make_answer(std::int64_t id) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [this, id, answered](bool ok, std::string json) {
      if (answered->exchange(true)) return;
      if (json.size() >= kFetchedReplyBytes) {
        settle_large(id, ok, std::move(json));
        return;
      }
      run_script_on_loop(settle_script(id, ok, std::move(json)));
    };
  }

  // The script that settles the call with the reply written as a literal. One buffer, sized
  // once: the reply is copied into the script exactly once and freed before the script runs.
  static std::string settle_script(std::int64_t id, bool ok, std::string json) {
    const std::string head = "window.__LINVO__.__settle(" + std::to_string(id) + "," + (ok ? "true" : "false") + ",";
    std::string js;
    js.reserve(head.size() + json.size() + json.size() / 64 + 3);
    js.append(head);
    append_json_for_script(js, json);
    std::string().swap(json);
    js.append(");");
    return js;
  }

  // A large reply (a whole document, a report) would make a script of up to tens of MB that the
  // page's engine must parse as code. It is held here instead, under a random one-time name, and the page
  // fetches it from its own origin and parses it as JSON once; the call stays the same call.
  // It is held compressed: the engine hands a scheme's body to the page's process 8 KiB at a time,
  // each piece one message through shared memory, which made the fetch of a 40 MB reply the
  // longest step of an open; compressed (about 14x for a document) it is a few hundred pieces.
  // The compression runs on a thread of its own, not on the window's. A page not served by the
  // program's own schemes gets the script.
  void settle_large(std::int64_t id, bool ok, std::string json) {
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    auto held = std::make_shared<std::string>(std::move(json));
    run_off_loop([this, alive, id, ok, held] {
      auto packed = std::make_shared<std::optional<std::string>>();
      try {
        *packed = deflate_reply(*held);
      } catch (const std::bad_alloc&) {
        packed->reset();
      }
      post_to_loop([this, alive, id, ok, held, packed] {
        auto a = alive.lock();
        if (!a || !a->load() || !view_) return;
        const gchar* uri = webkit_web_view_get_uri(view_);
        if (!uri || !served_by_own_scheme(uri)) {
          evaluate(settle_script(id, ok, std::move(*held)));
          return;
        }
        std::string().swap(*held);
        if (!*packed) {
          evaluate(settle_script(id, false, json_string("OUT_OF_MEMORY:the reply could not be handed to the page")));
          return;
        }
        const std::string token = base::random_hex(16);
        // Replies a page never fetched (it was reloaded in between) go when another page speaks;
        // past the cap, the oldest go, those of other pages first.
        while (held_replies_.size() >= kHeldRepliesMax) {
          auto oldest = std::min_element(held_replies_.begin(), held_replies_.end(), [this](const auto& x, const auto& y) {
            const bool x_other = x.second.page != current_page_, y_other = y.second.page != current_page_;
            if (x_other != y_other) return x_other;
            return x.second.seq < y.second.seq;
          });
          held_replies_.erase(oldest);
        }
        held_replies_[token] = HeldReply{++held_seq_, current_page_, std::move(**packed)};
        evaluate("window.__LINVO__.__settleFetched(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
                 json_string(std::string(kHeldReplyPath) + token) + ");");
      });
    });
  }

  void evaluate(const std::string& js) {
    webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  bool served_by_own_scheme(std::string_view uri) const {
    for (const auto& [name, h] : cfg_.schemes) {
      if (uri.size() > name.size() + 2 && uri.substr(0, name.size()) == name && uri.substr(name.size(), 3) == "://")
        return true;
    }
    return false;
  }

  // The held reply of `path`, taken out (each is fetched once), or none.
  std::optional<std::string> take_held_reply(std::string_view path) {
    if (path.substr(0, kHeldReplyPath.size()) != kHeldReplyPath) return std::nullopt;
    auto it = held_replies_.find(std::string(path.substr(kHeldReplyPath.size())));
    if (it == held_replies_.end()) return std::string();
    std::string body = std::move(it->second.body);
    held_replies_.erase(it);
    return body;
  }

  // The bridge script with the schemes whose pages may hand arguments over as a request body.
  std::string page_bridge_script() const {
    nlohmann::json schemes = nlohmann::json::array();
    for (const auto& [name, h] : cfg_.schemes) schemes.push_back(name + ":");
    std::string script(kBridgeScript);
    constexpr std::string_view kHole = "__LINVO_BODY_SCHEMES__";
    script.replace(script.find(kHole), kHole.size(), base::dump_replacing_invalid(schemes));
    return script;
  }

  // The arguments written into the message itself: raw bytes as base64, or the JSON text.
  static void take_inline_payload(const nlohmann::json& msg, BridgeCall& call) {
    if (msg.contains("bytes") && msg["bytes"].is_string()) {
      gsize len = 0;
      guchar* raw = g_base64_decode(msg["bytes"].get_ref<const std::string&>().c_str(), &len);
      call.payload_is_bytes = true;
      call.payload.assign(reinterpret_cast<const char*>(raw), len);
      g_free(raw);
    } else if (msg.contains("payload") && msg["payload"].is_string()) {
      call.payload = msg["payload"].get<std::string>();
    } else {
      call.payload = "{}";
    }
  }

  // Arguments past the bound of one body are refused as they would be on the road of bodies: a
  // command never gets more than that to hold and parse.
  bool inline_too_large(const BridgeCall& call) const {
    return call.payload.size() > call_chunks_.limits().body_bytes;
  }
  void refuse_if_too_large(QueuedCall& q) const {
    if (!inline_too_large(q.call)) return;
    q.call.payload.clear();
    q.refusal = "CALL_ARGUMENTS_TOO_LARGE:the arguments pass " + std::to_string(call_chunks_.limits().body_bytes) + " bytes";
  }

  static std::string text_member(const nlohmann::json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  void on_message(const std::string& text) {
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") ||
        !msg["cmd"].is_string())
      return;
    const std::int64_t id = msg["id"].get<std::int64_t>();
    const std::string page = text_member(msg, "page");
    // A body handed over while it was written came under a name of its own ("s<n>"): the call's
    // message comes once it is written, in its place among the page's calls as the call's whole
    // body would have had it, and takes that body.
    const std::string stream = text_member(msg, "stream");
    const bool streamed = stream.size() > 1 && stream[0] == 's' && decimal(std::string_view(stream).substr(1));
    const std::string key = page + "/" + (streamed ? stream : std::to_string(id));
    forget_other_pages(page);
    if (auto r = msg.find("refill"); r != msg.end() && r->is_boolean() && r->get<bool>()) {
      // The page could not send the body of a call whose place is kept: its arguments, inline (or
      // word that it has none to send).
      auto it = awaiting_body_.find(key);
      if (it == awaiting_body_.end()) return;
      std::shared_ptr<QueuedCall> q = std::move(it->second);
      awaiting_body_.erase(it);
      call_chunks_.settled(key);
      chunks_changed();
      q->call.payload_is_bytes = false;
      if (auto a = msg.find("abandoned"); a != msg.end() && a->is_boolean() && a->get<bool>()) {
        // The page could not write them (it answered the call itself): the command never runs.
        q->refusal = "CALL_ARGUMENTS_UNWRITTEN:the page could not write the arguments";
      } else {
        take_inline_payload(msg, q->call);
        refuse_if_too_large(*q);
      }
      q->whole = true;
      deliver_in_order();
      return;
    }
    last_call_id_ = std::max(last_call_id_, id);
    BridgeCall call;
    call.name = msg["cmd"].get<std::string>();
    call.answer = make_answer(id);
    const std::string body = text_member(msg, "body");
    if (body == "json" || body == "bytes") {
      if (streamed) {
        if (streams_taken_.size() >= kStreamsTakenMax) streams_taken_.pop_front();
        streams_taken_.push_back(key);
      }
      auto q = std::make_shared<QueuedCall>();
      q->call = std::move(call);
      q->call.payload_is_bytes = body == "bytes";
      if (auto early = std::find_if(early_bodies_.begin(), early_bodies_.end(),
                                    [&](const ArrivedBody& e) { return e.key == key; });
          early != early_bodies_.end()) {
        if (!early->refusal.empty()) {
          call_chunks_.settled(key);
          chunks_changed();
        }
        fill_from_body(*q, std::move(*early));
        early_bodies_.erase(early);
      } else {
        awaiting_body_[key] = q;
      }
      arrivals_.push_back(std::move(q));
      deliver_in_order();
      return;
    }
    take_inline_payload(msg, call);
    if (arrivals_.empty() && !inline_too_large(call)) {
      deliver(std::move(call));
      return;
    }
    auto q = std::make_shared<QueuedCall>();
    q->call = std::move(call);
    refuse_if_too_large(*q);
    q->whole = true;
    arrivals_.push_back(std::move(q));
    deliver_in_order();
  }

  void deliver(BridgeCall call) {
    if (call.name.rfind("plugin:", 0) == 0) {
      handle_plugin(std::move(call));
      return;
    }
    if (ev_.invoke) ev_.invoke(std::move(call));
  }

  // Hands over the calls at the front that are whole; one behind a call still waiting for its body
  // waits with it. A call delivered from here may run a nested loop (a dialog): the calls that
  // arrive meanwhile queue up and are handed over by this same pass once it returns.
  void deliver_in_order() {
    if (delivering_) return;
    delivering_ = true;
    while (!arrivals_.empty() && arrivals_.front()->whole) {
      std::shared_ptr<QueuedCall> q = std::move(arrivals_.front());
      arrivals_.pop_front();
      if (!q->refusal.empty()) q->call.answer(false, json_string(q->refusal));
      else deliver(std::move(q->call));
    }
    delivering_ = false;
  }

  // A message of another page means the page was reloaded: the calls of the page before that
  // still wait for a body never come whole, and their answers would reach the new page.
  void forget_other_pages(const std::string& page) {
    if (page == current_page_) return;
    current_page_ = page;
    last_call_id_ = 0;
    arrivals_.clear();
    awaiting_body_.clear();
    streams_taken_.clear();
    std::erase_if(held_replies_, [&](const auto& h) { return h.second.page != page; });
    // A body of the new page may have come before the page's first message: it is kept.
    const std::string own = page + "/";
    std::erase_if(early_bodies_, [&](const ArrivedBody& b) { return b.key.compare(0, own.size(), own) != 0; });
    call_chunks_.keep_page(page);
    chunks_changed();
  }

  static void fill_from_body(QueuedCall& q, ArrivedBody body) {
    q.call.payload = std::move(body.payload);
    if (!q.call.payload_is_bytes) q.call.prepared = std::move(body.prepared);
    q.refusal = std::move(body.refusal);
    q.whole = true;
  }

  // The readers off the loop thread bound the pieces by what the chunks hold now; a body the
  // chunks let go is no longer read as its pieces come.
  void chunks_changed() {
    pieced_bytes_->held = call_chunks_.held_bytes();
    for (auto it = piece_reads_.begin(); it != piece_reads_.end();) {
      if (call_chunks_.gathering(it->first)) {
        ++it;
        continue;
      }
      it->second->give_up();
      it = piece_reads_.erase(it);
    }
  }

  // The pieces of `key`'s JSON body held in their order from the first are read as they come, on
  // a thread begun with its first piece; none when there is no such reader (or no thread).
  void read_as_they_come(const std::string& key) {
    if (!ev_.prepare_pieces) return;
    auto it = piece_reads_.find(key);
    if (it == piece_reads_.end()) {
      auto feed = std::make_shared<PiecesAsTheyCome>();
      try {
        std::thread([feed, prepare = ev_.prepare_pieces] {
          const std::function<std::optional<std::string_view>()> next = [&] { return feed->next(); };
          std::any made;
          try {
            made = prepare(next);
          } catch (const std::exception&) {
            made.reset();
          }
          feed->made(std::move(made));
        }).detach();
      } catch (const std::system_error&) {
        return;
      }
      it = piece_reads_.emplace(key, std::move(feed)).first;
    }
    it->second->give(call_chunks_.in_order(key, it->second->given()));
  }

  // A body (or a piece of one) of the call at `where` passed a bound as it was read: its request
  // is answered 413, which the page takes as "sent no other way", and the call is answered in its
  // place with the refusal. A late piece of a call that has its arguments, or of a body being
  // joined, refuses nothing.
  void refuse_too_large(WebKitURISchemeRequest* request, const CallBodyPath& where) {
    const bool pieced = where.pieces != 1;
    if (call_had_arguments(where) || (pieced && !call_chunks_.refuse_too_large(where.key))) {
      finish_call_body(request, 204);
      return;
    }
    chunks_changed();
    finish_call_body(request, 413);
    const CallChunks::Limits& bound = call_chunks_.limits();
    ArrivedBody refused;
    refused.key = where.key;
    refused.refusal = "CALL_ARGUMENTS_TOO_LARGE:the arguments pass " + std::to_string(bound.body_bytes) + " bytes" +
                      (pieced ? " (or " + std::to_string(bound.all_bytes) + " with those of the other calls in pieces)"
                              : std::string());
    // A call waiting for its body has its answer now, and its chunks keep nothing of it (its late
    // pieces are dropped as those of a call that had its arguments). One whose message is still
    // to come keeps its refusal there until then: its late pieces are refused after a byte.
    if (pieced && awaiting_body_.contains(where.key)) {
      call_chunks_.settled(where.key);
      chunks_changed();
    }
    body_arrived(where, std::move(refused));
  }

  // The body of a call read and prepared off the loop thread; its call comes whole now, or when
  // its message arrives. The body of a call that has had its arguments is dropped.
  void body_arrived(const CallBodyPath& where, ArrivedBody body) {
    auto it = awaiting_body_.find(body.key);
    if (it == awaiting_body_.end()) {
      if (call_had_arguments(where)) return;
      if (early_bodies_.size() >= kEarlyBodiesMax) early_bodies_.pop_front();
      early_bodies_.push_back(std::move(body));
      return;
    }
    std::shared_ptr<QueuedCall> q = std::move(it->second);
    awaiting_body_.erase(it);
    fill_from_body(*q, std::move(body));
    deliver_in_order();
  }

  // True when the call has its arguments already (a body joined, or its arguments inline), or
  // never needed a body: a message of the shown page with this id came and waits for none. The
  // page numbers its calls upwards and posts their messages in that order. A body under a name of
  // its own has been had once its call's message came and waits for it no longer.
  bool call_had_arguments(const CallBodyPath& where) const {
    if (std::any_of(early_bodies_.begin(), early_bodies_.end(),
                    [&](const ArrivedBody& e) { return e.key == where.key; }))
      return true;
    if (awaiting_body_.contains(where.key) || where.page != current_page_) return false;
    if (!where.id) return std::find(streams_taken_.begin(), streams_taken_.end(), where.key) != streams_taken_.end();
    return static_cast<std::int64_t>(*where.id) <= last_call_id_;
  }

  static void finish_call_body(WebKitURISchemeRequest* request, int status) {
    finish_empty(request, status);
    g_object_unref(request);
  }

  // Runs `fill` on a body of the call at `where` off the loop thread; back on it, `take` is given
  // the body when `fill` had it (true) and the shell is still there, and must answer `request`.
  // Otherwise the request is answered: 204, 500 when the body could not be had (memory ran out),
  // which makes the page send the arguments inline, or 413 when it passed a bound (`fill` set
  // too_large), which refuses the call.
  using BodyFill = std::function<bool(ArrivedBody&)>;
  using BodyTake = std::function<void(WebKitURISchemeRequest*, ArrivedBody)>;
  void fill_body_off_loop(WebKitURISchemeRequest* request, const CallBodyPath& where, BodyFill fill, BodyTake take) {
    auto body = std::make_shared<ArrivedBody>();
    body->key = where.key;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    run_off_loop([this, where, alive, request, body, fill = std::move(fill), take = std::move(take)] {
      bool ok = false;
      try {
        ok = fill(*body);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) {
        body->payload = std::string();
        body->prepared.reset();
      }
      post_to_loop([this, where, alive, request, body, ok, take] {
        auto a = alive.lock();
        if (!a || !a->load()) {
          finish_call_body(request, ok ? 204 : 500);
          return;
        }
        if (!ok && body->too_large) {
          refuse_too_large(request, where);
          return;
        }
        if (!ok) {
          finish_call_body(request, 500);
          return;
        }
        take(request, std::move(*body));
      });
    });
  }

  // The body is whole: its request is answered and the call gets its arguments.
  BodyTake whole_body_taker(const CallBodyPath& where) {
    return [this, where](WebKitURISchemeRequest* request, ArrivedBody body) {
      finish_call_body(request, 204);
      body_arrived(where, std::move(body));
    };
  }

  // A request to "/.linvo-call/<json|bytes>/<page>/<id>": the arguments of call <id>; or to
  // "/.linvo-call/<json|bytes>/<page>/<id>/<k>/<n>": piece k of the n its body was cut into. A
  // body is read, and JSON text prepared, on a thread of its own; the request is answered (204,
  // or 500 when the body could not be read or its pieces are refused, which makes the page send
  // the arguments inline) afterwards. The request of the piece that completes a body is answered
  // once the pieces are joined and the whole prepared.
  bool take_call_body(WebKitURISchemeRequest* request, std::string_view path) {
    if (path.substr(0, kCallBodyPath.size()) != kCallBodyPath) return false;
    const std::optional<CallBodyPath> where = parse_call_body_path(path.substr(kCallBodyPath.size()));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!where || !method || std::string_view(method) != "POST") {
      finish_empty(request, 405);
      return true;
    }
    std::shared_ptr<GInputStream> in(webkit_uri_scheme_request_get_http_body(request), [](GInputStream* s) {
      if (s) g_object_unref(s);
    });
    g_object_ref(request);
    std::function<std::any(std::string_view)> prepare;
    if (where->kind == "json") prepare = ev_.prepare;
    const bool whole = where->pieces == 1;
    // A whole body has its call's bound; a piece what is left of it beside the pieces kept.
    const std::size_t limit = whole ? call_chunks_.limits().body_bytes : call_chunks_.room(where->key);
    if (const auto declared = declared_length(request); declared && *declared > limit) {
      refuse_too_large(request, *where);
      return true;
    }
    std::shared_ptr<PiecedBytes> pieced = whole ? nullptr : pieced_bytes_;
    BodyFill read = [in, whole, prepare, limit, pieced](ArrivedBody& body) {
      const BodyRead how = read_body(in.get(), body.payload, limit, pieced.get());
      body.too_large = how == BodyRead::too_large;
      if (how != BodyRead::whole) return false;
      if (whole && prepare) body.prepared = prepare(body.payload);
      return true;
    };
    if (whole) {
      fill_body_off_loop(request, *where, std::move(read), whole_body_taker(*where));
      return true;
    }
    fill_body_off_loop(request, *where, std::move(read),
                       [this, where = *where, prepare](WebKitURISchemeRequest* request, ArrivedBody body) {
                         const std::size_t bytes = body.payload.size();
                         piece_arrived(request, where, std::move(body.payload), prepare);
                         // Counted among those the chunks hold, or let go: no longer being read.
                         pieced_bytes_->reading -= bytes;
                       });
    return true;
  }

  // Keeps a piece of a body (its request is answered); the last one to come has the pieces
  // joined and the whole prepared off the loop thread, and answers its request after that.
  void piece_arrived(WebKitURISchemeRequest* request, const CallBodyPath& where, std::string piece,
                     std::function<std::any(std::string_view)> prepare) {
    // A late piece (after the arguments came inline, or a second one after the join) opens nothing.
    if (call_had_arguments(where)) {
      finish_call_body(request, 204);
      return;
    }
    auto pieces = std::make_shared<std::vector<CallChunks::Chunk>>();
    const CallChunks::Verdict verdict = call_chunks_.add(where.key, where.piece, where.pieces, std::move(piece), *pieces);
    // A body read as its pieces came has the rest of them given now, before the join.
    std::shared_ptr<PiecesAsTheyCome> read;
    if (verdict == CallChunks::Verdict::whole) {
      if (auto it = piece_reads_.find(where.key); it != piece_reads_.end()) {
        read = std::move(it->second);
        piece_reads_.erase(it);
        read->give(std::vector<CallChunks::Chunk>(pieces->begin() + static_cast<std::ptrdiff_t>(read->given()), pieces->end()));
        read->end();
      }
    }
    chunks_changed();
    switch (verdict) {
      case CallChunks::Verdict::kept:
        if (prepare) read_as_they_come(where.key);
        finish_call_body(request, 204);
        return;
      case CallChunks::Verdict::dropped:
        finish_call_body(request, 204);
        return;
      case CallChunks::Verdict::refused:
        finish_call_body(request, 500);
        return;
      case CallChunks::Verdict::too_large:
        refuse_too_large(request, where);
        return;
      case CallChunks::Verdict::whole:
        break;
    }
    BodyTake whole = whole_body_taker(where);
    fill_body_off_loop(
        request, where,
        [pieces, prepare, read](ArrivedBody& body) {
          std::size_t size = 0;
          for (const CallChunks::Chunk& p : *pieces) size += p->size();
          body.payload.reserve(size);
          for (CallChunks::Chunk& p : *pieces) {
            body.payload.append(*p);
            p.reset();
          }
          // What was made of the pieces as they came is what `prepare` makes of their join; where
          // nothing was, the join is prepared whole.
          if (read) body.prepared = read->result();
          if (prepare && !body.prepared.has_value()) body.prepared = prepare(body.payload);
          return true;
        },
        [this, key = where.key, whole](WebKitURISchemeRequest* request, ArrivedBody body) {
          call_chunks_.joined(key);
          chunks_changed();
          whole(request, std::move(body));
        });
  }

  void handle_plugin(BridgeCall call) {
    if (auto it = cfg_.plugins.find(call.name); it != cfg_.plugins.end()) {
      it->second(std::move(call));
      return;
    }
    if (cfg_.automation && handle_automation_plugin(call)) return;
    if (call.name == "plugin:dialog|open" || call.name == "plugin:dialog|save") {
      DialogOptions o;
      nlohmann::json a = nlohmann::json::parse(call.payload, nullptr, false);
      if (a.is_object()) {
        if (a.contains("title") && a["title"].is_string()) o.title = a["title"].get<std::string>();
        if (a.contains("defaultPath") && a["defaultPath"].is_string())
          o.default_path = a["defaultPath"].get<std::string>();
        if (a.contains("filters") && a["filters"].is_array()) {
          for (const auto& f : a["filters"]) {
            if (!f.is_object()) continue;
            FileFilter ff;
            if (f.contains("name") && f["name"].is_string()) ff.name = f["name"].get<std::string>();
            if (f.contains("extensions") && f["extensions"].is_array())
              for (const auto& e : f["extensions"])
                if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
            o.filters.push_back(std::move(ff));
          }
        }
      }
      auto picked = call.name == "plugin:dialog|open" ? open_file_dialog(o) : save_file_dialog(o);
      call.answer(true, picked ? json_string(*picked) : "null");
      return;
    }
    call.answer(false, json_string("Command " + call.name + " not found"));
  }

  // The calls that exist only while a WebDriver session drives the window.
  bool handle_automation_plugin(BridgeCall& call) {
    nlohmann::json a = nlohmann::json::parse(call.payload, nullptr, false);
    // The text member `key` of the arguments; null (when `null_ok`) reads as none.
    auto text_arg = [&](const char* key, bool null_ok) -> std::optional<std::optional<std::string>> {
      if (a.is_object() && a.contains(key)) {
        if (a[key].is_string()) return std::optional<std::string>(a[key].get<std::string>());
        if (null_ok && a[key].is_null()) return std::optional<std::string>();
      }
      call.answer(false, json_string(std::string("AUTOMATION_BAD_ARGS:") + key + " must be a text" +
                                     (null_ok ? " or null" : "")));
      return std::nullopt;
    };
    if (call.name == "plugin:automation|answer_dialog") {
      if (auto path = text_arg("path", true)) {
        dialog_answers_.push_back(std::move(*path));
        call.answer(true, "null");
      }
      return true;
    }
    if (call.name == "plugin:automation|emit") {
      if (auto event = text_arg("event", false)) {
        nlohmann::json payload = a.contains("payload") ? a["payload"] : nlohmann::json();
        emit(**event, base::dump_replacing_invalid(payload));
        call.answer(true, "null");
      }
      return true;
    }
    if (call.name == "plugin:automation|snapshot") {
      if (auto path = text_arg("path", false)) {
        auto answer = call.answer;
        snapshot_png(**path, [answer](bool ok) {
          answer(ok, ok ? "null" : json_string("AUTOMATION_SNAPSHOT_FAILED:the page could not be captured"));
        });
      }
      return true;
    }
    return false;
  }

  std::optional<std::string> run_dialog(const DialogOptions& o, GtkFileChooserAction action) {
    if (cfg_.automation) {
      if (dialog_answers_.empty()) return std::nullopt;
      std::optional<std::string> next = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      return next;
    }
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    GtkFileChooserNative* dlg =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), GTK_WINDOW(window_), action,
                                    accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (o.default_path) {
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gchar* base = g_path_get_basename(o.default_path->c_str());
        gchar* dir = g_path_get_dirname(o.default_path->c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(base);
        g_free(dir);
      } else {
        gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
      }
    }
    std::optional<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        out = name;
        g_free(name);
      }
    }
    g_object_unref(dlg);
    return out;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "linvo");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), self);
  }

  // The session's browsing context is the one window the program has.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->view_;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string s = text ? text : "";
    g_free(text);
    static_cast<GtkShell*>(self)->on_message(s);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    if (!entry->shell) {
      finish_empty(request, 404);
      return;
    }
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    if (entry->shell->take_call_body(request, path ? path : "")) return;
    if (auto held = entry->shell->take_held_reply(path ? path : "")) {
      finish_with_held_reply(request, std::move(*held));
      return;
    }
    SchemeResponse r = entry->handler(path ? path : "");
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    if (!r.headers.empty() || !r.content_type.empty()) {
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      if (!r.content_type.empty()) soup_message_headers_append(h, "content-type", r.content_type.c_str());
      for (const auto& [k, v] : r.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
      webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    }
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
  }

  static void finish_empty(WebKitURISchemeRequest* request, int status) {
    GInputStream* stream = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, 0);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "cache-control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
  }

  // The held reply (compressed) handed to the page's engine without a copy; an unknown or spent
  // name is 404.
  static void finish_with_held_reply(WebKitURISchemeRequest* request, std::string body) {
    const bool found = !body.empty();
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, found ? 200u : 404u, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "content-type", "application/octet-stream");
    soup_message_headers_append(h, "cache-control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(req);
    std::string u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->own_scheme(u)) return FALSE;
    // Leaving the program's own origins: only clicked links, only to allowed addresses, and never
    // inside the window.
    bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (clicked && !self->own_scheme(u)) self->open_url(u);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page's window.close(): the same request as the window's close button, under automation
  // too, so that a save under way when the window goes ends before the program does (its
  // watchdog bounds how long it takes). An automation session that ends may stop the browser
  // without this signal.
  static void on_view_close(WebKitWebView*, gpointer data) {
    static_cast<GtkShell*>(data)->handle_exit_request(std::nullopt);
  }

  // A page whose process is gone has nothing to write and cannot answer; a page loaded again has
  // a process again.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<GtkShell*>(data)->web_process_gone_ = true;
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->web_process_gone_ = false;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->handle_exit_request(std::nullopt);
    return TRUE;  // the window stays until the loop ends
  }

  ShellConfig cfg_;
  ShellEvents ev_;
  std::shared_ptr<std::atomic<bool>> alive_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  bool ready_ = false;
  std::deque<std::optional<std::string>> dialog_answers_;  // automation only; loop thread
  // Large replies waiting for the page's fetch, by name, with the order of holding and the page
  // that was shown when each was held. Loop thread.
  struct HeldReply {
    std::uint64_t seq = 0;
    std::string page;
    std::string body;
  };
  std::map<std::string, HeldReply> held_replies_;
  std::uint64_t held_seq_ = 0;
  // A reply parsed as a script costs the page's thread far more than JSON.parse of it: a 400 KB
  // report held the page for 70 ms that way. Replies from this size on are fetched.
  static constexpr std::size_t kFetchedReplyBytes = 1 << 16;
  // Several fetched replies can be waiting at once (a check's two runs beside a file check).
  static constexpr std::size_t kHeldRepliesMax = 32;
  static constexpr std::string_view kHeldReplyPath = "/.linvo-reply/";
  static constexpr std::string_view kCallBodyPath = "/.linvo-call/";
  // The page's calls in the order it made them, from the first one still waiting for its body on;
  // the waiting ones by "<page>/<id>"; bodies read before their call's message came. Loop thread.
  std::deque<std::shared_ptr<QueuedCall>> arrivals_;
  std::map<std::string, std::shared_ptr<QueuedCall>> awaiting_body_;
  // The JSON bodies being read as their pieces come, by call (those the chunks gather).
  std::map<std::string, std::shared_ptr<PiecesAsTheyCome>> piece_reads_;
  std::deque<ArrivedBody> early_bodies_;
  static constexpr std::size_t kEarlyBodiesMax = 8;
  // The bodies handed over under a name of their own ("<page>/s<n>") whose calls' messages came,
  // the latest ones: a late piece of one opens nothing.
  std::deque<std::string> streams_taken_;
  static constexpr std::size_t kStreamsTakenMax = 64;
  // The pieces of bodies still coming (loop thread), and their bytes for the readers.
  CallChunks call_chunks_;
  std::shared_ptr<PiecedBytes> pieced_bytes_;
  std::string current_page_;
  // The highest id of the shown page's calls whose message came. Loop thread.
  std::int64_t last_call_id_ = 0;
  bool delivering_ = false;
  // Whether the page was asked to write what it holds before the exit (once, by the first
  // request), and the code the exit then goes on with. Loop thread.
  enum class PageAsk { not_yet, waiting, answered };
  PageAsk page_ask_ = PageAsk::not_yet;
  std::optional<int> asked_code_;
  guint page_ask_timer_ = 0;
  guint signal_watch_ = 0;
  bool web_process_gone_ = false;
  // How long an exit waits for the page's answer.
  static constexpr guint kPageAskBoundMs = 1000;
  bool quitting_ = false;
  int exit_code_ = 0;
};

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

void append_json_for_script(std::string& out, std::string_view json) {
  // Runs without U+2028/U+2029 (lead byte 0xE2) are copied whole.
  std::size_t i = 0;
  while (i < json.size()) {
    const void* hit = std::memchr(json.data() + i, 0xE2, json.size() - i);
    std::size_t e = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - json.data()) : json.size();
    out.append(json.substr(i, e - i));
    if (e == json.size()) break;
    if (e + 2 < json.size() && static_cast<unsigned char>(json[e + 1]) == 0x80 &&
        (static_cast<unsigned char>(json[e + 2]) == 0xA8 || static_cast<unsigned char>(json[e + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json[e + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i = e + 3;
    } else {
      out += json[e];
      i = e + 1;
    }
  }
}

std::string json_for_script(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  append_json_for_script(out, json);
  return out;
}

base::Result<std::unique_ptr<Shell>> create_gtk_shell(ShellConfig config, ShellEvents events) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::make_error("SHELL_DISPLAY_UNAVAILABLE", "cannot open display");
  }
  auto shell = std::make_unique<GtkShell>(std::move(config), std::move(events));
  shell->build();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace linvo::platform
