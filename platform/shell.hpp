#pragma once
// The desktop shell: one window with a web view, a bridge from the page's JavaScript to the
// program (named calls answered once with a JSON value), events to the page, custom URI schemes,
// file dialogs and the browser opener. The GTK + WebKitGTK implementation lives in shell_gtk.cpp;
// everything above this interface is testable without a display.
//
// Threads: the event loop runs on the thread that calls Shell::run (the main thread). Every
// callback of ShellEvents (but `prepare` and `prepare_pieces`) and every scheme handler is called
// on that thread.
// Methods marked "thread-safe" may be called from any thread; they hand their work to the loop.
//
// Calls reach ShellEvents::invoke (and the plugins) in the order the page made them. Large
// arguments (64 KiB of JSON text or of bytes) come from a page of the program's own schemes as
// the body of a request to "/.linvo-call/" (or of several, pieces the program joins in order),
// read off the loop thread and handed to `prepare` there (the pieces of a JSON body to
// `prepare_pieces` as they come, where it is given); a call waits for the ones before it to be
// whole. A call whose body cannot be had (a request that fails, pieces the program cannot keep)
// has its arguments sent inline by the page instead.
//
// The page sees `window.__LINVO__`:
//   invoke(name, args) -> Promise   args: an object (default {}), or an ArrayBuffer / typed array
//                                   for a raw-bytes payload; resolves or rejects with a JSON value
//   listen(event, callback) -> unlisten function; callback(payload)
// Calls whose name starts with "plugin:" go to ShellConfig::plugins (and the built-in
// "plugin:dialog|open" / "plugin:dialog|save", args {title, defaultPath, filters:[{name,
// extensions}]}, answering the chosen path or null), all other calls to ShellEvents::invoke.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/call_chunks.hpp"

namespace linvo::platform {

// One call from the page.
struct BridgeCall {
  std::string name;
  bool payload_is_bytes = false;
  // The JSON text of the arguments, or the raw bytes when payload_is_bytes.
  std::string payload;
  // What ShellEvents::prepare made of the payload, when it was called (empty otherwise).
  std::any prepared;
  // Answers the page's promise: ok resolves, !ok rejects; `json` is the JSON text of the value.
  // Thread-safe. The first answer wins; later ones are dropped.
  std::function<void(bool ok, std::string json)> answer;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;  // empty: no content-type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Handles one request of a custom scheme: `path` is the URI's path (without query), as it came.
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "sdlxliff"
};

struct DialogOptions {
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct ShellConfig {
  std::string window_label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  // Custom schemes by name ("linvo" answers linvo://localhost/...). Registered before the page loads.
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  // The first page, e.g. "linvo://localhost/index.html".
  std::string start_url;
  // Links clicked in the page that leave the program's own schemes open in the user's browser
  // when this allows them; everything else is refused.
  std::function<bool(std::string_view url)> external_url_allowed;
  // Extra calls served by the shell itself, by full name ("plugin:<name>|<op>").
  std::map<std::string, std::function<void(BridgeCall)>> plugins;
  // The window is driven by a WebDriver session (WebKitWebDriver): the web context allows
  // automation, the web view is created as controlled by automation and handed to the session
  // that starts. File dialogs then never open: each answers the next path queued by the page with
  // "plugin:automation|answer_dialog" {path: text or null}, or null (cancelled) when none is
  // queued, so that a script can never hang on a modal window. "plugin:automation|emit"
  // {event, payload} delivers an event to the page, to check the event path end to end;
  // "plugin:automation|snapshot" {path} writes a PNG of the visible page to `path`.
  bool automation = false;
  // The bounds of the arguments a page hands over as request bodies (512 MiB a call's, 1 GiB for
  // all that come in pieces at once), checked as a body is read and, when the request declares
  // its length, before: a call past them is answered "CALL_ARGUMENTS_TOO_LARGE:..." and its page
  // sends it no other way.
  CallChunks::Limits call_body_limits;
};

struct ShellEvents {
  // The loop is ready; called once, before any page call is delivered.
  std::function<base::Result<void>()> ready;
  // A call of the page (not "plugin:"). The handler must answer it exactly once, now or later.
  std::function<void(BridgeCall)> invoke;
  // Optional. Called on a worker thread with the JSON text of a call's large arguments, before the
  // call is delivered; its result reaches `invoke` as BridgeCall::prepared. For the work a large
  // request needs that no loop thread must do (its parse). Must not throw.
  std::function<std::any(std::string_view json)> prepare;
  // Optional, beside `prepare`: the same work on a JSON body that comes in pieces, done on a thread
  // of its own while they come, so that little of it is left once the last one is in. It is given
  // the pieces in their order (`next` waits for the next one, and answers none once the body is
  // whole or given up) and answers what `prepare` would make of their join, or nothing (an empty
  // any) to have `prepare` called on the join after all. Must not throw.
  std::function<std::any(const std::function<std::optional<std::string_view>()>& next)> prepare_pieces;
  // The program is about to end: the last window is closing (code none) or an exit was
  // requested with a code. Calling `prevent` holds this exit back. Before the first one, the page
  // is given up to a second to write what it still holds: its `window.linvoBeforeClose()`, when it
  // has one, is called and what it returns awaited; requests made meanwhile join that one.
  std::function<void(std::optional<int> code, const std::function<void()>& prevent)> exit_requested;
  // The loop is ending with `code`; called once, last.
  std::function<void(int code)> exit;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop until an exit goes through; returns the exit code. Call once, on the
  // main thread. A failing `ready` callback ends the loop with code 101 after one line on stderr.
  virtual int run() = 0;

  // Thread-safe: runs `fn` on the loop's thread.
  virtual void post(std::function<void()> fn) = 0;

  // Thread-safe: delivers event `name` with the JSON text `payload` to the page's listeners.
  virtual void emit(std::string name, std::string payload) = 0;

  // Thread-safe: asks for an exit with `code`, which raises an exit request first. Returns false
  // when the loop can no longer take requests (it has ended).
  virtual bool request_exit(int code) = 0;

  // Loop thread: points the window `label` at `url`. False when there is no such window.
  virtual bool navigate(std::string_view label, std::string_view url) = 0;

  // Loop thread: modal file dialogs; none when the user cancels.
  virtual std::optional<std::string> open_file_dialog(const DialogOptions& options) = 0;
  virtual std::optional<std::string> save_file_dialog(const DialogOptions& options) = 0;

  // Opens `url` in the user's browser if ShellConfig::external_url_allowed allows it.
  virtual bool open_url(std::string_view url) = 0;

  // Loop thread: writes a PNG of the visible page to `path`, then calls done(ok).
  virtual void snapshot_png(std::string path, std::function<void(bool ok)> done) = 0;
};

// Creates the GTK shell and its window (not yet shown). Fails with
// "SHELL_DISPLAY_UNAVAILABLE:<reason>" when no display can be opened.
base::Result<std::unique_ptr<Shell>> create_gtk_shell(ShellConfig config, ShellEvents events);

// The bridge script the shell puts into every page (exposed for tests of its text).
std::string_view bridge_script();

// Makes a JSON text safe to embed in a script: U+2028 and U+2029 become escapes (they can only
// occur inside JSON strings, where the escape means the same character).
std::string json_for_script(std::string_view json);
// The same, appended to `out` (no intermediate copy).
void append_json_for_script(std::string& out, std::string_view json);

}  // namespace linvo::platform
